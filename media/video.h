// Video files: decoding one frame at a time and encoding a frame sequence.
#ifndef MEDIA_VIDEO_H
#define MEDIA_VIDEO_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "media/image_io.h"

namespace media {

// True when the extension (any letter case) names a video container we
// try to decode: .mp4 .avi .mov .mkv .webm .m4v .mpg .mpeg .wmv .flv
bool isVideoFile(const std::string& path);

// Decodes a video frame by frame; never holds more than a frame or two (plus
// the decoder's reference frames). Frames come out as 3-plane RGB float
// tensors, values 0..255, optionally scaled to a given width (height keeps the
// upright aspect ratio, rounded to even; bicubic). A display matrix of a
// quarter, half or three-quarter turn (phones store portrait video that way)
// is applied: frames, width() and height() are upright. YUV is converted with the
// matrix and range the stream states (BT.601 limited range when it does not).
// Frames are delivered in presentation order whatever the frame rate or
// count says. Unreadable, truncated, corrupt or unsupported files and frames
// above kMaxPixels raise EMediaError naming the file; the libraries' own
// logging is silenced.
class CVideoReader {
 public:
  // scaleWidth 0 keeps the stored size.
  explicit CVideoReader(const std::string& path, int scaleWidth = 0);
  ~CVideoReader();
  CVideoReader(const CVideoReader&) = delete;
  CVideoReader& operator=(const CVideoReader&) = delete;

  int width() const;   // size of the frames read() delivers
  int height() const;
  double frameRate() const;       // frames per second; 0 when unknown
  std::int64_t frameCount() const;  // -1 when the container does not say

  // Positions the reader so that the next read() delivers frame index
  // `frame` (counted from 0 in presentation order). Accurate, not keyframe:
  // the first long seek scans the packet timestamps once (no decoding), then
  // seeks jump to the key frame before and decode up to the frame; streams
  // whose timestamps do not identify frames are decoded from the start.
  // Seeking past the end makes the next read() return false.
  void seek(std::int64_t frame);
  // The next frame; false at the end of the video.
  bool read(CTensor<float>& frame);
  // Index of the frame the next read() delivers.
  std::int64_t position() const;
  // Presentation time in seconds of every frame, counted from the first,
  // as the packet timestamps state them (read once, no decoding); empty
  // when the timestamps do not identify frames.
  std::vector<double> frameTimes();

 private:
  struct Impl;
  std::unique_ptr<Impl> mImpl;
};

enum class VideoCodec { Auto, H264, MPEG4, FFV1 };

// Highest frame rate a writer accepts (high-speed cameras stay far below).
constexpr double kMaxFrameRate = 1e6;

// Encodes 3-plane RGB float frames (0..255) of one size. Writes under a
// temporary name in the destination folder; close() finishes the file and
// renames it. A writer destroyed without close() removes its temporary file.
// Auto: H.264 in the container when that encoder exists, else MPEG-4 Part 2.
// The container follows the extension (.mp4, .mkv, .avi, ...). H.264 and
// MPEG-4 store BT.601 YUV at high quality (CRF 18, q 2), a key frame every
// two seconds; 4:2:0, except H.264 of an odd width or height, which is
// stored 4:4:4 so that the video keeps the exact frame size. FFV1 stores RGB
// losslessly (use a .mkv name). Frame rates up to kMaxFrameRate are
// accepted (MPEG-4 Part 2 stops at 65535). variableRate: frames are meant
// to be written at their own times (write(frame, seconds)), and the time
// base is fine enough for that instead of one frame period.
class CVideoWriter {
 public:
  CVideoWriter(const std::string& path, int width, int height, double frameRate,
               VideoCodec codec = VideoCodec::Auto, bool variableRate = false);
  ~CVideoWriter();
  CVideoWriter(const CVideoWriter&) = delete;
  CVideoWriter& operator=(const CVideoWriter&) = delete;

  // The next frame, one frame period after the previous one. 1-plane frames
  // are written as grey.
  void write(const CTensor<float>& frame);
  // A frame at `seconds` from the start (variable frame rate); times must
  // increase and are rounded to the time base, a time that would round onto
  // the previous frame's tick to the tick after it.
  void write(const CTensor<float>& frame, double seconds);
  void close();

  // Raises the EMediaError the constructor would for these settings,
  // without creating a file: lets a long job fail before its work.
  static void check(const std::string& path, int width, int height, double frameRate,
                    VideoCodec codec = VideoCodec::Auto, bool variableRate = false);

 private:
  struct Impl;
  std::unique_ptr<Impl> mImpl;
};

}  // namespace media

#endif  // MEDIA_VIDEO_H
