// Helpers for grid's tests: device arrays filled from and read back into
// packed host vectors, and exception-text checks.
#ifndef GRID_TEST_UTIL_H
#define GRID_TEST_UTIL_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "grid/access.h"

namespace grid_test {

// Host descriptor of packed memory.
template <class T>
grid::Array<T, 4> packedHost(T* p, uint4 e) {
  return grid::Array<T, 4>{p,
                           make_uint4(sizeof(T), e.x * sizeof(T), e.x * e.y * sizeof(T), e.x * e.y * e.z * sizeof(T)),
                           e, -1};
}

// Pitched device array of extents e holding `values` (packed, x fastest).
template <class T>
grid::Array<T, 4> deviceArray(std::vector<T> values, uint4 e) {
  grid::Array<T, 4> d = grid::mallocDeviceArray<T>(e, grid::PITCHED);
  grid::Array<T, 4> h = packedHost(values.data(), e);
  grid::arrayCopy(d, h);
  return d;
}

// Packed host copy of any array.
template <class T, int N>
std::vector<T> hostValues(const grid::Array<T, N>& a) {
  const grid::Array<T, 4> a4 = grid::internal::increaseArrayDimension<T, N, 4>(a);
  std::vector<T> out(grid::elementCount(a4));
  grid::Array<T, 4> h = packedHost(out.data(), a4.extents);
  if (!out.empty()) grid::arrayCopy(h, a4);
  return out;
}

// Runs f, expects a std::runtime_error and returns its text.
inline std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  ADD_FAILURE() << "no std::runtime_error thrown";
  return "";
}

}  // namespace grid_test

#endif  // GRID_TEST_UTIL_H
