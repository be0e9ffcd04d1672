// Coarse-to-fine variational flow with brightness, gradient and matching
// terms, robust penalisers and lagged nonlinearities; each linearised system
// is solved by successive over-relaxation. This file holds the public
// operations and the pyramid driver: the level schedule, the reduced images,
// masks and match fields of each level, and the flow carried from level to
// level. The work of one level is in flow/solver/ (level.h: tensors and
// workspace; outer_iteration.h: weights; skew_layout.h: storage order and
// sweeps); the plane correlations in filter/correlation.h.
//
// The rounding of every step is part of the result, so the arithmetic
// keeps a fixed order of operations. Speed comes from buffers kept across
// levels, element loops compiled for the machine's vector units, and
// Gauss-Seidel sweeps that run along anti-diagonals (several sweeps in
// flight) while performing exactly the updates of row-by-row sweeps.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "core/vector_path.h"
#include "filter/filter.h"
#include "flow/optic_flow.h"
#include "flow/solver/level.h"

using NFlowSolver::Workspace;

namespace {

// The body behind scaleValues, which the calls below make with the same arguments. It multiplies n
// consecutive floats in place. It rescales a displacement plane whenever its grid changes size,
// because a displacement counted in pixels of one grid must be counted in pixels of the other.
MOTIONSEG_VECTOR_BODY void scaleValuesBody(std::size_t n, float* __restrict p, float factor) {
  for (std::size_t i = 0; i < n; ++i) p[i] *= factor;
}
MOTIONSEG_VECTOR_KERNEL(scaleValues)

// A pixel of a match layer with a positive confidence: its position, its
// weight (the confidence) and the three fields times the weight, the
// factors every level's splatting starts from.
struct MatchPoint {
  // x and y are stored as floats so the splatting can scale them directly. w is the confidence. uw
  // and vw are the displacements times w, and cw is w times w. For example, confidence 0.5 and u =
  // 4 give uw = 2 and cw = 0.25. A cell that receives only this point then normalises back to u =
  // 4 and confidence 0.5.
  float x, y, w, uw, vw, cw;
};

// The pixels of every match layer with a positive confidence, in raster
// order: only they take part in the weighted reductions of the match fields.
void findMatchPoints(const CTensor<float>& mu, const CTensor<float>& mv, const CTensor<float>& mc,
                     std::vector<std::vector<MatchPoint>>& points) {
  const int xSize = mc.xSize();
  const std::size_t n = static_cast<std::size_t>(xSize) * mc.ySize();
  // Resets to one empty list per confidence layer, so a reused vector keeps no points from an
  // earlier call. Only mc.zSize() layers are read, even when mu or mv has more.
  points.assign(mc.zSize(), {});
  for (int k = 0; k < mc.zSize(); ++k) {
    // Layer k starts n floats after layer k - 1. Within a layer x runs fastest, as the index
    // arithmetic below assumes.
    const float* pu = mu.data() + n * k;
    const float* pv = mv.data() + n * k;
    const float* pc = mc.data() + n * k;
    for (std::size_t i = 0; i < n; ++i) {
      const float w = pc[i];
      // The negated test skips NaN confidences as well as zero and negative ones.
      if (!(w > 0.0f)) continue;
      // The raster index is split back into a position. For example, xSize 10 and i = 23 give x =
      // 3, y = 2.
      const int x = static_cast<int>(i % static_cast<std::size_t>(xSize));
      const int y = static_cast<int>(i / static_cast<std::size_t>(xSize));
      // cw = w * w makes the normalised confidence a confidence-weighted mean of the confidences,
      // just as u and v are confidence-weighted means of the displacements.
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
    // For example, a cell with wsum 0.75 and sumU 3 gets u = 4.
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
  // An output is resized only when its shape differs. The workspace tensors passed in can then
  // keep their storage from level to level.
  for (CTensor<float>* out : {&outU, &outV, &outC})
    if (out->xSize() != newX || out->ySize() != newY || out->zSize() != layers)
      out->setSize(newX, newY, layers);
  // scratch holds four planes of m floats each. It only ever grows, and only its first 4 * m
  // floats are used.
  if (scratch.size() < 4 * m) scratch.resize(4 * m);
  float* sumU = scratch.data();
  float* sumV = sumU + m;
  float* sumC = sumV + m;
  float* wsum = sumC + m;
  // The ratio maps full-resolution positions onto the reduced grid. For example, 200 -> 120 gives
  // rx = 0.6, so pixel x = 101 lands at px = 60.6, tx = 60, ax = 0.6.
  const float rx = static_cast<float>(newX) / static_cast<float>(xSize);
  const float ry = static_cast<float>(newY) / static_cast<float>(ySize);
  for (int k = 0; k < layers; ++k) {
    // The four sums start from zero for each layer. Layers never mix.
    std::fill(scratch.begin(), scratch.begin() + 4 * m, 0.0f);
    for (const MatchPoint& p : points[k]) {
      const float py = p.y * ry;
      // The min keeps ty on the grid, and ay is then measured from that last row.
      const int ty = std::min(static_cast<int>(py), newY - 1);
      const float ay = py - static_cast<float>(ty);
      const float px = p.x * rx;
      const int tx = std::min(static_cast<int>(px), newX - 1);
      const float ax = px - static_cast<float>(tx);
      // A neighbour past the last column or row gets nothing. Its share of the weight is lost from
      // wsum and from the sums alike, so the normalised means are unaffected.
      const bool right = tx + 1 < newX;
      const bool down = ty + 1 < newY;
      auto splat = [&](int ox, int oy, float beta) {
        const std::size_t o = static_cast<std::size_t>(ox) + static_cast<std::size_t>(oy) * newX;
        sumU[o] += p.uw * beta;
        sumV[o] += p.vw * beta;
        sumC[o] += p.cw * beta;
        wsum[o] += p.w * beta;
      };
      // Points are visited in raster order and corners in this order. Together they fix the
      // rounding of every sum.
      splat(tx, ty, (1.0f - ax) * (1.0f - ay));
      if (right) splat(tx + 1, ty, ax * (1.0f - ay));
      if (down) splat(tx, ty + 1, (1.0f - ax) * ay);
      if (right && down) splat(tx + 1, ty + 1, ax * ay);
    }
    // Writes layer k of each output, m floats past layer k - 1.
    normaliseSums(m, sumU, sumV, sumC, wsum, outU.data() + m * k, outV.data() + m * k,
                  outC.data() + m * k);
  }
}

// Compares only width and height. Callers check channel counts themselves. On a mismatch it throws
// EInvalidArgument naming both sizes.
void requireSameSize(const CTensor<float>& a, int w, int h, const char* what) {
  if (a.xSize() != w || a.ySize() != h)
    throw EInvalidArgument(std::string(what) + " has " + std::to_string(a.xSize()) + "x" +
                           std::to_string(a.ySize()) + " pixels, expected " + std::to_string(w) +
                           "x" + std::to_string(h));
}

// The match fields may carry more layers than the confidence. Only the confidence's layer count is
// used when the match points are gathered.
void checkMatches(const CTensor<float>& mu, const CTensor<float>& mv, const CTensor<float>& mc,
                  int w, int h) {
  requireSameSize(mu, w, h, "match u");
  requireSameSize(mv, w, h, "match v");
  requireSameSize(mc, w, h, "match confidence");
  if (mu.zSize() < mc.zSize() || mv.zSize() < mc.zSize())
    throw EInvalidArgument("match fields have fewer layers than the confidence");
}

// Copies the positional arguments into a CFlowParameters. Every other field, fullResolutionSolves
// among them, keeps the value of a default-constructed CFlowParameters.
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

// The level schedule: levels maxLevel ... 0 of the pyramid (skipping those
// the size of their coarser neighbour), then the closing full-resolution
// solves. pyramid1 / pyramid2 hold the reduced images (or are null: each
// level reduces the images itself). Parameters are checked by the caller.
void solvePyramid(const CTensor<float>& image1, const CTensor<float>& image2,
                  const std::vector<CTensor<float>>* pyramid1,
                  const std::vector<CTensor<float>>* pyramid2, CTensor<float>& flow,
                  const CTensor<float>& matchU, const CTensor<float>& matchV,
                  const CTensor<float>& matchConf, const CMatrix<float>* mask,
                  const CFlowParameters& parameters) {
  const float eta = parameters.eta;
  const int width = image1.xSize(), height = image1.ySize();
  // The channel count must agree too, because each level reads the channels of both images side by
  // side.
  if (image2.xSize() != width || image2.ySize() != height || image2.zSize() != image1.zSize())
    throw EInvalidArgument("the two images of the flow differ in size");
  // An empty confidence tensor switches the matching term off at every level, and the match fields
  // are then not checked.
  const bool haveMatches = matchConf.size() > 0;
  if (haveMatches) checkMatches(matchU, matchV, matchConf, width, height);
  if (mask != nullptr && (mask->xSize() != width || mask->ySize() != height))
    throw EInvalidArgument("the flow mask differs in size from the images");
  // The flow is shaped and zeroed before the early return, so empty images still give a width x
  // height x 2 result.
  flow.setSize(width, height, 2);
  flow = 0.0f;
  if (width <= 0 || height <= 0) return;

  const int maxLevel = COpticFlow::maxPyramidLevel(width, height, eta);
  Workspace ws;
  ws.reserve(width, height, image1.zSize());
  // Match points are gathered once at full resolution. Every reduced level splats the same list.
  std::vector<std::vector<MatchPoint>> matchPoints;
  if (haveMatches) findMatchPoints(matchU, matchV, matchConf, matchPoints);
  // The level's parameters: gamma and the sweeps change with the level.
  CFlowParameters levelParameters = parameters;
  // Negative levels are extra solves at full resolution, since p clamps to 0. For example,
  // maxLevel 3 and fullResolutionSolves 2 visit levels 3, 2, 1, 0, -1, -2. For a 1 x 1 image every
  // level equals its coarser neighbour and is skipped, which leaves the zero flow.
  for (int level = maxLevel; level >= -parameters.fullResolutionSolves; --level) {
    const int p = std::max(level, 0);
    int w, h, wc, hc;
    COpticFlow::pyramidLevelSize(width, height, eta, p, w, h);
    COpticFlow::pyramidLevelSize(width, height, eta, p + 1, wc, hc);
    // A level as large as its coarser neighbour would repeat that solve, so it is skipped. The
    // flow then still has size wc x hc when the next level upsamples it.
    if (w == wc && h == hc) continue;

    const CTensor<float>* i1 = &image1;
    const CTensor<float>* i2 = &image2;
    const CTensor<float>* mu = haveMatches ? &matchU : nullptr;
    const CTensor<float>* mv = haveMatches ? &matchV : nullptr;
    const CTensor<float>* mc = haveMatches ? &matchConf : nullptr;
    const CMatrix<float>* levelMask = mask;
    // Only levels above 0 work on reduced data. Level 0 and the full-resolution solves read the
    // caller's tensors.
    if (level > 0) {
      auto levelImage = [&](const CTensor<float>& full, const std::vector<CTensor<float>>* pyramid,
                            CTensor<float>& scratch) -> const CTensor<float>* {
        if (pyramid != nullptr) {
          // A given pyramid must hold entry p at exactly w x h with the images' channel count.
          // buildPyramid leaves skipped entries empty, but the same size test skips those levels
          // here before this is reached.
          if (static_cast<int>(pyramid->size()) <= p || (*pyramid)[p].xSize() != w ||
              (*pyramid)[p].ySize() != h || (*pyramid)[p].zSize() != full.zSize())
            throw EInvalidArgument("image pyramid does not fit the images");
          return &(*pyramid)[p];
        }
        // Without a pyramid, the full image is copied into the workspace buffer and reduced there.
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
        // Match vectors are in full-resolution pixels. For example, width 200 reduced to 120 turns
        // u = 10 into 6.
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
      // levelParameters is never reset, so the doubled sweep count also holds for levels -2 and
      // below.
      if (level == -1) levelParameters.innerIterations = 2 * parameters.innerIterations;
    }

    // This branch needs level > 0. When maxLevel is 0, level 0 keeps the width x height zero flow
    // set above.
    if (level > 0 && p == maxLevel) {
      // The flow is still 0: the reduced and rescaled flow is 0 as well.
      flow.setSize(w, h, 2);
      flow = 0.0f;
    } else if (level >= 0 && p < maxLevel) {
      // The flow of the last solved level (wc x hc) is enlarged and its values rescaled. For
      // example, 120 -> 200 multiplies u by 5/3, so 6 becomes 10. Negative levels take neither
      // branch and continue from the previous full-resolution flow.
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
    // At the coarsest pyramid size the second image is used unwarped and every pixel counts as
    // inside.
    if (p == maxLevel) {
      ws.inside = 1.0f;  // the flow is 0: nothing is warped
    } else {
      if (ws.warped.xSize() != w || ws.warped.ySize() != h || ws.warped.zSize() != i2->zSize())
        ws.warped.setSize(w, h, i2->zSize());
      NFlowSolver::warpLevel(*i1, *i2, flow, ws.warped, ws.inside);
      warped = &ws.warped;
    }

    // The matching weight shrinks with the level. For example, gamma 50, eta 0.5 and p = 2 give
    // 12.5, while full-resolution solves use gamma itself.
    levelParameters.gamma =
        static_cast<float>(parameters.gamma * std::pow(static_cast<double>(eta), p));
    ws.keepImageTerms = level <= 0;  // the full-resolution solves share image1
    NFlowSolver::solveLevel(ws, *i1, *warped, ws.inside, mu, mv, mc, flow, levelMask,
                           levelParameters);
  }
}

}  // namespace

int COpticFlow::maxPyramidLevel(int width, int height, float eta) {
  // Empty images and eta outside (0, 1) give 0 levels.
  if (width <= 0 || height <= 0 || !(eta > 0.0f && eta < 1.0f)) return 0;
  // The level count is the number of eta reductions until the shorter side falls to about 15
  // pixels. For example, eta 0.5 and a shorter side of 100 give ratio 0.15 and log ratio / log eta
  // = 2.74, so maxLevel is 2 and that level is 25 pixels high. A shorter side of 15 or less gives
  // 0.
  const float ratio = 15.0f / static_cast<float>(std::min(width, height));
  const double levels = std::floor(std::log(static_cast<double>(ratio)) / std::log(static_cast<double>(eta)));
  return levels > 0.0 ? static_cast<int>(levels) : 0;
}

void COpticFlow::pyramidLevelSize(int width, int height, float eta, int level, int& w, int& h) {
  // Negative levels mean full size. Rounding up keeps every side of a non-empty image at least 1.
  // For example, 203 at eta 0.5, level 2 gives ceil(50.75) = 51.
  const double factor = std::pow(static_cast<double>(eta), std::max(level, 0));
  w = static_cast<int>(std::ceil(factor * width));
  h = static_cast<int>(std::ceil(factor * height));
}

void COpticFlow::warpingGeometric(CTensor<float> image1, CTensor<float> image2, CTensor<float>& flow,
                                  const CTensor<float>& matchU, const CTensor<float>& matchV,
                                  const CTensor<float>& matchConf, const CMatrix<float>* mask,
                                  const CFlowParameters& parameters) {
  // The parameters are checked before any image work starts.
  parameters.check();
  if (image2.xSize() != image1.xSize() || image2.ySize() != image1.ySize() ||
      image2.zSize() != image1.zSize())
    throw EInvalidArgument("the two images of the flow differ in size");
  // The images arrive by value, so this separable pre-smoothing in x and then y changes only the
  // copies.
  if (parameters.sigma > 0.0f) {
    CSmooth<float> smooth(parameters.sigma, 3);
    NFilter::filter(image1, smooth, 1, 1);
    NFilter::filter(image1, 1, smooth, 1);
    NFilter::filter(image2, smooth, 1, 1);
    NFilter::filter(image2, 1, smooth, 1);
  }
  solvePyramid(image1, image2, nullptr, nullptr, flow, matchU, matchV, matchConf, mask, parameters);
}

void COpticFlow::warpingGeometric(CTensor<float> image1, CTensor<float> image2, CTensor<float>& flow,
                                  CTensor<float>& matchU, CTensor<float>& matchV,
                                  CTensor<float>& matchConf, CMatrix<float>* mask, float sigma,
                                  float alpha, float beta, float gamma, float maskWeight, float eta,
                                  int outerIterations, int innerIterations, float omega,
                                  float delta) {
  // Both images are moved into the by-value parameters of the overload taking CFlowParameters,
  // which avoids copying them a second time.
  warpingGeometric(std::move(image1), std::move(image2), flow, matchU, matchV, matchConf, mask,
                   flowParameters(sigma, alpha, beta, gamma, maskWeight, eta, outerIterations,
                                  innerIterations, omega, delta));
}

void COpticFlow::buildPyramid(const CTensor<float>& image, float eta,
                              std::vector<CTensor<float>>& levels) {
  const int width = image.xSize(), height = image.ySize();
  const int maxLevel = maxPyramidLevel(width, height, eta);
  // Entries 0 and any skipped level stay empty. solvePyramid never reads them.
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
  // All visited sizes are requested at once, in order of increasing level, and are then placed at
  // their level index.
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
  // No pre-smoothing happens here whatever sigma holds. The images and pyramids are used as given.
  parameters.check();
  solvePyramid(image1, image2, &pyramid1, &pyramid2, flow, matchU, matchV, matchConf, mask,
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
  // Passes sigma 0, which has no effect on this path.
  warpingGeometricPyramids(image1, image2, pyramid1, pyramid2, flow, matchU, matchV, matchConf, mask,
                           flowParameters(0.0f, alpha, beta, gamma, maskWeight, eta,
                                          outerIterations, innerIterations, omega, delta));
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
  // eta plays no part in a single-level solve. The default is taken so that check() accepts the
  // set.
  CFlowParameters level = flowParameters(0.0f, alpha, beta, gamma, maskWeight, CFlowParameters().eta,
                                         outerIterations, innerIterations, omega, delta);
  level.check();
  Workspace ws;
  // A fresh workspace is used, so each call solves one level on its own with the caller's warped
  // image and inside map.
  NFlowSolver::solveLevel(ws, image1, warped2, inside, haveMatches ? &matchU : nullptr,
                         haveMatches ? &matchV : nullptr, haveMatches ? &matchConf : nullptr, flow,
                         mask, level);
}

void COpticFlow::diffusivity(CTensor<float>& flow, CTensor<float>& increment, CMatrix<float>& gX,
                             CMatrix<float>& gY, CMatrix<float>* mask, float maskWeight) {
  const int w = flow.xSize(), h = flow.ySize();
  requireSameSize(increment, w, h, "flow increment");
  if (flow.zSize() < 2 || increment.zSize() < 2) throw EInvalidArgument("flow needs two planes");
  // gX and gY are reallocated only when their shape differs from the flow's.
  if (gX.xSize() != w || gX.ySize() != h) gX.setSize(w, h);
  if (gY.xSize() != w || gY.ySize() != h) gY.setSize(w, h);
  if (mask != nullptr && (mask->xSize() != w || mask->ySize() != h))
    throw EInvalidArgument("the flow mask differs in size from the flow");
  const std::size_t n = static_cast<std::size_t>(w) * h;
  // Checks and resizing happen even for an empty flow, but no weights are computed then.
  if (n == 0) return;
  Workspace ws;
  NFlowSolver::smoothnessWeights(ws, w, h, flow.data(), flow.data() + n, increment.data(), increment.data() + n,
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
  // The outputs are sized before the early return, so an empty flow still leaves them at the right
  // size.
  if (static_cast<std::size_t>(w) * h == 0) return;
  NFlowSolver::warpLevel(image, image, flow, warped, inside);
  // outside marks exactly the pixels whose inside weight from warpLevel is 0. A partial weight
  // counts as inside.
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) outside.data()[i] = inside.data()[i] == 0.0f;
}
