/*
 * Turns sparse labelled points into dense labellings: solve checks the label count, moves host
 * points and an optional warm start to the device, prepares a PDseg in the weighted TV model with
 * the points' cost map, runs it and returns it. The two labelFrame overloads differ only in
 * passing a default SolveControl or a timing flag. relaxedLabeling and labelIndices read a solved
 * PDseg back to the host through hostCopy, and float4Image turns a CTensor frame into the host
 * float4 image that labelFrame takes.
 */
#include "densify/dense_labels.h"

#include <stdexcept>
#include <string>

#include "densify/seg_kernels.h"
#include "grid/algorithms/conversion.h"
#include "grid/timer.h"

namespace densify {

namespace {

std::unique_ptr<PDseg> solve(grid::Array<float4, 2>& image, const grid::Array<float, 2>& points, int labels,
                             int maxIter, float lambda, const SolveControl& control, bool timed) {
  // Checked before anything is allocated, so a refused count leaves no device memory behind.
  if (labels < 1 || labels > kMaxLabels)
    throw std::runtime_error("densify::labelFrame(): " + std::to_string(labels) +
                             " labels; the solver takes 1 to " + std::to_string(kMaxLabels));
  // The cost map is made on the device.
  grid::Owned<float, 2> deviceCopy(grid::Array<float, 2>{});
  grid::Array<float, 2> devicePoints = points;
  // device == -1 marks host memory; labelsToCostMap is handed a device array, so host points are
  // copied into deviceCopy first.
  if (points.device == -1) {
    deviceCopy.a = grid::mallocDeviceArray<float>(points.extents, grid::PITCHED);
    grid::arrayCopy(deviceCopy.a, points);
    devicePoints = deviceCopy.a;
  }
  std::unique_ptr<PDseg> pd(new PDseg(image));
  pd->mModel = PDseg::MODEL_WEIGHTED_TV;
  pd->labelsToCostMap(devicePoints, labels);
  pd->mMaxIter = maxIter;
  pd->mLambda = lambda;
  pd->mCheckEvery = control.checkEvery;
  pd->mStopChange = control.stopChange;
  grid::Owned<float, 3> start(grid::Array<float, 3>{});
  if (control.start != nullptr) {
    const unsigned W = points.extents.x, H = points.extents.y, L = static_cast<unsigned>(labels);
    // The product is formed in std::size_t so a large W x H x L cannot wrap in unsigned
    // arithmetic; a 16 x 12 frame with 2 labels needs 384 values.
    if (control.start->size() != static_cast<std::size_t>(W) * H * L)
      throw std::runtime_error("densify::labelFrame(): the start labelling holds " +
                               std::to_string(control.start->size()) + " values, not " +
                               std::to_string(static_cast<std::size_t>(W) * H * L));
    start.a = grid::mallocDeviceArray<float>(make_uint3(W, H, L), grid::PITCHED);
    grid::arrayCopy(start.a, grid::arrayFromHostMemory<float>(const_cast<float*>(control.start->data()), W, H, L));
    pd->mStartLabeling = start.a;
  }
  if (timed) {
    grid::timer::reset("PDseg::run()");
    grid::timer::start("PDseg::runTotal()");
    grid::timer::start("PDseg::run()");
  }
  pd->run();
  if (timed) {
    grid::timer::stop("PDseg::run()");
    grid::timer::stop("PDseg::runTotal()");
  }
  // start releases its array when solve returns, so the solver's descriptor of it is cleared
  // before the solver is handed out.
  pd->mStartLabeling = grid::Array<float, 3>{};
  return pd;
}

// The label layers of a solver array, packed label after label on the host.
std::vector<float> hostCopy(const grid::Array<float, 3>& layers) {
  const unsigned W = layers.extents.x, H = layers.extents.y, L = layers.extents.z;
  std::vector<float> u(static_cast<std::size_t>(W) * H * L);
  // The vector's storage is wrapped as a host array so arrayCopy writes straight into it.
  grid::Array<float, 3> host = grid::arrayFromHostMemory<float>(u.data(), W, H, L);
  grid::arrayCopy(host, layers);
  return u;
}

}  // namespace

std::unique_ptr<PDseg> labelFrame(grid::Array<float4, 2>& image, const grid::Array<float, 2>& points,
                                  int labels, int maxIter, float lambda, bool timed) {
  // The default SolveControl has no warm start and checkEvery 0, so exactly maxIter iterations
  // run.
  return solve(image, points, labels, maxIter, lambda, SolveControl{}, timed);
}

std::unique_ptr<PDseg> labelFrame(grid::Array<float4, 2>& image, const grid::Array<float, 2>& points,
                                  int labels, int maxIter, float lambda, const SolveControl& control) {
  return solve(image, points, labels, maxIter, lambda, control, false);
}

std::vector<float> relaxedLabeling(const PDseg& solved) { return hostCopy(solved.mRelaxedLabeling); }

std::vector<int> labelIndices(const PDseg& solved) {
  const grid::Array<float, 3>& labeling = solved.mLabeling;
  const unsigned W = labeling.extents.x, H = labeling.extents.y, L = labeling.extents.z;
  const std::vector<float> u = hostCopy(labeling);
  const std::size_t plane = static_cast<std::size_t>(W) * H;
  std::vector<int> index(plane, 0);
  for (std::size_t i = 0; i < plane; ++i) {
    int best = 0;
    // The strict comparison keeps the first label on ties, so weights (0.5, 0.5) give 0; with one
    // label every pixel gets 0.
    for (int l = 1; l < static_cast<int>(L); ++l)
      if (u[i + plane * l] > u[i + plane * best]) best = l;
    index[i] = best;
  }
  return index;
}

grid::Array<float4, 2> float4Image(const CTensor<float>& frame) {
  const grid::Array<float, 3> samples = grid::arrayFromHostMemory<float>(
      const_cast<float*>(frame.data()), static_cast<unsigned>(frame.xSize()),
      static_cast<unsigned>(frame.ySize()), static_cast<unsigned>(frame.zSize()));
  grid::Owned<float4, 2> result(grid::mallocHostArray<float4>(
      make_uint2(static_cast<unsigned>(frame.xSize()), static_cast<unsigned>(frame.ySize())),
      grid::LINEAR));
  grid::convert(result.a, samples, 1.0f);
  const grid::Array<float4, 2> image = result.a;
  // Clearing result.a keeps the Owned wrapper from releasing the image, which the caller now owns.
  result.a = grid::Array<float4, 2>{};  // handed to the caller
  return image;
}

}  // namespace densify
