// The work of one pyramid level: derivatives and constancy tensors in image
// order, their move into SkewLayout order, the outer iterations, and the
// increment's way back; the smoothness weights in image order; the warp.
#include "flow/solver/level.h"

#include <cmath>

#include "core/vector_path.h"
#include "filter/correlation.h"
#include "flow/solver/outer_iteration.h"
#include "flow/solver/skew_layout.h"

namespace NFlowSolver {
namespace {

const CDerivative<float>& derivative3() {
  static const CDerivative<float> mask(3);
  return mask;
}
const CDerivative<float>& derivative5() {
  static const CDerivative<float> mask(5);
  return mask;
}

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

MOTIONSEG_VECTOR_BODY void invSqrtWeightsBody(std::size_t n, float* __restrict g) {
  for (std::size_t i = 0; i < n; ++i)
    g[i] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(g[i]) + 1e-6));
}
MOTIONSEG_VECTOR_KERNEL(invSqrtWeights)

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

}  // namespace

void warpLevel(const CTensor<float>& image1, const CTensor<float>& image2, const CTensor<float>& flow,
               CTensor<float>& warped, CMatrix<float>& inside) {
  const int w = image2.xSize(), h = image2.ySize(), channels = image2.zSize();
  const std::size_t n = static_cast<std::size_t>(w) * h;
  for (int y = 0; y < h; ++y)
    warpRow(image1.data(), image2.data(), flow.data(), flow.data() + n, warped.data(),
            inside.data(), w, h, y, channels, n);
}

void smoothnessWeights(Workspace& ws, int w, int h, const float* u, const float* v,
                       const float* du, const float* dv, float* gX, float* gY, const float* mask,
                       float maskWeight) {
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
  const float* taps = derivative3().data();
  const float t0 = taps[0], t1 = taps[1], t2 = taps[2];
  auto xDerivativeAt = [&](const float* f, int x) {
    float sum = 0.0f;
    sum += t0 * f[NFilter::mirrorIndex(x - 1, w)];
    sum += t1 * f[x];
    sum += t2 * f[NFilter::mirrorIndex(x + 1, w)];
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
    const float* r0 = f + static_cast<std::size_t>(NFilter::mirrorIndex(y - 1, h)) * w;
    const float* r1 = f + static_cast<std::size_t>(y) * w;
    const float* r2 = f + static_cast<std::size_t>(NFilter::mirrorIndex(y + 1, h)) * w;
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

void solveLevel(Workspace& ws, const CTensor<float>& image1, const CTensor<float>& warped,
                const CMatrix<float>& inside, const CTensor<float>* matchU,
                const CTensor<float>* matchV, const CTensor<float>* matchConf,
                CTensor<float>& flow, const CMatrix<float>* mask, const CFlowParameters& level) {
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
  const CDerivative<float>& d5 = derivative5();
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
      NFilter::correlateRows(d5, i1, ix, w, h);
      NFilter::correlateColumns(d5, i1, iy, w, h);
      NFilter::correlateRows(d5, ix, ixx, w, h);
      NFilter::correlateColumns(d5, ix, ixy, w, h);
      NFilter::correlateColumns(d5, iy, iyy, w, h);
    }
    NFilter::correlateRows(d5, it, ixt, w, h);
    NFilter::correlateColumns(d5, it, iyt, w, h);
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

}  // namespace NFlowSolver
