// Coarse-to-fine variational flow with brightness, gradient and matching
// terms, robust penalisers and lagged nonlinearities; each linearised system
// is solved by successive over-relaxation.
//
// The rounding of every step is part of the result, so the arithmetic below
// keeps a fixed order of operations. Speed comes from buffers kept across
// levels, element loops compiled for the machine's vector units, and
// Gauss-Seidel sweeps that run along anti-diagonals (several sweeps in
// flight) while performing exactly the updates of row-by-row sweeps.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <new>
#include <utility>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/vector_path.h"
#include "filter/filter.h"
#include "flow/optic_flow.h"

namespace {


// Half-sample symmetric mirror, repeated for lines shorter than the reach.
inline int mirrorIndex(int i, int n) {
  if (n <= 1) return 0;
  while (i < 0 || i >= n) i = i < 0 ? -1 - i : 2 * n - 1 - i;
  return i;
}

// Correlation along x of a w x h plane with a mask given from its leftmost
// tap, mirrored borders, single-precision sum in tap order. Compiled for
// several instruction sets like the kernels below.
MOTIONSEG_VECTOR_BODY void filterRowsBody(const float* in, float* out, int w, int h, const float* taps,
                                          int size, int delta) {
  const int right = size - 1 - delta;
  for (int y = 0; y < h; ++y) {
    const float* row = in + static_cast<std::size_t>(y) * w;
    float* o = out + static_cast<std::size_t>(y) * w;
    const int midBegin = std::min(delta, w);
    const int midEnd = std::max(midBegin, w - right);
    for (int x = 0; x < midBegin; ++x) {
      float sum = 0.0f;
      for (int k = 0; k < size; ++k) sum += taps[k] * row[mirrorIndex(x + k - delta, w)];
      o[x] = sum;
    }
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

struct CMask1D {
  explicit CMask1D(const CFilter<float>& f)
      : taps(f.data(), f.data() + f.size()), size(f.size()), delta(f.delta()) {}
  std::vector<float> taps;
  int size;
  int delta;
};

const CMask1D& derivative5() {
  static const CMask1D mask{CDerivative<float>(5)};
  return mask;
}
const CMask1D& derivative3() {
  static const CMask1D mask{CDerivative<float>(3)};
  return mask;
}

void rows(const CMask1D& m, const float* in, float* out, int w, int h) {
  filterRows(in, out, w, h, m.taps.data(), m.size, m.delta);
}
void columns(const CMask1D& m, const float* in, float* out, int w, int h) {
  filterColumns(in, out, w, h, m.taps.data(), m.size, m.delta);
}

// Storage order of the sweeps: pixel (x, y) lies in column x + y (an
// anti-diagonal of the image) at position y. Each column holds just the
// pixels of its anti-diagonal plus kPad padding cells at both ends; there is
// one empty column before the first and after the last anti-diagonal. A
// Gauss-Seidel sweep needs the current values of the left and upper
// neighbours, which lie on the previous anti-diagonal, so all pixels of one
// anti-diagonal can be updated at once, and each is contiguous here. Every
// neighbour outside the image falls into padding.
struct SkewLayout {
  static constexpr int kPad = 16;
  SkewLayout(int width, int height) : w(width), h(height), start(width + height + 1) {
    std::size_t offset = 0;
    for (int c = 0; c <= w + h; ++c) {
      const int tau = c - 1;
      const int yLo = lowestRow(tau), yHi = highestRow(tau);
      const int length = std::max(0, yHi - yLo + 1) + 2 * kPad;
      start[c] = static_cast<std::ptrdiff_t>(offset) + kPad - yLo;
      offset += static_cast<std::size_t>(length) | 1;  // odd: no cache-set aliasing
    }
    size = offset;
  }
  int lowestRow(int tau) const { return std::max(0, tau - w + 1); }
  int highestRow(int tau) const { return std::min(h - 1, tau); }
  // Position of row 0 of anti-diagonal tau (valid for tau = -1 ... w + h - 1).
  std::ptrdiff_t column(int tau) const { return start[tau + 1]; }
  std::size_t index(int x, int y) const { return static_cast<std::size_t>(column(x + y) + y); }
  int w, h;
  std::vector<std::ptrdiff_t> start;
  std::size_t size = 0;
};

// Coefficient planes of the two linear equations of one outer iteration.
enum { kJ12, kJ13, kG12, kG13, kWD, kWG, kMU, kDenU, kJ23, kG23, kMV, kDenV, kCoeffPlanes };

constexpr int kSweepLanes = 16;
typedef float vsf __attribute__((vector_size(64)));
typedef int vsi __attribute__((vector_size(64)));

// Unaligned vector access, expanded in place so that it compiles for the
// instruction set of the enclosing kernel.
#define loadLanes(p)                            \
  __extension__({                               \
    vsf loaded_;                                \
    std::memcpy(&loaded_, (p), sizeof loaded_); \
    loaded_;                                    \
  })
#define storeLanes(p, value)                    \
  do {                                          \
    const vsf stored_ = (value);                \
    std::memcpy((p), &stored_, sizeof stored_); \
  } while (0)

// Copies between image order and SkewLayout order. Column tau of the skew
// layout is column tau of the image seen with a row stride of w - 1, so a
// copy is a transposition. It runs over tiles of 16 rows and 16
// anti-diagonals: tiles that hold only pixels are transposed in registers,
// the others element by element. Only pixels are copied; padding keeps its
// values. With a scale plane, image-to-skew copies store value * scale.

// One step of the transposition below: rows i and i + S (bit S of i clear)
// trade the blocks of S lanes that lo and hi pick from the pair.
template <int S>
MOTIONSEG_VECTOR_BODY void swapBlocks(vsf* r, const vsi& lo, const vsi& hi) {
  for (int i = 0; i < 16; ++i)
    if ((i & S) == 0) {
      const vsf a = r[i], c = r[i + S];
      r[i] = __builtin_shuffle(a, c, lo);
      r[i + S] = __builtin_shuffle(a, c, hi);
    }
}

// In-register transposition of 16 rows of 16 values: the off-diagonal blocks
// of size 8, 4, 2 and 1 are swapped in turn.
MOTIONSEG_VECTOR_BODY void transposeLanes(vsf* r) {
  swapBlocks<8>(r, vsi{0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23},
                vsi{8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31});
  swapBlocks<4>(r, vsi{0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27},
                vsi{4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31});
  swapBlocks<2>(r, vsi{0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29},
                vsi{2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31});
  swapBlocks<1>(r, vsi{0, 16, 2, 18, 4, 20, 6, 22, 8, 24, 10, 26, 12, 28, 14, 30},
                vsi{1, 17, 3, 19, 5, 21, 7, 23, 9, 25, 11, 27, 13, 29, 15, 31});
}

MOTIONSEG_VECTOR_BODY void shearCopyKernelBody(bool toSkew, int w, int h, const std::ptrdiff_t* columns,
                                      float* imagePlane, float* skewPlane, const float* scale,
                                      bool add) {
  constexpr int kTile = 16;
  const std::ptrdiff_t stride = w - 1;
  for (int y0 = 0; y0 < h; y0 += kTile) {
    const int y1 = std::min(h, y0 + kTile) - 1;
    for (int t0 = y0; t0 <= y1 + w - 1; t0 += kTile) {
      const int t1 = std::min(t0 + kTile - 1, y1 + w - 1);
      // Pixel (tau - y, y) lies at y * (w - 1) + tau in the image.
      const bool full = y1 == y0 + kTile - 1 && t1 == t0 + kTile - 1 && t0 >= y1 && t1 <= y0 + w - 1;
      if (full) {
        vsf r[kTile];
        if (toSkew) {
          for (int k = 0; k < kTile; ++k) {
            const std::ptrdiff_t at = (y0 + k) * stride + t0;
            r[k] = loadLanes(imagePlane + at);
            if (scale != nullptr) r[k] *= loadLanes(scale + at);
          }
          transposeLanes(r);
          for (int k = 0; k < kTile; ++k) storeLanes(skewPlane + columns[t0 + k + 1] + y0, r[k]);
        } else {
          for (int k = 0; k < kTile; ++k) r[k] = loadLanes(skewPlane + columns[t0 + k + 1] + y0);
          transposeLanes(r);
          for (int k = 0; k < kTile; ++k) {
            float* at = imagePlane + (y0 + k) * stride + t0;
            storeLanes(at, add ? loadLanes(at) + r[k] : r[k]);
          }
        }
        continue;
      }
      for (int tau = t0; tau <= t1; ++tau) {
        float* col = skewPlane + columns[tau + 1];
        const int ya = std::max(y0, tau - w + 1), yb = std::min(y1, tau);
        float* img = imagePlane + tau;
        if (!toSkew && add) {
          for (int y = ya; y <= yb; ++y) img[y * stride] += col[y];
        } else if (!toSkew) {
          for (int y = ya; y <= yb; ++y) img[y * stride] = col[y];
        } else if (scale != nullptr) {
          const float* sc = scale + tau;
          for (int y = ya; y <= yb; ++y) col[y] = img[y * stride] * sc[y * stride];
        } else {
          for (int y = ya; y <= yb; ++y) col[y] = img[y * stride];
        }
      }
    }
  }
}
MOTIONSEG_VECTOR_KERNEL(shearCopyKernel)

void toSkew(const SkewLayout& L, const float* imagePlane, float* skewPlane,
            const float* scale = nullptr) {
  shearCopyKernel(true, L.w, L.h, L.start.data(), const_cast<float*>(imagePlane), skewPlane, scale,
                  false);
}

// Copies back to image order, or with `add` adds the values to the image.
void fromSkew(const SkewLayout& L, const float* skewPlane, float* imagePlane, bool add = false) {
  shearCopyKernel(false, L.w, L.h, L.start.data(), imagePlane, const_cast<float*>(skewPlane),
                  nullptr, add);
}

// Gauss-Seidel sweeps with successive over-relaxation on data in SkewLayout
// order, run as a wave. Every pixel reads its left and upper neighbours from
// the current sweep and its right and lower neighbours from the previous
// one, exactly as in sweeps that visit the rows from the top and each row
// from the left: sweep s updates anti-diagonal step - 2s at `step`, and an
// anti-diagonal only depends on its two neighbouring ones. Each lane performs
// the scalar update of one pixel with the same operations in the same order.
// Missing neighbours carry weight 0 and read zero padding, which adds +0 to
// the sums and so leaves them unchanged. One call runs one step of the wave,
// for every sweep that has an anti-diagonal there.
MOTIONSEG_VECTOR_BODY void vectorSweepStepBody(const SkewLayout& L, int sweeps, int step,
                                               const float* __restrict u, const float* __restrict v,
                                               float* __restrict du, float* __restrict dv,
                                               const float* __restrict gX, const float* __restrict gY,
                                               const float* const* c, float omega) {
  const float* __restrict cJ12 = c[kJ12];
  const float* __restrict cJ13 = c[kJ13];
  const float* __restrict cG12 = c[kG12];
  const float* __restrict cG13 = c[kG13];
  const float* __restrict cWD = c[kWD];
  const float* __restrict cWG = c[kWG];
  const float* __restrict cMU = c[kMU];
  const float* __restrict cDenU = c[kDenU];
  const float* __restrict cJ23 = c[kJ23];
  const float* __restrict cG23 = c[kG23];
  const float* __restrict cMV = c[kMV];
  const float* __restrict cDenV = c[kDenV];
  const float oneMinusOmegaScalar = 1.0f - omega;
  const vsf om = omega - vsf{};
  const vsf om1 = oneMinusOmegaScalar - vsf{};
  const vsf zero = {};
  const vsi lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const int diagonals = L.w + L.h - 1;
  for (int s = 0; s < sweeps; ++s) {
    const int tau = step - 2 * s;
    if (tau < 0) break;
    if (tau >= diagonals) continue;
    const int yLo = L.lowestRow(tau), yHi = L.highestRow(tau);
    const std::ptrdiff_t own = L.column(tau), before = L.column(tau - 1),
                         after = L.column(tau + 1);
    for (int y = yLo; y <= yHi; y += kSweepLanes) {
      const std::size_t idx = static_cast<std::size_t>(own + y);
      const vsi active = (lane + y) <= yHi;
      const vsf ui = loadLanes(u + idx), vi = loadLanes(v + idx);
      vsf pu = zero, pv = zero;
      {
        const std::size_t n = static_cast<std::size_t>(before + y);
        const vsf g = loadLanes(gX + n);
        pu += g * (loadLanes(du + n) + (loadLanes(u + n) - ui));
        pv += g * (loadLanes(dv + n) + (loadLanes(v + n) - vi));
      }
      {
        const std::size_t n = static_cast<std::size_t>(after + y);
        const vsf g = loadLanes(gX + idx);
        pu += g * (loadLanes(du + n) + (loadLanes(u + n) - ui));
        pv += g * (loadLanes(dv + n) + (loadLanes(v + n) - vi));
      }
      {
        const std::size_t n = static_cast<std::size_t>(before + y - 1);
        const vsf g = loadLanes(gY + n);
        pu += g * (loadLanes(du + n) + (loadLanes(u + n) - ui));
        pv += g * (loadLanes(dv + n) + (loadLanes(v + n) - vi));
      }
      {
        const std::size_t n = static_cast<std::size_t>(after + y + 1);
        const vsf g = loadLanes(gY + idx);
        pu += g * (loadLanes(du + n) + (loadLanes(u + n) - ui));
        pv += g * (loadLanes(dv + n) + (loadLanes(v + n) - vi));
      }
      const vsf duOld = loadLanes(du + idx), dvOld = loadLanes(dv + idx);
      const vsf j12 = loadLanes(cJ12 + idx), g12 = loadLanes(cG12 + idx);
      const vsf wD = loadLanes(cWD + idx), wG = loadLanes(cWG + idx);
      const vsf duNew = om1 * duOld + om * (pu - wD * (j12 * dvOld + loadLanes(cJ13 + idx)) -
                                            wG * (g12 * dvOld + loadLanes(cG13 + idx)) -
                                            loadLanes(cMU + idx)) /
                                           loadLanes(cDenU + idx);
      const vsf dvNew = om1 * dvOld + om * (pv - wD * (j12 * duNew + loadLanes(cJ23 + idx)) -
                                            wG * (g12 * duNew + loadLanes(cG23 + idx)) -
                                            loadLanes(cMV + idx)) /
                                           loadLanes(cDenV + idx);
      storeLanes(du + idx, active ? duNew : duOld);
      storeLanes(dv + idx, active ? dvNew : dvOld);
    }
  }
}
MOTIONSEG_VECTOR_KERNEL(vectorSweepStep)

// The kernels below are plain element loops; they are compiled for several
// instruction sets and picked at run time. Vector square roots and divisions
// round exactly like the scalar ones, so every variant gives the same bits.

// The terms of one pixel that change with the second image: J33 J13 J23 and
// G33 G13 G23, from the first image's weights th0, thx, thy and
// derivatives and the temporal derivatives tt, xt, yt.
struct TimeTerms {
  float j33, j13, j23, g33, g13, g23;
};
inline __attribute__((always_inline)) TimeTerms timeTerms(float th0, float thx, float thy, float x,
                                                          float y, float xx, float xy, float yy,
                                                          float tt, float xt, float yt) {
  return {th0 * tt * tt,
          th0 * x * tt,
          th0 * y * tt,
          thx * xt * xt + thy * yt * yt,
          thx * xx * xt + thy * xy * yt,
          thx * xy * xt + thy * yy * yt};
}

// Adds one channel's brightness and gradient constancy tensors; the first
// channel adds them to 0. The start is a template argument, so that the
// loop holds no conditional load and compiles to vector code. With Keep,
// the weights th0, thx, thy are stored as well.
template <bool First, bool Keep>
inline __attribute__((always_inline)) void accumulateChannel(
    std::size_t n, const float* __restrict ix, const float* __restrict iy, const float* __restrict it,
    const float* __restrict ixx, const float* __restrict ixy, const float* __restrict iyy,
    const float* __restrict ixt, const float* __restrict iyt, float* __restrict j11,
    float* __restrict j22, float* __restrict j33, float* __restrict j12, float* __restrict j13,
    float* __restrict j23, float* __restrict g11, float* __restrict g22, float* __restrict g33,
    float* __restrict g12, float* __restrict g13, float* __restrict g23,
    float* __restrict keep0, float* __restrict keepX, float* __restrict keepY) {
  for (std::size_t i = 0; i < n; ++i) {
    const float x = ix[i], y = iy[i], tt = it[i];
    const float th0 = static_cast<float>(1.0 / std::sqrt(static_cast<double>(x * x + y * y + 1e-6f)));
    const float xx = ixx[i], xy = ixy[i], yy = iyy[i], xt = ixt[i], yt = iyt[i];
    const float thx = static_cast<float>(1.0 / std::sqrt(static_cast<double>(xx * xx + xy * xy + 1e-6f)));
    const float thy = static_cast<float>(1.0 / std::sqrt(static_cast<double>(xy * xy + yy * yy + 1e-6f)));
    const TimeTerms terms = timeTerms(th0, thx, thy, x, y, xx, xy, yy, tt, xt, yt);
    j11[i] = (First ? 0.0f : j11[i]) + (th0 * x * x);
    j22[i] = (First ? 0.0f : j22[i]) + (th0 * y * y);
    j33[i] = (First ? 0.0f : j33[i]) + terms.j33;
    j12[i] = (First ? 0.0f : j12[i]) + (th0 * x * y);
    j13[i] = (First ? 0.0f : j13[i]) + terms.j13;
    j23[i] = (First ? 0.0f : j23[i]) + terms.j23;
    g11[i] = (First ? 0.0f : g11[i]) + (thx * xx * xx + thy * xy * xy);
    g22[i] = (First ? 0.0f : g22[i]) + (thx * xy * xy + thy * yy * yy);
    g33[i] = (First ? 0.0f : g33[i]) + terms.g33;
    g12[i] = (First ? 0.0f : g12[i]) + ((thx * xx + thy * yy) * xy);
    g13[i] = (First ? 0.0f : g13[i]) + terms.g13;
    g23[i] = (First ? 0.0f : g23[i]) + terms.g23;
    if (Keep) {
      keep0[i] = th0;
      keepX[i] = thx;
      keepY[i] = thy;
    }
  }
}

template <class... A>
MOTIONSEG_VECTOR_BODY void accumulateTensorsBody(bool first, bool keep, A... a) {
  if (first && keep)
    accumulateChannel<true, true>(a...);
  else if (first)
    accumulateChannel<true, false>(a...);
  else if (keep)
    accumulateChannel<false, true>(a...);
  else
    accumulateChannel<false, false>(a...);
}
MOTIONSEG_VECTOR_KERNEL(accumulateTensors)

// Adds one channel's terms that change with the second image, from the
// kept weights and derivatives of the first image; the other six sums keep
// their values.
template <bool First>
inline __attribute__((always_inline)) void accumulateTimeChannel(
    std::size_t n, const float* __restrict keep0, const float* __restrict keepX,
    const float* __restrict keepY, const float* __restrict ix, const float* __restrict iy,
    const float* __restrict it, const float* __restrict ixx, const float* __restrict ixy,
    const float* __restrict iyy, const float* __restrict ixt, const float* __restrict iyt,
    float* __restrict j33, float* __restrict j13, float* __restrict j23, float* __restrict g33,
    float* __restrict g13, float* __restrict g23) {
  for (std::size_t i = 0; i < n; ++i) {
    const TimeTerms terms = timeTerms(keep0[i], keepX[i], keepY[i], ix[i], iy[i], ixx[i], ixy[i],
                                      iyy[i], it[i], ixt[i], iyt[i]);
    j33[i] = (First ? 0.0f : j33[i]) + terms.j33;
    j13[i] = (First ? 0.0f : j13[i]) + terms.j13;
    j23[i] = (First ? 0.0f : j23[i]) + terms.j23;
    g33[i] = (First ? 0.0f : g33[i]) + terms.g33;
    g13[i] = (First ? 0.0f : g13[i]) + terms.g13;
    g23[i] = (First ? 0.0f : g23[i]) + terms.g23;
  }
}

template <class... A>
MOTIONSEG_VECTOR_BODY void accumulateTimeTensorsBody(bool first, A... a) {
  if (first)
    accumulateTimeChannel<true>(a...);
  else
    accumulateTimeChannel<false>(a...);
}
MOTIONSEG_VECTOR_KERNEL(accumulateTimeTensors)

MOTIONSEG_VECTOR_BODY void differenceBody(std::size_t n, const float* __restrict a,
                                          const float* __restrict b, float* __restrict out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] - b[i];
}
MOTIONSEG_VECTOR_KERNEL(difference)

MOTIONSEG_VECTOR_BODY void scaleValuesBody(std::size_t n, float* __restrict p, float factor) {
  for (std::size_t i = 0; i < n; ++i) p[i] *= factor;
}
MOTIONSEG_VECTOR_KERNEL(scaleValues)

MOTIONSEG_VECTOR_BODY void invSqrtWeightsBody(std::size_t n, float* __restrict g) {
  for (std::size_t i = 0; i < n; ++i)
    g[i] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(g[i]) + 1e-6));
}
MOTIONSEG_VECTOR_KERNEL(invSqrtWeights)

// Smoothness weights of flow + increment in SkewLayout order, with the same
// operations as diffusivity(): f = flow + increment gets ghost cells that
// repeat the border pixels (cell (x, -1) holds f(x, 0), and so on; every
// position outside the image has its own padding cell), so the central
// differences read mirrored values without tests. Pairs without a right or
// lower neighbour get weight 0, as the sweeps need.
MOTIONSEG_VECTOR_BODY void skewSumBody(const float* __restrict a, const float* __restrict b,
                                       float* __restrict out, int count) {
  for (int i = 0; i < count; ++i) out[i] = a[i] + b[i];
}
MOTIONSEG_VECTOR_KERNEL(skewSum)

MOTIONSEG_VECTOR_BODY void skewDerivativesBody(const float* __restrict before,
                                               const float* __restrict own,
                                               const float* __restrict after,
                                               float* __restrict fy, float* __restrict fx,
                                               float t0, float t1, float t2, int count) {
  // before[i] is f one column to the left (same row, x - 1) and before[i - 1]
  // the pixel above; after[i] the right neighbour and after[i + 1] the one
  // below.
  for (int i = 0; i < count; ++i) {
    float sy = 0.0f;
    sy += t0 * before[i - 1];
    sy += t1 * own[i];
    sy += t2 * after[i + 1];
    fy[i] = sy;
    float sx = 0.0f;
    sx += t0 * before[i];
    sx += t1 * own[i];
    sx += t2 * after[i];
    fx[i] = sx;
  }
}
MOTIONSEG_VECTOR_KERNEL(skewDerivatives)

MOTIONSEG_VECTOR_BODY void skewWeightsBody(const float* __restrict fu, const float* __restrict fuR,
                                           const float* __restrict fyu, const float* __restrict fyuR,
                                           const float* __restrict fxu, const float* __restrict fxuR,
                                           const float* __restrict fv, const float* __restrict fvR,
                                           const float* __restrict fyv, const float* __restrict fyvR,
                                           const float* __restrict fxv, const float* __restrict fxvR,
                                           const float* __restrict mask, float maskWeight,
                                           float* __restrict gX, float* __restrict gY, int count,
                                           int lastX, int lastY) {
  // The suffix R marks the next anti-diagonal: R[i] is the right neighbour
  // and R[i + 1] the lower one. lastX / lastY: index of the pixel in the last
  // column / row (or -1).
  for (int i = 0; i < count; ++i) {
    float g = 0.0f;
    const float d = fuR[i] - fu[i];
    const float m = (fyu[i] + fyuR[i]) * 0.5f;
    g += d * d + m * m;
    const float e = fvR[i] - fv[i];
    const float k = (fyv[i] + fyvR[i]) * 0.5f;
    g += e * e + k * k;
    float h = 0.0f;
    const float my = (fxu[i] + fxuR[i + 1]) * 0.5f;
    const float dy = fuR[i + 1] - fu[i];
    h += my * my + dy * dy;
    const float ky = (fxv[i] + fxvR[i + 1]) * 0.5f;
    const float ey = fvR[i + 1] - fv[i];
    h += ky * ky + ey * ey;
    if (mask != nullptr) {
      const float mm = maskWeight * mask[i] * mask[i];
      g += mm;
      h += mm;
    }
    const float wx = static_cast<float>(1.0 / std::sqrt(static_cast<double>(g) + 1e-6));
    const float wy = static_cast<float>(1.0 / std::sqrt(static_cast<double>(h) + 1e-6));
    gX[i] = i == lastX ? 0.0f : wx;
    gY[i] = i == lastY ? 0.0f : wy;
  }
}
MOTIONSEG_VECTOR_KERNEL(skewWeights)

struct SkewFlowPlanes {
  const float* u;
  const float* v;
  float* du;
  float* dv;
  const float* mask;  // or null
  float* f[2];        // u + du, v + dv, with ghost cells
  float* fy[2];
  float* fx[2];
  float* gX;
  float* gY;
};

// f = flow + increment on anti-diagonal tau, and the ghost cells that repeat
// its pixels: cell (x, -1) holds f(x, 0), (x, h) holds f(x, h - 1), (-1, y)
// holds f(0, y) and (w, y) holds f(w - 1, y). Every ghost cell has its own
// padding cell and reads a pixel, so the order of the writes is free.
void skewFlowColumn(const SkewLayout& L, const SkewFlowPlanes& P, int tau) {
  const int w = L.w, h = L.h;
  const int yLo = L.lowestRow(tau), yHi = L.highestRow(tau);
  const std::size_t i = static_cast<std::size_t>(L.column(tau) + yLo);
  for (int c = 0; c < 2; ++c) {
    const float* a = c == 0 ? P.u : P.v;
    const float* da = c == 0 ? P.du : P.dv;
    float* f = P.f[c];
    skewSum(a + i, da + i, f + i, yHi - yLo + 1);
    auto at = [&](int x, int y) -> float& { return f[L.column(x + y) + y]; };
    if (yLo == 0) at(tau, -1) = at(tau, 0);  // pixel (tau, 0) exists
    if (yHi == h - 1) at(tau - h + 1, h) = at(tau - h + 1, h - 1);
    if (tau < h) at(-1, tau) = at(0, tau);   // pixel (0, tau) exists
    if (tau >= w - 1) at(w, tau - w + 1) = at(w - 1, tau - w + 1);
  }
}

// The x and y derivatives of f on anti-diagonal tau; they read f and its
// ghost cells on anti-diagonals tau - 1 ... tau + 1, which the ghost cells
// of tau - 2 ... tau + 2 feed.
void skewDerivativeColumn(const SkewLayout& L, const SkewFlowPlanes& P, int tau) {
  const float* taps = derivative3().taps.data();
  const int yLo = L.lowestRow(tau);
  const std::ptrdiff_t own = L.column(tau) + yLo;
  for (int c = 0; c < 2; ++c) {
    const float* f = P.f[c];
    skewDerivatives(f + L.column(tau - 1) + yLo, f + own, f + L.column(tau + 1) + yLo,
                    P.fy[c] + own, P.fx[c] + own, taps[0], taps[1], taps[2],
                    L.highestRow(tau) - yLo + 1);
  }
}

// The smoothness weights of anti-diagonal tau; they read f and its
// derivatives on tau and tau + 1.
void skewWeightColumn(const SkewLayout& L, const SkewFlowPlanes& P, float maskWeight, int tau) {
  const int w = L.w, h = L.h;
  const int yLo = L.lowestRow(tau), yHi = L.highestRow(tau);
  const std::ptrdiff_t own = L.column(tau) + yLo, next = L.column(tau + 1) + yLo;
  const int lastX = tau >= w - 1 ? 0 : -1;  // pixel (w - 1, tau - w + 1) is row yLo
  const int lastY = tau >= h - 1 ? yHi - yLo : -1;
  skewWeights(P.f[0] + own, P.f[0] + next, P.fy[0] + own, P.fy[0] + next, P.fx[0] + own,
              P.fx[0] + next, P.f[1] + own, P.f[1] + next, P.fy[1] + own, P.fy[1] + next,
              P.fx[1] + own, P.fx[1] + next, P.mask != nullptr ? P.mask + own : nullptr,
              maskWeight, P.gX + own, P.gY + own, yHi - yLo + 1, lastX, lastY);
}

// Sets every cell of a SkewLayout plane that holds no pixel to 0.
void zeroPadding(const SkewLayout& L, float* plane) {
  std::size_t from = 0;
  for (int tau = -1; tau < L.w + L.h; ++tau) {
    const int yLo = L.lowestRow(tau), yHi = L.highestRow(tau);
    if (yLo > yHi) continue;
    const std::size_t first = static_cast<std::size_t>(L.column(tau) + yLo);
    std::fill(plane + from, plane + first, 0.0f);
    from = first + static_cast<std::size_t>(yHi - yLo + 1);
  }
  std::fill(plane + from, plane + L.size, 0.0f);
}

// Weights and denominators of one outer iteration, one anti-diagonal of the
// SkewLayout at a time: robust data weights of the current increment, the
// matching weights (pixels without a positive confidence add nothing; their
// displacements may hold any value) and the diagonals of both equations. The
// smoothness sum reads the left and upper weights from the previous
// anti-diagonal; missing neighbours read zero padding or the zeroed border
// weights, and adding +0 leaves the sum unchanged.
struct LevelPlanes {
  const float* t[12];  // J11 J22 J33 J12 J13 J23, G11 G22 G33 G12 G13 G23
  const float* u;
  const float* v;
  const float* du;
  const float* dv;
  const float* gX;
  const float* gY;
  const float* mu;  // match layers, `layers` planes of `stride` values each
  const float* mv;
  const float* mc;
  int layers;
  std::size_t stride;
  float* wD;
  float* wG;
  float* md;
  float* mU;
  float* mV;
  float* denU;
  float* denV;
};

MOTIONSEG_VECTOR_BODY void levelWeightsBody(const float* __restrict j11, const float* __restrict j22,
                              const float* __restrict j33, const float* __restrict j12,
                              const float* __restrict j13, const float* __restrict j23,
                              const float* __restrict g11, const float* __restrict g22,
                              const float* __restrict g33, const float* __restrict g12,
                              const float* __restrict g13, const float* __restrict g23,
                              const float* __restrict du, const float* __restrict dv,
                              const float* __restrict gXl, const float* __restrict gX,
                              const float* __restrict gYu, const float* __restrict gY,
                              const float* __restrict md, float* __restrict wD,
                              float* __restrict wG, float* __restrict denU,
                              float* __restrict denV, int count, float dataScale,
                              float gradScale) {
  for (int i = 0; i < count; ++i) {
    const float a = du[i], b = dv[i];
    float qj = j11[i] * a * a + j22[i] * b * b + j33[i] + 2.0f * (j12[i] * a * b + j13[i] * a + j23[i] * b);
    qj = qj < 0.0f ? 0.0f : qj;
    float qg = g11[i] * a * a + g22[i] * b * b + g33[i] + 2.0f * (g12[i] * a * b + g13[i] * a + g23[i] * b);
    qg = qg < 0.0f ? 0.0f : qg;
    const float d = static_cast<float>(static_cast<double>(dataScale) / std::sqrt(static_cast<double>(qj) + 1e-6));
    const float g = static_cast<float>(static_cast<double>(gradScale) / std::sqrt(static_cast<double>(qg) + 1e-6));
    float s = 0.0f;
    s += gXl[i];
    s += gX[i];
    s += gYu[i];
    s += gY[i];
    const float m = md[i];
    wD[i] = d;
    wG[i] = g;
    denU[i] = d * j11[i] + s + g * g11[i] + m;
    denV[i] = d * j22[i] + s + g * g22[i] + m;
  }
}
MOTIONSEG_VECTOR_KERNEL(levelWeights)

// The matching layer's weights. GCC leaves this loop scalar (its selects
// feed three stores) when it is inlined into a function compiled for another
// instruction set, so every variant holds the loop itself.
#define MOTIONSEG_MATCH_LAYER_PARAMS                                                               \
  (const float* __restrict u, const float* __restrict v, const float* __restrict du,              \
   const float* __restrict dv, const float* __restrict mu, const float* __restrict mv,            \
   const float* __restrict mc, float matchScale, float* __restrict md, float* __restrict mU,      \
   float* __restrict mV, int count)
#define MOTIONSEG_MATCH_LAYER_LOOP                                                                 \
  for (int i = 0; i < count; ++i) {                                                                \
    const float conf = mc[i];                                                                      \
    const bool use = conf > 0.0f;                                                                  \
    const float ru = u[i] - mu[i], rv = v[i] - mv[i];                                              \
    const float rx = u[i] + du[i] - mu[i];                                                         \
    const float ry = v[i] + dv[i] - mv[i];                                                         \
    const float q = use ? rx * rx + ry * ry : 1.0f;                                                \
    const float wm = static_cast<float>(static_cast<double>(matchScale * conf) /                   \
                                        std::sqrt(static_cast<double>(q) + 1e-6));                 \
    md[i] = use ? md[i] + wm : md[i];                                                              \
    mU[i] = use ? mU[i] + wm * ru : mU[i];                                                         \
    mV[i] = use ? mV[i] + wm * rv : mV[i];                                                         \
  }
__attribute__((target("avx512f"))) void levelMatchLayerAvx512 MOTIONSEG_MATCH_LAYER_PARAMS {
  MOTIONSEG_MATCH_LAYER_LOOP
}
__attribute__((target("avx2"))) void levelMatchLayerAvx2 MOTIONSEG_MATCH_LAYER_PARAMS {
  MOTIONSEG_MATCH_LAYER_LOOP
}
void levelMatchLayerDefault MOTIONSEG_MATCH_LAYER_PARAMS { MOTIONSEG_MATCH_LAYER_LOOP }
#undef MOTIONSEG_MATCH_LAYER_LOOP
#undef MOTIONSEG_MATCH_LAYER_PARAMS

void levelMatchLayer(const float* u, const float* v, const float* du, const float* dv, const float* mu,
                     const float* mv, const float* mc, float matchScale, float* md, float* mU, float* mV,
                     int count) {
  switch (vectorPath()) {
    case EVectorPath::Avx512:
      levelMatchLayerAvx512(u, v, du, dv, mu, mv, mc, matchScale, md, mU, mV, count);
      break;
    case EVectorPath::Avx2:
      levelMatchLayerAvx2(u, v, du, dv, mu, mv, mc, matchScale, md, mU, mV, count);
      break;
    default:
      levelMatchLayerDefault(u, v, du, dv, mu, mv, mc, matchScale, md, mU, mV, count);
  }
}

// The weights and denominators of anti-diagonal tau; they read the
// smoothness weights of tau - 1 and tau.
void levelWeightColumn(const SkewLayout& L, const LevelPlanes& P, float dataScale, float gradScale,
                       float matchScale, int tau) {
  const int yLo = L.lowestRow(tau), yHi = L.highestRow(tau);
  const std::size_t i = static_cast<std::size_t>(L.column(tau) + yLo);
  const std::size_t left = static_cast<std::size_t>(L.column(tau - 1) + yLo);
  const int count = yHi - yLo + 1;
  if (P.layers > 0) {
    std::fill(P.md + i, P.md + i + count, 0.0f);
    std::fill(P.mU + i, P.mU + i + count, 0.0f);
    std::fill(P.mV + i, P.mV + i + count, 0.0f);
    for (int k = 0; k < P.layers; ++k) {
      const std::size_t o = P.stride * k + i;
      levelMatchLayer(P.u + i, P.v + i, P.du + i, P.dv + i, P.mu + o, P.mv + o, P.mc + o,
                      matchScale, P.md + i, P.mU + i, P.mV + i, count);
    }
  }
  levelWeights(P.t[0] + i, P.t[1] + i, P.t[2] + i, P.t[3] + i, P.t[4] + i, P.t[5] + i,
               P.t[6] + i, P.t[7] + i, P.t[8] + i, P.t[9] + i, P.t[10] + i, P.t[11] + i,
               P.du + i, P.dv + i, P.gX + left, P.gX + i, P.gY + left - 1, P.gY + i,
               P.md + i, P.wD + i, P.wG + i, P.denU + i, P.denV + i,
               count, dataScale, gradScale);
}

// Everything an outer iteration computes before its sweeps, as one wave
// over the anti-diagonals: each step computes f on one anti-diagonal and
// then, on the ones behind it, the derivatives, the smoothness weights and
// the data and matching weights, as soon as all they read is final. The
// planes an anti-diagonal touches are still in cache when the wave comes
// back to it; every value is the one a pass per quantity would give.
//
// The sweeps follow in the same wave: the first sweep updates an
// anti-diagonal right after its weights, the only ones that read its old
// increment directly (f holds its own copy), and later sweeps trail by two
// anti-diagonals each.
void outerIteration(const SkewLayout& L, const SkewFlowPlanes& F, const LevelPlanes& P,
                    float maskWeight, float dataScale, float gradScale, float matchScale,
                    int sweeps, float* const* coefficients, float omega) {
  const int diagonals = L.w + L.h - 1;
  constexpr int kLag = 3;  // weights of anti-diagonal step - 3 are final at step
  const int steps = diagonals + kLag + 2 * std::max(sweeps - 1, 0);
  for (int step = 0; step < steps; ++step) {
    if (step < diagonals) skewFlowColumn(L, F, step);
    if (step >= 2 && step - 2 < diagonals) skewDerivativeColumn(L, F, step - 2);
    if (step >= kLag && step - kLag < diagonals) {
      skewWeightColumn(L, F, maskWeight, step - kLag);
      levelWeightColumn(L, P, dataScale, gradScale, matchScale, step - kLag);
    }
    if (step >= kLag && sweeps > 0)
      vectorSweepStep(L, sweeps, step - kLag, P.u, P.v, F.du, F.dv, F.gX, F.gY, coefficients,
                      omega);
  }
}

// Float storage that starts zero-filled and only grows; the old values are
// not kept. Large blocks come from calloc as fresh pages that are zero
// already, so they cost no clearing pass, and planes that a run never
// touches cost nothing at all.
class ZeroedBuffer {
 public:
  ZeroedBuffer() = default;
  ZeroedBuffer(const ZeroedBuffer&) = delete;
  ZeroedBuffer& operator=(const ZeroedBuffer&) = delete;
  ~ZeroedBuffer() { std::free(mData); }
  std::size_t size() const { return mSize; }
  float* data() const { return mData; }
  // Returns whether the storage was replaced.
  bool resize(std::size_t n) {
    if (n <= mSize) return false;
    float* grown = static_cast<float*>(std::calloc(n, sizeof(float)));
    if (grown == nullptr) throw std::bad_alloc();
    std::free(mData);
    mData = grown;
    mSize = n;
    return true;
  }

 private:
  float* mData = nullptr;
  std::size_t mSize = 0;
};

}  // namespace

// Scratch storage of the solver, kept across pyramid levels so that only the
// first (or a larger) level allocates.
struct COpticFlow::Workspace {
  // The image-order planes of a level: the twelve tensor sums (J11 J22 J33
  // J12 J13 J23, G11 G22 G33 G12 G13 G23) and the eight derivatives of a
  // channel (Ix Iy It Ixx Ixy Iyy Ixt Iyt), in one block. Successive planes
  // lie kPlanePad values more than a plane apart: the tensor kernel reads
  // and writes twenty of them at once, and planes that all began at the
  // same offset within a page would compete for the same cache sets. Once
  // the tensors are in SkewLayout order these twenty planes are free, and
  // they hold the scratch planes of the outer iterations. With image terms
  // kept, the six tensor sums of the first image alone (J11 J22 J12 G11 G22
  // G12) follow, and then eight planes per channel: Ix Iy Ixx Ixy Iyy of the
  // first image and the weights th0, thx, thy.
  enum { kTensorPlane = 0, kDerivativePlane = 12, kLevelPlanes = 20 };
  enum { kImageTermPlane = kLevelPlanes, kImageTermSums = 6, kImageTermsPerChannel = 8 };
  static std::size_t imageTermPlanes(int channels) {
    return kImageTermSums + kImageTermsPerChannel * static_cast<std::size_t>(std::max(channels, 0));
  }
  static constexpr std::size_t kPlanePad = 80;
  ZeroedBuffer levelData;
  std::size_t levelPlaneCount = kLevelPlanes;
  // Room for `planes` planes of n values; a larger block drops the kept
  // image terms.
  void reserveLevelPlanes(std::size_t planes, std::size_t n) {
    levelPlaneCount = std::max<std::size_t>(planes, levelPlaneCount);
    if (levelData.resize(levelPlaneCount * (n + kPlanePad))) imageTerms = nullptr;
  }
  float* levelPlane(int k, std::size_t n) {
    reserveLevelPlanes(kLevelPlanes, n);
    return levelData.data() + k * (n + kPlanePad);
  }
  // The solves at full resolution all start from the same first image: its
  // derivatives, weights and the tensor sums only they feed (J11 J22 J12,
  // G11 G22 G12) are kept after the first of them (keepImageTerms) and
  // reused while imageTerms names that image.
  bool keepImageTerms = false;
  const float* imageTerms = nullptr;
  std::size_t imageTermsSize = 0;
  ZeroedBuffer fu, fv, rowBuffer;
  ZeroedBuffer sweepData;  // SkewLayout planes of the sweeps
  std::vector<float> reduceSums;
  // Level images of the pyramid.
  CTensor<float> image1, image2, warped, matchU, matchV, matchConf;
  CMatrix<float> inside, mask;

  static float* sized(ZeroedBuffer& v, std::size_t n) {
    v.resize(n);
    return v.data();
  }
  // Allocates every plane for the finest level at once, so that the
  // coarse-to-fine schedule never reallocates (the skew storage follows at
  // the first level).
  int finestWidth = 0, finestHeight = 0;
  void reserve(int w, int h, int channels) {
    finestWidth = w;
    finestHeight = h;
    reserveLevelPlanes(kImageTermPlane + imageTermPlanes(channels), static_cast<std::size_t>(w) * h);
  }
};

void COpticFlow::diffusivityImpl(Workspace& ws, int w, int h, const float* u, const float* v,
                                 const float* du, const float* dv, float* gX, float* gY,
                                 const float* mask, float maskWeight) {
  const std::size_t n = static_cast<std::size_t>(w) * h;
  float* fu = Workspace::sized(ws.fu, n);
  float* fv = Workspace::sized(ws.fv, n);
  for (std::size_t i = 0; i < n; ++i) fu[i] = u[i] + du[i];
  for (std::size_t i = 0; i < n; ++i) fv[i] = v[i] + dv[i];
  // Per row: the y derivatives of both components at this row and the x
  // derivatives at this row and the next, with mirrored borders.
  float* rows = Workspace::sized(ws.rowBuffer, 6 * static_cast<std::size_t>(w));
  float* fyU = rows;
  float* fyV = rows + w;
  float* fxU[2] = {rows + 2 * w, rows + 3 * w};
  float* fxV[2] = {rows + 4 * w, rows + 5 * w};
  const float* taps = derivative3().taps.data();
  const float t0 = taps[0], t1 = taps[1], t2 = taps[2];
  auto xDerivativeAt = [&](const float* f, int x) {
    float sum = 0.0f;
    sum += t0 * f[mirrorIndex(x - 1, w)];
    sum += t1 * f[x];
    sum += t2 * f[mirrorIndex(x + 1, w)];
    return sum;
  };
  auto xDerivative = [&](const float* f, float* out) {
    out[0] = xDerivativeAt(f, 0);
    for (int x = 1; x < w - 1; ++x) {
      float sum = 0.0f;
      sum += t0 * f[x - 1];
      sum += t1 * f[x];
      sum += t2 * f[x + 1];
      out[x] = sum;
    }
    if (w > 1) out[w - 1] = xDerivativeAt(f, w - 1);
  };
  auto yDerivative = [&](const float* f, int y, float* out) {
    const float* r0 = f + static_cast<std::size_t>(mirrorIndex(y - 1, h)) * w;
    const float* r1 = f + static_cast<std::size_t>(y) * w;
    const float* r2 = f + static_cast<std::size_t>(mirrorIndex(y + 1, h)) * w;
    for (int x = 0; x < w; ++x) {
      float sum = 0.0f;
      sum += t0 * r0[x];
      sum += t1 * r1[x];
      sum += t2 * r2[x];
      out[x] = sum;
    }
  };
  xDerivative(fu, fxU[0]);
  xDerivative(fv, fxV[0]);
  for (int y = 0; y < h; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * w;
    const float* au = fu + row;
    const float* av = fv + row;
    float* oX = gX + row;
    float* oY = gY + row;
    yDerivative(fu, y, fyU);
    yDerivative(fv, y, fyV);
    for (int x = 0; x < w - 1; ++x) {
      float g = 0.0f;
      const float d = au[x + 1] - au[x];
      const float m = (fyU[x] + fyU[x + 1]) * 0.5f;
      g += d * d + m * m;
      const float e = av[x + 1] - av[x];
      const float k = (fyV[x] + fyV[x + 1]) * 0.5f;
      g += e * e + k * k;
      oX[x] = g;
    }
    oX[w - 1] = 0.0f;
    const int cur = y & 1, next = cur ^ 1;
    if (y < h - 1) {
      xDerivative(au + w, fxU[next]);
      xDerivative(av + w, fxV[next]);
      for (int x = 0; x < w; ++x) {
        float g = 0.0f;
        const float m = (fxU[cur][x] + fxU[next][x]) * 0.5f;
        const float d = au[x + w] - au[x];
        g += m * m + d * d;
        const float k = (fxV[cur][x] + fxV[next][x]) * 0.5f;
        const float e = av[x + w] - av[x];
        g += k * k + e * e;
        oY[x] = g;
      }
    } else {
      std::fill(oY, oY + w, 0.0f);
    }
  }
  if (mask != nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      const float m = maskWeight * mask[i] * mask[i];
      gX[i] += m;
      gY[i] += m;
    }
  }
  invSqrtWeights(n, gX);
  invSqrtWeights(n, gY);
}

void COpticFlow::nonlinearIterationImpl(Workspace& ws, const CTensor<float>& image1,
                                        const CTensor<float>& warped, const CMatrix<float>& inside,
                                        const CTensor<float>* matchU, const CTensor<float>* matchV,
                                        const CTensor<float>* matchConf, CTensor<float>& flow,
                                        const CMatrix<float>* mask, const CFlowParameters& level) {
  const int w = image1.xSize(), h = image1.ySize(), channels = image1.zSize();
  const std::size_t n = static_cast<std::size_t>(w) * h;
  if (n == 0) return;

  // The first image's terms: kept from an earlier solve of this image,
  // or computed (and kept, when later solves will want them).
  const bool reuse = ws.keepImageTerms && channels > 0 && ws.imageTerms == image1.data() &&
                     ws.imageTermsSize == n;
  const bool keep = ws.keepImageTerms && channels > 0 && !reuse;
  if (keep || reuse)
    ws.reserveLevelPlanes(Workspace::kImageTermPlane + Workspace::imageTermPlanes(channels), n);
  if (keep) ws.imageTerms = nullptr;  // until they are complete
  // Constancy tensors, summed over the channels. The sums of the first
  // image alone live with its kept terms when those are kept.
  float* t[12];
  int imageSums = 0;
  for (int k = 0; k < 12; ++k) {
    const bool imageOnly = k == 0 || k == 1 || k == 3 || k == 6 || k == 7 || k == 9;
    t[k] = (keep || reuse) && imageOnly ? ws.levelPlane(Workspace::kImageTermPlane + imageSums++, n)
                                        : ws.levelPlane(Workspace::kTensorPlane + k, n);
    if (channels <= 0) std::fill(t[k], t[k] + n, 0.0f);
  }
  float* d[8];
  for (int k = 0; k < 8; ++k) d[k] = ws.levelPlane(Workspace::kDerivativePlane + k, n);
  float *it = d[2], *ixt = d[6], *iyt = d[7];
  const CMask1D& d5 = derivative5();
  for (int c = 0; c < channels; ++c) {
    const float* i1 = image1.data() + n * c;
    const float* i2 = warped.data() + n * c;
    float *ix = d[0], *iy = d[1], *ixx = d[3], *ixy = d[4], *iyy = d[5];
    float* weights[3] = {nullptr, nullptr, nullptr};
    if (keep || reuse) {
      float* kept[Workspace::kImageTermsPerChannel];
      for (int k = 0; k < Workspace::kImageTermsPerChannel; ++k)
        kept[k] = ws.levelPlane(Workspace::kImageTermPlane + Workspace::kImageTermSums +
                                    Workspace::kImageTermsPerChannel * c + k,
                                n);
      ix = kept[0], iy = kept[1], ixx = kept[2], ixy = kept[3], iyy = kept[4];
      weights[0] = kept[5], weights[1] = kept[6], weights[2] = kept[7];
    }
    difference(n, i2, i1, it);
    if (!reuse) {
      rows(d5, i1, ix, w, h);
      columns(d5, i1, iy, w, h);
      rows(d5, ix, ixx, w, h);
      columns(d5, ix, ixy, w, h);
      columns(d5, iy, iyy, w, h);
    }
    rows(d5, it, ixt, w, h);
    columns(d5, it, iyt, w, h);
    // The first channel starts the sums from 0.
    if (reuse)
      accumulateTimeTensors(c == 0, n, weights[0], weights[1], weights[2], ix, iy, it, ixx, ixy, iyy,
                            ixt, iyt, t[2], t[4], t[5], t[8], t[10], t[11]);
    else
      accumulateTensors(c == 0, keep, n, ix, iy, it, ixx, ixy, iyy, ixt, iyt, t[0], t[1], t[2], t[3],
                        t[4], t[5], t[6], t[7], t[8], t[9], t[10], t[11], weights[0], weights[1],
                        weights[2]);
  }
  if (keep) {
    ws.imageTerms = image1.data();
    ws.imageTermsSize = n;
  }

  float* u = flow.data();
  float* v = flow.data() + n;

  // Everything the outer iterations touch lives in SkewLayout order: flow,
  // increment, smoothness weights (their padding must be 0), the twelve
  // tensor components, the match fields, and the scratch planes the outer
  // iterations write whole: the weights and denominators, and f with its
  // derivatives.
  const SkewLayout layout(w, h);
  const int layers = matchConf != nullptr ? matchConf->zSize() : 0;
  enum { kU, kV, kDU, kDV, kGX, kGY, kZeroPadded, kTensor = kZeroPadded, kMask = kTensor + 12 };
  enum { kMatches = kMask + 1 };
  enum { kWeights = 0, kF = kWeights + 7, kFY = kF + 2, kFX = kFY + 2, kScratchPlanes = kFX + 2 };
  const std::size_t levelSize = layout.size;
  // The image-order tensors and derivatives are spent once they are in
  // SkewLayout order, so the scratch planes take their place when they fit
  // there (always but on the smallest or thinnest levels); those pages are
  // then not touched a second time.
  const bool scratchInLevel = kScratchPlanes * levelSize <=
                              Workspace::kLevelPlanes * (n + Workspace::kPlanePad);
  const std::size_t planes =
      kMatches + 3 * static_cast<std::size_t>(layers) + (scratchInLevel ? 0 : kScratchPlanes);
  if (ws.sweepData.size() < planes * levelSize) {
    // Sized for the finest level at once, so that later levels reuse it.
    const SkewLayout finest(std::max(w, ws.finestWidth), std::max(h, ws.finestHeight));
    ws.sweepData.resize(planes * std::max(levelSize, finest.size));
  }
  float* base = ws.sweepData.data();
  auto plane = [&](std::size_t k) { return base + k * levelSize; };
  float* scratchBase = scratchInLevel ? ws.levelPlane(0, n)
                                      : plane(kMatches + 3 * static_cast<std::size_t>(layers));
  auto scratch = [&](std::size_t k) { return scratchBase + k * levelSize; };
  // Flow, increment and smoothness weights are read at missing neighbours
  // and need their zero padding; the other planes are written at every
  // pixel, and their padding only feeds discarded lanes.
  std::fill(plane(kDU), plane(kDU) + 2 * levelSize, 0.0f);
  for (const int k : {kU, kV, kGX, kGY}) zeroPadding(layout, plane(k));
  float* pu = plane(kU);
  float* pv = plane(kV);
  float* pdu = plane(kDU);
  float* pdv = plane(kDV);
  float* pgX = plane(kGX);
  float* pgY = plane(kGY);
  toSkew(layout, u, pu);
  toSkew(layout, v, pv);
  // Pixels warped outside the second image have no data term.
  const float* in = inside.data();
  LevelPlanes P;
  for (int k = 0; k < 12; ++k) {
    toSkew(layout, t[k], plane(kTensor + k), in);
    P.t[k] = plane(kTensor + k);
  }
  // From here on the scratch planes may overwrite the image-order tensors.
  // Their padding only feeds discarded lanes; it is cleared all the same, so
  // that no lane works on leftovers.
  if (scratchInLevel)
    for (int k = 0; k < kScratchPlanes; ++k) zeroPadding(layout, scratch(k));
  float* pc[kCoeffPlanes];
  pc[kJ12] = plane(kTensor + 3);
  pc[kJ13] = plane(kTensor + 4);
  pc[kJ23] = plane(kTensor + 5);
  pc[kG12] = plane(kTensor + 9);
  pc[kG13] = plane(kTensor + 10);
  pc[kG23] = plane(kTensor + 11);
  pc[kWD] = scratch(kWeights + 0);
  pc[kWG] = scratch(kWeights + 1);
  pc[kMU] = scratch(kWeights + 2);
  pc[kMV] = scratch(kWeights + 3);
  pc[kDenU] = scratch(kWeights + 4);
  pc[kDenV] = scratch(kWeights + 5);
  const float* mu = matchU != nullptr ? matchU->data() : nullptr;
  const float* mv = matchV != nullptr ? matchV->data() : nullptr;
  const float* mc = matchConf != nullptr ? matchConf->data() : nullptr;
  float* pm = plane(kMatches);
  for (int k = 0; k < layers; ++k) {
    toSkew(layout, mu + n * k, pm + levelSize * k);
    toSkew(layout, mv + n * k, pm + levelSize * (layers + k));
    toSkew(layout, mc + n * k, pm + levelSize * (2 * layers + k));
  }
  P.u = pu;
  P.v = pv;
  P.du = pdu;
  P.dv = pdv;
  P.gX = pgX;
  P.gY = pgY;
  P.mu = pm;
  P.mv = pm + levelSize * layers;
  P.mc = pm + levelSize * 2 * layers;
  P.layers = layers;
  P.stride = levelSize;
  P.wD = pc[kWD];
  P.wG = pc[kWG];
  P.md = scratch(kWeights + 6);
  P.mU = pc[kMU];
  P.mV = pc[kMV];
  P.denU = pc[kDenU];
  P.denV = pc[kDenV];

  SkewFlowPlanes flowPlanes;
  flowPlanes.u = pu;
  flowPlanes.v = pv;
  flowPlanes.du = pdu;
  flowPlanes.dv = pdv;
  flowPlanes.mask = nullptr;
  if (mask != nullptr) {
    toSkew(layout, mask->data(), plane(kMask));
    flowPlanes.mask = plane(kMask);
  }
  for (int c = 0; c < 2; ++c) {
    flowPlanes.f[c] = scratch(kF + c);
    flowPlanes.fy[c] = scratch(kFY + c);
    flowPlanes.fx[c] = scratch(kFX + c);
  }
  flowPlanes.gX = pgX;
  flowPlanes.gY = pgY;
  if (layers == 0) {
    // Without matches the matching terms stay 0.
    std::fill(P.md, P.md + levelSize, 0.0f);
    std::fill(P.mU, P.mU + levelSize, 0.0f);
    std::fill(P.mV, P.mV + levelSize, 0.0f);
  }
  const float invAlpha = 1.0f / level.alpha;
  const float dataScale = level.delta * invAlpha;
  const float gradScale = level.gamma * invAlpha;
  const float matchScale = level.beta * invAlpha;

  for (int outer = 0; outer < level.outerIterations; ++outer) {
    outerIteration(layout, flowPlanes, P, level.maskWeight, dataScale, gradScale, matchScale,
                   level.innerIterations, pc, level.omega);
  }
  // The increment is added to the flow on the way back to image order.
  fromSkew(layout, pdu, u, true);
  fromSkew(layout, pdv, v, true);
}

namespace {

// Backward warping of one row of image2 by flow into warped (both of
// image1's size); inside is 1 where the bilinear footprint stays in the
// image, and 0 where it leaves it, where warped gets image1's value.
// Outside pixels read a safe position and discard what they read, so the
// loop has no branches.
MOTIONSEG_VECTOR_BODY void warpRowBody(const float* __restrict image1, const float* __restrict image2,
                         const float* __restrict u, const float* __restrict v,
                         float* __restrict warped, float* __restrict inside, int w, int h, int y,
                         int channels, std::size_t n) {
  const float right = static_cast<float>(w - 1), bottom = static_cast<float>(h - 1);
  const bool wide = w > 1 && h > 1;
  const std::size_t row = static_cast<std::size_t>(y) * w;
  if (channels == 3) {
    // Colour images: the channel loop unrolled, so the pixel loop vectorises.
    for (int x = 0; x < w; ++x) {
      const std::size_t i = row + x;
      const float xs = x + u[i];
      const float ys = y + v[i];
      const bool in = wide & (xs > -1.0f) & (ys > -1.0f) & (xs < right) & (ys < bottom);
      const float xc = in ? xs : 0.0f, yc = in ? ys : 0.0f;
      const int ix = static_cast<int>(xc), iy = static_cast<int>(yc);
      const float fx = xc - ix, fy = yc - iy;
      const int j = in ? iy * w + ix : 0;
      const int j1 = in ? j + 1 : 0, jw = in ? j + w : 0, jw1 = in ? j + w + 1 : 0;
      inside[i] = in ? 1.0f : 0.0f;
      const float* p0 = image2;
      const float* p1 = image2 + n;
      const float* p2 = image2 + 2 * n;
      const float top0 = p0[j] * (1.0f - fx) + p0[j1] * fx;
      const float bottom0 = p0[jw] * (1.0f - fx) + p0[jw1] * fx;
      const float top1 = p1[j] * (1.0f - fx) + p1[j1] * fx;
      const float bottom1 = p1[jw] * (1.0f - fx) + p1[jw1] * fx;
      const float top2 = p2[j] * (1.0f - fx) + p2[j1] * fx;
      const float bottom2 = p2[jw] * (1.0f - fx) + p2[jw1] * fx;
      const float own0 = image1[i], own1 = image1[i + n], own2 = image1[i + 2 * n];
      warped[i] = in ? top0 * (1.0f - fy) + bottom0 * fy : own0;
      warped[i + n] = in ? top1 * (1.0f - fy) + bottom1 * fy : own1;
      warped[i + 2 * n] = in ? top2 * (1.0f - fy) + bottom2 * fy : own2;
    }
    return;
  }
  for (int x = 0; x < w; ++x) {
    const std::size_t i = row + x;
    const float xs = x + u[i];
    const float ys = y + v[i];
    // Truncation toward zero: ix < 0 exactly when xs <= -1, ix + 1 >= w
    // exactly when xs >= w - 1 (for w > 1); NaN counts as outside.
    const bool in = wide && xs > -1.0f && ys > -1.0f && xs < right && ys < bottom;
    const float xc = in ? xs : 0.0f, yc = in ? ys : 0.0f;
    const int ix = static_cast<int>(xc), iy = static_cast<int>(yc);
    const float fx = xc - ix, fy = yc - iy;
    const std::size_t j = in ? static_cast<std::size_t>(iy) * w + ix : 0;
    const std::size_t jw = in ? j + w : 0;
    inside[i] = in ? 1.0f : 0.0f;
    for (int c = 0; c < channels; ++c) {
      const float* p = image2 + n * c;
      const float top = p[j] * (1.0f - fx) + p[in ? j + 1 : 0] * fx;
      const float bottomRow = p[jw] * (1.0f - fx) + p[in ? jw + 1 : 0] * fx;
      const float value = top * (1.0f - fy) + bottomRow * fy;
      warped[i + n * c] = in ? value : image1[i + n * c];
    }
  }
}
MOTIONSEG_VECTOR_KERNEL(warpRow)

void warpLevel(const CTensor<float>& image1, const CTensor<float>& image2, const CTensor<float>& flow,
               CTensor<float>& warped, CMatrix<float>& inside) {
  const int w = image2.xSize(), h = image2.ySize(), channels = image2.zSize();
  const std::size_t n = static_cast<std::size_t>(w) * h;
  for (int y = 0; y < h; ++y)
    warpRow(image1.data(), image2.data(), flow.data(), flow.data() + n, warped.data(),
            inside.data(), w, h, y, channels, n);
}

// A pixel of a match layer with a positive confidence: its position, its
// weight (the confidence) and the three fields times the weight, the
// factors every level's splatting starts from.
struct MatchPoint {
  float x, y, w, uw, vw, cw;
};

// The pixels of every match layer with a positive confidence, in raster
// order: only they take part in the weighted reductions of the match fields.
void findMatchPoints(const CTensor<float>& mu, const CTensor<float>& mv, const CTensor<float>& mc,
                     std::vector<std::vector<MatchPoint>>& points) {
  const int xSize = mc.xSize();
  const std::size_t n = static_cast<std::size_t>(xSize) * mc.ySize();
  points.assign(mc.zSize(), {});
  for (int k = 0; k < mc.zSize(); ++k) {
    const float* pu = mu.data() + n * k;
    const float* pv = mv.data() + n * k;
    const float* pc = mc.data() + n * k;
    for (std::size_t i = 0; i < n; ++i) {
      const float w = pc[i];
      if (!(w > 0.0f)) continue;
      const int x = static_cast<int>(i % static_cast<std::size_t>(xSize));
      const int y = static_cast<int>(i / static_cast<std::size_t>(xSize));
      points[k].push_back({static_cast<float>(x), static_cast<float>(y), w, pu[i] * w, pv[i] * w,
                           w * w});
    }
  }
}

// Weighted means of the splatted sums; cells without weight get 0. The
// division reads 1 there, so that the loop has no conditional division.
MOTIONSEG_VECTOR_BODY void normaliseSumsBody(std::size_t m, const float* __restrict sumU,
                                             const float* __restrict sumV,
                                             const float* __restrict sumC,
                                             const float* __restrict wsum, float* __restrict ou,
                                             float* __restrict ov, float* __restrict oc) {
  for (std::size_t o = 0; o < m; ++o) {
    const bool any = wsum[o] > 0.0f;
    const float d = any ? wsum[o] : 1.0f;
    ou[o] = any ? sumU[o] / d : 0.0f;
    ov[o] = any ? sumV[o] / d : 0.0f;
    oc[o] = any ? sumC[o] / d : 0.0f;
  }
}
MOTIONSEG_VECTOR_KERNEL(normaliseSums)

// The match fields reduced to w x h with the confidence as weight (bilinear
// splatting, as CTensor::downsample with weights), visiting only the pixels
// of positive confidence in the same order as the full reduction; every
// other pixel adds nothing there.
void reduceMatches(int xSize, int ySize, const std::vector<std::vector<MatchPoint>>& points,
                   int newX, int newY, CTensor<float>& outU, CTensor<float>& outV,
                   CTensor<float>& outC, std::vector<float>& scratch) {
  const int layers = static_cast<int>(points.size());
  const std::size_t m = static_cast<std::size_t>(newX) * newY;
  for (CTensor<float>* out : {&outU, &outV, &outC})
    if (out->xSize() != newX || out->ySize() != newY || out->zSize() != layers)
      out->setSize(newX, newY, layers);
  if (scratch.size() < 4 * m) scratch.resize(4 * m);
  float* sumU = scratch.data();
  float* sumV = sumU + m;
  float* sumC = sumV + m;
  float* wsum = sumC + m;
  const float rx = static_cast<float>(newX) / static_cast<float>(xSize);
  const float ry = static_cast<float>(newY) / static_cast<float>(ySize);
  for (int k = 0; k < layers; ++k) {
    std::fill(scratch.begin(), scratch.begin() + 4 * m, 0.0f);
    for (const MatchPoint& p : points[k]) {
      const float py = p.y * ry;
      const int ty = std::min(static_cast<int>(py), newY - 1);
      const float ay = py - static_cast<float>(ty);
      const float px = p.x * rx;
      const int tx = std::min(static_cast<int>(px), newX - 1);
      const float ax = px - static_cast<float>(tx);
      const bool right = tx + 1 < newX;
      const bool down = ty + 1 < newY;
      auto splat = [&](int ox, int oy, float beta) {
        const std::size_t o = static_cast<std::size_t>(ox) + static_cast<std::size_t>(oy) * newX;
        sumU[o] += p.uw * beta;
        sumV[o] += p.vw * beta;
        sumC[o] += p.cw * beta;
        wsum[o] += p.w * beta;
      };
      splat(tx, ty, (1.0f - ax) * (1.0f - ay));
      if (right) splat(tx + 1, ty, ax * (1.0f - ay));
      if (down) splat(tx, ty + 1, (1.0f - ax) * ay);
      if (right && down) splat(tx + 1, ty + 1, ax * ay);
    }
    normaliseSums(m, sumU, sumV, sumC, wsum, outU.data() + m * k, outV.data() + m * k,
                  outC.data() + m * k);
  }
}

void requireSameSize(const CTensor<float>& a, int w, int h, const char* what) {
  if (a.xSize() != w || a.ySize() != h)
    throw EInvalidArgument(std::string(what) + " has " + std::to_string(a.xSize()) + "x" +
                           std::to_string(a.ySize()) + " pixels, expected " + std::to_string(w) +
                           "x" + std::to_string(h));
}

void checkMatches(const CTensor<float>& mu, const CTensor<float>& mv, const CTensor<float>& mc,
                  int w, int h) {
  requireSameSize(mu, w, h, "match u");
  requireSameSize(mv, w, h, "match v");
  requireSameSize(mc, w, h, "match confidence");
  if (mu.zSize() < mc.zSize() || mv.zSize() < mc.zSize())
    throw EInvalidArgument("match fields have fewer layers than the confidence");
}

}  // namespace

int COpticFlow::maxPyramidLevel(int width, int height, float eta) {
  if (width <= 0 || height <= 0 || !(eta > 0.0f && eta < 1.0f)) return 0;
  const float ratio = 15.0f / static_cast<float>(std::min(width, height));
  const double levels = std::floor(std::log(static_cast<double>(ratio)) / std::log(static_cast<double>(eta)));
  return levels > 0.0 ? static_cast<int>(levels) : 0;
}

void COpticFlow::pyramidLevelSize(int width, int height, float eta, int level, int& w, int& h) {
  const double factor = std::pow(static_cast<double>(eta), std::max(level, 0));
  w = static_cast<int>(std::ceil(factor * width));
  h = static_cast<int>(std::ceil(factor * height));
}

void COpticFlow::warpingGeometric(CTensor<float> image1, CTensor<float> image2, CTensor<float>& flow,
                                  const CTensor<float>& matchU, const CTensor<float>& matchV,
                                  const CTensor<float>& matchConf, const CMatrix<float>* mask,
                                  const CFlowParameters& parameters) {
  parameters.check();
  if (image2.xSize() != image1.xSize() || image2.ySize() != image1.ySize() ||
      image2.zSize() != image1.zSize())
    throw EInvalidArgument("the two images of the flow differ in size");
  if (parameters.sigma > 0.0f) {
    CSmooth<float> smooth(parameters.sigma, 3);
    NFilter::filter(image1, smooth, 1, 1);
    NFilter::filter(image1, 1, smooth, 1);
    NFilter::filter(image2, smooth, 1, 1);
    NFilter::filter(image2, 1, smooth, 1);
  }
  warpingImpl(image1, image2, nullptr, nullptr, flow, matchU, matchV, matchConf, mask, parameters);
}

namespace {

CFlowParameters flowParameters(float sigma, float alpha, float beta, float gamma, float maskWeight,
                               float eta, int outerIterations, int innerIterations, float omega,
                               float delta) {
  CFlowParameters p;
  p.sigma = sigma;
  p.alpha = alpha;
  p.beta = beta;
  p.gamma = gamma;
  p.maskWeight = maskWeight;
  p.eta = eta;
  p.outerIterations = outerIterations;
  p.innerIterations = innerIterations;
  p.omega = omega;
  p.delta = delta;
  return p;
}

}  // namespace

void COpticFlow::warpingGeometric(CTensor<float> image1, CTensor<float> image2, CTensor<float>& flow,
                                  CTensor<float>& matchU, CTensor<float>& matchV,
                                  CTensor<float>& matchConf, CMatrix<float>* mask, float sigma,
                                  float alpha, float beta, float gamma, float maskWeight, float eta,
                                  int outerIterations, int innerIterations, float omega,
                                  float delta) {
  warpingGeometric(std::move(image1), std::move(image2), flow, matchU, matchV, matchConf, mask,
                   flowParameters(sigma, alpha, beta, gamma, maskWeight, eta, outerIterations,
                                  innerIterations, omega, delta));
}

void COpticFlow::buildPyramid(const CTensor<float>& image, float eta,
                              std::vector<CTensor<float>>& levels) {
  const int width = image.xSize(), height = image.ySize();
  const int maxLevel = maxPyramidLevel(width, height, eta);
  levels.assign(static_cast<std::size_t>(maxLevel) + 1, CTensor<float>());
  std::vector<int> visited;
  std::vector<std::pair<int, int>> sizes;
  for (int p = 1; p <= maxLevel; ++p) {
    int w, h, wc, hc;
    pyramidLevelSize(width, height, eta, p, w, h);
    pyramidLevelSize(width, height, eta, p + 1, wc, hc);
    if (w == wc && h == hc) continue;  // a skipped level
    visited.push_back(p);
    sizes.emplace_back(w, h);
  }
  std::vector<CTensor<float>> reduced = downsampleToSizes(image, sizes);
  for (std::size_t k = 0; k < visited.size(); ++k) levels[visited[k]] = std::move(reduced[k]);
}

void COpticFlow::warpingGeometricPyramids(const CTensor<float>& image1, const CTensor<float>& image2,
                                          const std::vector<CTensor<float>>& pyramid1,
                                          const std::vector<CTensor<float>>& pyramid2,
                                          CTensor<float>& flow, const CTensor<float>& matchU,
                                          const CTensor<float>& matchV,
                                          const CTensor<float>& matchConf,
                                          const CMatrix<float>* mask,
                                          const CFlowParameters& parameters) {
  parameters.check();
  warpingImpl(image1, image2, &pyramid1, &pyramid2, flow, matchU, matchV, matchConf, mask,
              parameters);
}

void COpticFlow::warpingGeometricPyramids(const CTensor<float>& image1, const CTensor<float>& image2,
                                          const std::vector<CTensor<float>>& pyramid1,
                                          const std::vector<CTensor<float>>& pyramid2,
                                          CTensor<float>& flow, CTensor<float>& matchU,
                                          CTensor<float>& matchV, CTensor<float>& matchConf,
                                          CMatrix<float>* mask, float alpha, float beta, float gamma,
                                          float maskWeight, float eta, int outerIterations,
                                          int innerIterations, float omega, float delta) {
  warpingGeometricPyramids(image1, image2, pyramid1, pyramid2, flow, matchU, matchV, matchConf, mask,
                           flowParameters(0.0f, alpha, beta, gamma, maskWeight, eta,
                                          outerIterations, innerIterations, omega, delta));
}

void COpticFlow::warpingImpl(const CTensor<float>& image1, const CTensor<float>& image2,
                             const std::vector<CTensor<float>>* pyramid1,
                             const std::vector<CTensor<float>>* pyramid2, CTensor<float>& flow,
                             const CTensor<float>& matchU, const CTensor<float>& matchV,
                             const CTensor<float>& matchConf, const CMatrix<float>* mask,
                             const CFlowParameters& parameters) {
  const float eta = parameters.eta;
  const int width = image1.xSize(), height = image1.ySize();
  if (image2.xSize() != width || image2.ySize() != height || image2.zSize() != image1.zSize())
    throw EInvalidArgument("the two images of the flow differ in size");
  const bool haveMatches = matchConf.size() > 0;
  if (haveMatches) checkMatches(matchU, matchV, matchConf, width, height);
  if (mask != nullptr && (mask->xSize() != width || mask->ySize() != height))
    throw EInvalidArgument("the flow mask differs in size from the images");
  flow.setSize(width, height, 2);
  flow = 0.0f;
  if (width <= 0 || height <= 0) return;

  const int maxLevel = maxPyramidLevel(width, height, eta);
  Workspace ws;
  ws.reserve(width, height, image1.zSize());
  std::vector<std::vector<MatchPoint>> matchPoints;
  if (haveMatches) findMatchPoints(matchU, matchV, matchConf, matchPoints);
  // The level's parameters: gamma and the sweeps change with the level.
  CFlowParameters levelParameters = parameters;
  for (int level = maxLevel; level >= -parameters.fullResolutionSolves; --level) {
    const int p = std::max(level, 0);
    int w, h, wc, hc;
    pyramidLevelSize(width, height, eta, p, w, h);
    pyramidLevelSize(width, height, eta, p + 1, wc, hc);
    if (w == wc && h == hc) continue;

    const CTensor<float>* i1 = &image1;
    const CTensor<float>* i2 = &image2;
    const CTensor<float>* mu = haveMatches ? &matchU : nullptr;
    const CTensor<float>* mv = haveMatches ? &matchV : nullptr;
    const CTensor<float>* mc = haveMatches ? &matchConf : nullptr;
    const CMatrix<float>* levelMask = mask;
    if (level > 0) {
      auto levelImage = [&](const CTensor<float>& full, const std::vector<CTensor<float>>* pyramid,
                            CTensor<float>& scratch) -> const CTensor<float>* {
        if (pyramid != nullptr) {
          if (static_cast<int>(pyramid->size()) <= p || (*pyramid)[p].xSize() != w ||
              (*pyramid)[p].ySize() != h || (*pyramid)[p].zSize() != full.zSize())
            throw EInvalidArgument("image pyramid does not fit the images");
          return &(*pyramid)[p];
        }
        scratch = full;
        scratch.downsample(w, h);
        return &scratch;
      };
      i1 = levelImage(image1, pyramid1, ws.image1);
      i2 = levelImage(image2, pyramid2, ws.image2);
      if (mask != nullptr) {
        ws.mask = *mask;
        ws.mask.downsample(w, h);
        levelMask = &ws.mask;
      }
      if (haveMatches) {
        reduceMatches(width, height, matchPoints, w, h, ws.matchU, ws.matchV, ws.matchConf,
                      ws.reduceSums);
        const float sx = static_cast<float>(w) / static_cast<float>(width);
        const float sy = static_cast<float>(h) / static_cast<float>(height);
        float* pu = ws.matchU.data();
        float* pv = ws.matchV.data();
        scaleValues(ws.matchU.size(), pu, sx);
        scaleValues(ws.matchV.size(), pv, sy);
        mu = &ws.matchU;
        mv = &ws.matchV;
        mc = &ws.matchConf;
      }
    }
    // Past full resolution the matching term is switched off.
    if (level < 0) {
      mu = mv = mc = nullptr;
      if (level == -1) levelParameters.innerIterations = 2 * parameters.innerIterations;
    }

    if (level > 0 && p == maxLevel) {
      // The flow is still 0: the reduced and rescaled flow is 0 as well.
      flow.setSize(w, h, 2);
      flow = 0.0f;
    } else if (level >= 0 && p < maxLevel) {
      flow.upsampleBilinear(w, h);
      const std::size_t n = static_cast<std::size_t>(w) * h;
      const float sx = static_cast<float>(w) / static_cast<float>(wc);
      const float sy = static_cast<float>(h) / static_cast<float>(hc);
      float* pu = flow.data();
      float* pv = flow.data() + n;
      scaleValues(n, pu, sx);
      scaleValues(n, pv, sy);
    }

    if (ws.inside.xSize() != w || ws.inside.ySize() != h) ws.inside.setSize(w, h);
    const CTensor<float>* warped = i2;
    if (p == maxLevel) {
      ws.inside = 1.0f;  // the flow is 0: nothing is warped
    } else {
      if (ws.warped.xSize() != w || ws.warped.ySize() != h || ws.warped.zSize() != i2->zSize())
        ws.warped.setSize(w, h, i2->zSize());
      warpLevel(*i1, *i2, flow, ws.warped, ws.inside);
      warped = &ws.warped;
    }

    levelParameters.gamma =
        static_cast<float>(parameters.gamma * std::pow(static_cast<double>(eta), p));
    ws.keepImageTerms = level <= 0;  // the full-resolution solves share image1
    nonlinearIterationImpl(ws, *i1, *warped, ws.inside, mu, mv, mc, flow, levelMask,
                           levelParameters);
  }
}

void COpticFlow::nonlinearIteration(CTensor<float>& image1, CTensor<float>& warped2,
                                    CMatrix<float>& inside, CTensor<float>& matchU,
                                    CTensor<float>& matchV, CTensor<float>& matchConf,
                                    CTensor<float>& flow, CMatrix<float>* mask, float alpha,
                                    float beta, float gamma, float maskWeight, int outerIterations,
                                    int innerIterations, float omega, float delta) {
  const int w = image1.xSize(), h = image1.ySize();
  requireSameSize(warped2, w, h, "warped image");
  if (warped2.zSize() != image1.zSize()) throw EInvalidArgument("warped image has another channel count");
  requireSameSize(flow, w, h, "flow");
  if (flow.zSize() < 2) throw EInvalidArgument("flow needs two planes");
  if (inside.xSize() != w || inside.ySize() != h) throw EInvalidArgument("inside map differs in size");
  if (mask != nullptr && (mask->xSize() != w || mask->ySize() != h))
    throw EInvalidArgument("the flow mask differs in size from the images");
  const bool haveMatches = matchConf.size() > 0;
  if (haveMatches) checkMatches(matchU, matchV, matchConf, w, h);
  CFlowParameters level = flowParameters(0.0f, alpha, beta, gamma, maskWeight, CFlowParameters().eta,
                                         outerIterations, innerIterations, omega, delta);
  level.check();
  Workspace ws;
  nonlinearIterationImpl(ws, image1, warped2, inside, haveMatches ? &matchU : nullptr,
                         haveMatches ? &matchV : nullptr, haveMatches ? &matchConf : nullptr, flow,
                         mask, level);
}

void COpticFlow::diffusivity(CTensor<float>& flow, CTensor<float>& increment, CMatrix<float>& gX,
                             CMatrix<float>& gY, CMatrix<float>* mask, float maskWeight) {
  const int w = flow.xSize(), h = flow.ySize();
  requireSameSize(increment, w, h, "flow increment");
  if (flow.zSize() < 2 || increment.zSize() < 2) throw EInvalidArgument("flow needs two planes");
  if (gX.xSize() != w || gX.ySize() != h) gX.setSize(w, h);
  if (gY.xSize() != w || gY.ySize() != h) gY.setSize(w, h);
  if (mask != nullptr && (mask->xSize() != w || mask->ySize() != h))
    throw EInvalidArgument("the flow mask differs in size from the flow");
  const std::size_t n = static_cast<std::size_t>(w) * h;
  if (n == 0) return;
  Workspace ws;
  diffusivityImpl(ws, w, h, flow.data(), flow.data() + n, increment.data(), increment.data() + n,
                  gX.data(), gY.data(), mask != nullptr ? mask->data() : nullptr, maskWeight);
}

void COpticFlow::warp(const CTensor<float>& image, CTensor<float>& warped, CMatrix<bool>& outside,
                      CTensor<float>& flow) {
  const int w = image.xSize(), h = image.ySize();
  requireSameSize(flow, w, h, "flow");
  if (flow.zSize() < 2) throw EInvalidArgument("flow needs two planes");
  warped.setSize(w, h, image.zSize());
  outside.setSize(w, h);
  CMatrix<float> inside(w, h);
  if (static_cast<std::size_t>(w) * h == 0) return;
  warpLevel(image, image, flow, warped, inside);
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) outside.data()[i] = inside.data()[i] == 0.0f;
}
