/*
 * Writes grid arrays as Netpbm images. Each saveImage wraps a core CTensor's or CMatrix's storage
 * as a host array of the same extents and lets arrayCopy fill it from host or device memory.
 * Samples are then optionally multiplied by 255 in that buffer, which leaves the source array
 * untouched, before the matrix's own writer runs.
 */
#include "grid/tools.h"

#include <cstddef>
#include <stdexcept>

#include "core/matrix.h"
#include "core/tensor.h"

namespace grid {

namespace {

// Float samples in 0..1 map to 0..255, so 0.5 becomes 127.5.
void scaleSamples(float* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) p[i] = p[i] * 255.0f;
}

// Modulo 256: 0 stays 0, 1 becomes 255, 2 becomes 254.
void scaleSamples(unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(p[i] * 255u);
}

}  // namespace

template <class T>
void saveImage(const Array<T, 3>& a, const std::string& fileName, bool scale) {
  const uint3 e = a.extents;
  if (e.z != 3) {
    throw std::runtime_error("\n" + std::string(__FILE__) + ":" + std::to_string(__LINE__) +
                             ": saveImage() does not support writing color image from Array with dimensions (" +
                             std::to_string(e.x) + "x" + std::to_string(e.y) + "x" + std::to_string(e.z) + ")" + "\n");
  }
  // The tensor's planes are exactly the packed 3-D layout.
  CTensor<T> image(static_cast<int>(e.x), static_cast<int>(e.y), 3);
  // Extents that change when converted to int would give a buffer of another size than the one
  // arrayCopy writes into.
  if (static_cast<unsigned>(image.xSize()) != e.x || static_cast<unsigned>(image.ySize()) != e.y)
    throw std::runtime_error("saveImage: array too large for an image");
  Array<T, 3> host = arrayFromHostMemory<T>(image.data(), e);
  arrayCopy(host, a);
  if (scale) scaleSamples(image.data(), image.size());
  image.writeToImage(fileName.c_str());
}

template <class T>
void saveImage(const Array<T, 2>& a, const std::string& fileName, bool scale) {
  const uint2 e = a.extents;
  CMatrix<T> image(static_cast<int>(e.x), static_cast<int>(e.y));
  if (static_cast<unsigned>(image.xSize()) != e.x || static_cast<unsigned>(image.ySize()) != e.y)
    throw std::runtime_error("saveImage: array too large for an image");
  Array<T, 2> host = arrayFromHostMemory<T>(image.data(), e);
  arrayCopy(host, a);
  // The product is taken in size_t so that wide images do not overflow unsigned arithmetic.
  if (scale) scaleSamples(image.data(), static_cast<std::size_t>(e.x) * e.y);
  image.writeToImage(fileName.c_str());
}

// Only these three combinations are compiled here, and a 2-D byte array has no definition.
template void saveImage<float>(const Array<float, 3>&, const std::string&, bool);
template void saveImage<unsigned char>(const Array<unsigned char, 3>&, const std::string&, bool);
template void saveImage<float>(const Array<float, 2>&, const std::string&, bool);

}  // namespace grid
