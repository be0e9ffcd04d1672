#include "densify/dense_labels.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "densify/seg_kernels.h"
#include "densify/test_util.h"

namespace {

using densify_test::deviceImage;
using densify_test::hostValues;
using densify_test::labelsOf;

// Two colours split at x = 9, each with a few points of its own label; the
// points of label 1 lie only on the right.
constexpr unsigned kW = 16, kH = 12;
float4 halves(unsigned x, unsigned y) {
  const float v = x < 9 ? 40.0f + static_cast<float>((x * 7 + y * 3) % 5)
                        : 200.0f - static_cast<float>((x + y) % 4);
  return make_float4(v, 0.5f * v, 255.0f - v, 1.0f);
}
std::vector<float> halvesPoints() {
  std::vector<float> points(kW * kH, -1.0f);
  for (unsigned y = 2; y < kH; y += 4) {
    points[y * kW + 2] = 0.0f;
    points[y * kW + 5] = 0.0f;
    points[y * kW + 12] = 1.0f;
  }
  return points;
}

TEST(DenseLabels, FramePointsBecomeOneLabelPerPixel) {
  grid::Owned<float4, 2> image(deviceImage(kW, kH, halves));
  std::vector<float> points = halvesPoints();
  const grid::Array<float, 2> hostPoints = grid::arrayFromHostMemory<float>(points.data(), make_uint2(kW, kH));
  grid::Owned<float, 2> devicePoints(grid::mallocDeviceArray<float>(make_uint2(kW, kH), grid::PITCHED));
  grid::arrayCopy(devicePoints.a, hostPoints);

  const std::unique_ptr<PDseg> fromHost = densify::labelFrame(image.a, hostPoints, 2, 200, 50.0f);
  const std::unique_ptr<PDseg> fromDevice = densify::labelFrame(image.a, devicePoints.a, 2, 200, 50.0f);
  // Where the points live changes nothing.
  const std::vector<float> a = hostValues(fromHost->mLabeling), b = hostValues(fromDevice->mLabeling);
  ASSERT_EQ(a.size(), std::size_t{kW * kH * 2});
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);

  const std::vector<int> index = densify::labelIndices(*fromHost);
  EXPECT_EQ(index, labelsOf(fromHost->mLabeling));  // the labelling is one-hot
  ASSERT_EQ(index.size(), std::size_t{kW * kH});
  for (unsigned y = 0; y < kH; ++y) {
    EXPECT_EQ(index[y * kW + 1], 0) << y;
    EXPECT_EQ(index[y * kW + 14], 1) << y;
  }
}

// Checked runs: the state carries over between the runs of M iterations
// (a rule that never fires gives the unchecked run's bits), the rule stops
// on a multiple of M, and the stop does not depend on the thread count.
TEST(DenseLabels, StoppingRuleChecksWithoutChangingTheIterations) {
  constexpr unsigned W = 40, H = 30;
  grid::Owned<float4, 2> image(deviceImage(W, H, [](unsigned x, unsigned y) { return halves(x * 16 / W, y); }));
  std::vector<float> points(W * H, -1.0f);
  for (unsigned y = 3; y < H; y += 6) {
    points[y * W + 4] = 0.0f;
    points[y * W + 12] = 0.0f;
    points[y * W + 33] = 1.0f;
  }
  const grid::Array<float, 2> p = grid::arrayFromHostMemory<float>(points.data(), make_uint2(W, H));
  const std::unique_ptr<PDseg> plain = densify::labelFrame(image.a, p, 2, 200, 50.0f);
  EXPECT_EQ(plain->mIterationsRun, 200);
  densify::SolveControl never;
  never.checkEvery = 7;
  const std::unique_ptr<PDseg> checked = densify::labelFrame(image.a, p, 2, 200, 50.0f, never);
  EXPECT_EQ(checked->mIterationsRun, 200);
  EXPECT_EQ(densify::relaxedLabeling(*checked), densify::relaxedLabeling(*plain));

  densify::SolveControl rule;
  rule.checkEvery = 10;
  rule.stopChange = 0.01f;
  const int threads = omp_get_max_threads();
  std::vector<std::vector<float>> results;
  std::vector<long long> stops;
  for (int t : {1, 3}) {
    omp_set_num_threads(t);
    const std::unique_ptr<PDseg> stopped = densify::labelFrame(image.a, p, 2, 200, 50.0f, rule);
    results.push_back(densify::relaxedLabeling(*stopped));
    stops.push_back(stopped->mIterationsRun);
    EXPECT_EQ(densify::labelIndices(*stopped), densify::labelIndices(*plain));
  }
  omp_set_num_threads(threads);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(stops[0], stops[1]);
  EXPECT_GT(stops[0], 10);
  EXPECT_LT(stops[0], 200);
  EXPECT_EQ(stops[0] % 10, 0);
  // A limit above the largest change (2) stops at the first check; the
  // iteration count bounds the run either way.
  rule.stopChange = 3.0f;
  EXPECT_EQ(densify::labelFrame(image.a, p, 2, 200, 50.0f, rule)->mIterationsRun, 10);
  EXPECT_EQ(densify::labelFrame(image.a, p, 2, 5, 50.0f, rule)->mIterationsRun, 5);
}

// The start replaces the uniform labelling: from a solution (the dual field
// restarting from zero) u moves less than from the uniform start, so the
// rule stops sooner, with the same labels; from all weight on label 1 one iteration keeps
// label 1 where the uniform start gives label 0.
TEST(DenseLabels, WarmStartBeginsFromTheGivenLabelling) {
  grid::Owned<float4, 2> image(deviceImage(kW, kH, halves));
  std::vector<float> points = halvesPoints();
  const grid::Array<float, 2> p = grid::arrayFromHostMemory<float>(points.data(), make_uint2(kW, kH));
  const std::unique_ptr<PDseg> solved = densify::labelFrame(image.a, p, 2, 300, 50.0f);
  const std::vector<float> solution = densify::relaxedLabeling(*solved);
  ASSERT_EQ(solution.size(), std::size_t{kW * kH * 2});

  densify::SolveControl control;
  control.start = &solution;
  control.checkEvery = 10;
  control.stopChange = 0.4f;
  const std::unique_ptr<PDseg> again = densify::labelFrame(image.a, p, 2, 300, 50.0f, control);
  control.start = nullptr;
  const std::unique_ptr<PDseg> fresh = densify::labelFrame(image.a, p, 2, 300, 50.0f, control);
  EXPECT_EQ(again->mIterationsRun, 10);
  EXPECT_GT(fresh->mIterationsRun, 10);
  EXPECT_EQ(densify::labelIndices(*again), densify::labelIndices(*solved));
  EXPECT_EQ(densify::labelIndices(*fresh), densify::labelIndices(*solved));

  std::vector<float> allOne(kW * kH * 2, 0.0f);
  std::fill(allOne.begin() + kW * kH, allOne.end(), 1.0f);
  densify::SolveControl fromOne;
  fromOne.start = &allOne;
  const std::vector<int> cold = densify::labelIndices(*densify::labelFrame(image.a, p, 2, 1, 50.0f));
  const std::vector<int> warm = densify::labelIndices(*densify::labelFrame(image.a, p, 2, 1, 50.0f, fromOne));
  EXPECT_EQ(cold[kW + 1], 0);
  EXPECT_EQ(warm[kW + 1], 1);

  const std::vector<float> wrongSize(kW * kH, 0.5f);
  densify::SolveControl bad;
  bad.start = &wrongSize;
  EXPECT_THROW(densify::labelFrame(image.a, p, 2, 10, 50.0f, bad), std::runtime_error);
}

TEST(DenseLabels, LabelCountsOutsideTheSolverAreRefused) {
  grid::Owned<float4, 2> image(deviceImage(4, 3, halves));
  std::vector<float> points(12, -1.0f);
  const grid::Array<float, 2> p = grid::arrayFromHostMemory<float>(points.data(), make_uint2(4, 3));
  EXPECT_THROW(densify::labelFrame(image.a, p, 0, 10, 1.0f), std::runtime_error);
  EXPECT_THROW(densify::labelFrame(image.a, p, densify::kMaxLabels + 1, 10, 1.0f), std::runtime_error);
}

TEST(DenseLabels, Float4ImageOfAColourFrame) {
  CTensor<float> frame(3, 2, 3);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) frame(x, y, c) = static_cast<float>(100 * c + 10 * y + x);
  grid::Owned<float4, 2> image(densify::float4Image(frame));
  EXPECT_EQ(image.a.device, -1);
  const float4 p = grid::element(image.a, 2u, 1u);
  EXPECT_EQ(p.x, 12.0f);
  EXPECT_EQ(p.y, 112.0f);
  EXPECT_EQ(p.z, 212.0f);
  EXPECT_EQ(p.w, 1.0f);
  EXPECT_THROW(densify::float4Image(CTensor<float>(3, 2, 1)), std::runtime_error);
}

}  // namespace
