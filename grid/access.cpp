/*
 * Out-of-line helpers of the grid arrays: text forms of extent vectors for error messages, the
 * 32-bit stride check that allocation and view code calls, and the conversion of the runtime's
 * last error into std::runtime_error.
 */
#include "grid/access.h"

#include <cstdio>

namespace grid {

namespace internal {

std::string str_extents(unsigned int const& e) { return "(" + std::to_string(e) + ")"; }

std::string str_extents(uint2 const& e) { return "(" + std::to_string(e.x) + ", " + std::to_string(e.y) + ")"; }

std::string str_extents(uint3 const& e) {
  return "(" + std::to_string(e.x) + ", " + std::to_string(e.y) + ", " + std::to_string(e.z) + ")";
}

std::string str_extents(uint4 const& e) {
  return "(" + std::to_string(e.x) + ", " + std::to_string(e.y) + ", " + std::to_string(e.z) + ", " +
         std::to_string(e.w) + ")";
}

void throwStrideOverflow(const char* function) {
  throw std::runtime_error(std::string(function) + ": array too large for 32-bit strides");
}

std::uint64_t strideProduct(const char* function, std::uint64_t a, std::uint64_t b) {
  const std::uint64_t limit = 0xFFFFFFFFull;
  // Both factors are checked before the product, so a * b cannot wrap in 64 bits: (2^32 - 1)^2
  // stays below 2^64.
  if (a > limit || b > limit || a * b > limit) throwStrideOverflow(function);
  return a * b;
}

}  // namespace internal

void _CHECK_CUDA_ERROR(const char* file, int line) {
  const cudaError_t error = cudaGetLastError();
  if (error == cudaSuccess) return;
  char text[1024];
  // snprintf truncates a longer message to fit the buffer.
  std::snprintf(text, sizeof text, "%s:%d: cuda error: %s\n", file, line, cudaGetErrorString(error));
  throw std::runtime_error(text);
}

}  // namespace grid
