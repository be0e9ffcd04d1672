/*
 * Implements the row and column correlation passes on raw float planes. Two loop bodies are turned
 * into the callable kernels filterRows and filterColumns by the vector-path macros. Two public
 * entry points validate the mask before calling those kernels. Both bodies add the taps in
 * ascending order and in single precision, whichever loop handles a sample.
 */
#include "filter/correlation.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "core/exceptions.h"
#include "core/vector_path.h"

namespace NFilter {
namespace {

// Correlation along x of a w x h plane with a mask given from its leftmost
// tap, mirrored borders, single-precision sum in tap order.
MOTIONSEG_VECTOR_BODY void filterRowsBody(const float* in, float* out, int w, int h, const float* taps,
                                          int size, int delta) {
  // Taps to the right of the centre: size 5 with delta 2 reaches 2 samples each way.
  const int right = size - 1 - delta;
  for (int y = 0; y < h; ++y) {
    const float* row = in + static_cast<std::size_t>(y) * w;
    float* o = out + static_cast<std::size_t>(y) * w;
    // Only x in [midBegin, midEnd) reads in-range samples without mirroring. For w = 3, size 5 and
    // delta 2, midBegin = 2 and midEnd = max(2, 1) = 2, so the middle loop is empty and the two
    // border loops cover x = 0, 1 and x = 2.
    const int midBegin = std::min(delta, w);
    const int midEnd = std::max(midBegin, w - right);
    for (int x = 0; x < midBegin; ++x) {
      float sum = 0.0f;
      for (int k = 0; k < size; ++k) sum += taps[k] * row[mirrorIndex(x + k - delta, w)];
      o[x] = sum;
    }
    // The unrolled 5- and 3-tap cases add the products in the same order as the generic loop, so
    // the branch taken does not change the sum's order of operations.
    if (size == 5) {
      const float t0 = taps[0], t1 = taps[1], t2 = taps[2], t3 = taps[3], t4 = taps[4];
      for (int x = midBegin; x < midEnd; ++x) {
        float sum = 0.0f;
        sum += t0 * row[x - 2];
        sum += t1 * row[x - 1];
        sum += t2 * row[x];
        sum += t3 * row[x + 1];
        sum += t4 * row[x + 2];
        o[x] = sum;
      }
    } else if (size == 3) {
      const float t0 = taps[0], t1 = taps[1], t2 = taps[2];
      for (int x = midBegin; x < midEnd; ++x) {
        float sum = 0.0f;
        sum += t0 * row[x - 1];
        sum += t1 * row[x];
        sum += t2 * row[x + 1];
        o[x] = sum;
      }
    } else {
      for (int x = midBegin; x < midEnd; ++x) {
        float sum = 0.0f;
        for (int k = 0; k < size; ++k) sum += taps[k] * row[x + k - delta];
        o[x] = sum;
      }
    }
    for (int x = midEnd; x < w; ++x) {
      float sum = 0.0f;
      for (int k = 0; k < size; ++k) sum += taps[k] * row[mirrorIndex(x + k - delta, w)];
      o[x] = sum;
    }
  }
}

// Correlation along y, computed row by row so that the inner loop runs along
// memory; every output keeps its own tap-ordered sum.
MOTIONSEG_VECTOR_BODY void filterColumnsBody(const float* in, float* out, int w, int h,
                                             const float* taps, int size, int delta) {
  // One row pointer per tap; requireTaps keeps size at most 16.
  const float* src[16];
  for (int y = 0; y < h; ++y) {
    for (int k = 0; k < size; ++k)
      src[k] = in + static_cast<std::size_t>(mirrorIndex(y + k - delta, h)) * w;
    float* o = out + static_cast<std::size_t>(y) * w;
    if (size == 5) {
      const float t0 = taps[0], t1 = taps[1], t2 = taps[2], t3 = taps[3], t4 = taps[4];
      const float *r0 = src[0], *r1 = src[1], *r2 = src[2], *r3 = src[3], *r4 = src[4];
      for (int x = 0; x < w; ++x) {
        float sum = 0.0f;
        sum += t0 * r0[x];
        sum += t1 * r1[x];
        sum += t2 * r2[x];
        sum += t3 * r3[x];
        sum += t4 * r4[x];
        o[x] = sum;
      }
    } else if (size == 3) {
      const float t0 = taps[0], t1 = taps[1], t2 = taps[2];
      const float *r0 = src[0], *r1 = src[1], *r2 = src[2];
      for (int x = 0; x < w; ++x) {
        float sum = 0.0f;
        sum += t0 * r0[x];
        sum += t1 * r1[x];
        sum += t2 * r2[x];
        o[x] = sum;
      }
    } else {
      for (int x = 0; x < w; ++x) {
        float sum = 0.0f;
        for (int k = 0; k < size; ++k) sum += taps[k] * src[k][x];
        o[x] = sum;
      }
    }
  }
}

MOTIONSEG_VECTOR_KERNEL(filterRows)
MOTIONSEG_VECTOR_KERNEL(filterColumns)

void requireTaps(const CFilter<float>& mask) {
  // More than 16 taps would overrun src in filterColumnsBody.
  if (mask.size() < 1 || mask.size() > 16)
    throw EInvalidArgument("plane correlation takes masks of 1 to 16 taps, not " +
                           std::to_string(mask.size()));
  // delta indexes the centre tap, so it must lie in [0, size); delta >= size would make right
  // negative.
  if (mask.delta() < 0 || mask.delta() >= mask.size())
    throw EInvalidArgument("plane correlation takes masks centred on a tap");
}

}  // namespace

// Validation comes before the kernel call, so a bad mask throws before out is written.
void correlateRows(const CFilter<float>& mask, const float* in, float* out, int w, int h) {
  requireTaps(mask);
  filterRows(in, out, w, h, mask.data(), mask.size(), mask.delta());
}

void correlateColumns(const CFilter<float>& mask, const float* in, float* out, int w, int h) {
  requireTaps(mask);
  filterColumns(in, out, w, h, mask.data(), mask.size(), mask.delta());
}

}  // namespace NFilter
