/*
 * Exercises COpticFlow on small synthetic images: pyramid sizing, the full coarse-to-fine solver,
 * the parameter checks, warping at the borders, the smoothness weights, and one pyramid level
 * against a literal reimplementation. Test images come from texturedImage, where a shifted copy
 * has a known true flow. The solver is driven through solve, whose positional values are shown
 * below to equal the CFlowParameters defaults. Most solver tests compare results with bitIdentical
 * rather than a tolerance, so any change in the order of floating-point operations makes them
 * fail, not only wrong results. interiorMean reduces a flow to its average away from the border.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/synthetic.h"
#include "filter/filter.h"
#include "flow/optic_flow.h"

namespace {

// Sampling the texture at (x - dx, y - dy) moves its content by (+dx, +dy). The true flow from an
// unshifted image to a shifted one with the same seed is therefore (dx, dy); e.g. dx = 1 puts the
// content of a's column 4 in b's column 5.
CTensor<float> texturedImage(int w, int h, float dx, float dy, int seed = 3) {
  CTensor<float> image(w, h, 3);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) image(x, y, c) = syntheticTexture(x - dx, y - dy, seed, c);
  return image;
}

// Sizes are compared first so memcmp never reads past the shorter buffer; comparing bytes means
// -0.0 and 0.0 differ and equal NaN patterns match.
bool bitIdentical(const CTensor<float>& a, const CTensor<float>& b) {
  return a.xSize() == b.xSize() && a.ySize() == b.ySize() && a.zSize() == b.zSize() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Mean flow over the pixels at least `margin` from the border.
void interiorMean(const CTensor<float>& flow, int margin, float& u, float& v) {
  // Sums in double so per-step float rounding does not build up; a margin of half the smaller side
  // or more leaves count at 0 and makes the mean NaN.
  double su = 0, sv = 0;
  int count = 0;
  for (int y = margin; y < flow.ySize() - margin; ++y)
    for (int x = margin; x < flow.xSize() - margin; ++x) {
      su += flow(x, y, 0);
      sv += flow(x, y, 1);
      ++count;
    }
  u = static_cast<float>(su / count);
  v = static_cast<float>(sv / count);
}

// Same order as the positional warpingGeometric: sigma 0 (no presmoothing), alpha 70, beta 400,
// gamma 5, maskWeight 0, eta 0.95, 3 outer and 5 inner iterations, omega 1.85, delta 1, no mask.
void solve(const CTensor<float>& a, const CTensor<float>& b, CTensor<float>& flow,
           CTensor<float>& mu, CTensor<float>& mv, CTensor<float>& mc) {
  COpticFlow::warpingGeometric(a, b, flow, mu, mv, mc, nullptr, 0.0f, 70.0f, 400.0f, 5.0f, 0.0f,
                               0.95f, 3, 5, 1.85f, 1.0f);
}

// One empty tensor serves as all three match inputs, which the solver takes as no matches.
void solve(const CTensor<float>& a, const CTensor<float>& b, CTensor<float>& flow) {
  CTensor<float> none;
  solve(a, b, flow, none, none, none);
}

TEST(PyramidTest, LevelCountsAndCoarsestSize) {
  int w, h;
  // With eta 0.95, 480 * 0.95^67 is about 15.5 and 640 * 0.95^67 about 20.6, which the expected 21
  // x 16 matches; a 15-pixel shorter side, as in 40 x 15, already gives level 0.
  EXPECT_EQ(COpticFlow::maxPyramidLevel(640, 480, 0.95f), 67);
  COpticFlow::pyramidLevelSize(640, 480, 0.95f, 67, w, h);
  EXPECT_EQ(w, 21);
  EXPECT_EQ(h, 16);
  EXPECT_EQ(COpticFlow::maxPyramidLevel(320, 240, 0.95f), 54);
  EXPECT_EQ(COpticFlow::maxPyramidLevel(40, 15, 0.95f), 0);
  EXPECT_EQ(COpticFlow::maxPyramidLevel(14, 12, 0.95f), 0);
  // Negative indices are full-resolution passes.
  COpticFlow::pyramidLevelSize(640, 480, 0.95f, -3, w, h);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
}

// For identical inputs the flow must be exactly zero, not merely small.
TEST(VariationalFlowTest, IdenticalImagesGiveZeroFlow) {
  const CTensor<float> image = texturedImage(40, 32, 0, 0);
  CTensor<float> flow;
  solve(image, image, flow);
  ASSERT_EQ(flow.xSize(), 40);
  ASSERT_EQ(flow.ySize(), 32);
  ASSERT_EQ(flow.zSize(), 2);
  for (std::size_t i = 0; i < flow.size(); ++i) ASSERT_EQ(flow.data()[i], 0.0f) << i;
}

// dy = -1 moves the content up, so v must come out near -1; the 8-pixel margin leaves the border
// out of the mean.
TEST(VariationalFlowTest, SmallShiftIsRecoveredInTheInterior) {
  const struct { float dx, dy; } cases[] = {{1, 0}, {0, -1}, {1, 1}};
  for (const auto& c : cases) {
    const CTensor<float> a = texturedImage(48, 40, 0, 0);
    const CTensor<float> b = texturedImage(48, 40, c.dx, c.dy);
    CTensor<float> flow;
    solve(a, b, flow);
    float u, v;
    interiorMean(flow, 8, u, v);
    EXPECT_NEAR(u, c.dx, 0.1f) << c.dx << "," << c.dy;
    EXPECT_NEAR(v, c.dy, 0.1f) << c.dx << "," << c.dy;
  }
}

// Matches lie on a 4-pixel grid of the interior with u = 7, v = 0 and confidence 1; every other
// pixel has confidence 0 and so no match.
TEST(VariationalFlowTest, MatchesPullTowardsLargeDisplacements) {
  const int w = 48, h = 40;
  const CTensor<float> a = texturedImage(w, h, 0, 0);
  const CTensor<float> b = texturedImage(w, h, 7, 0);
  CTensor<float> mu(w, h, 1, 0.0f), mv(w, h, 1, 0.0f), mc(w, h, 1, 0.0f);
  for (int y = 8; y < h - 8; y += 4)
    for (int x = 8; x < w - 8; x += 4) {
      mu(x, y, 0) = 7.0f;
      mc(x, y, 0) = 1.0f;
    }
  CTensor<float> without, with;
  solve(a, b, without);
  solve(a, b, with, mu, mv, mc);
  float u0, v0, u1, v1;
  interiorMean(without, 10, u0, v0);
  interiorMean(with, 10, u1, v1);
  EXPECT_LT(u0, 5.0f);  // the data terms alone do not reach 7 pixels
  EXPECT_NEAR(u1, 7.0f, 0.3f);
  EXPECT_NEAR(v1, 0.0f, 0.3f);
}

// The matches are far from the true flow but have zero confidence everywhere, so they may not
// change a single bit of the result compared with the match-free solve.
TEST(VariationalFlowTest, MatchesWithoutConfidenceHaveNoEffect) {
  const int w = 36, h = 30;
  const CTensor<float> a = texturedImage(w, h, 0, 0);
  const CTensor<float> b = texturedImage(w, h, 1, 0);
  CTensor<float> mu(w, h, 1, 25.0f), mv(w, h, 1, -13.0f), mc(w, h, 1, 0.0f);
  CTensor<float> plain, masked;
  solve(a, b, plain);
  solve(a, b, masked, mu, mv, mc);
  EXPECT_TRUE(bitIdentical(plain, masked));
}

// Only part of the grid is confident; the rest carries matches (2, 1) at confidence 0.
TEST(VariationalFlowTest, SharedPyramidsGiveTheSameFlow) {
  const int w = 44, h = 30;
  const CTensor<float> a = texturedImage(w, h, 0, 0);
  const CTensor<float> b = texturedImage(w, h, 2, 1);
  CTensor<float> mu(w, h, 1, 2.0f), mv(w, h, 1, 1.0f), mc(w, h, 1, 0.0f);
  for (int y = 8; y < h - 8; y += 4)
    for (int x = 8; x < w - 8; x += 4) mc(x, y, 0) = 3.0f;
  CTensor<float> plain, shared;
  solve(a, b, plain, mu, mv, mc);
  std::vector<CTensor<float>> pa, pb;
  COpticFlow::buildPyramid(a, 0.95f, pa);
  COpticFlow::buildPyramid(b, 0.95f, pb);
  // The pyramid holds one entry per level from 0 to maxPyramidLevel, built with the same eta as
  // the solve.
  ASSERT_EQ(static_cast<int>(pa.size()), COpticFlow::maxPyramidLevel(w, h, 0.95f) + 1);
  COpticFlow::warpingGeometricPyramids(a, b, pa, pb, shared, mu, mv, mc, nullptr, 70.0f, 400.0f,
                                       5.0f, 0.0f, 0.95f, 3, 5, 1.85f, 1.0f);
  // solve uses sigma 0, which the pyramid form ignores anyway, so both paths see the same images
  // and must give the same bits.
  EXPECT_TRUE(bitIdentical(plain, shared));
}

// solve passes exactly the default parameters, so its flow must equal the structured call's.
TEST(FlowParametersTest, DefaultsAreTheSolveOfThePositionalForm) {
  const int w = 40, h = 30;
  const CTensor<float> a = texturedImage(w, h, 0, 0);
  const CTensor<float> b = texturedImage(w, h, 1, 1);
  CTensor<float> mu(w, h, 1, 1.0f), mv(w, h, 1, 1.0f), mc(w, h, 1, 0.0f);
  for (int y = 8; y < h - 8; y += 4)
    for (int x = 8; x < w - 8; x += 4) mc(x, y, 0) = 2.0f;
  CTensor<float> positional, structured;
  solve(a, b, positional, mu, mv, mc);
  COpticFlow::warpingGeometric(a, b, structured, mu, mv, mc, nullptr, CFlowParameters());
  EXPECT_TRUE(bitIdentical(positional, structured));
  // Fewer closing full-resolution solves give another flow.
  CFlowParameters fewer;
  // Only fullResolutionSolves changes, so a different flow shows that its default is not 1 and
  // that the setting takes effect.
  fewer.fullResolutionSolves = 1;
  CTensor<float> shorter;
  COpticFlow::warpingGeometric(a, b, shorter, mu, mv, mc, nullptr, fewer);
  EXPECT_FALSE(bitIdentical(positional, shorter));
}

TEST(FlowParametersTest, CheckRejectsValuesOutOfRange) {
  EXPECT_NO_THROW(CFlowParameters().check());
  const float nan = std::nanf("");
  const struct {
    const char* name;
    void (*set)(CFlowParameters&, float);
    float value;
  } cases[] = {
      {"alpha", [](CFlowParameters& p, float v) { p.alpha = v; }, 0.0f},
      {"alpha", [](CFlowParameters& p, float v) { p.alpha = v; }, nan},
      {"sigma", [](CFlowParameters& p, float v) { p.sigma = v; }, INFINITY},
      {"beta", [](CFlowParameters& p, float v) { p.beta = v; }, -1.0f},
      {"gamma", [](CFlowParameters& p, float v) { p.gamma = v; }, nan},
      {"maskWeight", [](CFlowParameters& p, float v) { p.maskWeight = v; }, -0.5f},
      {"eta", [](CFlowParameters& p, float v) { p.eta = v; }, 1.0f},
      {"eta", [](CFlowParameters& p, float v) { p.eta = v; }, 0.0f},
      {"outerIterations", [](CFlowParameters& p, float v) { p.outerIterations = static_cast<int>(v); }, -1.0f},
      {"innerIterations", [](CFlowParameters& p, float v) { p.innerIterations = static_cast<int>(v); }, 2e6f},
      {"omega", [](CFlowParameters& p, float v) { p.omega = v; }, 2.0f},
      {"delta", [](CFlowParameters& p, float v) { p.delta = v; }, -INFINITY},
      {"fullResolutionSolves", [](CFlowParameters& p, float v) { p.fullResolutionSolves = static_cast<int>(v); }, -1.0f},
  };
  // Each case puts one field out of range; check must throw EInvalidArgument naming that field.
  // Integer fields are set by static_cast from the float, so 2e6f sets innerIterations to 2000000.
  // Eta at 0 and 1 and omega at 2 are rejected, as are zero alpha, negative values, NaN and
  // infinities.
  for (const auto& c : cases) {
    CFlowParameters p;
    c.set(p, c.value);
    try {
      p.check();
      ADD_FAILURE() << c.name << " = " << c.value << " passed";
    } catch (const EInvalidArgument& e) {
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
    }
  }
  // The solver checks before it touches its output.
  const CTensor<float> image = texturedImage(20, 16, 0, 0);
  // The 3 x 3 x 2 flow filled with 7 would be resized if the solver wrote before checking; its
  // width must stay 3.
  CTensor<float> flow(3, 3, 2, 7.0f), none;
  CFlowParameters bad;
  bad.omega = 0.0f;
  EXPECT_THROW(COpticFlow::warpingGeometric(image, image, flow, none, none, none, nullptr, bad),
               EInvalidArgument);
  EXPECT_EQ(flow.xSize(), 3);
}

// maxPyramidLevel is 0 for a 12-pixel shorter side, and despite the one-pixel shift every flow
// value must stay exactly zero.
TEST(VariationalFlowTest, TinyImagesVisitNoLevel) {
  // Both sides below 20 pixels: every level equals its coarser neighbour.
  const CTensor<float> a = texturedImage(15, 12, 0, 0);
  const CTensor<float> b = texturedImage(15, 12, 1, 0);
  CTensor<float> flow;
  solve(a, b, flow);
  ASSERT_EQ(flow.xSize(), 15);
  for (std::size_t i = 0; i < flow.size(); ++i) ASSERT_EQ(flow.data()[i], 0.0f);
}

TEST(WarpTest, BordersAndTruncation) {
  const int w = 5, h = 4;
  CTensor<float> image(w, h, 1);
  // image(x, y) = 10x + y², so neighbouring columns differ by 10 and rows by 2y + 1, which makes
  // each interpolation weight visible in the result.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image(x, y, 0) = static_cast<float>(10 * x + y * y);
  CTensor<float> flow(w, h, 2, 0.0f), warped;
  CMatrix<bool> outside;
  // With zero flow the last column and last row are outside, since a bilinear footprint there
  // reaches column w or row h; every other pixel copies its value.
  COpticFlow::warp(image, warped, outside, flow);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool edge = x == w - 1 || y == h - 1;
      EXPECT_EQ(outside(x, y), edge) << x << "," << y;
      if (!edge) {
        EXPECT_EQ(warped(x, y, 0), image(x, y, 0));
      }
    }
  // Positions between -1 and 0 still count as inside and extrapolate.
  flow(0, 1, 0) = -0.5f;
  flow(1, 1, 0) = 0.5f;   // halfway between columns 1 and 2
  flow(2, 1, 1) = 0.25f;  // a quarter down to row 2
  flow(3, 2, 0) = -1.0f;
  flow(4, 2, 0) = -1.0f;  // the last column points inward
  flow(0, 0, 0) = -1.0f;  // exactly -1 lies outside
  COpticFlow::warp(image, warped, outside, flow);
  EXPECT_FALSE(outside(0, 1));
  // Worked: image(0,1) = 1 and image(1,1) = 11, so position -0.5 gives 1.5*1 - 0.5*11 = -4;
  // likewise (1,1) gives (11 + 21)/2 = 16 and (2,1) gives 0.75*21 + 0.25*24 = 21.75.
  EXPECT_FLOAT_EQ(warped(0, 1, 0), 1.5f * image(0, 1, 0) - 0.5f * image(1, 1, 0));
  EXPECT_FLOAT_EQ(warped(1, 1, 0), 0.5f * (image(1, 1, 0) + image(2, 1, 0)));
  EXPECT_FLOAT_EQ(warped(2, 1, 0), 0.75f * image(2, 1, 0) + 0.25f * image(2, 2, 0));
  EXPECT_FALSE(outside(4, 2));
  // Position 4 - 1 = 3 lies exactly on column 3, so the value is image(3, 2) = 34 and the pixel
  // counts as inside although it is in the last column.
  EXPECT_EQ(warped(4, 2, 0), image(3, 2, 0));
  EXPECT_TRUE(outside(0, 0));
}

// The expected values are 1/sqrt(|grad u|² + |grad v|² + 1e-6): for u = x at (2,2), gX and gY are
// both 1/sqrt(1 + eps), so each direction's weight includes the derivatives in both directions.
TEST(DiffusivityTest, WeightsOfSimpleFields) {
  const int w = 6, h = 5;
  const double eps = 1e-6;
  struct Case {
    float ux, uy;  // u = ux*x + uy*y; v = 0
    double interiorX, interiorY;
  } cases[] = {
      {0, 0, 1 / std::sqrt(eps), 1 / std::sqrt(eps)},
      {1, 0, 1 / std::sqrt(1 + eps), 1 / std::sqrt(1 + eps)},
      {0, 2, 1 / std::sqrt(4 + eps), 1 / std::sqrt(4 + eps)},
  };
  for (const Case& c : cases) {
    CTensor<float> flow(w, h, 2, 0.0f), increment(w, h, 2, 0.0f);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Split between flow and increment: the weights see their sum.
        flow(x, y, 0) = c.ux * x;
        increment(x, y, 0) = c.uy * y;
      }
    CMatrix<float> gX(w, h), gY(w, h);
    COpticFlow::diffusivity(flow, increment, gX, gY, nullptr, 0.0f);
    EXPECT_FLOAT_EQ(gX(2, 2), static_cast<float>(c.interiorX));
    EXPECT_FLOAT_EQ(gY(2, 2), static_cast<float>(c.interiorY));
  }
  // A mask adds maskWeight * mask^2 to both weights.
  CTensor<float> flow(w, h, 2, 0.0f);
  CMatrix<float> mask(w, h, 2.0f), gX(w, h), gY(w, h);
  COpticFlow::diffusivity(flow, flow, gX, gY, &mask, 0.25f);
  // Here 0.25 * 2² = 1 enters under the root next to the zero gradient, giving 1/sqrt(1 + eps)
  // rather than 1/sqrt(eps) + 1.
  EXPECT_FLOAT_EQ(gX(1, 1), static_cast<float>(1 / std::sqrt(1.0 + eps)));
  EXPECT_FLOAT_EQ(gY(1, 1), static_cast<float>(1 / std::sqrt(1.0 + eps)));
}

// Literal one-level solver, written for clarity: derivatives through
// NFilter, plain sequential Gauss-Seidel sweeps.
void referenceLevel(const CTensor<float>& i1, const CTensor<float>& i2, const CMatrix<float>& inside,
                    const CTensor<float>& mu, const CTensor<float>& mv, const CTensor<float>& mc,
                    CTensor<float>& flow, float alpha, float beta, float gamma, int outer, int inner,
                    float omega, float delta, CMatrix<float>* mask = nullptr, float maskWeight = 0.0f) {
  // Per channel, takes derivatives of the first image and the temporal difference and accumulates
  // twelve per-pixel coefficients. Entries 0-5 hold brightness constancy normalised by th0, and
  // 6-11 gradient constancy normalised per derivative by thx and thy. Each outer iteration freezes
  // the diffusivities and robust weights at flow + increment; the inner sweeps then solve the
  // resulting linear system for the increment, which is added to flow at the end.
  const int w = i1.xSize(), h = i1.ySize();
  const CDerivative<float> d5(5), d3(3);
  std::vector<CMatrix<float>> t(12, CMatrix<float>(w, h, 0.0f));
  CMatrix<float> a(w, h), b(w, h), it(w, h), ix(w, h), iy(w, h), ixx(w, h), ixy(w, h), iyy(w, h),
      ixt(w, h), iyt(w, h);
  for (int c = 0; c < i1.zSize(); ++c) {
    i1.getMatrix(a, c);
    i2.getMatrix(b, c);
    for (int k = 0; k < w * h; ++k) it.data()[k] = b.data()[k] - a.data()[k];
    NFilter::filter(a, ix, d5, 1);
    NFilter::filter(a, iy, 1, d5);
    NFilter::filter(ix, ixx, d5, 1);
    NFilter::filter(ix, ixy, 1, d5);
    NFilter::filter(iy, iyy, 1, d5);
    NFilter::filter(it, ixt, d5, 1);
    NFilter::filter(it, iyt, 1, d5);
    for (int k = 0; k < w * h; ++k) {
      const float x = ix.data()[k], y = iy.data()[k], tt = it.data()[k];
      const float xx = ixx.data()[k], xy = ixy.data()[k], yy = iyy.data()[k];
      const float xt = ixt.data()[k], yt = iyt.data()[k];
      // Each term is divided by the length of its gradient; the 1e-6 keeps flat pixels finite,
      // e.g. a zero gradient gives a factor of 1000.
      const float th0 = static_cast<float>(1.0 / std::sqrt(static_cast<double>(x * x + y * y + 1e-6f)));
      const float thx = static_cast<float>(1.0 / std::sqrt(static_cast<double>(xx * xx + xy * xy + 1e-6f)));
      const float thy = static_cast<float>(1.0 / std::sqrt(static_cast<double>(xy * xy + yy * yy + 1e-6f)));
      const float add[12] = {th0 * x * x, th0 * y * y, th0 * tt * tt, th0 * x * y, th0 * x * tt,
                             th0 * y * tt, thx * xx * xx + thy * xy * xy,
                             thx * xy * xy + thy * yy * yy, thx * xt * xt + thy * yt * yt,
                             (thx * xx + thy * yy) * xy, thx * xx * xt + thy * xy * yt,
                             thx * xy * xt + thy * yy * yt};
      for (int j = 0; j < 12; ++j) t[j].data()[k] += add[j];
    }
  }
  for (int j = 0; j < 12; ++j)
    for (int k = 0; k < w * h; ++k) t[j].data()[k] *= inside.data()[k];
  CTensor<float> incr(w, h, 2, 0.0f);
  CMatrix<float> gX(w, h), gY(w, h);
  // Dividing every data and match weight by alpha leaves the smoothness term with weight 1 in the
  // system.
  const float ia = 1.0f / alpha;
  auto weight = [](float scale, float q) {
    return static_cast<float>(static_cast<double>(scale) / std::sqrt(static_cast<double>(q) + 1e-6));
  };
  CMatrix<float> wD(w, h), wG(w, h), md(w, h), mU(w, h), mV(w, h);
  for (int o = 0; o < outer; ++o) {
    COpticFlow::diffusivity(flow, incr, gX, gY, mask, maskWeight);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        auto T = [&](int j) { return t[j](x, y); };
        const float du = incr(x, y, 0), dv = incr(x, y, 1);
        // qj and qg are the squared linearised residuals at the current increment, written out
        // from the coefficients; rounding can make them slightly negative, hence the clamp before
        // the square root.
        float qj = T(0) * du * du + T(1) * dv * dv + T(2) + 2.0f * (T(3) * du * dv + T(4) * du + T(5) * dv);
        float qg = T(6) * du * du + T(7) * dv * dv + T(8) + 2.0f * (T(9) * du * dv + T(10) * du + T(11) * dv);
        wD(x, y) = weight(delta * ia, std::max(qj, 0.0f));
        wG(x, y) = weight(gamma * ia, std::max(qg, 0.0f));
        md(x, y) = mU(x, y) = mV(x, y) = 0.0f;
        for (int k = 0; k < mc.zSize(); ++k) {
          const float c = mc(x, y, k);
          // The negated test skips zero, negative and NaN confidences alike, so such matches add
          // no term at all.
          if (!(c > 0.0f)) continue;
          const float rx = flow(x, y, 0) + du - mu(x, y, k), ry = flow(x, y, 1) + dv - mv(x, y, k);
          const float wm = weight(beta * ia * c, rx * rx + ry * ry);
          md(x, y) += wm;
          // Only the constant part flow - match goes to the right-hand side; du's share enters
          // through md in the denominator.
          mU(x, y) += wm * (flow(x, y, 0) - mu(x, y, k));
          mV(x, y) += wm * (flow(x, y, 1) - mv(x, y, k));
        }
      }
    for (int s = 0; s < inner; ++s)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const int nx[4] = {x - 1, x + 1, x, x};
          const int ny[4] = {y, y, y - 1, y + 1};
          // Left, right, upper and lower weights: the first two come from gX(x-1, y) and gX(x, y),
          // the others from gY in the same way.
          const float g[4] = {x > 0 ? gX(x - 1, y) : 0, gX(x, y), y > 0 ? gY(x, y - 1) : 0, gY(x, y)};
          float sum = 0, pu = 0, pv = 0;
          for (int n = 0; n < 4; ++n) {
            // Neighbours outside the image are dropped together with their weights, so border
            // pixels average over fewer neighbours.
            if (nx[n] < 0 || nx[n] >= w || ny[n] < 0 || ny[n] >= h) continue;
            sum += g[n];
            // Smoothness acts on flow + increment, so the neighbour's fixed flow difference joins
            // its increment on the right-hand side.
            pu += g[n] * (incr(nx[n], ny[n], 0) + (flow(nx[n], ny[n], 0) - flow(x, y, 0)));
            pv += g[n] * (incr(nx[n], ny[n], 1) + (flow(nx[n], ny[n], 1) - flow(x, y, 1)));
          }
          auto T = [&](int j) { return t[j](x, y); };
          float& du = incr(x, y, 0);
          float& dv = incr(x, y, 1);
          // Sequential Gauss-Seidel in raster order: du already uses the current dv, and dv on the
          // next statement uses the new du; omega 1.85 over-relaxes both.
          du = (1 - omega) * du + omega * (pu - wD(x, y) * (T(3) * dv + T(4)) - wG(x, y) * (T(9) * dv + T(10)) - mU(x, y)) /
                                      (wD(x, y) * T(0) + sum + wG(x, y) * T(6) + md(x, y));
          dv = (1 - omega) * dv + omega * (pv - wD(x, y) * (T(3) * du + T(5)) - wG(x, y) * (T(9) * du + T(11)) - mV(x, y)) /
                                      (wD(x, y) * T(1) + sum + wG(x, y) * T(7) + md(x, y));
        }
  }
  for (std::size_t k = 0; k < flow.size(); ++k) flow.data()[k] += incr.data()[k];
}

// nonlinearIteration must reproduce this arithmetic exactly: every run, including one outer with
// one inner iteration and a masked run, compares bit for bit.
TEST(NonlinearIterationTest, MatchesLiteralSequentialSolver) {
  const int w = 23, h = 19;
  CTensor<float> i1 = texturedImage(w, h, 0, 0, 5);
  CTensor<float> i2 = texturedImage(w, h, 1.3f, -0.6f, 5);
  CMatrix<float> inside(w, h, 1.0f);
  // The last column counts as warped outside, so its data terms vanish.
  for (int y = 0; y < h; ++y) inside(w - 1, y) = 0.0f;
  CTensor<float> flow(w, h, 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Deterministic non-uniform start: u spans -0.2..0.3 and v -0.1..0.26, so the smoothness
      // term sees differences between neighbours.
      flow(x, y, 0) = 0.05f * ((x * 7 + y * 3) % 11) - 0.2f;
      flow(x, y, 1) = 0.03f * ((x * 5 + y * 11) % 13) - 0.1f;
    }
  CTensor<float> mu(w, h, 2, 0.0f), mv(w, h, 2, 0.0f), mc(w, h, 2, 0.0f);
  for (int y = 2; y < h; y += 3)
    for (int x = 1; x < w; x += 4) {
      mu(x, y, 0) = 1.5f;
      mv(x, y, 0) = -0.5f;
      // Confidences are 0.5, 0.6 or 0.7 by x % 3; the second layer has confidence 0 on even rows,
      // which exercises the skipped matches.
      mc(x, y, 0) = 0.5f + 0.1f * (x % 3);
      mu(x, y, 1) = 0.5f;
      mc(x, y, 1) = (y % 2) ? 2.0f : 0.0f;
    }
  // A mask that weakens the smoothness along a diagonal band.
  CMatrix<float> mask(w, h, 0.0f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) mask(x, y) = std::abs(x - y) < 3 ? 2.5f : 0.1f * (x % 4);
  const struct { int outer, inner; bool masked; } runs[] = {{3, 5, false}, {2, 10, false}, {1, 1, false}, {2, 4, true}};
  for (const auto& r : runs) {
    CTensor<float> expected = flow, actual = flow;
    CMatrix<float>* m = r.masked ? &mask : nullptr;
    const float weight = r.masked ? 30.0f : 0.0f;
    referenceLevel(i1, i2, inside, mu, mv, mc, expected, 70, 400, 4.2f, r.outer, r.inner, 1.85f, 1, m, weight);
    COpticFlow::nonlinearIteration(i1, i2, inside, mu, mv, mc, actual, m, 70, 400, 4.2f, weight,
                                   r.outer, r.inner, 1.85f, 1);
    EXPECT_TRUE(bitIdentical(expected, actual)) << r.outer << " x " << r.inner << (r.masked ? " masked" : "");
  }
}

}  // namespace
