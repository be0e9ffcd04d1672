// The dense step of one frame: the labels of sparse points (trajectory
// points of one cluster share a label) become a label for every pixel, with
// the primal-dual solver (PDseg) in the weighted total-variation model and
// the cost map of the points. The densify program and motionseg's dense
// stage both come here, so both give the same labels.
#ifndef DENSIFY_DENSE_LABELS_H
#define DENSIFY_DENSE_LABELS_H

#include <memory>
#include <vector>

#include "core/tensor.h"
#include "densify/pdseg.h"
#include "grid/access.h"

namespace densify {

// Frame + labelled points -> dense labelling. image: the frame, W x H
// float4 with channel values 0 ... 255, on the host or the device (the
// overlay picture, ImgSeg::getColorImageOverlay, needs it on the device);
// the result keeps its descriptor, so it must outlive the result. points:
// W x H, on the host or the device: -1 where no point lies, else the index
// 0 ... labels - 1 of the point's label; 1 <= labels <= kMaxLabels
// (std::runtime_error otherwise). Runs maxIter iterations with weight
// lambda and returns the solver: its mLabeling is the one-hot labelling
// (W x H x labels on the device), labelIndices reads it, and
// computeColorRepresentation paints it. With `timed` the run is recorded in
// grid's timers "PDseg::run()" and "PDseg::runTotal()" (one host thread
// only; the densify program prints them).
std::unique_ptr<PDseg> labelFrame(grid::Array<float4, 2>& image, const grid::Array<float, 2>& points,
                                  int labels, int maxIter, float lambda, bool timed = false);

// How labelFrame solves beyond the iteration count; the defaults are the
// dense program's run.
struct SolveControl {
  // Warm start: W x H x labels values on the host, label plane after label
  // plane, each pixel a point of the simplex (as relaxedLabeling gives
  // them); null starts from the uniform labelling.
  const std::vector<float>* start = nullptr;
  // Stopping rule of PDseg (mCheckEvery, mStopChange): 0 runs maxIter
  // iterations.
  int checkEvery = 0;
  float stopChange = 0.0f;
};
std::unique_ptr<PDseg> labelFrame(grid::Array<float4, 2>& image, const grid::Array<float, 2>& points,
                                  int labels, int maxIter, float lambda, const SolveControl& control);

// The relaxed labelling u of a solved frame before binarisation, W x H x L
// on the host, label plane after label plane.
std::vector<float> relaxedLabeling(const PDseg& solved);

// The label index of every pixel of a solved labelling, row by row: the
// first label of largest weight.
std::vector<int> labelIndices(const PDseg& solved);

// A frame of at least three planes (red, green, blue, 0 ... 255) as a host
// W x H float4 image with 1 in the fourth channel, as labelFrame takes it;
// the caller releases it (grid::freeArray). Grey frames are refused
// (std::runtime_error).
grid::Array<float4, 2> float4Image(const CTensor<float>& frame);

}  // namespace densify

#endif  // DENSIFY_DENSE_LABELS_H
