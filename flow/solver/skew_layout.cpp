// Transposes between image order and SkewLayout order, and the wave of
// Gauss-Seidel sweeps, in vector lanes of 16 floats.
#include "flow/solver/skew_layout.h"

#include <cstring>

#include "core/vector_path.h"

namespace NFlowSolver {
namespace {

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

// Each lane performs the scalar update of one pixel with the same
// operations in the same order.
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

}  // namespace

void toSkew(const SkewLayout& L, const float* imagePlane, float* skewPlane, const float* scale) {
  shearCopyKernel(true, L.w, L.h, L.start.data(), const_cast<float*>(imagePlane), skewPlane, scale,
                  false);
}

void fromSkew(const SkewLayout& L, const float* skewPlane, float* imagePlane, bool add) {
  shearCopyKernel(false, L.w, L.h, L.start.data(), imagePlane, const_cast<float*>(skewPlane),
                  nullptr, add);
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

void sweepStep(const SkewLayout& L, int sweeps, int step, const float* u, const float* v,
               float* du, float* dv, const float* gX, const float* gY, const float* const* c,
               float omega) {
  vectorSweepStep(L, sweeps, step, u, v, du, dv, gX, gY, c, omega);
}

}  // namespace NFlowSolver
