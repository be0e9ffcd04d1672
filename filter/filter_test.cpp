/*
 * Checks the masks, filter passes, box filters and recursive smoother of filter/filter.h, and the
 * plane correlation of filter/correlation.h, against plain per-sample reference code in the
 * anonymous namespace. Most checks demand bit-identical results through sameBits, so each
 * reference must add its terms in the same order as the pass it checks. Random inputs come from
 * seeded std::rand, so they repeat between runs. Transposed copies let the y passes be checked
 * against the x passes. The thread test runs each pass once with one OpenMP thread and once with
 * four, then restores the previous setting.
 */
#include "filter/filter.h"
#include "filter/correlation.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <vector>

namespace {

// Reseeds the process-wide rand generator, then fills the samples in storage order with rand() %
// 2000 / 7, giving values from 0 to 1999/7 (about 285.6).
CTensor<float> randomTensor(int xs, int ys, int zs, unsigned seed) {
  CTensor<float> t(xs, ys, zs);
  std::srand(seed);
  for (std::size_t i = 0; i < t.size(); ++i) t.data()[i] = static_cast<float>(std::rand() % 2000) / 7.0f;
  return t;
}

// Compares the three sizes and then the raw bytes. The check is exact bit equality, not a
// tolerance, so +0 and -0 count as different.
bool sameBits(const CTensor<float>& a, const CTensor<float>& b) {
  return a.xSize() == b.xSize() && a.ySize() == b.ySize() && a.zSize() == b.zSize() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Straightforward correlation along one axis with half-sample mirroring
// (repeated for short lines), taps summed in order from 0.
int reflect(int j, int n) {
  while (j < 0 || j >= n) j = j < 0 ? -1 - j : 2 * n - 1 - j;
  // Each step folds the index back with the border sample repeated until it lands inside; for n =
  // 2 and j = 7: 7 -> 4*1-1-7 = -4 -> 3 -> 0. Requires n >= 1, because with n = 0 every index
  // stays outside and the loop never ends. referenceFilter never calls it on an empty axis, since
  // its loops then run zero times.
  return j;
}

// Axis 0, 1 and 2 are x, y and z. For each output the taps are summed from the leftmost offset
// -delta upward into a float that starts at zero, which is the accumulation order the passes
// promise.
CTensor<float> referenceFilter(const CTensor<float>& in, const CFilter<float>& mask, int axis) {
  CTensor<float> out(in.xSize(), in.ySize(), in.zSize());
  const int n[3] = {in.xSize(), in.ySize(), in.zSize()};
  for (int z = 0; z < n[2]; ++z)
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x) {
        float sum = 0.0f;
        for (int i = -mask.delta(); i < mask.size() - mask.delta(); ++i) {
          int p[3] = {x, y, z};
          // Only the coordinate on the filtered axis moves; the other two stay at the output
          // position.
          p[axis] = reflect(p[axis] + i, n[axis]);
          sum += mask(i) * in(p[0], p[1], p[2]);
        }
        out(x, y, z) = sum;
      }
  return out;
}

// Swaps x and y within every channel, so a y pass on the transposed tensor can be compared with an
// x pass on the original.
CTensor<float> transposeXY(const CTensor<float>& in) {
  CTensor<float> out(in.ySize(), in.xSize(), in.zSize());
  for (int z = 0; z < in.zSize(); ++z)
    for (int y = 0; y < in.ySize(); ++y)
      for (int x = 0; x < in.xSize(); ++x) out(y, x, z) = in(x, y, z);
  return out;
}

// The recursive smoother along one line, one sample after the other.
void referenceRecursive(float* x, int n, float sigma) {
  // sigma = 1 gives alpha = 2.5 / sqrt(pi), about 1.410, and e = exp(-alpha), about 0.244. alpha
  // is computed in double from the single-precision pi and then rounded to float.
  const float alpha = static_cast<float>(2.5 / (sigma * std::sqrt(static_cast<double>(3.1415927f))));
  const float e = static_cast<float>(std::exp(-static_cast<double>(alpha)));
  const float b1 = 2.0f * e, b2 = e * e, c0 = (alpha - 1.0f) * e, c1 = (alpha + 1.0f) * e;
  // k scales both passes so that an impulse keeps unit mass, which SmoothsLikeAGaussian checks to
  // 1e-4.
  const float k = (1.0f - e) * (1.0f - e) / (1.0f + 2.0f * alpha * e - e * e);
  std::vector<float> yp(n), ym(n);
  // The first two causal outputs come from one-sided start values. yp[1] uses yp[0] in place of
  // both earlier outputs, hence the factor b1 - b2. Requires n >= 2, because yp[1] and ym[n-2] are
  // written unconditionally.
  yp[0] = x[0] * (0.5f - k * c0);
  yp[1] = k * (x[1] + c0 * x[0]) + yp[0] * (b1 - b2);
  for (int j = 2; j < n; ++j) yp[j] = k * (x[j] + c0 * x[j - 1]) + b1 * yp[j - 1] - b2 * yp[j - 2];
  // The anticausal pass starts from the right end with start values built the same way, using c0
  // with the opposite sign.
  ym[n - 1] = x[n - 1] * (0.5f + k * c0);
  ym[n - 2] = k * x[n - 1] * (c1 - b2) + ym[n - 1] * (b1 - b2);
  for (int j = n - 3; j >= 0; --j)
    ym[j] = k * (c1 * x[j + 1] - b2 * x[j + 2]) + b1 * ym[j + 1] - b2 * ym[j + 2];
  // The input is overwritten only after both passes have read it, so the line can be smoothed
  // through the caller's pointer.
  for (int j = 0; j < n; ++j) x[j] = yp[j] + ym[j];
}

// The clipped box mean along one line as a running sum.
void referenceBox(const float* in, float* out, int n, int size) {
  // Even sizes are raised to the next odd size before halving: size 4 -> 5 -> r = 2, size 1 -> r =
  // 0, size 61 -> r = 30.
  const int r = (size % 2 == 0 ? size + 1 : size) / 2;
  float sum = 0.0f;
  // The initial sum is the window of x = 0, clipped on the right when r >= n.
  for (int j = 0; j <= std::min(r, n - 1); ++j) sum += in[j];
  for (int x = 0; x < n; ++x) {
    // k counts the samples inside the clipped window: for n = 4 and r = 1, x = 0 gives k = 2. The
    // mean is sum * (1/k), not sum / k; the two can round differently, and the comparison is
    // exact.
    const int k = std::min(n - 1, x + r) - std::max(0, x - r) + 1;
    out[x] = sum * (1.0f / k);
    // The window then slides one sample: the leaving sample is subtracted if it was inside, and
    // the entering one is added if it exists.
    if (x - r >= 0) sum -= in[x - r];
    if (x + r + 1 < n) sum += in[x + r + 1];
  }
}

// Runs f once on one thread and once on several, returning both results.
template <class F>
void runWithThreadCounts(F f, CTensor<float>& single, CTensor<float>& many) {
  // omp_set_num_threads changes the team size for later parallel regions, so the previous maximum
  // is saved here and restored after both runs.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  single = f();
  omp_set_num_threads(4);
  many = f();
  omp_set_num_threads(saved);
}

}  // namespace

// Expected sizes are 2 * ceil(precision * sigma) + 1: 1*2 -> 5, 0.5*3 = 1.5 -> 5, 0.8*1 -> 3,
// 2.3*3 = 6.9 -> 15.
TEST(FilterMasks, SmoothIsNormalisedSymmetricGaussian) {
  struct Case {
    float sigma, precision;
    int size;
  };
  for (const Case c : {Case{1.0f, 2.0f, 5}, Case{0.5f, 3.0f, 5}, Case{0.8f, 1.0f, 3},
                       Case{2.3f, 3.0f, 15}}) {
    const CSmooth<float> mask(c.sigma, c.precision);
    ASSERT_EQ(mask.size(), c.size) << c.sigma;
    ASSERT_EQ(mask.delta(), c.size / 2);
    float sum = 0.0f;
    for (int i = -mask.delta(); i <= mask.delta(); ++i) {
      EXPECT_EQ(mask(i), mask(-i));
      sum += mask(i);
      // Neighbouring taps follow the Gaussian ratio exp(-(2i+1) / (2 sigma^2)).
      if (i >= 0 && i < mask.delta()) {
        // The normalising factor cancels in the ratio of neighbouring taps, so the raw Gaussian
        // ratio can be tested directly.
        EXPECT_NEAR(mask(i + 1) / mask(i), std::exp(-(2.0 * i + 1) / (2.0 * c.sigma * c.sigma)),
                    1e-5);
      }
    }
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
  }
  // The descriptor smoothing across bins: three taps of about 0.239, 0.522, 0.239.
  const CSmooth<float> bins(0.8f, 1.0f);
  // For sigma = 0.8 the side taps have raw weight exp(-1/1.28), about 0.458, relative to the
  // centre. The sum is about 1.916, which gives 0.522 and 0.239 after normalising.
  EXPECT_NEAR(bins(-1), 0.239f, 5e-4f);
  EXPECT_NEAR(bins(0), 0.522f, 5e-4f);
  // A vanishing sigma is the identity rather than a mask of NaNs.
  for (float sigma : {0.0f, -1.0f, 1e-44f}) {
    const CSmooth<float> identity(sigma, 3.0f);
    ASSERT_EQ(identity.size(), identity.delta() * 2 + 1);
    EXPECT_EQ(identity(0), 1.0f) << sigma;
  }
}

// With zero sum, unit first moment about the centre and zero third moment, and a zero second
// moment from the antisymmetry checked below, the mask gives the exact slope of any polynomial up
// to cubic.
TEST(FilterMasks, DerivativesDifferentiateRampsExactly) {
  for (int size = 2; size <= 10; ++size) {
    const CDerivative<float> mask(size);
    ASSERT_EQ(mask.size(), size);
    ASSERT_EQ(mask.delta(), (size - 1) / 2);
    // Even sizes estimate the derivative half a sample right of the centre.
    const double centre = size % 2 == 0 ? 0.5 : 0.0;
    double sum = 0.0, first = 0.0, third = 0.0;
    for (int i = -mask.delta(); i < size - mask.delta(); ++i) {
      const double p = i - centre;
      sum += mask(i);
      first += p * mask(i);
      third += p * p * p * mask(i);
      // Antisymmetry about the centre: for size 2, delta is 0 and mask(0) must equal -mask(1).
      EXPECT_EQ(mask(i), -mask(static_cast<int>(2 * centre) - i)) << size;
    }
    EXPECT_NEAR(sum, 0.0, 1e-6) << size;
    EXPECT_NEAR(first, 1.0, 1e-6) << size;
    // Sizes above 3 are exact for cubics as well.
    if (size > 3) {
      EXPECT_NEAR(third, 0.0, 1e-5) << size;
    }
  }
  const CDerivative<float> five(5);
  // Exact equality holds because kTaps stores the correctly rounded quotient, and 1.0f / 12.0f is
  // also correctly rounded.
  EXPECT_EQ(five(-2), 1.0f / 12.0f);
  EXPECT_EQ(five(1), 2.0f / 3.0f);
  for (int size : {-1, 0, 1, 11}) EXPECT_THROW(CDerivative<float>{size}, EFilterNotAvailable);
}

// Each case traced: size 3, order 1 uses the row [1, 1], whose difference is [1, 0, -1]. Dividing
// by the absolute sum 2 and reversing gives [-0.5, 0, 0.5]. Size 4, order 1 uses [1, 2, 1], which
// becomes [1, 1, -1, -1] / 4 reversed.
TEST(FilterMasks, BinomialMasks) {
  struct Case {
    int size, order;
    std::vector<float> taps;
  };
  for (const Case& c : {Case{1, 0, {1}}, Case{3, 0, {0.25f, 0.5f, 0.25f}},
                        Case{3, 1, {-0.5f, 0.0f, 0.5f}}, Case{2, 1, {-0.5f, 0.5f}},
                        Case{5, 2, {0.25f, 0.0f, -0.5f, 0.0f, 0.25f}},
                        Case{4, 1, {-0.25f, -0.25f, 0.25f, 0.25f}}}) {
    const CGauss<float> mask(c.size, c.order);
    ASSERT_EQ(mask.size(), c.size);
    EXPECT_EQ(mask.delta(), c.size / 2);
    for (int i = 0; i < c.size; ++i) EXPECT_EQ(mask.data()[i], c.taps[i]) << c.size << "," << c.order;
  }
  // size - order must be at least 1, and the order must not be negative.
  EXPECT_THROW(CGauss<float>(2, 2), EFilterNotAvailable);
  EXPECT_THROW(CGauss<float>(3, -1), EFilterNotAvailable);
}

// The same four samples laid along every axis of every container form.
TEST(FilterMask, DerivativeExamplesAlongEveryAxis) {
  // The input holds squares, so results are easy to trace. Size 3 (taps -0.5, 0, 0.5) at x = 0
  // reads the mirrored sample 0: 0.5 * (1 - 0) = 0.5. At x = 3 it gives 0.5 * (9 - 4) = 2.5. Size
  // 2 (taps -1, 1 at offsets 0 and 1) at x = 3 mirrors offset 4 to 3: 9 - 9 = 0.
  const float input[4] = {0, 1, 4, 9};
  struct Case {
    int size;
    float expected[4];
  };
  for (const Case& c : {Case{3, {0.5f, 2.0f, 4.0f, 2.5f}}, Case{2, {1.0f, 3.0f, 5.0f, 0.0f}}}) {
    const CDerivative<float> mask(c.size);
    std::vector<std::pair<const char*, std::function<std::vector<float>()>>> forms = {
        {"vector", [&] {
           // Destinations start at -1, so any output the pass fails to write shows up.
           CVector<float> s(4), d(4, -1.0f);
           for (int i = 0; i < 4; ++i) s(i) = input[i];
           NFilter::filter(s, d, mask);
           return std::vector<float>(d.data(), d.data() + 4);
         }},
        {"matrix x", [&] {
           // Two rows or channels are filtered, and only the second is read, so a pass that
           // handles only the first line fails.
           CMatrix<float> s(4, 2), d(4, 2, -1.0f);
           for (int i = 0; i < 8; ++i) s.data()[i] = input[i % 4];
           NFilter::filter(s, d, mask, 1);
           return std::vector<float>(d.data() + 4, d.data() + 8);
         }},
        {"matrix y", [&] {
           CMatrix<float> s(1, 4), d(1, 4, -1.0f);
           for (int i = 0; i < 4; ++i) s(0, i) = input[i];
           NFilter::filter(s, d, 1, mask);
           return std::vector<float>(d.data(), d.data() + 4);
         }},
        {"tensor x", [&] {
           CTensor<float> s(4, 1, 2), d(4, 1, 2, -1.0f);
           for (int i = 0; i < 8; ++i) s.data()[i] = input[i % 4];
           NFilter::filter(s, d, mask, 1, 1);
           return std::vector<float>(d.data() + 4, d.data() + 8);
         }},
        {"tensor y", [&] {
           CTensor<float> s(1, 4, 1), d(1, 4, 1, -1.0f);
           for (int i = 0; i < 4; ++i) s(0, i, 0) = input[i];
           NFilter::filter(s, d, 1, mask, 1);
           return std::vector<float>(d.data(), d.data() + 4);
         }},
        {"tensor z", [&] {
           CTensor<float> s(1, 1, 4), d(1, 1, 4, -1.0f);
           for (int i = 0; i < 4; ++i) s(0, 0, i) = input[i];
           NFilter::filter(s, d, 1, 1, mask);
           return std::vector<float>(d.data(), d.data() + 4);
         }},
        {"tensor x in place", [&] {
           CTensor<float> s(4, 1, 1);
           for (int i = 0; i < 4; ++i) s(i, 0, 0) = input[i];
           NFilter::filter(s, mask, 1, 1);
           return std::vector<float>(s.data(), s.data() + 4);
         }},
        {"tensor y in place", [&] {
           CTensor<float> s(2, 4, 1);
           // Both columns carry the input, because data()[i] = input[i / 2] with x varying
           // fastest; column 1 is read back.
           for (int i = 0; i < 8; ++i) s.data()[i] = input[i / 2];
           NFilter::filter(s, 1, mask, 1);
           return std::vector<float>{s(1, 0, 0), s(1, 1, 0), s(1, 2, 0), s(1, 3, 0)};
         }},
    };
    for (auto& [name, run] : forms) {
      const std::vector<float> out = run();
      for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], c.expected[i]) << name << " size " << c.size;
    }
  }
}

// Every pass against the plain definition, for masks that are shorter and
// longer than the lines (short lines mirror repeatedly).
TEST(FilterMask, PassesMatchDefinitionBitForBit) {
  // The small tensor has lines of 4 to 7 samples, shorter than the 12-sample reach of CSmooth(4,
  // 3), so those lines mirror several times.
  const CTensor<float> small = randomTensor(7, 5, 4, 1);
  const CTensor<float> large = randomTensor(53, 41, 3, 2);
  // Hand-made masks whose centre lies left of, or beyond, their taps.
  CFilter<float>* leftOf = new CFilter<float>(3, -2);
  CFilter<float>* beyond = new CFilter<float>(2, 4);
  for (CFilter<float>* m : {leftOf, beyond})
    for (int i = 0; i < m->size(); ++i) m->data()[i] = 0.25f * (i + 1);
  // CSmooth(0, 3) is the one-tap identity. Every mask, including the two hand-made ones, is
  // deleted once at the end.
  const CFilter<float>* masks[] = {new CSmooth<float>(1.3f, 3.0f), new CDerivative<float>(4),
                                   new CSmooth<float>(4.0f, 3.0f), new CDerivative<float>(2),
                                   new CGauss<float>(6, 1), new CSmooth<float>(0.0f, 3.0f),
                                   leftOf, beyond};
  for (const CTensor<float>* in : {&small, &large})
    for (const CFilter<float>* mask : masks)
      for (int axis = 0; axis < 3; ++axis) {
        CTensor<float> out(in->xSize(), in->ySize(), in->zSize());
        if (axis == 0) NFilter::filter(*in, out, *mask, 1, 1);
        if (axis == 1) NFilter::filter(*in, out, 1, *mask, 1);
        if (axis == 2) NFilter::filter(*in, out, 1, 1, *mask);
        EXPECT_TRUE(sameBits(out, referenceFilter(*in, *mask, axis)))
            << "axis " << axis << " mask size " << mask->size() << " line " << in->xSize();
      }
  // Matrix and vector forms use the same lines.
  CMatrix<float> m(53, 41), mx(53, 41), my(53, 41);
  // Channel 1 of the large tensor is copied into m, so the matrix results are compared with
  // channel 1 of the tensor reference; v takes row 7 of it.
  large.getMatrix(m, 1);
  NFilter::filter(m, mx, *masks[0], 1);
  NFilter::filter(m, my, 1, *masks[0]);
  const CTensor<float> rx = referenceFilter(large, *masks[0], 0);
  const CTensor<float> ry = referenceFilter(large, *masks[0], 1);
  CVector<float> v(53), vout(53);
  for (int x = 0; x < 53; ++x) v(x) = m(x, 7);
  NFilter::filter(v, vout, *masks[0]);
  for (int y = 0; y < 41; ++y)
    for (int x = 0; x < 53; ++x) {
      ASSERT_EQ(mx(x, y), rx(x, y, 1));
      ASSERT_EQ(my(x, y), ry(x, y, 1));
    }
  for (int x = 0; x < 53; ++x) ASSERT_EQ(vout(x), rx(x, 7, 1));
  for (const CFilter<float>* mask : masks) delete mask;
}

// The three planes cover a normal size, planes narrower than the reach, and a single sample.
TEST(PlaneCorrelation, MatchesTheFilterPassesBitForBit) {
  // The derivative sizes have their own loops; the smoothing mask takes the
  // general one. Planes narrower than the reach mirror repeatedly.
  const CFilter<float>* masks[] = {new CDerivative<float>(3), new CDerivative<float>(5),
                                   new CSmooth<float>(1.3f, 3.0f), new CDerivative<float>(2)};
  for (const CTensor<float>& in : {randomTensor(53, 41, 1, 4), randomTensor(2, 3, 1, 5),
                                   randomTensor(1, 1, 1, 6)})
    for (const CFilter<float>* mask : masks) {
      const int w = in.xSize(), h = in.ySize();
      CTensor<float> rows(w, h, 1), columns(w, h, 1);
      NFilter::correlateRows(*mask, in.data(), rows.data(), w, h);
      NFilter::correlateColumns(*mask, in.data(), columns.data(), w, h);
      EXPECT_TRUE(sameBits(rows, referenceFilter(in, *mask, 0))) << w << "x" << h << " " << mask->size();
      EXPECT_TRUE(sameBits(columns, referenceFilter(in, *mask, 1))) << w << "x" << h << " " << mask->size();
    }
  for (const CFilter<float>* mask : masks) delete mask;
  // Both calls must throw EInvalidArgument: a three-tap mask with delta -1, and a 17-tap mask with
  // delta 8, each on a 2x2 plane.
  const CFilter<float> offCentre(3, -1), wide(17, 8);
  float plane[4] = {1, 2, 3, 4}, out[4];
  EXPECT_THROW(NFilter::correlateRows(offCentre, plane, out, 2, 2), EInvalidArgument);
  EXPECT_THROW(NFilter::correlateColumns(wide, plane, out, 2, 2), EInvalidArgument);
}

TEST(PlaneCorrelation, MirrorIndex) {
  // Traced: -6 on n = 2 goes -6 -> 5 -> -2 -> 1. -11 on n = 3 goes 10 -> -5 -> 4 -> 1. Unlike
  // reflect, n = 0 returns 0.
  const struct { int i, n, expected; } cases[] = {
      {0, 5, 0}, {4, 5, 4}, {-1, 5, 0}, {-2, 5, 1}, {5, 5, 4}, {6, 5, 3},
      {-6, 2, 1}, {7, 2, 0}, {-3, 1, 0}, {2, 0, 0}, {-11, 3, 1}};
  for (const auto& c : cases) EXPECT_EQ(NFilter::mirrorIndex(c.i, c.n), c.expected) << c.i << " " << c.n;
}

TEST(FilterMask, ConstantsStayConstantAndDerivativesVanish) {
  // The 1-sample lines mirror every tap onto the same sample, so smoothing must still give 37.5
  // and every derivative 0.
  for (int n : {1, 2, 3, 9, 40}) {
    CTensor<float> in(n, n, 2, 37.5f), out(n, n, 2);
    for (float sigma : {0.5f, 1.0f, 3.0f}) {
      NFilter::filter(in, out, CSmooth<float>(sigma, 3.0f), 1, 1);
      for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out.data()[i], 37.5f, 1e-4f) << n;
      NFilter::filter(in, out, 1, CSmooth<float>(sigma, 3.0f), 1);
      for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out.data()[i], 37.5f, 1e-4f) << n;
    }
    for (int size = 2; size <= 10; ++size) {
      NFilter::filter(in, out, CDerivative<float>(size), 1, 1);
      for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out.data()[i], 0.0f, 1e-4f) << n;
    }
  }
}

TEST(FilterMask, SizeMismatchThrowsAndLeavesDestination) {
  const CSmooth<float> mask(1.0f, 2.0f);
  // dst has the same 72 elements as src, but x and y swapped; each pass must still throw and leave
  // every 7 in place, so sizes are compared per dimension.
  CTensor<float> src(6, 4, 3, 1.0f), dst(4, 6, 3, 7.0f);
  EXPECT_THROW(NFilter::filter(src, dst, mask, 1, 1), EFilterIncompatibleSize);
  EXPECT_THROW(NFilter::filter(src, dst, 1, mask, 1), EFilterIncompatibleSize);
  EXPECT_THROW(NFilter::filter(src, dst, 1, 1, mask), EFilterIncompatibleSize);
  for (std::size_t i = 0; i < dst.size(); ++i) ASSERT_EQ(dst.data()[i], 7.0f);
  CMatrix<float> ms(5, 5, 1.0f), md(5, 4, 7.0f);
  EXPECT_THROW(NFilter::filter(ms, md, mask, 1), EFilterIncompatibleSize);
  EXPECT_THROW(NFilter::filter(ms, md, 1, mask), EFilterIncompatibleSize);
  CVector<float> vs(5, 1.0f), vd(6, 7.0f);
  EXPECT_THROW(NFilter::filter(vs, vd, mask), EFilterIncompatibleSize);
  EXPECT_EQ(md(0, 0), 7.0f);
  EXPECT_EQ(vd(0), 7.0f);
}

// Filtering in place must give the same bits as filtering into a separate tensor. The expected
// result is taken from an untouched copy of t for each axis.
TEST(FilterMask, SameObjectAsSourceAndDestinationFiltersInPlace) {
  const CDerivative<float> mask(3);
  CTensor<float> t = randomTensor(9, 8, 3, 3);
  for (int axis = 0; axis < 3; ++axis) {
    const CTensor<float> expected = referenceFilter(t, mask, axis);
    CTensor<float> data = t;
    if (axis == 0) NFilter::filter(data, data, mask, 1, 1);
    if (axis == 1) NFilter::filter(data, data, 1, mask, 1);
    if (axis == 2) NFilter::filter(data, data, 1, 1, mask);
    EXPECT_TRUE(sameBits(data, expected)) << axis;
  }
  CMatrix<float> m(9, 8);
  t.getMatrix(m, 0);
  NFilter::filter(m, m, mask, 1);
  // At x = 0 the left neighbour mirrors to sample 0, giving -0.5*t0 + 0*t0 + 0.5*t1. Both products
  // are exact halves, so the sum rounds like (t1 - t0) * 0.5.
  EXPECT_EQ(m(0, 3), (t(1, 3, 0) - t(0, 3, 0)) * 0.5f);
}

TEST(BoxFilter, ClippedTensorMeans) {
  CTensor<float> line(4, 1, 1), out;
  for (int i = 0; i < 4; ++i) line(i, 0, 0) = i + 1.0f;
  NFilter::boxFilterX(line, out, 3);
  const float expected[4] = {1.5f, 2.0f, 3.0f, 3.5f};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out(i, 0, 0), expected[i]);
  // The same column down y.
  CTensor<float> column(1, 4, 1), outY;
  for (int i = 0; i < 4; ++i) column(0, i, 0) = i + 1.0f;
  NFilter::boxFilterY(column, outY, 3);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(outY(0, i, 0), expected[i]);

  // Size 4 acts as 5; a window wider than the line averages everything; the
  // y pass is the x pass on the transposed tensor, bit for bit.
  const CTensor<float> t = randomTensor(30, 23, 2, 4);
  // Size 1 gives r = 0, a plain copy. Size 4 must equal size 5. Size 61 is wider than both the 30
  // and the 23 samples of a line.
  for (int size : {1, 4, 7, 61}) {
    CTensor<float> a, b, c;
    NFilter::boxFilterX(t, a, size);
    NFilter::boxFilterX(t, b, size % 2 == 0 ? size + 1 : size);
    EXPECT_TRUE(sameBits(a, b)) << size;
    NFilter::boxFilterY(transposeXY(t), c, size);
    EXPECT_TRUE(sameBits(transposeXY(c), a)) << size;
    // In place along x (46 rows: several tiles of rows, the last one short).
    CTensor<float> same = t;
    NFilter::boxFilterX(same, same, size);
    EXPECT_TRUE(sameBits(same, a)) << size;
    // In place along y: 150 columns are three strips, the last one short.
    const CTensor<float> wide = randomTensor(150, 41, 2, 5);
    CTensor<float> copied, inPlace = wide;
    NFilter::boxFilterY(wide, copied, size);
    NFilter::boxFilterY(inPlace, inPlace, size);
    EXPECT_TRUE(sameBits(inPlace, copied)) << size;
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 23; ++y) {
        float expected[30];
        // Reads 30 floats from &t(0, y, z), which requires a row's x samples to be contiguous.
        referenceBox(&t(0, y, z), expected, 30, size);
        for (int x = 0; x < 30; ++x) ASSERT_EQ(a(x, y, z), expected[x]) << size;
      }
  }
}

TEST(BoxFilter, MirroredMatrixMeans) {
  CMatrix<float> line(4, 1), out;
  for (int i = 0; i < 4; ++i) line(i, 0) = i + 1.0f;
  NFilter::boxFilterX(line, out, 3);
  const float third = 1.0f / 3.0f;
  // With mirroring, 1..4 becomes 1,1,2,3,4,4, so x = 0 sums 4 and x = 3 sums 11. Each sum is
  // divided by the full window of 3.
  const float expected[4] = {4.0f * third, 6.0f * third, 9.0f * third, 11.0f * third};
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(out(i, 0), expected[i]);
  CMatrix<float> column(1, 4), outY;
  for (int i = 0; i < 4; ++i) column(0, i) = i + 1.0f;
  NFilter::boxFilterY(column, outY, 2);  // raised to 3
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(outY(0, i), expected[i]);
  // A window longer than the line mirrors repeatedly: a constant stays.
  CMatrix<float> flat(3, 2, 5.0f), flatOut;
  // Width 3 with an 11-wide window has a reach of 5, so the mirror folds more than once.
  NFilter::boxFilterX(flat, flatOut, 11);
  EXPECT_FLOAT_EQ(flatOut(1, 1), 5.0f);
}

TEST(RecursiveSmooth, SmoothsLikeAGaussian) {
  // Constant lines stay constant away from the ends (the recursion starts
  // from one-sided initial values); an impulse keeps its mass and spreads
  // with the standard deviation 2/alpha of the recursion's continuous kernel
  // (1 + alpha|x|) exp(-alpha|x|), that is 0.8 sqrt(pi) sigma.
  for (float sigma : {0.8f, 1.0f, 2.5f}) {
    CMatrix<float> flat(80, 3, 12.0f);
    NFilter::recursiveSmoothX(flat, sigma);
    // Only the middle is checked, because the start values bend the constant near the ends.
    for (int x = 25; x < 55; ++x) EXPECT_NEAR(flat(x, 1), 12.0f, 2e-3f) << sigma;
    CMatrix<float> impulse(81, 1, 0.0f);
    impulse(40, 0) = 1.0f;
    NFilter::recursiveSmoothX(impulse, sigma);
    double mass = 0, variance = 0;
    for (int x = 0; x < 81; ++x) {
      mass += impulse(x, 0);
      variance += impulse(x, 0) * (x - 40.0) * (x - 40.0);
      if (x > 0 && x < 40) {
        EXPECT_LT(impulse(x - 1, 0), impulse(x, 0));
      }
      EXPECT_NEAR(impulse(x, 0), impulse(80 - x, 0), 1e-6f);
    }
    EXPECT_NEAR(mass, 1.0, 1e-4);
    // 2 / alpha = 2 * sigma * sqrt(pi) / 2.5 = 0.8 sqrt(pi) sigma, about 1.418 for sigma = 1. A 5%
    // tolerance is allowed.
    const double spread = 0.8 * std::sqrt(3.14159265) * sigma;
    EXPECT_NEAR(std::sqrt(variance), spread, 0.05 * spread) << sigma;
  }
}

TEST(RecursiveSmooth, EveryLineFollowsTheRecursion) {
  // Lines are smoothed many at a time; each must follow the recursion.
  const CTensor<float> t = randomTensor(70, 37, 2, 5);
  for (float sigma : {0.8f, 3.0f}) {
    CTensor<float> expected = t;
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 37; ++y) referenceRecursive(&expected(0, y, z), 70, sigma);
    CTensor<float> rows = t;
    NFilter::recursiveSmoothX(rows, sigma);
    EXPECT_TRUE(sameBits(rows, expected));
    CTensor<float> cols = transposeXY(t);
    // The y pass on the transposed tensor, transposed back, must match the row reference bit for
    // bit.
    NFilter::recursiveSmoothY(cols, sigma);
    EXPECT_TRUE(sameBits(transposeXY(cols), expected));
    CMatrix<float> m(70, 37), mt(37, 70);
    t.getMatrix(m, 1);
    transposeXY(t).getMatrix(mt, 1);
    NFilter::recursiveSmoothX(m, sigma);
    NFilter::recursiveSmoothY(mt, sigma);
    for (int y = 0; y < 37; ++y)
      for (int x = 0; x < 70; ++x) {
        ASSERT_EQ(m(x, y), expected(x, y, 1));
        ASSERT_EQ(mt(y, x), expected(x, y, 1));
      }
  }
}

TEST(RecursiveSmooth, ShortLinesAndInvalidSigma) {
  // A single sample keeps its value; two samples give finite values.
  CMatrix<float> one(1, 1, 5.0f);
  NFilter::recursiveSmoothX(one, 1.0f);
  NFilter::recursiveSmoothY(one, 1.0f);
  EXPECT_NEAR(one(0, 0), 5.0f, 1e-5f);
  CMatrix<float> two(2, 2, 5.0f);
  NFilter::recursiveSmoothX(two, 1.0f);
  NFilter::recursiveSmoothY(two, 1.0f);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isfinite(two.data()[i]));
  CTensor<float> t = randomTensor(6, 5, 2, 6);
  const CTensor<float> original = t;
  for (float sigma : {0.0f, -2.0f}) {
    NFilter::recursiveSmoothX(t, sigma);
    NFilter::recursiveSmoothY(t, sigma);
  }
  // After non-positive sigmas the data must be unchanged bit for bit.
  EXPECT_TRUE(sameBits(t, original));
}

TEST(FilterThreads, ParallelPassesDoNotDependOnThreadCount) {
  const CTensor<float> in = randomTensor(131, 97, 3, 7);
  const CSmooth<float> smooth(1.7f, 3.0f);
  // Every pass that may run on threads is listed, including the in-place, box and recursive forms.
  // Each result is compared between one and four threads.
  std::vector<std::pair<const char*, std::function<CTensor<float>()>>> passes = {
      {"x", [&] { CTensor<float> o(131, 97, 3); NFilter::filter(in, o, smooth, 1, 1); return o; }},
      {"y", [&] { CTensor<float> o(131, 97, 3); NFilter::filter(in, o, 1, smooth, 1); return o; }},
      {"z", [&] { CTensor<float> o(131, 97, 3); NFilter::filter(in, o, 1, 1, smooth); return o; }},
      {"x in place", [&] { CTensor<float> o = in; NFilter::filter(o, smooth, 1, 1); return o; }},
      {"y in place", [&] { CTensor<float> o = in; NFilter::filter(o, 1, smooth, 1); return o; }},
      {"box x", [&] { CTensor<float> o; NFilter::boxFilterX(in, o, 7); return o; }},
      {"box y", [&] { CTensor<float> o; NFilter::boxFilterY(in, o, 7); return o; }},
      {"recursive x", [&] { CTensor<float> o = in; NFilter::recursiveSmoothX(o, 0.8f); return o; }},
      {"recursive y", [&] { CTensor<float> o = in; NFilter::recursiveSmoothY(o, 0.8f); return o; }},
  };
  for (auto& [name, pass] : passes) {
    CTensor<float> single, many;
    runWithThreadCounts(pass, single, many);
    EXPECT_TRUE(sameBits(single, many)) << name;
  }
}

TEST(FilterShapes, EmptyAndDegenerateContainersAreHandled) {
  const CSmooth<float> mask(1.0f, 3.0f);
  // Each list has one zero dimension, or is a single sample. Filtering and smoothing must not fail
  // on them, and the box filters must resize o to t's size.
  for (const auto& dims : {std::vector<int>{0, 0, 0}, std::vector<int>{0, 5, 2},
                           std::vector<int>{5, 0, 2}, std::vector<int>{5, 4, 0},
                           std::vector<int>{1, 1, 1}}) {
    CTensor<float> t(dims[0], dims[1], dims[2], 2.0f), o(dims[0], dims[1], dims[2]);
    NFilter::filter(t, o, mask, 1, 1);
    NFilter::filter(t, o, 1, mask, 1);
    NFilter::filter(t, o, 1, 1, mask);
    NFilter::filter(t, mask, 1, 1);
    NFilter::filter(t, 1, mask, 1);
    NFilter::boxFilterX(t, o, 5);
    NFilter::boxFilterY(t, o, 5);
    NFilter::recursiveSmoothX(t, 1.0f);
    NFilter::recursiveSmoothY(t, 1.0f);
    EXPECT_EQ(o.size(), t.size());
    // Every in-place step preserves a constant single sample: the smoothing mask sums to 1, and
    // the recursion keeps mass.
    if (t.size() == 1) {
      EXPECT_NEAR(t.data()[0], 2.0f, 1e-5f);
    }
  }
  // Default-constructed matrices are empty; the box filter must leave the destination empty too.
  CMatrix<float> m, mo;
  NFilter::filter(m, mo, mask, 1);
  NFilter::boxFilterY(m, mo, 3);
  NFilter::recursiveSmoothY(m, 1.0f);
  EXPECT_EQ(mo.size(), 0);
}
