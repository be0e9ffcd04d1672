/*
 * Implements PDseg. The constructors and allocateCostVolume set up the cost map and the two
 * labellings, which the object owns and releaseVolume frees together. run() checks that these
 * arrays, the image and the settings fit, picks tau and sigma for the model, and scales a copy of
 * the image to 0 ... 1. From that copy it derives the diffusivity or diffusion tensor, then lets
 * iterate drive the primal-dual kernels over u, ubar and p. It ends by saving the relaxed field
 * and binarising mLabeling. computeColorRepresentation paints a labelling through a colour table
 * after checking its size and device.
 */
#include "densify/pdseg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "densify/pdseg_kernels.h"
#include "densify/seg_kernels.h"
#include "grid/tools.h"

namespace {

using grid::Owned;

// grid::set and grid::mul are applied here through 4-D views made by reshape.
template <class T, int N>
grid::Array<T, 4> as4D(const grid::Array<T, N>& a) {
  return grid::reshape<4>(a);
}

// Device 3-D arrays are pitched; the cost map, both labellings, ubar and p all come from here.
template <class T>
grid::Array<T, 3> mallocDevice3D(unsigned int W, unsigned int H, unsigned int L) {
  return grid::mallocDeviceArray<T>(make_uint3(W, H, L), grid::PITCHED);
}

// The whole of a 3-D array as a view.
grid::Array<float, 3> wholeView(const grid::Array<float, 3>& a) {
  const grid::Range all{0, -1};
  return grid::reshape<3>(grid::block(as4D(a), all, all, all, all));
}

// Messages read "ERROR: PDseg::run(): text"; the callers return right after printing one.
void printError(const char* method, const std::string& text) {
  std::fprintf(stderr, "ERROR: PDseg::%s(): %s\n", method, text.c_str());
}

// Formats a size as "640 x 480" for the messages.
std::string size2(unsigned int W, unsigned int H) { return std::to_string(W) + " x " + std::to_string(H); }

// Colour picture of a 2-D vector field: the flow colour coding of
// factor * G, with factor = sqrt(2)/4 / scale (sqrt(2)/4 for a negative
// scale), written as a PPM.
void saveGradient(grid::Array<float2, 2>& gradient, float scale, const std::string& fileName) {
  const unsigned int W = gradient.extents.x, H = gradient.extents.y;
  // With scale 0.1, as run() passes, factor is about 3.54, so a gradient of length 0.1 is coloured
  // like one of length 1 at scale 1.
  const float factor = scale < 0.0f ? 0.35355338f : 0.35355338f / scale;
  // Buffers are made on the side the gradient lives on (device -1 is the host), so the kernel and
  // convert work on one side.
  Owned<uchar4, 2> colors(gradient.device == -1
                              ? grid::mallocHostArray<uchar4>(make_uint2(W, H), grid::LINEAR)
                              : grid::mallocDeviceArray<uchar4>(make_uint2(W, H), grid::PITCHED));
  densify::cartesianToRGB_kernel(colors.a, gradient, factor);
  _CHECK_CUDA_ERROR(__FILE__, __LINE__);
  Owned<unsigned char, 3> planes(colors.a.device == -1
                                     ? grid::mallocHostArray<unsigned char>(make_uint3(W, H, 3), grid::LINEAR)
                                     : mallocDevice3D<unsigned char>(W, H, 3));
  grid::convert(planes.a, colors.a);
  grid::saveImage<unsigned char>(planes.a, fileName, false);
}

}  // namespace

// mNumLabels -1 marks that no cost map exists yet; run and computeColorRepresentation refuse to
// work until a cost map sets it.
PDseg::PDseg(grid::Array<float4, 2>& image)
    : ImgSeg("PDseg", image),
      mCostMap{},
      mLabeling{},
      mRelaxedLabeling{},
      mDiffusivity{},
      mNumLabels(-1),
      mMaxIter(100),
      mLambda(10.0f),
      mDiffusivityType(DIFFUSIVITY_STD),
      mExpFactor(0.5f),
      mCostMapType(COSTMAP_LABEL_COLORS),
      mModel(MODEL_WEIGHTED_TV),
      mTau(0.1f),
      mSigma(1.25f),
      mStartLabeling{},
      mCheckEvery(0),
      mStopChange(0.0f),
      mIterationsRun(0) {}

// The cost map is taken over before the allocations. If one fails, releaseVolume frees it with the
// rest, so the caller's array is released too. mNumLabels stays -1 until both labellings exist.
PDseg::PDseg(grid::Array<float4, 2>& image, grid::Array<float, 3>& costMap) : PDseg(image) {
  mCostMap = costMap;
  try {
    const uint3 e = costMap.extents;
    mLabeling = mallocDevice3D<float>(e.x, e.y, e.z);
    mRelaxedLabeling = mallocDevice3D<float>(e.x, e.y, e.z);
    grid::Array<float, 4> u = as4D(mLabeling), r = as4D(mRelaxedLabeling);
    grid::set<float>(u, 0.0f);
    grid::set<float>(r, 0.0f);
  } catch (...) {
    releaseVolume();
    throw;
  }
  mNumLabels = static_cast<int>(costMap.extents.z);
}

// mStartLabeling is not freed, since the object does not own it.
PDseg::~PDseg() {
  releaseVolume();
  grid::freeArray(mDiffusivity);
}

void PDseg::releaseVolume() {
  grid::freeArray(mCostMap);
  grid::freeArray(mLabeling);
  grid::freeArray(mRelaxedLabeling);
}

// Leaves mTau, mSigma and the warm-start and stopping fields as they are; run() sets tau and sigma
// anew from mModel.
void PDseg::init() {
  mNumLabels = -1;
  mMaxIter = 100;
  mLambda = 10.0f;
  mDiffusivityType = DIFFUSIVITY_STD;
  mExpFactor = 0.5f;
  mCostMapType = COSTMAP_LABEL_COLORS;
  mModel = MODEL_WEIGHTED_TV;
}

void PDseg::setAlgorithmParameter(SegmentationModel model) {
  switch (model) {
    case MODEL_TV:
    case MODEL_WEIGHTED_TV:
    case MODEL_WEIGHTED_TV_FAST:
      mTau = 0.1f;
      mSigma = 1.25f;
      break;
    case MODEL_ANISO:
      mTau = 1.0f;
      mSigma = 1.0f / 12.0f;
      break;
    case MODEL_ANISO_EXP:
      mTau = 1.0f;
      mSigma = 0.05f;
      break;
    default:
      throw EFailure("ERROR: PDseg::setAlgorithmParameter(): algorithm parameters not defined for this model");
  }
}

// The label count is checked before anything is released, so a refused count keeps the previous
// arrays. After the release mNumLabels is -1, and it stays -1 on failure; the caller sets it on
// success.
void PDseg::allocateCostVolume(const char* caller, unsigned int W, unsigned int H, int L) {
  if (L > densify::kMaxLabels) {
    throw std::runtime_error(std::string("PDseg::") + caller + "(): " + std::to_string(L) +
                             " labels exceed the supported maximum of " + std::to_string(densify::kMaxLabels));
  }
  releaseVolume();
  mNumLabels = -1;
  // A label count below 1 fails the allocation's extent check.
  const unsigned int layers = L > 0 ? static_cast<unsigned int>(L) : 0u;
  try {
    mCostMap = mallocDevice3D<float>(W, H, layers);
    mLabeling = mallocDevice3D<float>(W, H, layers);
    mRelaxedLabeling = mallocDevice3D<float>(W, H, layers);
    grid::Array<float, 4> u = as4D(mLabeling), r = as4D(mRelaxedLabeling);
    grid::set<float>(u, 0.0f);
    grid::set<float>(r, 0.0f);
  } catch (...) {
    releaseVolume();
    throw;
  }
}

void PDseg::run() {
  if (mNumLabels < 0) {
    printError("run", "No cost map is given");
    return;
  }
  // Refuse inputs the kernels cannot serve before anything changes.
  const uint3 e = mLabeling.extents;
  // Every array must exist, and all three must be W x H x L, with L equal to mNumLabels and above
  // zero.
  if (mCostMap.data == nullptr || mLabeling.data == nullptr || mRelaxedLabeling.data == nullptr ||
      mCostMap.extents.x != e.x || mCostMap.extents.y != e.y || mCostMap.extents.z != e.z ||
      mRelaxedLabeling.extents.x != e.x || mRelaxedLabeling.extents.y != e.y || mRelaxedLabeling.extents.z != e.z ||
      e.z != static_cast<unsigned int>(mNumLabels) || e.z == 0) {
    printError("run", "the cost map and the labelling arrays are missing or do not match");
    return;
  }
  // The cost map must cover the image pixel for pixel, because the working image and the
  // diffusivity are built from mImage at the same size.
  if (e.x != mImage.extents.x || e.y != mImage.extents.y) {
    printError("run", "the cost map covers " + size2(e.x, e.y) + " pixels, the image " +
                          size2(mImage.extents.x, mImage.extents.y));
    return;
  }
  if (mNumLabels > densify::kMaxLabels) {
    printError("run", std::to_string(mNumLabels) + " labels exceed the supported maximum of " +
                          std::to_string(densify::kMaxLabels));
    return;
  }
  // The diffusivity type matters only for the weighted models; the other models ignore it.
  if ((mModel == MODEL_WEIGHTED_TV || mModel == MODEL_WEIGHTED_TV_FAST) && mDiffusivityType != DIFFUSIVITY_STD &&
      mDiffusivityType != DIFFUSIVITY_EXP) {
    printError("run", "unknown diffusivity type " + std::to_string(mDiffusivityType));
    return;
  }
  const uint3 s = mStartLabeling.extents;
  if (mStartLabeling.data != nullptr && (s.x != e.x || s.y != e.y || s.z != e.z)) {
    printError("run", "the start labelling does not match the cost map");
    return;
  }
  // Throws EFailure for a model without parameters, before any allocation; that is also why the
  // switch below needs no default.
  setAlgorithmParameter(mModel);

  grid::Array<float, 3> f = wholeView(mCostMap);
  grid::Array<float, 3> u = wholeView(mLabeling);
  const unsigned int W = u.extents.x, H = u.extents.y, L = u.extents.z;

  // Working image with channel values 0 ... 1.
  Owned<float4, 2> work(grid::mallocDeviceArray<float4>(make_uint2(mImage.extents.x, mImage.extents.y), grid::PITCHED));
  grid::arrayCopy(work.a, mImage);
  const float scale = 1.0f / 255.0f;
  grid::Array<float4, 4> work4 = as4D(work.a);
  grid::mul<float4>(work4, make_float4(scale, scale, scale, scale));

  // Each run frees the previous diffusivity and makes a new W x H one; the destructor frees the
  // last.
  grid::freeArray(mDiffusivity);
  mDiffusivity = grid::mallocDeviceArray<float>(make_uint2(W, H), grid::PITCHED);
  Owned<float, 3> ubar(mallocDevice3D<float>(W, H, L));
  Owned<float2, 3> p(mallocDevice3D<float2>(W, H, L));
  grid::Array<float, 4> u4 = as4D(u), ubar4 = as4D(ubar.a);
  grid::Array<float2, 4> p4 = as4D(p.a);
  if (mStartLabeling.data != nullptr) {
    grid::arrayCopy(u, mStartLabeling);
    grid::arrayCopy(ubar.a, mStartLabeling);
  } else {
    // Without a warm start, every label gets the same weight: 0.25 each for L = 4.
    grid::set<float>(u4, 1.0f / static_cast<float>(L));
    grid::set<float>(ubar4, 0.0f);
  }
  grid::set<float2>(p4, make_float2(0.0f, 0.0f));

  const float n = static_cast<float>(mMaxIter);
  // The loop below counts up to the first whole number not below mMaxIter: 100 gives 100, and zero
  // or a negative value gives 0 iterations.
  long long iterations = 0;
  while (static_cast<float>(iterations) < n) ++iterations;

  // u is a view of mLabeling, so the kernels write the result in place; ubar and p are freed when
  // run returns.
  densify::SolverArrays arrays{};
  arrays.u = u;
  arrays.ubar = ubar.a;
  arrays.p = p.a;
  arrays.f = f;
  arrays.g = mDiffusivity;

  switch (mModel) {
    case MODEL_TV:
      // The model number passed is the enum value: 0 for TV, 1 or 2 for the weighted models, and 3
      // and 4 below.
      iterate(0, arrays, iterations);
      break;
    case MODEL_WEIGHTED_TV:
    case MODEL_WEIGHTED_TV_FAST:
      if (mDiffusivityType == DIFFUSIVITY_STD)
        densify::imageDiffusivity_STD_kernel(mDiffusivity, work.a);
      else
        densify::imageDiffusivity_EXP_kernel(mDiffusivity, work.a, mExpFactor);
      _CHECK_CUDA_ERROR(__FILE__, __LINE__);
      iterate(mModel, arrays, iterations);
      break;
    case MODEL_ANISO: {
      Owned<float2, 2> gradient(grid::mallocDeviceArray<float2>(make_uint2(W, H), grid::PITCHED));
      densify::imageGradient_kernel(gradient.a, work.a);
      // Each anisotropic run writes a picture of the image gradient to imageGradient.ppm in the
      // working directory.
      saveGradient(gradient.a, 0.1f, "imageGradient.ppm");
      Owned<float4, 2> D(grid::mallocDeviceArray<float4>(make_uint2(W, H), grid::PITCHED));
      densify::compute_Diffusion_tensor_kernel(D.a, work.a, mDiffusivity);
      _CHECK_CUDA_ERROR(__FILE__, __LINE__);
      arrays.D = D.a;
      iterate(3, arrays, iterations);
      break;
    }
    case MODEL_ANISO_EXP: {
      Owned<float2, 2> gradient(grid::mallocDeviceArray<float2>(make_uint2(W, H), grid::PITCHED));
      densify::imageGradient_kernel(gradient.a, work.a);
      saveGradient(gradient.a, 0.1f, "imageGradient.ppm");
      _CHECK_CUDA_ERROR(__FILE__, __LINE__);
      Owned<float4, 2> D(grid::mallocDeviceArray<float4>(make_uint2(W, H), grid::PITCHED));
      densify::compute_Diffusion_tensor_exp_kernel(D.a, gradient.a);
      _CHECK_CUDA_ERROR(__FILE__, __LINE__);
      arrays.D = D.a;
      iterate(4, arrays, iterations);
      break;
    }
  }
  _CHECK_CUDA_ERROR(__FILE__, __LINE__);
  // The relaxed field is copied before binarize_kernel overwrites u, which is mLabeling, with the
  // label of largest weight.
  grid::arrayCopy(mRelaxedLabeling, u);
  densify::binarize_kernel(u);
  _CHECK_CUDA_ERROR(__FILE__, __LINE__);
}

void PDseg::iterate(int model, const densify::SolverArrays& arrays, long long iterations) {
  // Unchecked: all iterations run in one call, and mIterationsRun records the full count.
  if (mCheckEvery <= 0) {
    densify::runIterations(model, arrays, iterations, mTau, mSigma, mLambda);
    mIterationsRun = iterations;
    return;
  }
  // The state stays in u, ubar and p, so runs of M iterations compose to
  // one run; the check reads u on the host, in a fixed order (any thread
  // count gives the same sum and so the same stop).
  const grid::Array<float, 3>& u = arrays.u;
  const uint3 e = u.extents;
  // n is the W * H * L values of u; previous and current are the two host copies the change is
  // measured between.
  const std::size_t n = static_cast<std::size_t>(e.x) * e.y * e.z;
  std::vector<float> previous(n), current(n);
  grid::Array<float, 3> host = grid::arrayFromHostMemory<float>(previous.data(), e.x, e.y, e.z);
  grid::arrayCopy(host, u);
  mIterationsRun = 0;
  while (mIterationsRun < iterations) {
    // Iterations run in chunks of mCheckEvery, the last one shorter: 100 iterations with
    // mCheckEvery 30 run as 30, 30, 30, 10.
    const long long k = std::min<long long>(mCheckEvery, iterations - mIterationsRun);
    densify::runIterations(model, arrays, k, mTau, mSigma, mLambda);
    mIterationsRun += k;
    // There is no check after the final chunk, since the run ends anyway.
    if (mIterationsRun >= iterations) break;
    // The host view is made anew each time because the swap below changes which buffer current
    // names.
    host = grid::arrayFromHostMemory<float>(current.data(), e.x, e.y, e.z);
    grid::arrayCopy(host, u);
    double change = 0.0;
    for (std::size_t i = 0; i < n; ++i) change += std::fabs(static_cast<double>(current[i]) - previous[i]);
    // Normalised by pixels, not values: on a 10 x 10 image a summed change of 5 gives 0.05, which
    // stops the run when mStopChange is above it.
    if (change / (static_cast<double>(e.x) * e.y) < static_cast<double>(mStopChange)) break;
    previous.swap(current);
  }
}

void PDseg::computeColorRepresentation(grid::Array<float, 3>& u, bool project, bool useColorCode) {
  const char* method = "computeColorRepresentation";
  if (mNumLabels < 0) {
    printError(method, "No cost map is given");
    return;
  }
  // Refuse what would read or write outside an array.
  const uint3 e = u.extents;
  // u must match the colour image in width and height and have at least one layer.
  if (u.data == nullptr || e.x != mColorImage.extents.x || e.y != mColorImage.extents.y || e.z == 0) {
    printError(method, "the labelling does not cover the " + size2(mColorImage.extents.x, mColorImage.extents.y) +
                           " pixels of the image");
    return;
  }
  if (u.device != mColorImage.device) {
    printError(method, "the labelling must be on the device of the colour image");
    return;
  }
  // The chosen table needs at least one entry per layer of u; extra entries go unused.
  const grid::Array<float4, 1>& colors = useColorCode ? mColorCode : mLabelColors;
  if (colors.data == nullptr || colors.extents < e.z) {
    printError(method, std::string(useColorCode ? "the colour table" : "the label colour list") + " has " +
                           std::to_string(colors.data == nullptr ? 0u : colors.extents) + " entries for " +
                           std::to_string(e.z) + " labels");
    return;
  }
  if (project && e.z > static_cast<unsigned int>(densify::kMaxLabels)) {
    printError(method,
               std::to_string(e.z) + " labels exceed the supported maximum of " + std::to_string(densify::kMaxLabels));
    return;
  }
  // Projects a copy, so the u passed in, often mLabeling, is left as it was; the layer limit above
  // applies only on this path.
  if (project) {
    Owned<float, 3> projected(mallocDevice3D<float>(e.x, e.y, e.z));
    grid::arrayCopy(projected.a, u);
    densify::projectSimplex_kernel(projected.a);
    densify::label2color_kernel(mColorImage, projected.a, colors);
  } else {
    densify::label2color_kernel(mColorImage, u, colors);
  }
  _CHECK_CUDA_ERROR(__FILE__, __LINE__);
}
