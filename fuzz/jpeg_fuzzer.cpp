// JPEG reader of the media layer: any bytes give an image or EMediaError.
#include <cstdint>

#include "fuzz/fuzz_file.h"
#include "media/image_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratchFile(data, size, "jpg");
  CTensor<float> image;
  try {
    media::readImage(path, image);
  } catch (const media::EMediaError&) {
    return 0;
  }
  // The pixel count is formed in long long so that a huge width times height cannot overflow int.
  if (image.xSize() <= 0 || image.ySize() <= 0 ||
      (image.zSize() != 1 && image.zSize() != 3) ||
      static_cast<long long>(image.xSize()) * image.ySize() > media::kMaxPixels)
    __builtin_trap();
  // The negated test also traps on NaN samples, which fail both comparisons.
  for (std::size_t i = 0; i < image.size(); ++i)
    if (!(image.data()[i] >= 0.0f && image.data()[i] <= 255.0f)) __builtin_trap();
  return 0;
}
