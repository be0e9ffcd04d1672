/*
 * Checks cornerMeasure against images with known structure. Constant images and images that vary
 * only in x must give zero. A bright square must peak near its four corners and stay low on its
 * sides, in its interior and far outside it. Three identical channels must triple the map, and the
 * result must be bitwise identical with one or four OpenMP threads.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>

#include "filter/corners.h"

namespace {

// Starts from 0, so a map with no positive value yields 0.
float maxOf(const CMatrix<float>& m) {
  float v = 0.0f;
  for (int i = 0; i < m.size(); ++i) v = std::max(v, m.data()[i]);
  return v;
}

// Bright square [lo, hi) x [lo, hi) on a dark background, in every channel.
CTensor<float> square(int n, int lo, int hi, int channels) {
  CTensor<float> t(n, n, channels, 10.0f);
  for (int z = 0; z < channels; ++z)
    for (int y = lo; y < hi; ++y)
      for (int x = lo; x < hi; ++x) t(x, y, z) = 200.0f;
  return t;
}

}  // namespace

TEST(Corners, FlatAndOneDimensionalImagesHaveNoCorners) {
  CTensor<float> flat(20, 15, 3, 128.0f);
  // Preset to a wrong size and nonzero values, so the asserts below check that cornerMeasure
  // resizes and overwrites it.
  CMatrix<float> corners(3, 3, 5.0f);
  NFilter::cornerMeasure(flat, corners, 1.0f);
  ASSERT_EQ(corners.xSize(), 20);
  ASSERT_EQ(corners.ySize(), 15);
  for (int i = 0; i < corners.size(); ++i) ASSERT_EQ(corners.data()[i], 0.0f);

  // Vertical stripes and a vertical edge vary along x only: J22 = J12 = 0.
  CTensor<float> stripes(24, 18, 2), edge(24, 18, 1);
  for (int y = 0; y < 18; ++y)
    for (int x = 0; x < 24; ++x) {
      // Bands three pixels wide alternate between 30 and 220, and the second channel is a ramp in
      // x, so neither channel has a y derivative.
      stripes(x, y, 0) = (x / 3) % 2 ? 220.0f : 30.0f;
      stripes(x, y, 1) = 100.0f + 5.0f * x;
      edge(x, y, 0) = x < 11 ? 0.0f : 255.0f;
    }
  for (CTensor<float>* image : {&stripes, &edge}) {
    NFilter::cornerMeasure(*image, corners, 2.5f);
    for (int i = 0; i < corners.size(); ++i) ASSERT_NEAR(corners.data()[i], 0.0f, 1e-2f);
  }
}

TEST(Corners, SquarePeaksAtItsCorners) {
  CTensor<float> image = square(40, 12, 28, 1);
  CMatrix<float> corners;
  NFilter::cornerMeasure(image, corners, 1.0f);
  const float peak = maxOf(corners);
  ASSERT_GT(peak, 100.0f);
  // The maximum within a few pixels of each corner reaches the global peak.
  const int cornersXY[4][2] = {{12, 12}, {27, 12}, {12, 27}, {27, 27}};
  for (const auto& c : cornersXY) {
    float local = 0.0f;
    for (int y = c[1] - 2; y <= c[1] + 2; ++y)
      for (int x = c[0] - 2; x <= c[0] + 2; ++x) local = std::max(local, corners(x, y));
    EXPECT_GT(local, 0.9f * peak) << c[0] << "," << c[1];
  }
  // Along the middle of the sides and far from the square the value is small.
  for (const auto& p : {std::pair{20, 12}, std::pair{20, 27}, std::pair{12, 20}, std::pair{27, 20},
                        std::pair{20, 20}, std::pair{3, 3}})
    EXPECT_LT(corners(p.first, p.second), 0.01f * peak) << p.first << "," << p.second;
}

TEST(Corners, IdenticalChannelsScaleTheMeasure) {
  CTensor<float> one = square(32, 9, 21, 1);
  CTensor<float> three = square(32, 9, 21, 3);
  CMatrix<float> c1, c3;
  NFilter::cornerMeasure(one, c1, 1.0f);
  NFilter::cornerMeasure(three, c3, 1.0f);
  const float peak = maxOf(c1);
  // Each channel adds the same products to J11, J22 and J12, so all three entries, and hence the
  // eigenvalue, scale by 3; the tolerance is relative to the one-channel peak.
  for (int i = 0; i < c1.size(); ++i) ASSERT_NEAR(c3.data()[i], 3.0f * c1.data()[i], 1e-4f * peak);
}

TEST(Corners, ResultDoesNotDependOnThreadCount) {
  CTensor<float> image(150, 120, 3);
  for (int z = 0; z < 3; ++z)
    for (int y = 0; y < 120; ++y)
      for (int x = 0; x < 150; ++x)
        image(x, y, z) = 128.0f + 100.0f * std::sin(0.3f * x + 0.2f * z) * std::cos(0.17f * y);
  // Restored below so that later tests keep the default thread count.
  const int saved = omp_get_max_threads();
  CMatrix<float> single, many;
  omp_set_num_threads(1);
  NFilter::cornerMeasure(image, single, 2.5f);
  omp_set_num_threads(4);
  NFilter::cornerMeasure(image, many, 2.5f);
  omp_set_num_threads(saved);
  EXPECT_GT(maxOf(single), 1.0f);
  // memcmp demands bitwise equality, not closeness.
  EXPECT_EQ(std::memcmp(single.data(), many.data(), sizeof(float) * single.size()), 0);
}
