// ".flo" reader: a damaged file is refused, a whole one read exactly.
#include <cstdint>
#include <cstring>

#include "flow/optic_flow.h"
#include "fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratchFile(data, size, "flo");
  CTensor<float> flow(1, 1, 2, 7.0f);
  if (!COpticFlow::readMiddlebury(path.c_str(), flow, false)) {
    if (flow.xSize() != 1 || flow(0, 0, 1) != 7.0f) __builtin_trap();  // left untouched
    return 0;
  }
  if (size != 12 + 8 * static_cast<size_t>(flow.xSize()) * flow.ySize()) __builtin_trap();
  // The first vector is the first two floats after the header.
  float u, v;
  std::memcpy(&u, data + 12, 4);
  std::memcpy(&v, data + 16, 4);
  if (std::memcmp(&u, &flow(0, 0, 0), 4) != 0 || std::memcmp(&v, &flow(0, 0, 1), 4) != 0)
    __builtin_trap();
  return 0;
}
