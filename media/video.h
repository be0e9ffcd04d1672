// Video files: decoding one frame at a time and encoding a frame sequence.
#ifndef MEDIA_VIDEO_H
#define MEDIA_VIDEO_H

#include <cstdint>
#include <memory>
#include <string>

#include "core/tensor.h"
#include "media/image_io.h"

namespace media {

// True when the extension (any letter case) names a video container we
// try to decode: .mp4 .avi .mov .mkv .webm .m4v .mpg .mpeg .wmv .flv
bool isVideoFile(const std::string& path);

// Decodes a video frame by frame; never holds more than a frame or two.
// Frames come out as 3-plane RGB float tensors, values 0..255, optionally
// scaled to a given width (height keeps the aspect ratio, rounded to even).
// Errors raise EMediaError naming the file.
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
  // `frame` (counted from 0 in presentation order). Accurate, not keyframe.
  void seek(std::int64_t frame);
  // The next frame; false at the end of the video.
  bool read(CTensor<float>& frame);
  // Index of the frame the next read() delivers.
  std::int64_t position() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> mImpl;
};

enum class VideoCodec { Auto, H264, MPEG4, FFV1 };

// Encodes 3-plane RGB float frames (0..255) of one size. Writes under a
// temporary name in the destination folder; close() finishes the file and
// renames it. A writer destroyed without close() removes its temporary file.
// Auto: H.264 in the container when that encoder exists, else MPEG-4 Part 2.
// FFV1 stores RGB losslessly (use a .mkv name).
class CVideoWriter {
 public:
  CVideoWriter(const std::string& path, int width, int height, double frameRate,
               VideoCodec codec = VideoCodec::Auto);
  ~CVideoWriter();
  CVideoWriter(const CVideoWriter&) = delete;
  CVideoWriter& operator=(const CVideoWriter&) = delete;

  void write(const CTensor<float>& frame);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> mImpl;
};

}  // namespace media

#endif  // MEDIA_VIDEO_H
