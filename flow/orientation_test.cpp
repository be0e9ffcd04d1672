/*
 * Checks that NOrientation::bins gives the same bins as the single-gradient NOrientation::bin and
 * bit-identical magnitudes over a broad set of gradients, then pins bin() on the axes and the
 * diagonal.
 */
#include "flow/orientation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Comparing bit patterns makes NaN magnitudes match each other and tells +0 from -0.
std::uint32_t bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The fast bins must equal the arc-tangent definition for every gradient:
// image-like integer gradients, random ones over many magnitudes, gradients
// pointing at every bin border and one float step either side of it, and
// the signed zeros, infinities and NaN.
TEST(OrientationTest, FastBinsEqualTheDefinition) {
  std::vector<float> gx, gy;
  auto add = [&](float a, float b) {
    gx.push_back(a);
    gy.push_back(b);
  };
  for (int a = -40; a <= 40; ++a)
    for (int b = -40; b <= 40; ++b) add(static_cast<float>(a), static_cast<float>(b));
  std::uint32_t state = 12345u;
  auto uniform = [&] {
    // A linear congruential step; its top 24 bits divided by 2^24 give [0, 1), mapped to [-1, 1).
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f * 2.0f - 1.0f;
  };
  for (int i = 0; i < 200000; ++i) {
    // Scales cycle from 2^-30 to 2^29.
    const float scale = std::ldexp(1.0f, i % 60 - 30);
    add(uniform() * scale, uniform() * scale);
  }
  const double kPiF = static_cast<double>(3.1415927f);
  for (int k = 0; k <= NOrientation::kBins; ++k) {
    // The angle that bin() shifts by pi onto border k exactly; k = 0 gives -pi, k = 15 gives +pi.
    const double border = k / static_cast<double>(2.387324f) - kPiF;
    for (const float length : {1e-3f, 1.0f, 7.0f, 300.0f}) {
      const float a = static_cast<float>(length * std::cos(border));
      const float b = static_cast<float>(length * std::sin(border));
      for (const float da : {std::nextafter(a, -1e9f), a, std::nextafter(a, 1e9f)})
        for (const float db : {std::nextafter(b, -1e9f), b, std::nextafter(b, 1e9f)}) add(da, db);
    }
  }
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const float a : {0.0f, -0.0f, 1.0f, -1.0f, 1e-40f, -1e-40f, inf, -inf, nan})
    for (const float b : {0.0f, -0.0f, 1.0f, -1.0f, 1e-40f, -1e-40f, inf, -inf, nan}) add(a, b);

  const std::size_t n = gx.size();
  std::vector<int> bin(n);
  std::vector<float> magnitude(n);
  NOrientation::bins(gx.data(), gy.data(), n, bin.data(), magnitude.data());
  for (std::size_t i = 0; i < n; ++i) {
    const float a = gx[i], b = gy[i];
    // Zero gradients are expected as -1 from bins(); all others follow bin().
    const int expected = a == 0.0f && b == 0.0f ? -1 : NOrientation::bin(a, b);
    ASSERT_EQ(bin[i], expected) << "gradient (" << a << ", " << b << ")";
    ASSERT_EQ(bits(magnitude[i]), bits(std::sqrt(a * a + b * b))) << "gradient (" << a << ", " << b << ")";
  }
}

TEST(OrientationTest, BinsOfTheAxesAndTheClosingAngle) {
  const struct {
    float gx, gy;
    int bin;
  } cases[] = {{1, 0, 7}, {0, 1, 11}, {-1, 0, 0}, {-1, -0.0f, 0}, {0, -1, 3}, {1, 1, 9}};
  for (const auto& c : cases) EXPECT_EQ(NOrientation::bin(c.gx, c.gy), c.bin) << c.gx << "," << c.gy;
}

}  // namespace
