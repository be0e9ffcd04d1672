// Test fixtures: videos with the features real files carry (edit lists,
// display matrices), made by copying the packets of a video we wrote.
#ifndef MEDIA_VIDEO_FIXTURE_H
#define MEDIA_VIDEO_FIXTURE_H

#include <string>

namespace testsupport {

struct VideoRemux {
  // The first frames are moved before the start of an edit list, as a cut
  // by stream copy leaves them: the container still counts them, decoders
  // drop them. The source must have a key frame at that frame or before.
  int hiddenLeading = 0;
  // A display matrix telling players to turn the frames this many quarter
  // turns clockwise (as phones store portrait video); 0: none.
  int displayTurns = 0;
};

// Copies the video stream of `in` into `out` (container by extension)
// with the changes `edit` asks for; throws std::runtime_error on failure.
void remuxVideo(const std::string& in, const std::string& out, const VideoRemux& edit);

}  // namespace testsupport

#endif  // MEDIA_VIDEO_FIXTURE_H
