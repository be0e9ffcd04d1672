// The wave of one outer iteration: per anti-diagonal, f = flow + increment
// with ghost cells, its derivatives, the smoothness weights, the data and
// matching weights, and the sweeps trailing behind.
#include "flow/solver/outer_iteration.h"

#include <algorithm>
#include <cmath>

#include "core/vector_path.h"
#include "filter/filter.h"

namespace NFlowSolver {
namespace {

const CDerivative<float>& derivative3() {
  static const CDerivative<float> mask(3);
  return mask;
}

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
  const float* taps = derivative3().data();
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

}  // namespace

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
      sweepStep(L, sweeps, step - kLag, P.u, P.v, F.du, F.dv, F.gX, F.gY, coefficients, omega);
  }
}

}  // namespace NFlowSolver
