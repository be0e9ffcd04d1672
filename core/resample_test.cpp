/*
 * Checks the float resampling and drawing of CMatrix and CTensor by their results: area downsample
 * and upsample against hand-computed averages, weighted bilinear splatting, pixel-centre-aligned
 * bilinear upsampling, line drawing with clipping, and the batch downsampleToSizes against
 * one-at-a-time reductions. Small helpers build one-dimensional matrices, repeatable 0 ... 255
 * test patterns and means, so each test compares exact or tolerance-bounded numbers. Invalid sizes
 * and mismatched weights must throw EInvalidArgument, and several tests also check that a failed
 * call keeps the old size and data.
 */
#include <climits>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "core/matrix.h"
#include "core/tensor.h"

namespace {

// Builds a matrix v.size() wide and 1 high, so downsample(n, 1) resamples it along x; column below
// is the 1-wide counterpart along y, letting each case test both axes.
CMatrix<float> row(const std::vector<float>& v) {
  CMatrix<float> m(static_cast<int>(v.size()), 1);
  for (size_t i = 0; i < v.size(); ++i) m(static_cast<int>(i), 0) = v[i];
  return m;
}

CMatrix<float> column(const std::vector<float>& v) {
  CMatrix<float> m(1, static_cast<int>(v.size()));
  for (size_t i = 0; i < v.size(); ++i) m(0, static_cast<int>(i)) = v[i];
  return m;
}

// Fills a w x h matrix from a linear congruential sequence started at seed; bits from 16 up, taken
// mod 256, give integer values 0 ... 255 that repeat exactly for the same seed.
CMatrix<float> pattern(int w, int h, unsigned seed) {
  CMatrix<float> m(w, h);
  for (int i = 0; i < w * h; ++i) {
    seed = seed * 1103515245u + 12345u;
    m.data()[i] = static_cast<float>((seed >> 16) % 256);
  }
  return m;
}

// Mean in double over all size() elements, compared before and after resampling.
double mean(const CMatrix<float>& m) {
  double s = 0;
  for (int i = 0; i < m.size(); ++i) s += m.data()[i];
  return s / m.size();
}

// One one-dimensional case: input values, target length and the expected output of that length.
struct AreaCase {
  std::vector<float> in;
  int newSize;
  std::vector<float> out;
};

}  // namespace

TEST(AreaResample, ReductionAveragesCoveredArea) {
  // Worked case 4 -> 3: each output covers 4/3 inputs, so the first is (1 + 1/3 * 2) / (4/3) =
  // 1.25; reducing to the same size returns the input unchanged.
  const std::vector<AreaCase> cases = {
      {{1, 2, 3, 4}, 2, {1.5f, 3.5f}},
      {{1, 2, 3, 4}, 3, {1.25f, 2.5f, 3.75f}},
      {{1, 2, 3, 4}, 1, {2.5f}},
      {{1, 2, 3, 4}, 4, {1, 2, 3, 4}},
  };
  for (const AreaCase& c : cases) {
    CMatrix<float> x = row(c.in);
    x.downsample(c.newSize, 1);
    CMatrix<float> y = column(c.in);
    y.downsample(1, c.newSize);
    ASSERT_EQ(x.xSize(), c.newSize);
    ASSERT_EQ(y.ySize(), c.newSize);
    for (int i = 0; i < c.newSize; ++i) {
      EXPECT_NEAR(x(i, 0), c.out[i], 1e-5) << c.in.size() << "->" << c.newSize << " at " << i;
      EXPECT_NEAR(y(0, i), c.out[i], 1e-5) << c.in.size() << "->" << c.newSize << " at " << i;
    }
  }
}

TEST(AreaResample, EnlargementDistributesArea) {
  // For {1, 3} -> 3 the middle output covers a third of each input, (1/3 * 1 + 1/3 * 3) / (2/3) =
  // 2; for -> 4 every output lies inside one input and copies it.
  const std::vector<AreaCase> cases = {
      {{1, 3}, 3, {1, 2, 3}},
      {{1, 3}, 4, {1, 1, 3, 3}},
      {{1, 3}, 2, {1, 3}},
      {{5}, 3, {5, 5, 5}},
  };
  for (const AreaCase& c : cases) {
    CMatrix<float> x = row(c.in);
    x.upsample(c.newSize, 1);
    CMatrix<float> y = column(c.in);
    y.upsample(1, c.newSize);
    for (int i = 0; i < c.newSize; ++i) {
      EXPECT_NEAR(x(i, 0), c.out[i], 1e-5) << c.in.size() << "->" << c.newSize << " at " << i;
      EXPECT_NEAR(y(0, i), c.out[i], 1e-5) << c.in.size() << "->" << c.newSize << " at " << i;
    }
  }
}

TEST(AreaResample, TwoDimensionalResamplingKeepsTheMean) {
  // Each row is source width, source height, reduced width, reduced height; most pairs have
  // non-integer factors such as 7 -> 3.
  const int sizes[][4] = {{7, 5, 3, 2}, {16, 9, 9, 5}, {33, 17, 17, 9}, {8, 8, 8, 3}};
  for (const auto& s : sizes) {
    CMatrix<float> m = pattern(s[0], s[1], 7);
    const double before = mean(m);
    m.downsample(s[2], s[3]);
    // Area resampling keeps the mean, here within 0.1 percent, after the reduction and again after
    // enlarging back.
    EXPECT_NEAR(mean(m), before, 1e-3 * before) << s[0] << "x" << s[1];
    m.upsample(s[0], s[1]);
    EXPECT_NEAR(mean(m), before, 1e-3 * before) << s[0] << "x" << s[1];
  }
  // Block means for integer factors.
  CMatrix<float> m = pattern(4, 4, 3);
  // A copy, so the source values stay available for the expected 2 x 2 block means.
  CMatrix<float> r = m;
  r.downsample(2, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) {
      const float block = (m(2 * x, 2 * y) + m(2 * x + 1, 2 * y) + m(2 * x, 2 * y + 1) +
                           m(2 * x + 1, 2 * y + 1)) / 4;
      EXPECT_FLOAT_EQ(r(x, y), block);
    }
}

TEST(AreaResample, TensorWorksPlaneByPlane) {
  CTensor<float> t(9, 7, 3);
  std::vector<CMatrix<float>> planes;
  for (int z = 0; z < 3; ++z) {
    planes.push_back(pattern(9, 7, 11 + z));
    t.putMatrix(planes.back(), z);
  }
  // Downsampling the tensor must equal downsampling each plane as a matrix, exactly; the planes
  // come from different seeds so a mix-up of planes would show.
  t.downsample(5, 4);
  ASSERT_EQ(t.xSize(), 5);
  ASSERT_EQ(t.ySize(), 4);
  ASSERT_EQ(t.zSize(), 3);
  for (int z = 0; z < 3; ++z) {
    planes[z].downsample(5, 4);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) EXPECT_EQ(t(x, y, z), planes[z](x, y));
  }
}

TEST(AreaResample, ManySizesAtOnceEqualSingleReductions) {
  // Sizes reduced along x only, y only, both, neither, and to one pixel;
  // the widths exceed a transposition block.
  const int w = 70, h = 37;
  CTensor<float> t(w, h, 2);
  for (int z = 0; z < 2; ++z) {
    CMatrix<float> plane = pattern(w, h, 5 + z);
    t.putMatrix(plane, z);
  }
  const std::vector<std::pair<int, int>> sizes = {{70, 20}, {33, 37}, {69, 36}, {70, 37}, {1, 1}, {40, 3}};
  // For each size the batch result must match bit for bit a separate downsample of a copy of t,
  // including the unchanged 70 x 37.
  const std::vector<CTensor<float>> all = downsampleToSizes(t, sizes);
  ASSERT_EQ(all.size(), sizes.size());
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    CTensor<float> single = t;
    single.downsample(sizes[s].first, sizes[s].second);
    ASSERT_EQ(all[s].xSize(), single.xSize());
    ASSERT_EQ(all[s].ySize(), single.ySize());
    ASSERT_EQ(all[s].zSize(), 2);
    for (std::size_t i = 0; i < single.size(); ++i)
      ASSERT_EQ(all[s].data()[i], single.data()[i]) << sizes[s].first << "x" << sizes[s].second;
  }
  // A width above the source's 70 is an enlargement and throws.
  EXPECT_THROW(downsampleToSizes(t, {{71, 10}}), EInvalidArgument);
}

TEST(AreaResample, WrongDirectionOrSizeIsRejectedAndLeavesTheData) {
  // Rejected reductions: x growing from 4 to 5, y growing from 3 to 4, a zero width and a negative
  // height; after each throw the size and first value are unchanged.
  const std::vector<std::pair<int, int>> badDown = {{5, 2}, {2, 4}, {0, 2}, {2, -1}};
  for (auto [nx, ny] : badDown) {
    CMatrix<float> m = pattern(4, 3, 1);
    const float first = m(0, 0);
    EXPECT_THROW(m.downsample(nx, ny), EInvalidArgument) << nx << "x" << ny;
    EXPECT_EQ(m.xSize(), 4);
    EXPECT_EQ(m(0, 0), first);
    CTensor<float> t(4, 3, 2, 1.0f);
    EXPECT_THROW(t.downsample(nx, ny), EInvalidArgument);
    EXPECT_EQ(t.xSize(), 4);
  }
  // Rejected enlargements: width shrinking 4 -> 3, height shrinking 3 -> 2 and a zero width; an
  // empty matrix cannot be enlarged either.
  const std::vector<std::pair<int, int>> badUp = {{3, 3}, {4, 2}, {0, 5}};
  for (auto [nx, ny] : badUp) {
    CMatrix<float> m = pattern(4, 3, 1);
    EXPECT_THROW(m.upsample(nx, ny), EInvalidArgument) << nx << "x" << ny;
    EXPECT_EQ(m.ySize(), 3);
  }
  CMatrix<float> empty;
  EXPECT_THROW(empty.upsample(3, 3), EInvalidArgument);
}

TEST(WeightedResample, SplatsBilinearlyWithWeights) {
  CMatrix<float> m = row({1, 2, 3, 4});
  CMatrix<float> zero(4, 1, 0.0f);
  CMatrix<float> a = m;
  // With every weight zero no target gets any weight, and both outputs are expected to be 0.
  a.downsample(2, 1, zero);
  EXPECT_EQ(a(0, 0), 0.0f);
  EXPECT_EQ(a(1, 0), 0.0f);

  // Targets 0, 0.5, 1, 1.5: the last pixel's right share falls off the edge.
  CMatrix<float> ones(4, 1, 1.0f);
  CMatrix<float> b = m;
  b.downsample(2, 1, ones);
  EXPECT_FLOAT_EQ(b(0, 0), (1 + 0.5f * 2) / 1.5f);
  EXPECT_FLOAT_EQ(b(1, 0), (0.5f * 2 + 3 + 0.5f * 4) / 2);

  // A zero weight removes a pixel; the weights scale the rest.
  CMatrix<float> w = row({2, 0, 1, 1});
  CMatrix<float> c = m;
  c.downsample(2, 1, w);
  EXPECT_FLOAT_EQ(c(0, 0), 1.0f);
  EXPECT_FLOAT_EQ(c(1, 0), (3 + 0.5f * 4) / 1.5f);

  // Two-dimensional splat of a constant image stays constant.
  CMatrix<float> k(6, 5, 4.0f);
  // A weighted mean of equal values is that value, so varied weights from pattern must still give
  // 4 everywhere.
  CMatrix<float> kw = pattern(6, 5, 2);
  k.downsample(4, 3, kw);
  for (int i = 0; i < k.size(); ++i) EXPECT_FLOAT_EQ(k.data()[i], 4.0f);

  // Weights must match the source size (3 against 4 pixels), and an enlargement through the
  // weighted call is rejected too.
  CMatrix<float> wrong(3, 1, 1.0f);
  CMatrix<float> d = m;
  EXPECT_THROW(d.downsample(2, 1, wrong), EInvalidArgument);
  EXPECT_THROW(d.downsample(5, 1, ones), EInvalidArgument);
}

TEST(WeightedResample, TensorUsesSharedOrPerPlaneWeights) {
  CTensor<float> t(4, 1, 2);
  for (int x = 0; x < 4; ++x) {
    t(x, 0, 0) = static_cast<float>(x + 1);
    t(x, 0, 1) = static_cast<float>(10 * (x + 1));
  }
  CMatrix<float> w = row({2, 0, 1, 1});
  CTensor<float> shared = t;
  // One weight matrix serves every plane: with {2, 0, 1, 1} target 0 gets only pixel 0, so plane 0
  // gives 1 and plane 1 gives 10.
  shared.downsample(2, 1, w);
  EXPECT_FLOAT_EQ(shared(0, 0, 0), 1.0f);
  EXPECT_FLOAT_EQ(shared(0, 0, 1), 10.0f);

  CTensor<float> perPlane(4, 1, 2, 1.0f);
  perPlane(0, 0, 1) = 0.0f;  // plane 1 ignores its first pixel
  CTensor<float> p = t;
  p.downsample(2, 1, perPlane);
  EXPECT_FLOAT_EQ(p(0, 0, 0), (1 + 0.5f * 2) / 1.5f);
  // Plane 1 has weights {0, 1, 1, 1} over 10, 20, 30, 40: target 0 gets only the half share of
  // pixel 1, 0.5 * 20 / 0.5 = 20.
  EXPECT_FLOAT_EQ(p(0, 0, 1), 20.0f);

  CTensor<float> tooFew(4, 1, 1, 1.0f);
  // p is now 2 x 1 with two planes, so these 4 x 1 single-plane weights match neither its size nor
  // its plane count.
  EXPECT_THROW(p.downsample(1, 1, tooFew), EInvalidArgument);
}

TEST(BilinearResample, AlignsPixelCentres) {
  CTensor<float> one(1, 1, 2);
  one(0, 0, 0) = 3.0f;
  one(0, 0, 1) = -1.0f;
  // A 1 x 1 source has one value to interpolate, so every output pixel keeps it, in each plane.
  one.upsampleBilinear(5, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      EXPECT_EQ(one(x, y, 0), 3.0f);
      EXPECT_EQ(one(x, y, 1), -1.0f);
    }

  CTensor<float> t(2, 1, 1);
  t(0, 0, 0) = 0.0f;
  t(1, 0, 0) = 10.0f;
  // Centres align: output x maps to (x + 0.5) * 2 / 4 - 0.5, so x = 1 falls at 0.25, giving 2.5,
  // and x = 0 at -0.25 is clamped to the first pixel, giving 0.
  t.upsampleBilinear(4, 2);
  const float expected[] = {0.0f, 2.5f, 7.5f, 10.0f};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_FLOAT_EQ(t(x, y, 0), expected[x]);

  // Halving averages neighbouring pairs.
  CTensor<float> h(4, 1, 1);
  for (int x = 0; x < 4; ++x) h(x, 0, 0) = static_cast<float>(x);
  // upsampleBilinear also shrinks: output 0 maps to 0.5, halfway between sources 0 and 1.
  h.upsampleBilinear(2, 1);
  EXPECT_FLOAT_EQ(h(0, 0, 0), 0.5f);
  EXPECT_FLOAT_EQ(h(1, 0, 0), 2.5f);

  CTensor<float> empty;
  // An empty source and a zero target size both throw.
  EXPECT_THROW(empty.upsampleBilinear(2, 2), EInvalidArgument);
  EXPECT_THROW(h.upsampleBilinear(0, 2), EInvalidArgument);
}

namespace {

// Draws into a w x h three-plane tensor of zeros and returns the pixels whose first plane changed,
// checking that the other two planes got 2 and 3 there.
std::set<std::pair<int, int>> drawn(int x1, int y1, int x2, int y2, int w = 8, int h = 6) {
  CTensor<float> t(w, h, 3, 0.0f);
  t.drawLine(x1, y1, x2, y2, 1.0f, 2.0f, 3.0f);
  std::set<std::pair<int, int>> pixels;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (t(x, y, 0) != 0.0f) {
        EXPECT_EQ(t(x, y, 1), 2.0f);
        EXPECT_EQ(t(x, y, 2), 3.0f);
        pixels.insert({x, y});
      }
    }
  return pixels;
}

}  // namespace

TEST(DrawLine, SetsThePixelsOfTheLine) {
  using P = std::set<std::pair<int, int>>;
  // The reversed line below gives the same pixel set, so the pixels chosen do not depend on
  // direction.
  EXPECT_EQ(drawn(2, 2, 5, 3), (P{{2, 2}, {3, 2}, {4, 3}, {5, 3}}));
  EXPECT_EQ(drawn(5, 3, 2, 2), (P{{5, 3}, {4, 3}, {3, 2}, {2, 2}}));
  // Endpoints left of the image are clipped to the part inside, x = 0 ... 3.
  EXPECT_EQ(drawn(-3, 0, 3, 0), (P{{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
  EXPECT_EQ(drawn(3, 0, -3, 0), (P{{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
  EXPECT_EQ(drawn(1, 4, 1, 2), (P{{1, 2}, {1, 3}, {1, 4}}));
  // A steep line steps in y, one pixel per row, moving x once halfway.
  EXPECT_EQ(drawn(0, 0, 1, 3), (P{{0, 0}, {0, 1}, {1, 2}, {1, 3}}));
  EXPECT_EQ(drawn(4, 4, 4, 4), (P{{4, 4}}));
  // x = 8 lies just right of the 8-wide image and y = 6 just below the 6-high one; neither line
  // sets a pixel.
  EXPECT_EQ(drawn(8, 0, 8, 5), P{});
  EXPECT_EQ(drawn(0, 6, 7, 6), P{});
}

TEST(DrawLine, FarEndPointsAreClippedQuickly) {
  using P = std::set<std::pair<int, int>>;
  // Spanning the whole int range still sets exactly the 8 pixels of row 2, and the vertical line
  // the 6 of column 3.
  EXPECT_EQ(drawn(INT_MIN, 2, INT_MAX, 2).size(), 8u);
  EXPECT_EQ(drawn(3, INT_MIN, 3, INT_MAX).size(), 6u);
  // Only an upper bound of one pixel per column is checked for the diagonal.
  EXPECT_LE(drawn(INT_MIN, INT_MIN, INT_MAX, INT_MAX).size(), 8u);
  EXPECT_EQ(drawn(-1000000, 5, 1000000, 5), (P{{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5},
                                               {6, 5}, {7, 5}}));
}

// A single-plane tensor cannot take the three colour values and throws.
TEST(DrawLine, NeedsThreePlanes) {
  CTensor<float> grey(4, 4, 1, 0.0f);
  EXPECT_THROW(grey.drawLine(0, 0, 3, 3, 1, 1, 1), EInvalidArgument);
}
