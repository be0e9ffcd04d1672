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
#include <cstring>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "filter/filter.h"
#include "flow/optic_flow.h"

namespace {

#define FLOW_SWEEP_KERNEL __attribute__((target_clones("avx512f", "avx2", "default")))

// Half-sample symmetric mirror, repeated for lines shorter than the reach.
inline int mirrorIndex(int i, int n) {
  if (n <= 1) return 0;
  while (i < 0 || i >= n) i = i < 0 ? -1 - i : 2 * n - 1 - i;
  return i;
}

// Correlation along x of a w x h plane with a mask given from its leftmost
// tap, mirrored borders, single-precision sum in tap order.
void filterRows(const float* in, float* out, int w, int h, const float* taps, int size,
                int delta) {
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
void filterColumns(const float* in, float* out, int w, int h, const float* taps, int size,
                   int delta) {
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

// Copies between image order and SkewLayout order (kToSkew: image to skew).
// Eight anti-diagonals are handled together, so that each image row is read
// or written in runs of eight neighbouring pixels.
template <bool kToSkew, class Image, class Skew>
void skewCopy(const SkewLayout& L, Image* imagePlane, Skew* skewPlane) {
  constexpr int kBlock = 8;
  const int diagonals = L.w + L.h - 1;
  for (int tau0 = 0; tau0 < diagonals; tau0 += kBlock) {
    const int count = std::min(kBlock, diagonals - tau0);
    Skew* columns[kBlock];
    for (int k = 0; k < count; ++k) columns[k] = skewPlane + L.column(tau0 + k);
    const int yLo = L.lowestRow(tau0), yHi = L.highestRow(tau0 + count - 1);
    for (int y = yLo; y <= yHi; ++y) {
      const int x0 = tau0 - y;
      Image* row = imagePlane + static_cast<std::size_t>(y) * L.w;
      const int kLo = std::max(0, -x0), kHi = std::min(count, L.w - x0);
      for (int k = kLo; k < kHi; ++k) {
        if constexpr (kToSkew)
          columns[k][y] = row[x0 + k];
        else
          row[x0 + k] = columns[k][y];
      }
    }
  }
}

void toSkew(const SkewLayout& L, const float* imagePlane, float* skewPlane) {
  skewCopy<true>(L, imagePlane, skewPlane);
}

void fromSkew(const SkewLayout& L, const float* skewPlane, float* imagePlane) {
  skewCopy<false>(L, imagePlane, skewPlane);
}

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

// Runs `sweeps` Gauss-Seidel sweeps with successive over-relaxation on data
// in SkewLayout order. Every pixel reads its left and upper neighbours from
// the current sweep and its right and lower neighbours from the previous
// one, exactly as in sweeps that visit the rows from the top and each row
// from the left: sweep s updates anti-diagonal step - 2s at `step`, and an
// anti-diagonal only depends on its two neighbouring ones. Each lane performs
// the scalar update of one pixel with the same operations in the same order.
// Missing neighbours carry weight 0 and read zero padding, which adds +0 to
// the sums and so leaves them unchanged.
FLOW_SWEEP_KERNEL void vectorSweeps(const SkewLayout& L, int sweeps, const float* __restrict u,
                                    const float* __restrict v, float* __restrict du,
                                    float* __restrict dv, const float* __restrict gX,
                                    const float* __restrict gY, const float* const* c,
                                    float omega) {
  if (sweeps <= 0) return;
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
  const int steps = diagonals + 2 * (sweeps - 1);
  for (int step = 0; step < steps; ++step) {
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
}

// The kernels below are plain element loops; they are compiled for several
// instruction sets and picked at run time. Vector square roots and divisions
// round exactly like the scalar ones, so every variant gives the same bits.
#define FLOW_KERNEL __attribute__((target_clones("avx512f", "avx2", "default")))

// Adds one channel's brightness and gradient constancy tensors.
FLOW_KERNEL void accumulateTensors(std::size_t n, const float* __restrict ix,
                                   const float* __restrict iy, const float* __restrict it,
                                   const float* __restrict ixx, const float* __restrict ixy,
                                   const float* __restrict iyy, const float* __restrict ixt,
                                   const float* __restrict iyt, float* __restrict j11,
                                   float* __restrict j22, float* __restrict j33,
                                   float* __restrict j12, float* __restrict j13,
                                   float* __restrict j23, float* __restrict g11,
                                   float* __restrict g22, float* __restrict g33,
                                   float* __restrict g12, float* __restrict g13,
                                   float* __restrict g23) {
  for (std::size_t i = 0; i < n; ++i) {
    const float x = ix[i], y = iy[i], tt = it[i];
    const float th0 = static_cast<float>(1.0 / std::sqrt(static_cast<double>(x * x + y * y + 1e-6f)));
    j11[i] += th0 * x * x;
    j22[i] += th0 * y * y;
    j33[i] += th0 * tt * tt;
    j12[i] += th0 * x * y;
    j13[i] += th0 * x * tt;
    j23[i] += th0 * y * tt;
    const float xx = ixx[i], xy = ixy[i], yy = iyy[i], xt = ixt[i], yt = iyt[i];
    const float thx = static_cast<float>(1.0 / std::sqrt(static_cast<double>(xx * xx + xy * xy + 1e-6f)));
    const float thy = static_cast<float>(1.0 / std::sqrt(static_cast<double>(xy * xy + yy * yy + 1e-6f)));
    g11[i] += thx * xx * xx + thy * xy * xy;
    g22[i] += thx * xy * xy + thy * yy * yy;
    g33[i] += thx * xt * xt + thy * yt * yt;
    g12[i] += (thx * xx + thy * yy) * xy;
    g13[i] += thx * xx * xt + thy * xy * yt;
    g23[i] += thx * xy * xt + thy * yy * yt;
  }
}

FLOW_KERNEL void scaleBy(std::size_t n, float* __restrict a, const float* __restrict f) {
  for (std::size_t i = 0; i < n; ++i) a[i] *= f[i];
}

// Robust data weights of the current increment.
FLOW_KERNEL void dataWeights(std::size_t n, const float* const* t, const float* __restrict du,
                             const float* __restrict dv, float dataScale, float gradScale,
                             float* __restrict wD, float* __restrict wG) {
  const float* __restrict j11 = t[0];
  const float* __restrict j22 = t[1];
  const float* __restrict j33 = t[2];
  const float* __restrict j12 = t[3];
  const float* __restrict j13 = t[4];
  const float* __restrict j23 = t[5];
  const float* __restrict g11 = t[6];
  const float* __restrict g22 = t[7];
  const float* __restrict g33 = t[8];
  const float* __restrict g12 = t[9];
  const float* __restrict g13 = t[10];
  const float* __restrict g23 = t[11];
  for (std::size_t i = 0; i < n; ++i) {
    const float a = du[i], b = dv[i];
    float qj = j11[i] * a * a + j22[i] * b * b + j33[i] + 2.0f * (j12[i] * a * b + j13[i] * a + j23[i] * b);
    qj = qj < 0.0f ? 0.0f : qj;
    float qg = g11[i] * a * a + g22[i] * b * b + g33[i] + 2.0f * (g12[i] * a * b + g13[i] * a + g23[i] * b);
    qg = qg < 0.0f ? 0.0f : qg;
    wD[i] = static_cast<float>(static_cast<double>(dataScale) / std::sqrt(static_cast<double>(qj) + 1e-6));
    wG[i] = static_cast<float>(static_cast<double>(gradScale) / std::sqrt(static_cast<double>(qg) + 1e-6));
  }
}

// Adds one match layer's weights; pixels without a positive confidence add
// nothing (their displacements may hold any value).
FLOW_KERNEL void addMatchLayer(std::size_t n, const float* __restrict u, const float* __restrict v,
                               const float* __restrict du, const float* __restrict dv,
                               const float* __restrict mu, const float* __restrict mv,
                               const float* __restrict mc, float matchScale,
                               float* __restrict md, float* __restrict mU, float* __restrict mV) {
  for (std::size_t i = 0; i < n; ++i) {
    const float conf = mc[i];
    const bool use = conf > 0.0f;
    const float ru = u[i] - mu[i], rv = v[i] - mv[i];
    const float rx = u[i] + du[i] - mu[i];
    const float ry = v[i] + dv[i] - mv[i];
    const float q = use ? rx * rx + ry * ry : 1.0f;
    const float wm = static_cast<float>(static_cast<double>(matchScale * conf) /
                                        std::sqrt(static_cast<double>(q) + 1e-6));
    md[i] = use ? md[i] + wm : md[i];
    mU[i] = use ? mU[i] + wm * ru : mU[i];
    mV[i] = use ? mV[i] + wm * rv : mV[i];
  }
}

FLOW_KERNEL void invSqrtWeights(std::size_t n, float* __restrict g) {
  for (std::size_t i = 0; i < n; ++i)
    g[i] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(g[i]) + 1e-6));
}

}  // namespace

// Scratch storage of the solver, kept across pyramid levels so that only the
// first (or a larger) level allocates.
struct COpticFlow::Workspace {
  std::vector<float> tensor[12];  // J11 J22 J33 J12 J13 J23, G11 G22 G33 G12 G13 G23
  std::vector<float> ix, iy, ixx, ixy, iyy, it, ixt, iyt;
  std::vector<float> f, fd;
  std::vector<float> gX, gY, du, dv, wD, wG, md, mU, mV, denU, denV;
  std::vector<float> sweepData;  // SkewLayout planes of the sweeps
  // Level images of the pyramid.
  CTensor<float> image1, image2, warped, matchU, matchV, matchConf, confWeights;
  CMatrix<float> inside, mask;

  static float* sized(std::vector<float>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
  }
  // Allocates every plane for the finest level at once, so that the
  // coarse-to-fine schedule never reallocates.
  int finestWidth = 0, finestHeight = 0;
  void reserve(int w, int h) {
    finestWidth = w;
    finestHeight = h;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    for (auto& plane : tensor) sized(plane, n);
    for (auto* plane : {&ix, &iy, &ixx, &ixy, &iyy, &it, &ixt, &iyt, &f, &fd, &gX, &gY, &du, &dv,
                        &wD, &wG, &md, &mU, &mV, &denU, &denV})
      sized(*plane, n);
  }
};

void COpticFlow::diffusivityImpl(Workspace& ws, int w, int h, const float* u, const float* v,
                                 const float* du, const float* dv, float* gX, float* gY,
                                 const float* mask, float maskWeight) {
  const std::size_t n = static_cast<std::size_t>(w) * h;
  std::fill(gX, gX + n, 0.0f);
  std::fill(gY, gY + n, 0.0f);
  float* f = Workspace::sized(ws.f, n);
  float* fd = Workspace::sized(ws.fd, n);
  const CMask1D& d3 = derivative3();
  for (int comp = 0; comp < 2; ++comp) {
    const float* a = comp == 0 ? u : v;
    const float* da = comp == 0 ? du : dv;
    for (std::size_t i = 0; i < n; ++i) f[i] = a[i] + da[i];
    columns(d3, f, fd, w, h);
    for (int y = 0; y < h; ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * w;
      for (int x = 0; x < w - 1; ++x) {
        const std::size_t i = row + x;
        const float d = f[i + 1] - f[i];
        const float m = (fd[i] + fd[i + 1]) * 0.5f;
        gX[i] += d * d + m * m;
      }
    }
    rows(d3, f, fd, w, h);
    for (int y = 0; y < h - 1; ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * w;
      for (int x = 0; x < w; ++x) {
        const std::size_t i = row + x;
        const float m = (fd[i] + fd[i + w]) * 0.5f;
        const float d = f[i + w] - f[i];
        gY[i] += m * m + d * d;
      }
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
                                        const CMatrix<float>* mask, float alpha, float beta,
                                        float gamma, float maskWeight, int outerIterations,
                                        int innerIterations, float omega, float delta) {
  const int w = image1.xSize(), h = image1.ySize(), channels = image1.zSize();
  const std::size_t n = static_cast<std::size_t>(w) * h;
  if (n == 0) return;

  // Constancy tensors, summed over the channels.
  float* t[12];
  for (int k = 0; k < 12; ++k) {
    t[k] = Workspace::sized(ws.tensor[k], n);
    std::fill(t[k], t[k] + n, 0.0f);
  }
  float* ix = Workspace::sized(ws.ix, n);
  float* iy = Workspace::sized(ws.iy, n);
  float* ixx = Workspace::sized(ws.ixx, n);
  float* ixy = Workspace::sized(ws.ixy, n);
  float* iyy = Workspace::sized(ws.iyy, n);
  float* it = Workspace::sized(ws.it, n);
  float* ixt = Workspace::sized(ws.ixt, n);
  float* iyt = Workspace::sized(ws.iyt, n);
  const CMask1D& d5 = derivative5();
  for (int c = 0; c < channels; ++c) {
    const float* i1 = image1.data() + n * c;
    const float* i2 = warped.data() + n * c;
    for (std::size_t i = 0; i < n; ++i) it[i] = i2[i] - i1[i];
    rows(d5, i1, ix, w, h);
    columns(d5, i1, iy, w, h);
    rows(d5, ix, ixx, w, h);
    columns(d5, ix, ixy, w, h);
    columns(d5, iy, iyy, w, h);
    rows(d5, it, ixt, w, h);
    columns(d5, it, iyt, w, h);
    accumulateTensors(n, ix, iy, it, ixx, ixy, iyy, ixt, iyt, t[0], t[1], t[2], t[3], t[4], t[5],
                      t[6], t[7], t[8], t[9], t[10], t[11]);
  }
  // Pixels warped outside the second image have no data term.
  const float* in = inside.data();
  for (int k = 0; k < 12; ++k) scaleBy(n, t[k], in);

  float* u = flow.data();
  float* v = flow.data() + n;
  float* du = Workspace::sized(ws.du, n);
  float* dv = Workspace::sized(ws.dv, n);
  float* gX = Workspace::sized(ws.gX, n);
  float* gY = Workspace::sized(ws.gY, n);
  std::fill(du, du + n, 0.0f);
  std::fill(dv, dv + n, 0.0f);
  float* wDPlane = Workspace::sized(ws.wD, n);
  float* wGPlane = Workspace::sized(ws.wG, n);
  float* mdPlane = Workspace::sized(ws.md, n);
  float* muPlane = Workspace::sized(ws.mU, n);
  float* mvPlane = Workspace::sized(ws.mV, n);

  // Sweep storage: u, v, du, dv, gX, gY and the coefficient planes.
  const SkewLayout layout(w, h);
  const std::size_t sweepPlanes = 6 + kCoeffPlanes;
  if (ws.sweepData.size() < sweepPlanes * layout.size) {
    // Grown once: the finest level needs the most.
    const SkewLayout finest(std::max(w, ws.finestWidth), std::max(h, ws.finestHeight));
    ws.sweepData.resize(sweepPlanes * std::max(layout.size, finest.size));
  }
  // Flow, increment and smoothness weights are read at missing neighbours
  // and need their zero padding; coefficients only feed discarded lanes there.
  std::fill(ws.sweepData.begin(), ws.sweepData.begin() + 6 * layout.size, 0.0f);
  float* pu = ws.sweepData.data();
  float* pv = pu + layout.size;
  float* pdu = pv + layout.size;
  float* pdv = pdu + layout.size;
  float* pgX = pdv + layout.size;
  float* pgY = pgX + layout.size;
  float* pc[kCoeffPlanes];
  for (int k = 0; k < kCoeffPlanes; ++k) pc[k] = pgY + layout.size * (k + 1);
  toSkew(layout, u, pu);
  toSkew(layout, v, pv);
  // Tensor components do not change during the level.
  toSkew(layout, t[3], pc[kJ12]);
  toSkew(layout, t[4], pc[kJ13]);
  toSkew(layout, t[9], pc[kG12]);
  toSkew(layout, t[10], pc[kG13]);
  toSkew(layout, t[5], pc[kJ23]);
  toSkew(layout, t[11], pc[kG23]);
  float* denU = Workspace::sized(ws.denU, n);
  float* denV = Workspace::sized(ws.denV, n);

  const float invAlpha = 1.0f / alpha;
  const float dataScale = delta * invAlpha;
  const float gradScale = gamma * invAlpha;
  const float matchScale = beta * invAlpha;
  const int layers = matchConf != nullptr ? matchConf->zSize() : 0;
  const float* mu = matchU != nullptr ? matchU->data() : nullptr;
  const float* mv = matchV != nullptr ? matchV->data() : nullptr;
  const float* mc = matchConf != nullptr ? matchConf->data() : nullptr;

  for (int outer = 0; outer < outerIterations; ++outer) {
    diffusivityImpl(ws, w, h, u, v, du, dv, gX, gY, mask != nullptr ? mask->data() : nullptr,
                    maskWeight);
    dataWeights(n, t, du, dv, dataScale, gradScale, wDPlane, wGPlane);
    std::fill(mdPlane, mdPlane + n, 0.0f);
    std::fill(muPlane, muPlane + n, 0.0f);
    std::fill(mvPlane, mvPlane + n, 0.0f);
    for (int k = 0; k < layers; ++k)
      addMatchLayer(n, u, v, du, dv, mu + n * k, mv + n * k, mc + n * k, matchScale, mdPlane,
                    muPlane, mvPlane);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * w + x;
        float s = 0.0f;
        if (x > 0) s += gX[i - 1];
        if (x < w - 1) s += gX[i];
        if (y > 0) s += gY[i - w];
        if (y < h - 1) s += gY[i];
        denU[i] = wDPlane[i] * t[0][i] + s + wGPlane[i] * t[6][i] + mdPlane[i];
        denV[i] = wDPlane[i] * t[1][i] + s + wGPlane[i] * t[7][i] + mdPlane[i];
      }
    }
    toSkew(layout, gX, pgX);
    toSkew(layout, gY, pgY);
    // Pairs without a right or lower neighbour get weight 0.
    for (int y = 0; y < h; ++y) pgX[layout.index(w - 1, y)] = 0.0f;
    for (int x = 0; x < w; ++x) pgY[layout.index(x, h - 1)] = 0.0f;
    // The skewed increment already holds du and dv (0 before the first
    // sweep, from the zero fill).
    toSkew(layout, wDPlane, pc[kWD]);
    toSkew(layout, wGPlane, pc[kWG]);
    if (layers > 0) {
      toSkew(layout, muPlane, pc[kMU]);
      toSkew(layout, mvPlane, pc[kMV]);
    } else if (outer == 0) {
      std::fill(pc[kMU], pc[kMU] + layout.size, 0.0f);
      std::fill(pc[kMV], pc[kMV] + layout.size, 0.0f);
    }
    toSkew(layout, denU, pc[kDenU]);
    toSkew(layout, denV, pc[kDenV]);
    vectorSweeps(layout, innerIterations, pu, pv, pdu, pdv, pgX, pgY, pc, omega);
    fromSkew(layout, pdu, du);
    fromSkew(layout, pdv, dv);
  }
  for (std::size_t i = 0; i < n; ++i) {
    u[i] += du[i];
    v[i] += dv[i];
  }
}

namespace {

// Backward warping of image2 by flow into warped (both of image1's size);
// pixels whose bilinear footprint leaves the image get image1's value and an
// inside value of 0.
void warpLevel(const CTensor<float>& image1, const CTensor<float>& image2, const CTensor<float>& flow,
               CTensor<float>& warped, CMatrix<float>& inside) {
  const int w = image2.xSize(), h = image2.ySize(), channels = image2.zSize();
  const std::size_t n = static_cast<std::size_t>(w) * h;
  const float* u = flow.data();
  const float* v = flow.data() + n;
  const float right = static_cast<float>(w - 1), bottom = static_cast<float>(h - 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      const float xs = x + u[i];
      const float ys = y + v[i];
      // Truncation toward zero: ix < 0 exactly when xs <= -1, ix + 1 >= w
      // exactly when xs >= w - 1 (for w > 1); NaN counts as outside.
      const bool in = w > 1 && h > 1 && xs > -1.0f && ys > -1.0f && xs < right && ys < bottom;
      if (!in) {
        inside.data()[i] = 0.0f;
        for (int c = 0; c < channels; ++c) warped.data()[i + n * c] = image1.data()[i + n * c];
        continue;
      }
      const int ix = static_cast<int>(xs), iy = static_cast<int>(ys);
      const float fx = xs - ix, fy = ys - iy;
      const std::size_t j = static_cast<std::size_t>(iy) * w + ix;
      for (int c = 0; c < channels; ++c) {
        const float* p = image2.data() + n * c + j;
        const float top = p[0] * (1.0f - fx) + p[1] * fx;
        const float bottomRow = p[w] * (1.0f - fx) + p[w + 1] * fx;
        warped.data()[i + n * c] = top * (1.0f - fy) + bottomRow * fy;
      }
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
                                  CTensor<float>& matchU, CTensor<float>& matchV,
                                  CTensor<float>& matchConf, CMatrix<float>* mask, float sigma,
                                  float alpha, float beta, float gamma, float maskWeight, float eta,
                                  int outerIterations, int innerIterations, float omega,
                                  float delta) {
  if (image2.xSize() != image1.xSize() || image2.ySize() != image1.ySize() ||
      image2.zSize() != image1.zSize())
    throw EInvalidArgument("the two images of the flow differ in size");
  if (sigma > 0.0f) {
    CSmooth<float> smooth(sigma, 3);
    NFilter::filter(image1, smooth, 1, 1);
    NFilter::filter(image1, 1, smooth, 1);
    NFilter::filter(image2, smooth, 1, 1);
    NFilter::filter(image2, 1, smooth, 1);
  }
  warpingImpl(image1, image2, nullptr, nullptr, flow, matchU, matchV, matchConf, mask, alpha, beta,
              gamma, maskWeight, eta, outerIterations, innerIterations, omega, delta);
}

void COpticFlow::buildPyramid(const CTensor<float>& image, float eta,
                              std::vector<CTensor<float>>& levels) {
  const int width = image.xSize(), height = image.ySize();
  const int maxLevel = maxPyramidLevel(width, height, eta);
  levels.assign(static_cast<std::size_t>(maxLevel) + 1, CTensor<float>());
  for (int p = 1; p <= maxLevel; ++p) {
    int w, h, wc, hc;
    pyramidLevelSize(width, height, eta, p, w, h);
    pyramidLevelSize(width, height, eta, p + 1, wc, hc);
    if (w == wc && h == hc) continue;  // a skipped level
    levels[p] = image;
    levels[p].downsample(w, h);
  }
}

void COpticFlow::warpingGeometricPyramids(const CTensor<float>& image1, const CTensor<float>& image2,
                                          const std::vector<CTensor<float>>& pyramid1,
                                          const std::vector<CTensor<float>>& pyramid2,
                                          CTensor<float>& flow, CTensor<float>& matchU,
                                          CTensor<float>& matchV, CTensor<float>& matchConf,
                                          CMatrix<float>* mask, float alpha, float beta, float gamma,
                                          float maskWeight, float eta, int outerIterations,
                                          int innerIterations, float omega, float delta) {
  warpingImpl(image1, image2, &pyramid1, &pyramid2, flow, matchU, matchV, matchConf, mask, alpha,
              beta, gamma, maskWeight, eta, outerIterations, innerIterations, omega, delta);
}

void COpticFlow::warpingImpl(const CTensor<float>& image1, const CTensor<float>& image2,
                             const std::vector<CTensor<float>>* pyramid1,
                             const std::vector<CTensor<float>>* pyramid2, CTensor<float>& flow,
                             CTensor<float>& matchU, CTensor<float>& matchV,
                             CTensor<float>& matchConf, CMatrix<float>* mask, float alpha,
                             float beta, float gamma, float maskWeight, float eta,
                             int outerIterations, int innerIterations, float omega, float delta) {
  const int width = image1.xSize(), height = image1.ySize();
  if (image2.xSize() != width || image2.ySize() != height || image2.zSize() != image1.zSize())
    throw EInvalidArgument("the two images of the flow differ in size");
  const bool haveMatches = matchConf.size() > 0;
  if (haveMatches) checkMatches(matchU, matchV, matchConf, width, height);
  if (mask != nullptr && (mask->xSize() != width || mask->ySize() != height))
    throw EInvalidArgument("the flow mask differs in size from the images");
  if (!(eta > 0.0f && eta < 1.0f)) throw EInvalidArgument("pyramid factor must lie in (0, 1)");
  flow.setSize(width, height, 2);
  flow = 0.0f;
  if (width <= 0 || height <= 0) return;

  const int maxLevel = maxPyramidLevel(width, height, eta);
  Workspace ws;
  ws.reserve(width, height);
  int sweeps = innerIterations;
  for (int level = maxLevel; level >= -5; --level) {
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
        ws.confWeights = matchConf;
        ws.matchU = matchU;
        ws.matchU.downsample(w, h, ws.confWeights);
        ws.matchV = matchV;
        ws.matchV.downsample(w, h, ws.confWeights);
        ws.matchConf = matchConf;
        ws.matchConf.downsample(w, h, ws.confWeights);
        const float sx = static_cast<float>(w) / static_cast<float>(width);
        const float sy = static_cast<float>(h) / static_cast<float>(height);
        float* pu = ws.matchU.data();
        float* pv = ws.matchV.data();
        for (std::size_t i = 0; i < ws.matchU.size(); ++i) pu[i] *= sx;
        for (std::size_t i = 0; i < ws.matchV.size(); ++i) pv[i] *= sy;
        mu = &ws.matchU;
        mv = &ws.matchV;
        mc = &ws.matchConf;
      }
    }
    // Past full resolution the matching term is switched off.
    if (level < 0) {
      mu = mv = mc = nullptr;
      if (level == -1) sweeps = 2 * innerIterations;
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
      for (std::size_t i = 0; i < n; ++i) pu[i] *= sx;
      for (std::size_t i = 0; i < n; ++i) pv[i] *= sy;
    }

    if (ws.inside.xSize() != w || ws.inside.ySize() != h) ws.inside.setSize(w, h);
    ws.inside = 1.0f;
    const CTensor<float>* warped = i2;
    if (p != maxLevel) {
      if (ws.warped.xSize() != w || ws.warped.ySize() != h || ws.warped.zSize() != i2->zSize())
        ws.warped.setSize(w, h, i2->zSize());
      warpLevel(*i1, *i2, flow, ws.warped, ws.inside);
      warped = &ws.warped;
    }

    const float levelGamma = static_cast<float>(gamma * std::pow(static_cast<double>(eta), p));
    nonlinearIterationImpl(ws, *i1, *warped, ws.inside, mu, mv, mc, flow, levelMask, alpha, beta,
                           levelGamma, maskWeight, outerIterations, sweeps, omega, delta);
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
  Workspace ws;
  nonlinearIterationImpl(ws, image1, warped2, inside, haveMatches ? &matchU : nullptr,
                         haveMatches ? &matchV : nullptr, haveMatches ? &matchConf : nullptr, flow,
                         mask, alpha, beta, gamma, maskWeight, outerIterations, innerIterations,
                         omega, delta);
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
  CMatrix<float> inside(w, h, 1.0f);
  if (static_cast<std::size_t>(w) * h == 0) return;
  warpLevel(image, image, flow, warped, inside);
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) outside.data()[i] = inside.data()[i] == 0.0f;
}
