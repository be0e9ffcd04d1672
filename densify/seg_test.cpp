/*
 * Tests the colour table, memory release, simplex projection, colouring and overlay of the
 * segmentation classes, using PDseg as the concrete ImgSeg. PlainSeg is the smallest concrete Seg
 * and checks the table and the name. The Painted fixture supplies a small grey image and a label
 * map, and writes a labelling or label colours straight into a PDseg. These tests check one-hot
 * and mixed colours, the blend, and the refusals where colouring would read past an array. The
 * projection kernel is compared bit for bit with a reference that always makes all L passes.
 */
#include "densify/seg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "densify/pdseg.h"
#include "densify/seg_kernels.h"
#include "densify/test_util.h"
#include "grid/tools.h"

namespace {

using densify_test::greyImage;
using densify_test::hostValues;
using densify_test::setValues;

// run does nothing, which makes Seg's constructor and destructor testable on their own.
struct PlainSeg : Seg {
  PlainSeg() : Seg("plain") {}
  void run() override {}
};

TEST(Seg, ColourTableHoldsTheLabelColours) {
  PlainSeg seg;
  EXPECT_EQ(seg.mName, "plain");
  EXPECT_EQ(seg.mLabelColors.data, nullptr);
  ASSERT_EQ(seg.mColorCode.extents, 100u);
  ASSERT_GE(seg.mColorCode.device, 0);
  const std::vector<float4> table = hostValues(seg.mColorCode);
  struct Case {
    int k;
    float r, g, b;
  };
  // A few entries spread over the table are checked, and each must have 0 in its fourth channel.
  for (const Case& c : {Case{0, 255, 10, 10}, Case{2, 10, 10, 255}, Case{16, 10, 10, 10}, Case{39, 210, 160, 210},
                        Case{40, 0, 1, 2}, Case{99, 59, 60, 61}}) {
    SCOPED_TRACE(c.k);
    EXPECT_EQ(table[c.k].x, c.r);
    EXPECT_EQ(table[c.k].y, c.g);
    EXPECT_EQ(table[c.k].z, c.b);
    EXPECT_EQ(table[c.k].w, 0.0f);
  }
}

TEST(Seg, ObjectsLeaveNoDeviceMemoryBehind) {
  // Allocation counts must match before and after each scope. First a bare Seg, then a PDseg that
  // ran, coloured and overlaid, must free everything they took. The image is counted apart because
  // it belongs to the caller.
  const std::size_t before = grid::host::liveAllocations();
  { PlainSeg seg; }
  EXPECT_EQ(grid::host::liveAllocations(), before);
  grid::Array<float4, 2> image = greyImage(5, 4, 100.0f);
  const std::size_t withImage = grid::host::liveAllocations();
  {
    PDseg seg(image);
    grid::Array<float, 2> labels =
        densify_test::deviceLabels(5, 4, [](unsigned x, unsigned) { return x < 2 ? 0.0f : 1.0f; });
    seg.labelsToCostMap(labels, 2);
    seg.mMaxIter = 3;
    seg.run();
    seg.computeColorRepresentation(seg.mLabeling, true, true);
    seg.getColorImageOverlay(0.4f);
    grid::freeArray(labels);
  }
  EXPECT_EQ(grid::host::liveAllocations(), withImage);
  grid::freeArray(image);
}

// The projection as written: L passes over all values.
std::vector<float> projectReference(std::vector<float> v) {
  // Makes no early stop. Example {0.9, 0.4, 0}: the first pass takes all three values, giving
  // theta = 0.1. The second takes 0.9 and 0.4, giving theta = 0.15, and later passes repeat it.
  // The result is {0.75, 0.25, 0}.
  const int L = static_cast<int>(v.size());
  float theta = -1e20f;
  for (int pass = 0; pass < L; ++pass) {
    float sum = 0.0f;
    int count = 0;
    for (float x : v)
      if (x > theta) {
        sum += x;
        ++count;
      }
    // count stays at least 1, because (S - 1) / m lies below the largest of the m values summed.
    theta = (sum - 1.0f) / static_cast<float>(count);
  }
  for (float& x : v) x = x - theta > 0.0f ? x - theta : 0.0f;
  return v;
}

TEST(ProjectSimplex, Examples) {
  struct Case {
    std::vector<float> in, out;
  };
  const std::vector<Case> cases = {
      {{0.5f, 0.5f}, {0.5f, 0.5f}},
      {{2.0f, 0.0f}, {1.0f, 0.0f}},
      {{-3.0f}, {1.0f}},
      {{0.0f, 0.0f, 0.0f, 0.0f}, {0.25f, 0.25f, 0.25f, 0.25f}},
      {{1.0f, 1.0f, -5.0f}, {0.5f, 0.5f, 0.0f}},
      {{0.9f, 0.4f, 0.0f}, {0.75f, 0.25f, 0.0f}},
  };
  for (const Case& c : cases) {
    std::vector<float> v = c.in;
    densify::projectSimplex(v.data(), static_cast<int>(v.size()));
    for (std::size_t k = 0; k < v.size(); ++k) EXPECT_NEAR(v[k], c.out[k], 1e-6f) << "case " << &c - &cases[0];
  }
}

TEST(ProjectSimplex, KernelMatchesTheFullPassCountBitForBit) {
  // Stopping once the selected set repeats must not change a single bit.
  std::srand(7);
  // The sizes include 128, the solver's maximum, along with counts just around 32 and 64.
  for (int L : {1, 2, 3, 5, 8, 17, 32, 33, 64, 128}) {
    const unsigned W = 7, H = 3;
    std::vector<float> values(static_cast<std::size_t>(W) * H * L);
    for (float& v : values) v = static_cast<float>(std::rand() % 2001 - 1000) / 317.0f;
    grid::Array<float, 3> a = grid::mallocDeviceArray<float>(make_uint3(W, H, L), grid::PITCHED);
    setValues(a, values);
    densify::projectSimplex_kernel(a);
    const std::vector<float> out = hostValues(a);
    for (unsigned i = 0; i < W * H; ++i) {
      std::vector<float> pixel(L);
      // The host copies are layer-major: label k of pixel i sits at index k * W * H + i.
      for (int k = 0; k < L; ++k) pixel[k] = values[k * W * H + i];
      const std::vector<float> expected = projectReference(pixel);
      float sum = 0.0f;
      for (int k = 0; k < L; ++k) {
        // Exact equality, since the early stop must reproduce the reference arithmetic exactly.
        ASSERT_EQ(out[k * W * H + i], expected[k]) << "L " << L << " pixel " << i << " label " << k;
        sum += out[k * W * H + i];
      }
      EXPECT_NEAR(sum, 1.0f, 1e-5f);
    }
    grid::freeArray(a);
  }
}

// PDseg on a W x H image with an L-label cost map, ready for colouring.
struct Painted : ::testing::Test {
  static constexpr unsigned W = 3, H = 2;
  grid::Array<float4, 2> image = greyImage(W, H, 100.0f);
  // Every test below writes the labelling or colours directly, so the map's value only needs a
  // valid size.
  grid::Array<float, 2> labels = densify_test::deviceLabels(W, H, [](unsigned, unsigned) { return -1.0f; });
  void TearDown() override {
    grid::freeArray(image);
    grid::freeArray(labels);
  }
  // Sets pixel 0 of the labelling to `weights`, every other pixel to label 0.
  static void setPixel0(PDseg& seg, const std::vector<float>& weights) {
    const unsigned L = seg.mLabeling.extents.z;
    std::vector<float> u(W * H * L, 0.0f);
    // Layer 0 is set to 1 everywhere, so each other pixel becomes a one-hot label 0.
    for (unsigned i = 0; i < W * H; ++i) u[i] = 1.0f;
    for (unsigned k = 0; k < L; ++k) u[k * W * H] = weights[k];
    setValues(seg.mLabeling, u);
  }
  static void setLabelColors(PDseg& seg, const std::vector<float4>& colors) {
    seg.mLabelColors = grid::mallocDeviceArray<float4>(static_cast<unsigned>(colors.size()), grid::PITCHED);
    setValues(seg.mLabelColors, colors);
  }
};

TEST_F(Painted, OneHotLabelTwoTakesTheTableColour) {
  PDseg seg(image);
  seg.labelsToCostMap(labels, 3);
  setPixel0(seg, {0.0f, 0.0f, 1.0f});
  // With no projection and the table colours, label 2 takes table entry 2 directly.
  seg.computeColorRepresentation(seg.mLabeling, false, true);
  const std::vector<float4> c = hostValues(seg.mColorImage);
  EXPECT_EQ(c[0].x, 10.0f);
  EXPECT_EQ(c[0].y, 10.0f);
  EXPECT_EQ(c[0].z, 255.0f);
  EXPECT_EQ(c[0].w, 0.0f);
  EXPECT_EQ(c[1].x, 255.0f);  // label 0 elsewhere
}

TEST_F(Painted, RelaxedLabellingsMixTheLabelColours) {
  PDseg seg(image);
  seg.labelsToCostMap(labels, 2);
  setLabelColors(seg, {make_float4(200, 0, 40, 0), make_float4(0, 100, 60, 0)});
  struct Case {
    std::vector<float> u;
    bool project;
    float r, g, b;
  };
  // Mix {0.5, 0.5} gives (100, 50, 50). The projected {2, 0} becomes {1, 0} and keeps colour 0.
  // Unprojected, it doubles to (400, 0, 80).
  for (const Case& c : {Case{{0.5f, 0.5f}, true, 100, 50, 50}, Case{{2.0f, 0.0f}, true, 200, 0, 40},
                        Case{{2.0f, 0.0f}, false, 400, 0, 80}}) {
    setPixel0(seg, c.u);
    const std::vector<float> before = hostValues(seg.mLabeling);
    seg.computeColorRepresentation(seg.mLabeling, c.project, false);
    const std::vector<float4> out = hostValues(seg.mColorImage);
    EXPECT_EQ(out[0].x, c.r);
    EXPECT_EQ(out[0].y, c.g);
    EXPECT_EQ(out[0].z, c.b);
    EXPECT_EQ(hostValues(seg.mLabeling), before) << "the labelling itself is not projected";
  }
}

TEST_F(Painted, OverlayBlendsFortyPercentColour) {
  PDseg seg(image);
  setValues(seg.mColorImage, std::vector<float4>(W * H, make_float4(255, 10, 10, 0)));
  grid::Array<float4, 2>& overlay = seg.getColorImageOverlay(0.4f);
  EXPECT_EQ(overlay.data, seg.mOverlay.data);
  for (const float4& p : hostValues(overlay)) {
    // 0.4 * 255 + 0.6 * 100 = 162 and 0.4 * 10 + 60 = 64. The fourth channel of 0.6 means the grey
    // image carries 1 there.
    EXPECT_FLOAT_EQ(p.x, 162.0f);
    EXPECT_FLOAT_EQ(p.y, 64.0f);
    EXPECT_FLOAT_EQ(p.z, 64.0f);
    EXPECT_FLOAT_EQ(p.w, 0.6f);
  }
}

TEST_F(Painted, ColouringIsRefusedWhereItWouldReadOutsideAnArray) {
  PDseg seg(image);
  const std::vector<float4> black(W * H, make_float4(0, 0, 0, 0));
  ::testing::internal::CaptureStderr();
  // No cost map has been set yet, so the labelling is empty and colouring is refused.
  seg.computeColorRepresentation(seg.mLabeling, true, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ERROR: PDseg::computeColorRepresentation(): No cost map is given\n");

  // More labels than the table has colours, and a label colour list that is
  // missing or too short.
  grid::Array<float, 2> wide = densify_test::deviceLabels(W, H, [](unsigned, unsigned) { return 0.0f; });
  // 101 labels are one more than the 100 table entries.
  seg.labelsToCostMap(wide, 101);
  ::testing::internal::CaptureStderr();
  seg.computeColorRepresentation(seg.mLabeling, false, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ERROR: PDseg::computeColorRepresentation(): the colour table has 100 entries for 101 labels\n");
  seg.labelsToCostMap(wide, 3);
  ::testing::internal::CaptureStderr();
  seg.computeColorRepresentation(seg.mLabeling, false, false);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("has 0 entries for 3 labels"), std::string::npos);
  setLabelColors(seg, {make_float4(1, 2, 3, 0), make_float4(4, 5, 6, 0)});
  ::testing::internal::CaptureStderr();
  seg.computeColorRepresentation(seg.mLabeling, false, false);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("has 2 entries for 3 labels"), std::string::npos);
  // None of the refused calls painted anything, so mColorImage keeps the zeros set by ImgSeg's
  // constructor.
  EXPECT_EQ(hostValues(seg.mColorImage), black);
  grid::freeArray(wide);
}

}  // namespace
