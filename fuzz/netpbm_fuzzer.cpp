// Netpbm reader: any bytes give an image or an exception, never a crash.
#include <cstdint>
#include <exception>

#include "core/exceptions.h"
#include "core/tensor.h"
#include "fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratchFile(data, size, "ppm");
  for (int grey = 0; grey < 2; ++grey) {
    CTensor<float> image;
    try {
      if (grey)
        image.readFromPGM(path.c_str());
      else
        image.readFromPPM(path.c_str());
    } catch (const EException&) {
      continue;
    }
    // A read image is whole: sizes positive and every sample a byte value.
    if (image.xSize() <= 0 || image.ySize() <= 0) __builtin_trap();
    for (std::size_t i = 0; i < image.size(); ++i)
      if (!(image.data()[i] >= 0.0f && image.data()[i] <= 255.0f)) __builtin_trap();
  }
  return 0;
}
