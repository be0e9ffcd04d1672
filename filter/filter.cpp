#include "filter/filter.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "filter/correlation.h"
#include "filter/tile.h"

namespace NFilter {
namespace {

// Below this many elements a tensor pass stays on the calling thread: the
// parallel region would cost more than it saves. Each thread takes one
// contiguous block of rows, tiles or strips (so threads share no cache lines
// but at block ends); every output is computed by one thread in a fixed
// order, whatever the number of threads.
constexpr std::size_t kParallelMinimum = 1 << 14;

// Rows processed together by the line recursions along x: a tile of them
// is transposed so that the recursions run side by side in vector lanes.
constexpr int kRowTile = 16;

// out[j] = sum over t of w[t] * src[t][j], t ascending, accumulated from 0.
// Blocks of outputs are summed side by side, each in the fixed tap order, so
// the compiler can keep them in vector registers.
template <class T>
void weightedSum(T* out, const T* const* src, const T* w, int taps, int n) {
  constexpr int kBlock = 16;
  int j = 0;
  for (; j + kBlock <= n; j += kBlock) {
    T acc[kBlock];
    for (int b = 0; b < kBlock; ++b) acc[b] = T(0);
    for (int t = 0; t < taps; ++t) {
      const T* s = src[t] + j;
      const T wt = w[t];
      for (int b = 0; b < kBlock; ++b) acc[b] += wt * s[b];
    }
    for (int b = 0; b < kBlock; ++b) out[j + b] = acc[b];
  }
  for (; j < n; ++j) {
    T acc = T(0);
    for (int t = 0; t < taps; ++t) acc += w[t] * src[t][j];
    out[j] = acc;
  }
}

// Filters one contiguous line of n samples; ptrs is scratch for size pointers.
template <class T>
void filterLine(const T* in, T* out, int n, const CFilter<T>& mask, std::vector<const T*>& ptrs) {
  const int size = mask.size();
  const int delta = mask.delta();
  const T* w = mask.data();
  // Middle zone [delta, n - size + 1 + delta): every tap lies inside the line.
  // Clamped so that masks whose centre lies outside them stay in bounds.
  const int midBegin = std::clamp(delta, 0, n);
  const int midEnd = std::clamp(n - (size - 1 - delta), midBegin, n);
  auto border = [&](int x) {
    T acc = T(0);
    for (int t = 0; t < size; ++t) acc += w[t] * in[mirrorIndex(x + t - delta, n)];
    out[x] = acc;
  };
  for (int x = 0; x < midBegin; ++x) border(x);
  if (midEnd > midBegin) {
    for (int t = 0; t < size; ++t) ptrs[t] = in + midBegin + t - delta;
    weightedSum(out + midBegin, ptrs.data(), w, size, midEnd - midBegin);
  }
  for (int x = midEnd; x < n; ++x) border(x);
}

// Filters across lines: output line j (of count lines, each length long) is
// the weighted sum of the mirrored source lines line(j + t - delta).
template <class T>
void filterAcross(const T* in, T* out, int count, std::ptrdiff_t stride, int length,
                  const CFilter<T>& mask, std::vector<const T*>& ptrs, int j) {
  const int size = mask.size();
  const int delta = mask.delta();
  for (int t = 0; t < size; ++t) ptrs[t] = in + mirrorIndex(j + t - delta, count) * stride;
  weightedSum(out + j * stride, ptrs.data(), mask.data(), size, length);
}

template <class T>
bool parallelWorth(const CTensor<T>& t) {
  return t.size() >= kParallelMinimum;
}

template <class T>
void checkSizes(const CMatrix<T>& src, const CMatrix<T>& dst) {
  if (src.xSize() != dst.xSize() || src.ySize() != dst.ySize())
    throw EFilterIncompatibleSize(src.xSize() * src.ySize(), dst.xSize() * dst.ySize());
}
template <class T>
void checkSizes(const CTensor<T>& src, const CTensor<T>& dst) {
  if (src.xSize() != dst.xSize() || src.ySize() != dst.ySize() || src.zSize() != dst.zSize())
    throw EFilterIncompatibleSize(static_cast<int>(src.size()), static_cast<int>(dst.size()));
}

// Tensor passes on raw storage; in and out never overlap here.
template <class T>
void tensorX(const CTensor<T>& src, CTensor<T>& dst, const CFilter<T>& mask) {
  const int xs = src.xSize();
  const long rows = static_cast<long>(src.ySize()) * src.zSize();
  const T* in = src.data();
  T* out = dst.data();
#pragma omp parallel if (parallelWorth(src))
  {
    std::vector<const T*> ptrs(mask.size());
#pragma omp for schedule(static)
    for (long r = 0; r < rows; ++r) filterLine(in + r * xs, out + r * xs, xs, mask, ptrs);
  }
}

template <class T>
void tensorY(const CTensor<T>& src, CTensor<T>& dst, const CFilter<T>& mask) {
  const int xs = src.xSize();
  const int ys = src.ySize();
  const std::ptrdiff_t plane = static_cast<std::ptrdiff_t>(xs) * ys;
  const long rows = static_cast<long>(ys) * src.zSize();
  const T* in = src.data();
  T* out = dst.data();
#pragma omp parallel if (parallelWorth(src))
  {
    std::vector<const T*> ptrs(mask.size());
#pragma omp for schedule(static)
    for (long r = 0; r < rows; ++r) {
      const long z = r / ys;
      filterAcross(in + z * plane, out + z * plane, ys, xs, xs, mask, ptrs,
                   static_cast<int>(r - z * ys));
    }
  }
}

template <class T>
void tensorZ(const CTensor<T>& src, CTensor<T>& dst, const CFilter<T>& mask) {
  const int xs = src.xSize();
  const int ys = src.ySize();
  const int zs = src.zSize();
  const std::ptrdiff_t plane = static_cast<std::ptrdiff_t>(xs) * ys;
  const long rows = static_cast<long>(ys) * zs;
  const T* in = src.data();
  T* out = dst.data();
#pragma omp parallel if (parallelWorth(src))
  {
    std::vector<const T*> ptrs(mask.size());
#pragma omp for schedule(static)
    for (long r = 0; r < rows; ++r) {
      const long z = r / ys;
      const long y = r - z * ys;
      // Planes are the lines here; one output row of plane z at a time.
      filterAcross(in + y * xs, out + y * xs, zs, plane, xs, mask, ptrs, static_cast<int>(z));
    }
  }
}

}  // namespace

template <class T>
void filter(const CVector<T>& src, CVector<T>& dst, const CFilter<T>& mask) {
  if (src.size() != dst.size()) throw EFilterIncompatibleSize(src.size(), dst.size());
  if (&src == &dst) {
    const CVector<T> copy(src);
    filter(copy, dst, mask);
    return;
  }
  std::vector<const T*> ptrs(mask.size());
  filterLine(src.data(), dst.data(), src.size(), mask, ptrs);
}

template <class T>
void filter(const CMatrix<T>& src, CMatrix<T>& dst, const CFilter<T>& mask, int) {
  checkSizes(src, dst);
  if (&src == &dst) {
    const CMatrix<T> copy(src);
    filter(copy, dst, mask, 1);
    return;
  }
  const int xs = src.xSize();
  std::vector<const T*> ptrs(mask.size());
  for (int y = 0; y < src.ySize(); ++y) {
    const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(y) * xs;
    filterLine(src.data() + offset, dst.data() + offset, xs, mask, ptrs);
  }
}

template <class T>
void filter(const CMatrix<T>& src, CMatrix<T>& dst, int, const CFilter<T>& mask) {
  checkSizes(src, dst);
  if (&src == &dst) {
    const CMatrix<T> copy(src);
    filter(copy, dst, 1, mask);
    return;
  }
  std::vector<const T*> ptrs(mask.size());
  for (int y = 0; y < src.ySize(); ++y)
    filterAcross(src.data(), dst.data(), src.ySize(), src.xSize(), src.xSize(), mask, ptrs, y);
}

template <class T>
void filter(const CTensor<T>& src, CTensor<T>& dst, const CFilter<T>& mask, int, int) {
  checkSizes(src, dst);
  if (&src == &dst) {
    filter(dst, mask, 1, 1);
    return;
  }
  tensorX(src, dst, mask);
}

template <class T>
void filter(const CTensor<T>& src, CTensor<T>& dst, int, const CFilter<T>& mask, int) {
  checkSizes(src, dst);
  if (&src == &dst) {
    filter(dst, 1, mask, 1);
    return;
  }
  tensorY(src, dst, mask);
}

template <class T>
void filter(const CTensor<T>& src, CTensor<T>& dst, int, int, const CFilter<T>& mask) {
  checkSizes(src, dst);
  if (&src == &dst) {
    CTensor<T> result(src.xSize(), src.ySize(), src.zSize());
    tensorZ(src, result, mask);
    dst = result;
    return;
  }
  tensorZ(src, dst, mask);
}

template <class T>
void filter(CTensor<T>& data, const CFilter<T>& mask, int, int) {
  CTensor<T> result(data.xSize(), data.ySize(), data.zSize());
  tensorX(data, result, mask);
  data = result;
}

template <class T>
void filter(CTensor<T>& data, int, const CFilter<T>& mask, int) {
  CTensor<T> result(data.xSize(), data.ySize(), data.zSize());
  tensorY(data, result, mask);
  data = result;
}

// ---------------------------------------------------------------------------
// Box filters

namespace {

// Odd window size s >= 1 for a requested size.
int boxWindow(int size) {
  if (size < 1) return 1;
  return (size % 2 == 0) ? size + 1 : size;
}

// Table of 1/k for k = 1 ... count (index k).
template <class T>
std::vector<T> reciprocals(int count) {
  std::vector<T> inv(count + 1, T(0));
  for (int k = 1; k <= count; ++k) inv[k] = T(1) / static_cast<T>(k);
  return inv;
}

// Clipped running means down the columns [x0, x1) of one plane (xs wide, n
// rows); sums is scratch of x1 - x0 values. Per column, the running sum
// starts as the sum of samples 0 ... min(r, n-1); output y is the sum times
// 1/k for the k samples of the clipped window, then sample y - r leaves and
// sample y + r + 1 enters.
template <class T>
void boxColumnsClipped(const T* in, T* out, int xs, int n, int x0, int x1, int r, const T* inv,
                       T* sums, T* saved = nullptr) {
  const int w = x1 - x0;
  auto row = [&](int y) { return in + static_cast<std::ptrdiff_t>(y) * xs + x0; };
  for (int i = 0; i < w; ++i) sums[i] = T(0);
  const int last = std::min(r, n - 1);
  for (int j = 0; j <= last; ++j) {
    const T* s = row(j);
    for (int i = 0; i < w; ++i) sums[i] += s[i];
  }
  // In place (saved != nullptr, r + 1 rows of w values), each row is saved
  // before it is overwritten: the running sum drops it r rows later.
  auto savedRow = [&](int y) { return saved + static_cast<std::ptrdiff_t>(y % (r + 1)) * w; };
  for (int y = 0; y < n; ++y) {
    const int lo = std::max(0, y - r);
    const int hi = std::min(n - 1, y + r);
    const T f = inv[hi - lo + 1];
    T* o = out + static_cast<std::ptrdiff_t>(y) * xs + x0;
    if (saved != nullptr) std::copy(o, o + w, savedRow(y));
    for (int i = 0; i < w; ++i) o[i] = sums[i] * f;
    if (y - r >= 0) {
      const T* s = saved != nullptr ? savedRow(y - r) : row(y - r);
      for (int i = 0; i < w; ++i) sums[i] -= s[i];
    }
    if (y + r + 1 < n) {
      const T* s = row(y + r + 1);
      for (int i = 0; i < w; ++i) sums[i] += s[i];
    }
  }
}

// Column strips processed together by the vertical running sums.
constexpr int kStrip = 64;

}  // namespace

template <class T>
void boxFilterX(const CTensor<T>& src, CTensor<T>& dst, int size) {
  // Every tile of rows is read whole before its results are written, and
  // tiles do not overlap, so src and dst may be the same tensor.
  if (dst.xSize() != src.xSize() || dst.ySize() != src.ySize() || dst.zSize() != src.zSize())
    dst.setSize(src.xSize(), src.ySize(), src.zSize());
  if (src.size() == 0) return;
  const int xs = src.xSize();
  const int r = boxWindow(size) / 2;
  const std::vector<T> inv = reciprocals<T>(std::min(2 * r + 1, xs));
  const long rows = static_cast<long>(src.ySize()) * src.zSize();
  const long tiles = (rows + kRowTile - 1) / kRowTile;
  const T* in = src.data();
  T* out = dst.data();
  // Rows are transposed in tiles and run through the column recurrence,
  // which is the line recurrence for every column.
#pragma omp parallel if (parallelWorth(src))
  {
    const std::size_t tileSize = static_cast<std::size_t>(xs) * kRowTile;
    std::vector<T> a(tileSize), b(tileSize), sums(kRowTile);
#pragma omp for schedule(static)
    for (long t = 0; t < tiles; ++t) {
      const long row0 = t * kRowTile;
      const int count = static_cast<int>(std::min<long>(rows - row0, kRowTile));
      NFilterTile::toTile(in + row0 * xs, xs, count, xs, a.data());
      boxColumnsClipped(a.data(), b.data(), count, xs, 0, count, r, inv.data(), sums.data());
      NFilterTile::fromTile(b.data(), count, xs, out + row0 * xs, xs);
    }
  }
}

template <class T>
void boxFilterY(const CTensor<T>& src, CTensor<T>& dst, int size) {
  // With src and dst the same tensor, each strip keeps the rows its running
  // sums still have to drop.
  const bool inPlace = &src == &dst;
  if (dst.xSize() != src.xSize() || dst.ySize() != src.ySize() || dst.zSize() != src.zSize())
    dst.setSize(src.xSize(), src.ySize(), src.zSize());
  if (src.size() == 0) return;
  const int xs = src.xSize();
  const int ys = src.ySize();
  const int r = boxWindow(size) / 2;
  const std::vector<T> inv = reciprocals<T>(std::min(2 * r + 1, ys));
  const std::ptrdiff_t plane = static_cast<std::ptrdiff_t>(xs) * ys;
  const int strips = (xs + kStrip - 1) / kStrip;
  const long items = static_cast<long>(strips) * src.zSize();
  const T* in = src.data();
  T* out = dst.data();
#pragma omp parallel if (parallelWorth(src))
  {
    std::vector<T> sums(kStrip);
    std::vector<T> saved(inPlace ? static_cast<std::size_t>(r + 1) * kStrip : 0);
#pragma omp for schedule(static)
    for (long item = 0; item < items; ++item) {
      const long z = item / strips;
      const int x0 = static_cast<int>(item - z * strips) * kStrip;
      boxColumnsClipped(in + z * plane, out + z * plane, xs, ys, x0, std::min(xs, x0 + kStrip), r,
                        inv.data(), sums.data(), inPlace ? saved.data() : nullptr);
    }
  }
}

template <class T>
void boxFilterX(const CMatrix<T>& src, CMatrix<T>& dst, int size) {
  if (&src == &dst) {
    const CMatrix<T> copy(src);
    boxFilterX(copy, dst, size);
    return;
  }
  if (dst.xSize() != src.xSize() || dst.ySize() != src.ySize())
    dst.setSize(src.xSize(), src.ySize());
  const int xs = src.xSize();
  const int s = boxWindow(size);
  const int r = s / 2;
  const T inv = T(1) / static_cast<T>(s);
  for (int y = 0; y < src.ySize(); ++y) {
    const T* in = src.data() + static_cast<std::ptrdiff_t>(y) * xs;
    T* out = dst.data() + static_cast<std::ptrdiff_t>(y) * xs;
    T sum = T(0);
    for (int j = -r; j <= r; ++j) sum += in[mirrorIndex(j, xs)];
    for (int x = 0; x < xs; ++x) {
      out[x] = sum * inv;
      sum -= in[mirrorIndex(x - r, xs)];
      sum += in[mirrorIndex(x + r + 1, xs)];
    }
  }
}

template <class T>
void boxFilterY(const CMatrix<T>& src, CMatrix<T>& dst, int size) {
  if (&src == &dst) {
    const CMatrix<T> copy(src);
    boxFilterY(copy, dst, size);
    return;
  }
  if (dst.xSize() != src.xSize() || dst.ySize() != src.ySize())
    dst.setSize(src.xSize(), src.ySize());
  const int xs = src.xSize();
  const int ys = src.ySize();
  if (xs <= 0 || ys <= 0) return;
  const int s = boxWindow(size);
  const int r = s / 2;
  const T inv = T(1) / static_cast<T>(s);
  auto row = [&](int y) { return src.data() + static_cast<std::ptrdiff_t>(mirrorIndex(y, ys)) * xs; };
  std::vector<T> sums(xs, T(0));
  for (int j = -r; j <= r; ++j) {
    const T* in = row(j);
    for (int x = 0; x < xs; ++x) sums[x] += in[x];
  }
  for (int y = 0; y < ys; ++y) {
    T* out = dst.data() + static_cast<std::ptrdiff_t>(y) * xs;
    for (int x = 0; x < xs; ++x) out[x] = sums[x] * inv;
    const T* leaving = row(y - r);
    const T* entering = row(y + r + 1);
    for (int x = 0; x < xs; ++x) {
      sums[x] -= leaving[x];
      sums[x] += entering[x];
    }
  }
}

// ---------------------------------------------------------------------------
// Recursive Gaussian smoothing

namespace {

template <class T>
struct Recursive {
  T k, c0, c1, b1, b2;
  explicit Recursive(float sigma) {
    const float alpha = static_cast<float>(
        2.5 / (static_cast<double>(sigma) * std::sqrt(static_cast<double>(kPi))));
    const float e = static_cast<float>(std::exp(-static_cast<double>(alpha)));
    b1 = 2.0f * e;
    b2 = e * e;
    c0 = (alpha - 1.0f) * e;
    c1 = (alpha + 1.0f) * e;
    k = (1.0f - e) * (1.0f - e) / (1.0f + 2.0f * alpha * e - e * e);
  }
};

// Smooths the columns [x0, x1) of one plane (xs wide, n rows) in place,
// all columns of the strip side by side; yp holds n * (x1 - x0) values and
// ym 5 * (x1 - x0).
// Per column x[0 .. n-1], with y+ the causal and y- the anticausal part:
//   y+[0] = x[0] (0.5 - k c0),  y+[1] = k (x[1] + c0 x[0]) + y+[0] (b1 - b2),
//   y+[j] = k (x[j] + c0 x[j-1]) + b1 y+[j-1] - b2 y+[j-2];
//   y-[n-1] = x[n-1] (0.5 + k c0),  y-[n-2] = k x[n-1] (c1 - b2) + y-[n-1] (b1 - b2),
//   y-[j] = k (c1 x[j+1] - b2 x[j+2]) + b1 y-[j+1] - b2 y-[j+2];
//   x[j] = y+[j] + y-[j].
template <class T>
void recursiveColumns(T* data, int xs, int n, int x0, int x1, const Recursive<T>& f, T* yp,
                      T* ym) {
  if (n <= 0) return;
  const int w = x1 - x0;
  const T b1 = f.b1, b2 = f.b2, c0 = f.c0, c1 = f.c1, k = f.k;
  auto row = [&](int j) { return data + static_cast<std::ptrdiff_t>(j) * xs + x0; };
  auto p = [&](int j) { return yp + static_cast<std::ptrdiff_t>(j) * w; };
  {
    const T f0 = T(0.5) - k * c0;
    const T* x = row(0);
    T* o = p(0);
    for (int i = 0; i < w; ++i) o[i] = x[i] * f0;
  }
  if (n > 1) {
    const T f1 = b1 - b2;
    const T* x = row(1);
    const T* xm = row(0);
    const T* p0 = p(0);
    T* o = p(1);
    for (int i = 0; i < w; ++i) o[i] = k * (x[i] + c0 * xm[i]) + p0[i] * f1;
  }
  for (int j = 2; j < n; ++j) {
    const T* x = row(j);
    const T* xm = row(j - 1);
    const T* p1 = p(j - 1);
    const T* p2 = p(j - 2);
    T* o = p(j);
    for (int i = 0; i < w; ++i) o[i] = k * (x[i] + c0 * xm[i]) + b1 * p1[i] - b2 * p2[i];
  }
  // Anticausal part from the end, fused with the sum: ym keeps the last
  // three values of y- and the original samples of the two rows below.
  T* r0 = ym;
  T* r1 = ym + w;
  T* r2 = ym + 2 * w;
  T* o1 = ym + 3 * w;
  T* o2 = ym + 4 * w;
  const T e0 = T(0.5) + k * c0;
  const T e1 = c1 - b2;
  const T e2 = b1 - b2;
  for (int j = n - 1; j >= 0; --j) {
    T* x = row(j);
    const T* a = p(j);
    if (j == n - 1) {
      for (int i = 0; i < w; ++i) r0[i] = x[i] * e0;
    } else if (j == n - 2) {
      for (int i = 0; i < w; ++i) r0[i] = k * o1[i] * e1 + r1[i] * e2;
    } else {
      for (int i = 0; i < w; ++i) r0[i] = k * (c1 * o1[i] - b2 * o2[i]) + b1 * r1[i] - b2 * r2[i];
    }
    std::swap(o1, o2);
    for (int i = 0; i < w; ++i) {
      o1[i] = x[i];
      x[i] = a[i] + r0[i];
    }
    T* spare = r2;
    r2 = r1;
    r1 = r0;
    r0 = spare;
  }
}

constexpr int kRecursiveStrip = 64;

// Rows of planes planes, each xs wide and ys high, stored one after another.
template <class T>
void recursiveRows(T* data, int xs, long rows, float sigma, bool parallel) {
  if (!(sigma > 0.0f) || xs <= 0 || rows <= 0) return;
  const Recursive<T> f(sigma);
  const long tiles = (rows + kRowTile - 1) / kRowTile;
  // Rows are transposed in tiles and run through the column recursion, which
  // is the line recursion for every column.
#pragma omp parallel if (parallel)
  {
    const std::size_t tileSize = static_cast<std::size_t>(xs) * kRowTile;
    std::vector<T> tile(tileSize), yp(tileSize), ym(5 * kRowTile);
#pragma omp for schedule(static)
    for (long t = 0; t < tiles; ++t) {
      const long row0 = t * kRowTile;
      const int count = static_cast<int>(std::min<long>(rows - row0, kRowTile));
      NFilterTile::toTile(data + row0 * xs, xs, count, xs, tile.data());
      recursiveColumns(tile.data(), count, xs, 0, count, f, yp.data(), ym.data());
      NFilterTile::fromTile(tile.data(), count, xs, data + row0 * xs, xs);
    }
  }
}

template <class T>
void recursiveCols(T* data, int xs, int ys, int planes, float sigma, bool parallel) {
  if (!(sigma > 0.0f) || xs <= 0 || ys <= 0 || planes <= 0) return;
  const Recursive<T> f(sigma);
  const std::ptrdiff_t plane = static_cast<std::ptrdiff_t>(xs) * ys;
  const int strips = (xs + kRecursiveStrip - 1) / kRecursiveStrip;
  const long items = static_cast<long>(strips) * planes;
#pragma omp parallel if (parallel)
  {
    std::vector<T> yp(static_cast<std::size_t>(ys) * kRecursiveStrip);
    std::vector<T> ym(5 * kRecursiveStrip);
#pragma omp for schedule(static)
    for (long item = 0; item < items; ++item) {
      const long z = item / strips;
      const int x0 = static_cast<int>(item - z * strips) * kRecursiveStrip;
      recursiveColumns(data + z * plane, xs, ys, x0, std::min(xs, x0 + kRecursiveStrip), f,
                       yp.data(), ym.data());
    }
  }
}

}  // namespace

template <class T>
void recursiveSmoothX(CMatrix<T>& data, float sigma) {
  recursiveRows(data.data(), data.xSize(), data.ySize() > 0 ? data.ySize() : 0, sigma, false);
}

template <class T>
void recursiveSmoothY(CMatrix<T>& data, float sigma) {
  recursiveCols(data.data(), data.xSize(), data.ySize(), 1, sigma, false);
}

template <class T>
void recursiveSmoothX(CTensor<T>& data, float sigma) {
  if (data.size() == 0) return;
  recursiveRows(data.data(), data.xSize(), static_cast<long>(data.ySize()) * data.zSize(), sigma,
                parallelWorth(data));
}

template <class T>
void recursiveSmoothY(CTensor<T>& data, float sigma) {
  if (data.size() == 0) return;
  recursiveCols(data.data(), data.xSize(), data.ySize(), data.zSize(), sigma, parallelWorth(data));
}

#define FILTER_INSTANTIATE(T)                                                            \
  template void filter(const CVector<T>&, CVector<T>&, const CFilter<T>&);              \
  template void filter(const CMatrix<T>&, CMatrix<T>&, const CFilter<T>&, int);         \
  template void filter(const CMatrix<T>&, CMatrix<T>&, int, const CFilter<T>&);         \
  template void filter(const CTensor<T>&, CTensor<T>&, const CFilter<T>&, int, int);    \
  template void filter(const CTensor<T>&, CTensor<T>&, int, const CFilter<T>&, int);    \
  template void filter(const CTensor<T>&, CTensor<T>&, int, int, const CFilter<T>&);    \
  template void filter(CTensor<T>&, const CFilter<T>&, int, int);                       \
  template void filter(CTensor<T>&, int, const CFilter<T>&, int);                       \
  template void boxFilterX(const CTensor<T>&, CTensor<T>&, int);                        \
  template void boxFilterY(const CTensor<T>&, CTensor<T>&, int);                        \
  template void boxFilterX(const CMatrix<T>&, CMatrix<T>&, int);                        \
  template void boxFilterY(const CMatrix<T>&, CMatrix<T>&, int);                        \
  template void recursiveSmoothX(CMatrix<T>&, float);                                   \
  template void recursiveSmoothY(CMatrix<T>&, float);                                   \
  template void recursiveSmoothX(CTensor<T>&, float);                                   \
  template void recursiveSmoothY(CTensor<T>&, float);

FILTER_INSTANTIATE(float)

}  // namespace NFilter
