// PDseg: dense multi-label segmentation of one image by the first-order
// primal-dual method. The labelling is relaxed to a field u that gives
// every pixel a point of the probability simplex over the L labels; the
// solver minimises the cost of u plus a total-variation regulariser (weighted
// by an edge-stopping function of the image in the default model) and
// finally keeps the label of largest weight at each pixel.
//
// Use: construct with the image, give a cost map (labelsToCostMap,
// labelImageToCostMap or imageToCostMap, or the second constructor), set
// mMaxIter / mLambda / mModel, run(), then read mLabeling (one-hot) and
// mRelaxedLabeling, or paint them with computeColorRepresentation. One
// object serves one image. At most densify::kMaxLabels (128) labels.
#ifndef DENSIFY_PDSEG_H
#define DENSIFY_PDSEG_H

#include <string>

#include "densify/seg.h"
#include "grid/access.h"

namespace densify {
struct SolverArrays;
}

class PDseg final : public ImgSeg {
 public:
  enum SegmentationModel {
    MODEL_TV = 0,                // plain total variation
    MODEL_WEIGHTED_TV = 1,       // total variation weighted by the diffusivity g
    MODEL_WEIGHTED_TV_FAST = 2,  // as 1, one fused step per iteration
    MODEL_ANISO = 3,             // diffusion tensor D and weight g
    MODEL_ANISO_EXP = 4,         // tensor D from the gradient direction
  };
  enum DiffusivityType { DIFFUSIVITY_STD = 0, DIFFUSIVITY_EXP = 1 };
  enum CostMapType { COSTMAP_LABEL_COLORS = 0, COSTMAP_SPATIALLY_VARYING = 1 };

  explicit PDseg(grid::Array<float4, 2>& image);
  // Takes ownership of costMap (W x H x L device array) and allocates the
  // labelling arrays.
  PDseg(grid::Array<float4, 2>& image, grid::Array<float, 3>& costMap);
  ~PDseg();

  // Resets mNumLabels to -1 and the parameters to their defaults.
  void init();
  // Sets mTau and mSigma for the model; an unknown model throws EFailure.
  void setAlgorithmParameter(SegmentationModel model);
  void run() override;

  // Paints the labelling u (W x H x L on the device) into mColorImage with
  // mColorCode (useColorCode) or mLabelColors, after projecting a copy of u
  // onto the simplex when `project` is set.
  void computeColorRepresentation(grid::Array<float, 3>& u, bool project, bool useColorCode);

  // Cost maps (cost_map.cpp). Each sets mNumLabels and allocates mCostMap,
  // mLabeling and mRelaxedLabeling (W x H x L, device).
  // From a label image (-1 unlabelled, else the label index).
  void labelsToCostMap(grid::Array<float, 2>& labels, int numLabels);
  // From a colour-coded label image (black unlabelled); fills mLabelColors.
  void labelImageToCostMap(grid::Array<float4, 2>& labelImage);
  // From the colour distance of every pixel to one colour per label.
  void imageToCostMap(grid::Array<float4, 2>& image, float4* colors, int numColors);

  grid::Array<float, 3> mCostMap;
  grid::Array<float, 3> mLabeling;
  grid::Array<float, 3> mRelaxedLabeling;
  grid::Array<float, 2> mDiffusivity;
  int mNumLabels;
  int mMaxIter;
  float mLambda;
  int mDiffusivityType;
  float mExpFactor;
  int mCostMapType;
  SegmentationModel mModel;
  float mTau;
  float mSigma;
  // Warm start: when mStartLabeling holds a W x H x L field on the device
  // (not owned; a point of the simplex per pixel), u and the over-relaxed
  // field start from it and the dual field from zero; otherwise u starts at
  // 1/L and the over-relaxed field at zero.
  grid::Array<float, 3> mStartLabeling;
  // Stopping rule: with mCheckEvery > 0 the run checks every mCheckEvery
  // iterations the change of u since the previous check, sum |du| / (W H)
  // (the L1 change per pixel, at most 2), and ends when it is below
  // mStopChange; mMaxIter bounds the iterations either way. 0 runs mMaxIter
  // iterations unchecked.
  int mCheckEvery;
  float mStopChange;
  // Iterations the last run() performed.
  long long mIterationsRun;

 private:
  // Releases the cost map and both labellings.
  void releaseVolume();
  // Releases the cost map and labelling arrays and allocates them anew for
  // W x H x L; `caller` names the method in error messages.
  void allocateCostVolume(const char* caller, unsigned int W, unsigned int H, int L);
  // Runs up to `iterations` iterations of the model, by the stopping rule.
  void iterate(int model, const densify::SolverArrays& arrays, long long iterations);
};

#endif  // DENSIFY_PDSEG_H
