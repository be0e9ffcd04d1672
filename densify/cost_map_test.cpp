/*
 * Checks PDseg's three ways of building the cost volume against hand-worked volumes:
 * labelsToCostMap from a float label image, labelImageToCostMap from a colour-coded label image in
 * the default and the spatially varying colour model, and imageToCostMap from colour distances.
 * Each test builds small images with the densify_test helpers, runs one PDseg member and reads the
 * volume back with hostValues, label plane after label plane. Refusals are checked for their
 * exception and for leaving mNumLabels at -1 with no cost map.
 */
#include "densify/cost_map.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "densify/pdseg.h"
#include "densify/test_util.h"

namespace {

using densify_test::deviceImage;
using densify_test::deviceLabels;
using densify_test::greyImage;
using densify_test::hostValues;

// Cost row (over the labels) of pixel i of a W x H x L volume.
std::vector<float> costRow(const std::vector<float>& cost, unsigned n, unsigned L, unsigned i) {
  // Plane k starts at k * n, so for n = 8 and i = 1 the row reads cost[1], cost[9], cost[17],
  // cost[25].
  std::vector<float> row(L);
  for (unsigned k = 0; k < L; ++k) row[k] = cost[k * n + i];
  return row;
}

TEST(LabelsToCostMap, LabelValuesGiveZeroForTheirLabel) {
  // Each value hits one case of labelCost: negative and NaN cost 0 for every label, 4.0 and 9.5
  // reach L = 4 and cost 1 for every label, and 2.7 and 3.99 are cut to labels 2 and 3.
  const std::vector<float> values = {-1.0f, 2.7f, 0.0f, 4.0f, 9.5f, -0.5f, 3.99f, NAN};
  const unsigned W = 4, H = 2, L = 4;
  grid::Array<float4, 2> image = greyImage(W, H, 10.0f);
  grid::Array<float, 2> labels = deviceLabels(W, H, [&](unsigned x, unsigned y) { return values[y * W + x]; });
  PDseg seg(image);
  seg.labelsToCostMap(labels, L);
  EXPECT_EQ(seg.mNumLabels, 4);
  // The two labelling arrays are sized with the cost map and live on a device.
  for (const grid::Array<float, 3>* a : {&seg.mCostMap, &seg.mLabeling, &seg.mRelaxedLabeling}) {
    EXPECT_EQ(a->extents.x, W);
    EXPECT_EQ(a->extents.y, H);
    EXPECT_EQ(a->extents.z, L);
    EXPECT_GE(a->device, 0);
  }
  const std::vector<float> cost = hostValues(seg.mCostMap);
  const std::vector<std::vector<float>> expected = {{0, 0, 0, 0}, {1, 1, 0, 1}, {0, 1, 1, 1}, {1, 1, 1, 1},
                                                    {1, 1, 1, 1}, {0, 0, 0, 0}, {1, 1, 1, 0}, {0, 0, 0, 0}};
  for (unsigned i = 0; i < W * H; ++i) EXPECT_EQ(costRow(cost, W * H, L, i), expected[i]) << "value " << values[i];
  grid::freeArray(labels);
  grid::freeArray(image);
}

TEST(LabelsToCostMap, RefusesWhatTheSolverCannotServe) {
  grid::Array<float4, 2> image = greyImage(4, 3, 10.0f);
  grid::Array<float, 2> labels = deviceLabels(4, 3, [](unsigned, unsigned) { return -1.0f; });
  grid::Array<float, 2> other = deviceLabels(3, 4, [](unsigned, unsigned) { return -1.0f; });
  PDseg seg(image);
  EXPECT_THROW(seg.labelsToCostMap(labels, 0), std::runtime_error);  // no W x H x 0 volume
  EXPECT_THROW(seg.labelsToCostMap(labels, 200), std::runtime_error);
  try {
    seg.labelsToCostMap(other, 2);
    ADD_FAILURE() << "size mismatch accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "PDseg::labelsToCostMap(): the input has 3 x 4 pixels, the image 4 x 3");
  }
  // The refusals leave the solver as constructed, with no label count and no cost volume.
  EXPECT_EQ(seg.mNumLabels, -1);
  EXPECT_EQ(seg.mCostMap.data, nullptr);
  for (auto* a : {&labels, &other}) grid::freeArray(*a);
  grid::freeArray(image);
}

// Colour-coded label images in reading order red, black, green, red.
struct Scribbles : ::testing::Test {
  static float4 pixel(unsigned x, unsigned) {
    switch (x) {
      case 0:
        return make_float4(255, 0, 0, 1);
      case 1:
        return make_float4(0, 0, 0, 1);
      case 2:
        return make_float4(0, 255, 0, 1);
      default:
        // Only w differs from pixel 0, and colours are compared on RGB alone, so this is no third
        // label.
        return make_float4(255, 0, 0, 7);  // same label as pixel 0
    }
  }
  grid::Array<float4, 2> image = greyImage(4, 1, 50.0f);
  grid::Array<float4, 2> scribbles = deviceImage(4, 1, pixel);
  void TearDown() override {
    grid::freeArray(image);
    grid::freeArray(scribbles);
  }
};

TEST_F(Scribbles, EveryNonBlackColourIsOneLabel) {
  PDseg seg(image);
  ::testing::internal::CaptureStdout();
  seg.labelImageToCostMap(scribbles);
  // Labels are numbered by first appearance and black is skipped, so red is 0 and green is 1.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "depth = 2\ncolors: \n0 -> 255 , 0 , 0\n1 -> 0 , 255 , 0\n");
  EXPECT_EQ(seg.mNumLabels, 2);
  const std::vector<float4> colors = hostValues(seg.mLabelColors);
  ASSERT_EQ(colors.size(), 2u);
  EXPECT_EQ(colors[0].w, 1.0f);  // the first of the two reds
  EXPECT_EQ(colors[1].y, 255.0f);
  // Plane 0 (red) is 1 only at the green pixel; plane 1 (green) is 1 at both reds, and black costs
  // 0 in both.
  EXPECT_EQ(hostValues(seg.mCostMap), (std::vector<float>{0, 0, 1, 0, 1, 0, 0, 1}));

  // A host label image gives the same volume.
  std::vector<float4> pixels = hostValues(scribbles);
  grid::Array<float4, 2> host = grid::arrayFromHostMemory<float4>(pixels.data(), make_uint2(4, 1));
  PDseg fromHost(image);
  ::testing::internal::CaptureStdout();
  fromHost.labelImageToCostMap(host);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(hostValues(fromHost.mCostMap), hostValues(seg.mCostMap));
}

TEST_F(Scribbles, UnknownCostMapTypeThrows) {
  PDseg seg(image);
  // 2 is neither cost map type, which fails with EFailure rather than std::runtime_error.
  seg.mCostMapType = 2;
  ::testing::internal::CaptureStdout();
  try {
    seg.labelImageToCostMap(scribbles);
    ADD_FAILURE() << "an unknown cost map type was accepted";
  } catch (const EFailure& e) {
    EXPECT_STREQ(e.what(), "This choice of creating the cost map does not exist!");
  }
  ::testing::internal::GetCapturedStdout();
}

TEST(LabelImageToCostMap, MoreColoursThanTheCacheHoldsAreRefused) {
  grid::Array<float4, 2> image = greyImage(129, 1, 50.0f);
  grid::Array<float4, 2> scribbles =
      deviceImage(129, 1, [](unsigned x, unsigned) { return make_float4(static_cast<float>(x + 1), 0, 0, 1); });
  PDseg seg(image);
  EXPECT_THROW(seg.labelImageToCostMap(scribbles), std::runtime_error);
  EXPECT_EQ(seg.mNumLabels, -1);
  grid::freeArray(image);
  grid::freeArray(scribbles);
}

TEST(LabelImageToCostMap, SpatiallyVaryingColourModel) {
  // One row: label A (red) at x = 0, label B (green) at x = 519; x = 510 is
  // more than 500 pixels from A.
  const unsigned W = 520;
  grid::Array<float4, 2> image = deviceImage(W, 1, [](unsigned x, unsigned) {
    const float v = x < 300 ? 20.0f : 220.0f;
    return make_float4(v, v, v, 1);
  });
  grid::Array<float4, 2> scribbles = deviceImage(W, 1, [](unsigned x, unsigned) {
    return x == 0 ? make_float4(255, 0, 0, 1) : x == W - 1 ? make_float4(0, 255, 0, 1) : make_float4(0, 0, 0, 1);
  });
  // The spatially varying model writes layer0.pgm into the working directory, so the test runs in
  // the temporary directory and returns to the previous one at the end.
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(::testing::TempDir().c_str()), 0);
  std::remove("layer0.pgm");
  PDseg seg(image);
  seg.mCostMapType = PDseg::COSTMAP_SPATIALLY_VARYING;
  ::testing::internal::CaptureStdout();
  seg.labelImageToCostMap(scribbles);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                "use spatially varying color distribution to create the cost map\n"),
            std::string::npos);
  const std::vector<float> cost = hostValues(seg.mCostMap);
  // At a marked pixel nearest is 0, so num = den = 1 and P = 1.001; with no marked pixel in the
  // window den stays 0 and P = 0.001.
  const float marked = -std::log(1.0f + 0.001f), absent = -std::log(0.001f);
  EXPECT_FLOAT_EQ(cost[0], marked);          // A at its own pixel
  EXPECT_FLOAT_EQ(cost[W + W - 1], marked);  // B at its own pixel
  // The window of x = 510 starts at 10, so A at x = 0 is not seen; likewise B at 519 lies past the
  // window of x = 10, which ends at 510.
  EXPECT_FLOAT_EQ(cost[510], absent);        // A out of reach
  EXPECT_FLOAT_EQ(cost[W + 10], absent);     // B out of reach
  // With one marked pixel num / den is its colour weight: at x = 100 the grey 20 matches A's
  // pixel, weight 1; at x = 400 the difference of 200 per channel gives exp(-120000 / 5832), about
  // exp(-20.6), so P falls near 0.001.
  EXPECT_LT(cost[100], cost[400]);           // A's colour is dark
  std::ifstream layer("layer0.pgm");
  std::string magic;
  layer >> magic;
  EXPECT_EQ(magic, "P5");
  std::remove("layer0.pgm");
  ASSERT_EQ(chdir(previous), 0);
  grid::freeArray(image);
  grid::freeArray(scribbles);
}

TEST(ImageToCostMap, ColourDistances) {
  grid::Array<float4, 2> image = deviceImage(
      2, 1, [](unsigned x, unsigned) { return x == 0 ? make_float4(10, 20, 30, 1) : make_float4(13, 24, 30, 1); });
  float4 colors[2] = {make_float4(10, 20, 30, 0), make_float4(0, 0, 0, 0)};
  PDseg seg(image);
  seg.imageToCostMap(image, colors, 2);
  EXPECT_EQ(seg.mNumLabels, 2);
  const std::vector<float> cost = hostValues(seg.mCostMap);
  EXPECT_EQ(cost[0], 0.0f);
  EXPECT_EQ(cost[1], 5.0f);
  // The cost is the RGB distance to the label colour, w ignored: pixel 1 to label 0 is sqrt(9 +
  // 16) = 5, pixel 0 to label 1 is sqrt(100 + 400 + 900).
  EXPECT_EQ(cost[2], std::sqrt(1400.0f));
  EXPECT_THROW(seg.imageToCostMap(image, nullptr, 2), std::runtime_error);
  grid::freeArray(image);
}

}  // namespace
