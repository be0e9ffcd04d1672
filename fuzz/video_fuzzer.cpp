// Video reading through the media layer: any bytes give frames, or
// EMediaError; a few frames are decoded and one seek is made.
#include <cstdint>

#include "fuzz/fuzz_file.h"
#include "media/video.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratchFile(data, size, "avi");
  try {
    media::CVideoReader video(path);
    CTensor<float> frame;
    for (int i = 0; i < 4 && video.read(frame); ++i)
      if (frame.xSize() != video.width() || frame.ySize() != video.height() || frame.zSize() != 3)
        __builtin_trap();
    video.seek(1);
    video.read(frame);
  } catch (const media::EMediaError&) {
  }
  return 0;
}
