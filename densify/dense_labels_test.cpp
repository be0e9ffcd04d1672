#include "densify/dense_labels.h"

#include <gtest/gtest.h>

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
