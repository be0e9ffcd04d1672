/*
 * Tests CDiffusion's between-pixel diffusivities, its diffusivity table and its semi-implicit
 * step, and checks that CFactoredDiffusionStep reproduces that step bit for bit. Inputs come from
 * randomMatrix, so each test sees the same values on every run. referenceStep solves the same
 * systems another way, with an independent Thomas solve, and the plain step must match it exactly.
 * sum and variance accumulate in double to check mass conservation and smoothing. Tests that
 * change the OpenMP thread count save it first and restore it afterwards, so later tests run with
 * the original count.
 */
#include "filter/diffusion.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Reseeds the global rand generator, so each call with the same seed yields the same matrix and
// also resets the sequence other code draws from.
CMatrix<float> randomMatrix(int xs, int ys, float lo, float hi, unsigned seed) {
  CMatrix<float> m(xs, ys);
  std::srand(seed);
  // rand() % 10007 lies in 0 ... 10006, so dividing by 10006 maps it onto [0, 1] and every value
  // lies in [lo, hi], both ends included.
  for (int i = 0; i < m.size(); ++i) m.data()[i] = lo + (hi - lo) * (std::rand() % 10007) / 10006.0f;
  return m;
}

// One step solved as the two long chains of all rows (row order) and all
// columns (column order), with the Thomas algorithm over each whole chain.
CMatrix<float> referenceStep(const CMatrix<float>& u, const CMatrix<float>& gX,
                             const CMatrix<float>& gY, float tau) {
  // n is the length of one chain holding every pixel, so each work vector covers the whole image.
  const int xs = u.xSize(), ys = u.ySize(), n = xs * ys;
  auto solve = [&](bool rows) {
    std::vector<float> w(n), b(n), m(n), r(n), z(n);
    for (int k = 0; k < n; ++k) {
      // Rows are chained in row order (k = y * xs + x), columns in column order (k = x * ys + y);
      // for xs = 3, ys = 2, column chain index 3 is pixel (1, 1).
      const int x = rows ? k % xs : k / ys;
      const int y = rows ? k / xs : k % ys;
      b[k] = u(x, y);
      const bool last = rows ? x == xs - 1 : y == ys - 1;
      // w[k] couples chain entries k and k + 1. It is zero at the last pixel of each line, so the
      // long chain splits into independent lines. Each direction is solved with 2 tau and the two
      // results are averaged at the end.
      w[k] = last ? 0.0f : 2.0f * tau * (rows ? gX(x, y) : gY(x, y));
    }
    // The diagonal is 1 plus the weights on both sides and the off-diagonals are -w. Each matrix
    // row therefore sums to 1, and since the matrix is symmetric each column does too, which is
    // why the step keeps the sum of u.
    auto diag = [&](int k) { return 1.0f + (k > 0 ? w[k - 1] : 0.0f) + w[k]; };
    m[0] = 1.0f / diag(0);
    r[0] = b[0];
    for (int k = 0; k + 1 < n; ++k) {
      // t is the elimination factor: the sub-diagonal entry -w[k] times the reciprocal pivot m[k].
      const float t = -w[k] * m[k];
      // The new pivot is diag - w^2 * m. Where w[k] is zero at a line end, t is zero too, so the
      // next line starts afresh with m = 1 / (1 + w).
      m[k + 1] = 1.0f / (diag(k + 1) - (-w[k]) * t);
      r[k + 1] = b[k + 1] - t * r[k];
    }
    z[n - 1] = r[n - 1] * m[n - 1];
    // Back substitution with the super-diagonal -w[k]; m holds reciprocal pivots, so the code
    // multiplies instead of dividing.
    for (int k = n - 2; k >= 0; --k) z[k] = (r[k] - (-w[k]) * z[k + 1]) * m[k];
    CMatrix<float> out(xs, ys);
    for (int k = 0; k < n; ++k) out(rows ? k % xs : k / ys, rows ? k / xs : k % ys) = z[k];
    return out;
  };
  const CMatrix<float> zx = solve(true), zy = solve(false);
  CMatrix<float> out(xs, ys);
  // With zero diffusivities both solves return u exactly, and 0.5 * (u + u) is u again without
  // rounding.
  for (int i = 0; i < out.size(); ++i) out.data()[i] = 0.5f * (zx.data()[i] + zy.data()[i]);
  return out;
}

// Accumulates in double so the conservation tolerances measure the step, not the summation.
double sum(const CMatrix<float>& m) {
  double s = 0;
  for (int i = 0; i < m.size(); ++i) s += m.data()[i];
  return s;
}

// Population variance about the mean; it can only fall as the step spreads values.
double variance(const CMatrix<float>& m) {
  const double mean = sum(m) / m.size();
  double v = 0;
  for (int i = 0; i < m.size(); ++i) v += (m.data()[i] - mean) * (m.data()[i] - mean);
  return v / m.size();
}

}  // namespace

TEST(Diffusivity, JointGradientOfAllChannels) {
  CDiffusion diffusion;
  // A flat image: s = 0 everywhere, g = 1/sqrt(eps^2) = about 1000.
  CTensor<float> flat(6, 5, 2, 3.0f);
  CMatrix<float> gX, gY;
  diffusion.isotropicDiffMatrixMultiChannel(flat, gX, gY);
  ASSERT_EQ(gX.xSize(), 6);
  ASSERT_EQ(gY.ySize(), 5);
  for (int i = 0; i < gX.size(); ++i) {
    ASSERT_NEAR(gX.data()[i], 1000.0f, 0.01f);
    ASSERT_NEAR(gY.data()[i], 1000.0f, 0.01f);
  }

  // With g = 1/s the squared gradients can be read back: the plain
  // difference across the pair plus the mean central difference along it.
  diffusion.diffusivityType = 8;
  // epsilon 0 makes type 8 exactly 1/s, so 1/g reads back the squared gradient. Later checks keep
  // these settings.
  diffusion.epsilon = 0.0f;
  CTensor<float> image(4, 3, 1);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) image(x, y, 0) = static_cast<float>(x * x + 3 * y * y);
  diffusion.isotropicDiffMatrixMultiChannel(image, gX, gY);
  // gX(1, 1): across 4 - 1 = 3; Iy at x = 1 and 2 is (13 - 1)/2 = 6 for both.
  EXPECT_FLOAT_EQ(1.0f / gX(1, 1), 9.0f + 36.0f);
  // gY(2, 0): across 3; Ix at (2, 0) = (9 - 1)/2 = 4, at (2, 1) = (12 - 4)/2 = 4.
  EXPECT_FLOAT_EQ(1.0f / gY(2, 0), 9.0f + 16.0f);
  // Borders mirror: Iy in the last row is (I(y) - I(y-1)) / 2 = 4.5 here.
  EXPECT_FLOAT_EQ(1.0f / gX(0, 2), 1.0f + 4.5f * 4.5f);

  // Two channels: the squared gradients add before g is applied.
  CTensor<float> a(7, 6, 1), b(7, 6, 1), both(7, 6, 2);
  // Integer samples in 0 ... 49 keep the squared gradients exact enough for a 1e-3 tolerance.
  std::srand(3);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 7; ++x) {
      a(x, y, 0) = both(x, y, 0) = static_cast<float>(std::rand() % 50);
      b(x, y, 0) = both(x, y, 1) = static_cast<float>(std::rand() % 50);
    }
  CMatrix<float> aX, aY, bX, bY;
  diffusion.isotropicDiffMatrixMultiChannel(a, aX, aY);
  diffusion.isotropicDiffMatrixMultiChannel(b, bX, bY);
  diffusion.isotropicDiffMatrixMultiChannel(both, gX, gY);
  // Skips the last column of gX and the last row of gY, which have no pixel pair.
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x + 1 < 7; ++x)
      EXPECT_NEAR(1.0f / gX(x, y), 1.0f / aX(x, y) + 1.0f / bX(x, y), 1e-3f);
  for (int y = 0; y + 1 < 6; ++y)
    for (int x = 0; x < 7; ++x)
      EXPECT_NEAR(1.0f / gY(x, y), 1.0f / aY(x, y) + 1.0f / bY(x, y), 1e-3f);
}

TEST(Diffusivity, FunctionTable) {
  CDiffusion d;
  // With l^2 = 4, eps^2 = 0.25 and p = -1: type 1 at s = 12 gives 1/sqrt(1 + 3) = 0.5, type 7 at
  // 3.75 gives 1/sqrt(4) = 0.5 and type 8 at 1.75 gives 1/2.
  d.contrast = 2.0f;
  d.epsilon = 0.5f;
  d.exponent = -1.0f;
  struct Case {
    int type;
    float s, expected;
  };
  for (const Case& c : {Case{1, 12.0f, 0.5f}, Case{2, 4.0f, 0.5f},
                        Case{3, 4.0f, static_cast<float>(std::exp(-1.0))},
                        Case{4, 0.0f, 1.0f},
                        Case{4, 4.0f, static_cast<float>(1.0 - std::exp(-3.31488))},
                        Case{5, 0.75f, 1.0f}, Case{6, 0.0f, 0.0f}, Case{6, 4.0f, 0.25f},
                        Case{7, 3.75f, 0.5f}, Case{8, 1.75f, 0.5f}, Case{0, 9.0f, 1.0f},
                        Case{9, 9.0f, 1.0f}}) {
    d.diffusivityType = c.type;
    EXPECT_FLOAT_EQ(d.diffusivity(c.s), c.expected) << "type " << c.type;
  }
}

TEST(DiffusionStep, MatchesTheChainedSystems) {
  const CMatrix<float> u = randomMatrix(23, 17, -50.0f, 50.0f, 1);
  const CMatrix<float> gX = randomMatrix(23, 17, 0.0f, 30.0f, 2);
  const CMatrix<float> gY = randomMatrix(23, 17, 0.0f, 30.0f, 3);
  // 23 x 17 lines fill neither row tiles nor column strips evenly.
  for (float tau : {0.5f, 3.0f}) {
    CDiffusion diffusion;
    diffusion.timeStep = tau;
    CMatrix<float> result = u;
    diffusion.isotropicDiffuseSemiImplicit(result, gX, gY);
    const CMatrix<float> expected = referenceStep(u, gX, gY, tau);
    // Exact equality: the step must do the same float operations in the same order as
    // referenceStep.
    for (int i = 0; i < u.size(); ++i) ASSERT_EQ(result.data()[i], expected.data()[i]) << i;
  }
}

TEST(DiffusionStep, ConservesMassAndKeepsTheRange) {
  const CMatrix<float> u = randomMatrix(31, 26, 0.0f, 255.0f, 4);
  const CMatrix<float> gX = randomMatrix(31, 26, 0.0f, 1000.0f, 5);
  const CMatrix<float> gY = randomMatrix(31, 26, 0.0f, 1000.0f, 6);
  const float lo = *std::min_element(u.data(), u.data() + u.size());
  const float hi = *std::max_element(u.data(), u.data() + u.size());
  // Carried across the tau loop, which must run in ascending order for each variance to fall below
  // the previous one.
  double previousVariance = variance(u);
  for (int centred = 0; centred <= 1; ++centred)
    for (float tau : {0.01f, 0.5f, 5.0f, 500.0f}) {
      CDiffusion diffusion;
      diffusion.timeStep = tau;
      diffusion.pixelCentred = centred;
      CMatrix<float> v = u;
      diffusion.isotropicDiffuseSemiImplicit(v, gX, gY);
      // Single-precision elimination loses digits as the weights grow.
      EXPECT_NEAR(sum(v), sum(u), (tau <= 0.5f ? 1e-5 : 2e-3) * std::fabs(sum(u))) << tau;
      for (int i = 0; i < v.size(); ++i) {
        ASSERT_GE(v.data()[i], lo - 1e-3f) << tau;
        ASSERT_LE(v.data()[i], hi + 1e-3f) << tau;
      }
      // A larger step smooths more.
      if (centred == 0) {
        // Checked only for the between-pixel layout; the pixel-centred runs check just mass and
        // range.
        EXPECT_LT(variance(v), previousVariance) << tau;
        previousVariance = variance(v);
      }
    }
}

TEST(DiffusionStep, ConstantsZeroDiffusivitiesAndBarriers) {
  CDiffusion diffusion;
  diffusion.timeStep = 7.0f;
  const CMatrix<float> g = randomMatrix(12, 9, 0.0f, 100.0f, 7);
  CMatrix<float> constant(12, 9, 42.0f);
  diffusion.isotropicDiffuseSemiImplicit(constant, g, g);
  // A constant u is a fixed point of each system, since every matrix row sums to 1.
  for (int i = 0; i < constant.size(); ++i) ASSERT_NEAR(constant.data()[i], 42.0f, 5e-3f);

  const CMatrix<float> u = randomMatrix(12, 9, -5.0f, 5.0f, 8);
  CMatrix<float> unchanged = u;
  const CMatrix<float> zero(12, 9, 0.0f);
  diffusion.isotropicDiffuseSemiImplicit(unchanged, zero, zero);
  // memcmp: zero weights must leave every bit of u unchanged.
  EXPECT_EQ(std::memcmp(unchanged.data(), u.data(), sizeof(float) * u.size()), 0);

  // A step between columns 5 and 6 with no diffusion across it stays sharp
  // while each side flattens.
  CMatrix<float> step(12, 9);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 12; ++x) step(x, y) = (x < 6 ? 0.0f : 100.0f) + u(x, y);
  CMatrix<float> gX(12, 9, 50.0f), gY(12, 9, 50.0f);
  // gX(5, y) couples columns 5 and 6, so zeroing it cuts every row at that point.
  for (int y = 0; y < 9; ++y) gX(5, y) = 0.0f;
  for (int i = 0; i < 5; ++i) diffusion.isotropicDiffuseSemiImplicit(step, gX, gY);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 12; ++x) ASSERT_NEAR(step(x, y), x < 6 ? 0.0f : 100.0f, 1.0f) << x << "," << y;
}

TEST(DiffusionStep, ThinImagesAndSizeChecks) {
  CDiffusion diffusion;
  // One column: only the vertical systems couple anything.
  CMatrix<float> column(1, 5), g(1, 5, 1.0f);
  for (int y = 0; y < 5; ++y) column(0, y) = static_cast<float>(y);
  // Each row system holds one pixel and leaves it unchanged; only the column systems spread the
  // values 0 ... 4.
  diffusion.isotropicDiffuseSemiImplicit(column, g, g);
  EXPECT_NEAR(sum(column), 10.0, 1e-5);
  // Mass has flowed into the top pixel, which started at 0.
  EXPECT_GT(column(0, 0), 0.0f);
  CMatrix<float> pixel(1, 1, 3.0f), gp(1, 1, 1.0f);
  // A single pixel has no pair in either direction, so every weight is zero and the value stays
  // exactly 3.
  diffusion.isotropicDiffuseSemiImplicit(pixel, gp, gp);
  EXPECT_EQ(pixel(0, 0), 3.0f);

  CMatrix<float> u(5, 4, 1.0f), wrong(4, 5, 1.0f), right(5, 4, 1.0f);
  // wrong has as many elements as u but transposed sizes, so the check must compare both sizes,
  // not the count.
  EXPECT_THROW(diffusion.isotropicDiffuseSemiImplicit(u, wrong, right), EFilterIncompatibleSize);
  EXPECT_THROW(diffusion.isotropicDiffuseSemiImplicit(u, right, wrong), EFilterIncompatibleSize);
}

TEST(DiffusionStep, ResultDoesNotDependOnThreadCount) {
  const CMatrix<float> u = randomMatrix(170, 130, 0.0f, 10.0f, 9);
  const CMatrix<float> gX = randomMatrix(170, 130, 0.0f, 20.0f, 10);
  const CMatrix<float> gY = randomMatrix(170, 130, 0.0f, 20.0f, 11);
  CDiffusion diffusion;
  diffusion.timeStep = 0.5f;
  const int saved = omp_get_max_threads();
  CMatrix<float> single = u, many = u;
  omp_set_num_threads(1);
  diffusion.isotropicDiffuseSemiImplicit(single, gX, gY);
  omp_set_num_threads(4);
  diffusion.isotropicDiffuseSemiImplicit(many, gX, gY);
  omp_set_num_threads(saved);
  // Bitwise equality: splitting lines among threads must not change the order of any operation.
  EXPECT_EQ(std::memcmp(single.data(), many.data(), sizeof(float) * u.size()), 0);
}

// The factored step is the plain step with the elimination done once: the
// same bits, step after step, on lines that fill tiles and strips partly,
// single rows and columns, both weight layouts, and for any thread count.
TEST(FactoredDiffusionStep, GivesTheBitsOfThePlainStep) {
  struct Case {
    int xs, ys;
    float tau;
    int centred;
  };
  // Covers a single column, a single row, one pixel, both weight layouts and large time steps.
  const Case cases[] = {{71, 37, 0.5f, 0}, {33, 17, 3.0f, 1}, {1, 5, 0.5f, 0}, {6, 1, 2.0f, 1},
                        {1, 1, 0.5f, 0},   {170, 130, 0.5f, 0}, {170, 130, 7.0f, 1}};
  const int saved = omp_get_max_threads();
  for (const Case& c : cases)
    for (int threads : {1, 3}) {
      omp_set_num_threads(threads);
      const CMatrix<float> gX = randomMatrix(c.xs, c.ys, 0.0f, 30.0f, 12);
      const CMatrix<float> gY = randomMatrix(c.xs, c.ys, 0.0f, 30.0f, 13);
      CDiffusion diffusion;
      diffusion.timeStep = c.tau;
      diffusion.pixelCentred = c.centred;
      const CFactoredDiffusionStep step(diffusion, gX, gY);
      // One factored step serves two different inputs for three steps each, so it keeps no state
      // from u between calls.
      for (unsigned seed : {14u, 15u}) {
        CMatrix<float> plain = randomMatrix(c.xs, c.ys, -50.0f, 50.0f, seed), factored = plain;
        for (int i = 0; i < 3; ++i) {
          diffusion.isotropicDiffuseSemiImplicit(plain, gX, gY);
          step.apply(factored);
        }
        EXPECT_EQ(std::memcmp(plain.data(), factored.data(), sizeof(float) * plain.size()), 0)
            << c.xs << "x" << c.ys << " tau " << c.tau << " centred " << c.centred << ", " << threads
            << " threads";
      }
    }
  omp_set_num_threads(saved);

  CDiffusion diffusion;
  const CMatrix<float> g(5, 4, 1.0f), other(4, 5, 1.0f);
  // The constructor checks gX against gY before any call to apply.
  EXPECT_THROW(CFactoredDiffusionStep(diffusion, g, other), EFilterIncompatibleSize);
  const CFactoredDiffusionStep step(diffusion, g, g);
  CMatrix<float> wrong(4, 5, 1.0f);
  EXPECT_THROW(step.apply(wrong), EFilterIncompatibleSize);
}
