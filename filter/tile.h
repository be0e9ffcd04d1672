// Transposition of a few image rows into a tile whose lines run down its
// columns, so that a recursion along x can be run on many rows side by side
// (the vector lanes hold the rows). Internal to the filter library.
#ifndef FILTER_TILE_H
#define FILTER_TILE_H

#include <cstddef>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace NFilterTile {

// tile[x * rows + r] = src[r * stride + x] for rows rows of n values.
template <class T>
void toTile(const T* src, std::ptrdiff_t stride, int rows, int n, T* tile) {
  for (int x = 0; x < n; ++x) {
    T* t = tile + static_cast<std::ptrdiff_t>(x) * rows;
    for (int r = 0; r < rows; ++r) t[r] = src[r * stride + x];
  }
}

// dst[r * stride + x] = tile[x * rows + r].
template <class T>
void fromTile(const T* tile, int rows, int n, T* dst, std::ptrdiff_t stride) {
  for (int x = 0; x < n; ++x) {
    const T* t = tile + static_cast<std::ptrdiff_t>(x) * rows;
    for (int r = 0; r < rows; ++r) dst[r * stride + x] = t[r];
  }
}

#if defined(__SSE2__)
// Blocks of 4 x 4 are transposed in registers.
template <>
inline void toTile(const float* src, std::ptrdiff_t stride, int rows, int n, float* tile) {
  int x = 0;
  if (rows % 4 == 0) {
    for (; x + 4 <= n; x += 4)
      for (int r = 0; r < rows; r += 4) {
        const float* s = src + r * stride + x;
        __m128 a = _mm_loadu_ps(s);
        __m128 b = _mm_loadu_ps(s + stride);
        __m128 c = _mm_loadu_ps(s + 2 * stride);
        __m128 d = _mm_loadu_ps(s + 3 * stride);
        _MM_TRANSPOSE4_PS(a, b, c, d);
        float* t = tile + static_cast<std::ptrdiff_t>(x) * rows + r;
        _mm_storeu_ps(t, a);
        _mm_storeu_ps(t + rows, b);
        _mm_storeu_ps(t + 2 * rows, c);
        _mm_storeu_ps(t + 3 * rows, d);
      }
  }
  for (; x < n; ++x) {
    float* t = tile + static_cast<std::ptrdiff_t>(x) * rows;
    for (int r = 0; r < rows; ++r) t[r] = src[r * stride + x];
  }
}

template <>
inline void fromTile(const float* tile, int rows, int n, float* dst, std::ptrdiff_t stride) {
  int x = 0;
  if (rows % 4 == 0) {
    for (; x + 4 <= n; x += 4)
      for (int r = 0; r < rows; r += 4) {
        const float* t = tile + static_cast<std::ptrdiff_t>(x) * rows + r;
        __m128 a = _mm_loadu_ps(t);
        __m128 b = _mm_loadu_ps(t + rows);
        __m128 c = _mm_loadu_ps(t + 2 * rows);
        __m128 d = _mm_loadu_ps(t + 3 * rows);
        _MM_TRANSPOSE4_PS(a, b, c, d);
        float* o = dst + r * stride + x;
        _mm_storeu_ps(o, a);
        _mm_storeu_ps(o + stride, b);
        _mm_storeu_ps(o + 2 * stride, c);
        _mm_storeu_ps(o + 3 * stride, d);
      }
  }
  for (; x < n; ++x) {
    const float* t = tile + static_cast<std::ptrdiff_t>(x) * rows;
    for (int r = 0; r < rows; ++r) dst[r * stride + x] = t[r];
  }
}
#endif

}  // namespace NFilterTile

#endif  // FILTER_TILE_H
