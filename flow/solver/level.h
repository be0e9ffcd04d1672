// One pyramid level of the variational flow: the constancy tensors of the
// two images, the outer iterations (flow/solver/outer_iteration.h) and the
// scratch storage they share across levels; the smoothness weights in image
// order and the backward warp of a level. Internal to the flow solver; the
// public operations are COpticFlow's (flow/optic_flow.h).
#ifndef FLOW_SOLVER_LEVEL_H
#define FLOW_SOLVER_LEVEL_H

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/matrix.h"
#include "core/tensor.h"
#include "flow/flow_parameters.h"

namespace NFlowSolver {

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

// Scratch storage of the solver, kept across pyramid levels so that only the
// first (or a larger) level allocates.
struct Workspace {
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

// Smoothness weights of flow (u, v) + increment (du, dv) on a w x h level,
// image order: gX(x, y) between (x, y) and (x + 1, y), gY(x, y) between
// (x, y) and (x, y + 1); mask is null or w x h.
void smoothnessWeights(Workspace& ws, int w, int h, const float* u, const float* v,
                       const float* du, const float* dv, float* gX, float* gY, const float* mask,
                       float maskWeight);

// One level: the increment of flow from the fixed-point iterations and
// sweeps, added to flow. level.gamma and level.innerIterations are the
// level's; match fields are null or of the level's size; sizes are checked
// by the caller.
void solveLevel(Workspace& ws, const CTensor<float>& image1, const CTensor<float>& warped,
                const CMatrix<float>& inside, const CTensor<float>* matchU,
                const CTensor<float>* matchV, const CTensor<float>* matchConf,
                CTensor<float>& flow, const CMatrix<float>* mask, const CFlowParameters& level);

// Backward warp of image2 by flow into warped (image1's size and channels);
// inside is 1 where the bilinear footprint stays in the image and 0 where it
// leaves it, where warped gets image1's value.
void warpLevel(const CTensor<float>& image1, const CTensor<float>& image2, const CTensor<float>& flow,
               CTensor<float>& warped, CMatrix<float>& inside);

}  // namespace NFlowSolver

#endif  // FLOW_SOLVER_LEVEL_H
