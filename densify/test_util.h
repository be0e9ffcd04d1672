// Helpers for the densify tests: device arrays filled from functions and
// read back into packed host vectors.
#ifndef DENSIFY_TEST_UTIL_H
#define DENSIFY_TEST_UTIL_H

#include <functional>
#include <vector>

#include "grid/access.h"

inline bool operator==(const float4& a, const float4& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

namespace densify_test {

template <class T>
grid::Array<T, 4> packedHost(T* p, uint4 e) {
  return grid::Array<T, 4>{
      p, make_uint4(sizeof(T), e.x * sizeof(T), e.x * e.y * sizeof(T), e.x * e.y * e.z * sizeof(T)), e, -1};
}

// Packed host copy of any array (x fastest, then y, then z).
template <class T, int N>
std::vector<T> hostValues(const grid::Array<T, N>& a) {
  const grid::Array<T, 4> a4 = grid::reshape<4>(a);
  std::vector<T> out(grid::elementCount(a4));
  grid::Array<T, 4> h = packedHost(out.data(), a4.extents);
  grid::arrayCopy(h, a4);
  return out;
}

// Writes packed values into an existing array.
template <class T, int N>
void setValues(grid::Array<T, N>& a, std::vector<T> values) {
  grid::Array<T, 4> a4 = grid::reshape<4>(a);
  const grid::Array<T, 4> h = packedHost(values.data(), a4.extents);
  grid::arrayCopy(a4, h);
}

// Device image W x H with f(x, y) at every pixel.
inline grid::Array<float4, 2> deviceImage(unsigned W, unsigned H, const std::function<float4(unsigned, unsigned)>& f) {
  grid::Array<float4, 2> a = grid::mallocDeviceArray<float4>(make_uint2(W, H), grid::PITCHED);
  std::vector<float4> v(static_cast<std::size_t>(W) * H);
  for (unsigned y = 0; y < H; ++y)
    for (unsigned x = 0; x < W; ++x) v[y * W + x] = f(x, y);
  setValues(a, v);
  return a;
}

inline grid::Array<float4, 2> greyImage(unsigned W, unsigned H, float value) {
  return deviceImage(W, H, [value](unsigned, unsigned) { return make_float4(value, value, value, 1.0f); });
}

// Device label image W x H with f(x, y) at every pixel.
inline grid::Array<float, 2> deviceLabels(unsigned W, unsigned H, const std::function<float(unsigned, unsigned)>& f) {
  grid::Array<float, 2> a = grid::mallocDeviceArray<float>(make_uint2(W, H), grid::PITCHED);
  std::vector<float> v(static_cast<std::size_t>(W) * H);
  for (unsigned y = 0; y < H; ++y)
    for (unsigned x = 0; x < W; ++x) v[y * W + x] = f(x, y);
  setValues(a, v);
  return a;
}

// Label of every pixel of a one-hot W x H x L labelling (-1 when the pixel
// is not one-hot).
inline std::vector<int> labelsOf(const grid::Array<float, 3>& u) {
  const std::vector<float> v = hostValues(u);
  const unsigned W = u.extents.x, H = u.extents.y, L = u.extents.z;
  std::vector<int> labels(static_cast<std::size_t>(W) * H, -1);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    int ones = 0, zeros = 0, label = -1;
    for (unsigned k = 0; k < L; ++k) {
      const float w = v[k * W * H + i];
      if (w == 1.0f) {
        ++ones;
        label = static_cast<int>(k);
      } else if (w == 0.0f) {
        ++zeros;
      }
    }
    if (ones == 1 && zeros == static_cast<int>(L) - 1) labels[i] = label;
  }
  return labels;
}

}  // namespace densify_test

#endif  // DENSIFY_TEST_UTIL_H
