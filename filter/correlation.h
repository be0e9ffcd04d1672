// Separable correlation of single float planes with mirrored borders: the
// row and column passes of NFilter::filter on raw w x h planes (rows of w
// values), without threads, compiled for several instruction sets (see
// core/vector_path.h). The variational flow takes its derivatives with them.
#ifndef FILTER_CORRELATION_H
#define FILTER_CORRELATION_H

#include "filter/filter.h"

namespace NFilter {

// Half-sample symmetric mirror of index i into a line of n samples
// (-1 -> 0, -2 -> 1, n -> n - 1, ...), repeated for lines shorter than the
// reach; 0 when n is at most 1.
inline int mirrorIndex(int i, int n) {
  if (i >= 0 && i < n) return i;
  if (n <= 1) return 0;
  const int period = 2 * n;
  i %= period;
  if (i < 0) i += period;
  return i < n ? i : period - 1 - i;
}

// out(x, y) = sum over the taps of mask(t) * in(x + t, y) along x
// (correlateRows) or in(x, y + t) along y (correlateColumns), accumulated in
// single precision from the leftmost tap on, with mirrored borders: the
// values of NFilter::filter. in and out must not overlap; masks have 1 to
// 16 taps and their centre on one of them (EInvalidArgument otherwise).
void correlateRows(const CFilter<float>& mask, const float* in, float* out, int w, int h);
void correlateColumns(const CFilter<float>& mask, const float* in, float* out, int w, int h);

}  // namespace NFilter

#endif  // FILTER_CORRELATION_H
