#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "clustering/exp_lanes.h"
#include "clustering/test_tracks.h"
#include "core/vector_path.h"

namespace {

TestClusteringVelo makeClusterer() { return TestClusteringVelo(0, 20, 4, 64, 48, -1, 60.0f); }

// Motion difference D recovered from an affinity exp(-D * |mean_a - mean_b| * 0.1).
double recoveredD(float w, double meanDistance) { return -std::log(static_cast<double>(w)) / (meanDistance * 0.1); }

TEST(Affinity, TrajectoriesSharingAtMostOneFrameAreUnrelated) {
  TestClusteringVelo c = makeClusterer();
  for (int startB : {3, 5}) {
    CTrack a = movingTrack(0, 0, 0, 3, 1.0f, 0.0f);  // frames 0..3
    CTrack b = movingTrack(4, 0, startB, 2, 0.0f, 1.0f);
    EXPECT_EQ(c.computeDistance(a, b), 0.0f) << startB;
    c.computeNearestNeighbors(a, b, 0, 1);
    for (int q = 0; q < 12; ++q) {
      EXPECT_EQ(a.mNeighbors(q), -1);
      EXPECT_EQ(b.mNeighbors(q), -1);
    }
  }
}

TEST(Affinity, EqualMotionGivesFullAffinity) {
  TestClusteringVelo c = makeClusterer();
  CTrack a = movingTrack(0, 0, 0, 8, 1.5f, -0.5f);
  CTrack b = movingTrack(40, 30, 2, 9, 1.5f, -0.5f);
  EXPECT_EQ(c.computeDistance(a, b), 1.0f);
}

TEST(Affinity, MotionVectorDistance) {
  TestClusteringVelo c = makeClusterer();
  // a moves (1, 0) per frame with variation 2 per frame, b moves (0, 2) with 1.
  CTrack a = movingTrack(0, 0, 0, 6, 1.0f, 0.0f, 2.0f);
  CTrack b = movingTrack(10, 10, 1, 5, 0.0f, 2.0f, 1.0f);
  // Step 1..3 (k = 2): motions (2, 0) and (0, 4), variations 4 and 2: (16 + 4) / 4.
  EXPECT_FLOAT_EQ(c.computeMotionVectorDistance(a, b, 1, 2), 5.0f);
  EXPECT_FLOAT_EQ(c.computeMotionVectorDistance(b, a, 2, 1), 5.0f);
  // b does not exist at frame 0.
  EXPECT_TRUE(std::isnan(c.computeMotionVectorDistance(a, b, 0, 2)));
}

TEST(Affinity, ShortWindowsUseEveryStepLengthScaledByItsInverse) {
  TestClusteringVelo c = makeClusterer();
  // Three common frames. The variation rises by 10 and falls by 9, so the
  // two-frame step (variation 1, motion 3) dominates: D = 9 / 2.
  CTrack a = makeTrack(0, 0, 0, {{0, 0, 10}, {0, 0, 1}});
  CTrack b = makeTrack(20, 0, 0, {{21, 0, 10}, {23, 0, 1}});
  const double mean = (20.0 + 21.0 + 23.0) / 3.0;
  EXPECT_NEAR(recoveredD(c.computeDistance(a, b), mean), 4.5, 1e-4);
}

TEST(Affinity, LongWindowsUseOnlyFiveFrameSteps) {
  TestClusteringVelo c = makeClusterer();
  // b jitters by one pixel every frame; over five frames it moves one pixel.
  struct Case {
    int stored;        // stored points, common frames = stored + 1
    double expectedD;  // 4 steps: every step length counts; 5 and 6: only 5-frame steps
  } cases[] = {{4, 1.0}, {5, 0.2 / 25.0}, {6, 0.2 / 25.0}};
  for (const Case& k : cases) {
    std::vector<TrackPoint> pa, pb;
    double sum = 20.0;
    for (int f = 1; f <= k.stored; ++f) {
      pa.push_back({0, 0, static_cast<float>(f)});
      const float x = (f % 2) ? 21.0f : 20.0f;
      pb.push_back({x, 0, static_cast<float>(f)});
      sum += x;
    }
    CTrack a = makeTrack(0, 0, 0, pa);
    CTrack b = makeTrack(20, 0, 0, pb);
    EXPECT_NEAR(recoveredD(c.computeDistance(a, b), sum / (k.stored + 1)), k.expectedD, k.expectedD * 1e-3)
        << k.stored;
  }
}

TEST(Affinity, UndefinedTermsAreSkipped) {
  TestClusteringVelo c = makeClusterer();
  // First step: no motion and no variation (0/0, not a number); second step:
  // one pixel of difference at variation 1. D = 1.
  CTrack a = makeTrack(0, 0, 0, {{0, 0, 0}, {0, 0, 1}});
  CTrack b = makeTrack(30, 0, 0, {{30, 0, 0}, {31, 0, 1}});
  EXPECT_NEAR(recoveredD(c.computeDistance(a, b), (30.0 + 30.0 + 31.0) / 3.0), 1.0, 1e-4);
  // Every term undefined: D stays 0.
  CTrack s1 = makeTrack(0, 0, 0, {{0, 0, 0}, {0, 0, 0}});
  CTrack s2 = makeTrack(9, 9, 0, {{9, 9, 0}, {9, 9, 0}});
  EXPECT_EQ(c.computeDistance(s1, s2), 1.0f);
  // A difference without variation is infinitely far.
  CTrack m = makeTrack(9, 9, 0, {{10, 9, 0}, {10, 9, 0}});
  EXPECT_EQ(c.computeDistance(s1, m), 0.0f);
}

TEST(Affinity, MeanPositionTruncatesOnlyTheFirstCommonSample) {
  TestClusteringVelo c = makeClusterer();
  // Common frames 1..2; a's sample at frame 1 is (5.75, 0) -> 5, the last one
  // stays 6.5: mean 5.75. b sits still at 0. The offset lands in the lists.
  CTrack a = makeTrack(0, 0, 0, {{5.75f, 0, 1}, {6.5f, 0, 2}});
  CTrack b = makeTrack(0, 0, 1, {{0, 0, 1}});
  c.computeNearestNeighbors(a, b, 0, 1);
  EXPECT_EQ(a.mNeighbors(0), 1);
  EXPECT_FLOAT_EQ(a.mNeighborDX(0), -5.75f);
  EXPECT_EQ(b.mNeighbors(0), 0);
  EXPECT_FLOAT_EQ(b.mNeighborDX(0), 5.75f);
  EXPECT_EQ(a.mNeighbors(1), -1);
}

// Static trajectory at an integer point over frames 0..1.
CTrack still(int x, int y) { return makeTrack(x, y, 0, {{static_cast<float>(x), static_cast<float>(y), 1}}); }

TEST(NearestNeighbors, ListStaysSortedKeepsTwelveAndRefusesDuplicates) {
  TestClusteringVelo c = makeClusterer();
  std::vector<CTrack> t;
  t.push_back(still(0, 0));
  // Distances 12, 11, ..., 1 entered in decreasing order.
  for (int d = 12; d >= 1; --d) t.push_back(still(d, 0));
  for (int i = 1; i < static_cast<int>(t.size()); ++i) c.computeNearestNeighbors(t[0], t[i], 0, i);
  for (int q = 0; q < 12; ++q) {
    EXPECT_EQ(t[0].mNeighbors(q), 12 - q);  // track 12 - q is at distance q + 1
    EXPECT_EQ(t[0].mNeighborDX(q), static_cast<float>(q + 1));
  }
  // The other side records the reverse offset.
  EXPECT_EQ(t[5].mNeighbors(0), 0);
  EXPECT_EQ(t[5].mNeighborDX(0), -8.0f);

  // Already listed: no second entry.
  c.computeNearestNeighbors(t[0], t[3], 0, 3);
  for (int q = 0; q < 12; ++q) EXPECT_EQ(t[0].mNeighbors(q), 12 - q);

  // Farther than the twelfth: ignored. Equal to it: replaces it. Equal to an
  // inner entry: goes in front of it.
  t.push_back(still(0, 13));  // 13
  t.push_back(still(0, 12));  // 14
  t.push_back(still(0, 5));   // 15
  c.computeNearestNeighbors(t[0], t[13], 0, 13);
  EXPECT_EQ(t[0].mNeighbors(11), 1);
  c.computeNearestNeighbors(t[0], t[14], 0, 14);
  EXPECT_EQ(t[0].mNeighbors(11), 14);
  EXPECT_EQ(t[0].mNeighborDY(11), 12.0f);
  c.computeNearestNeighbors(t[0], t[15], 0, 15);
  EXPECT_EQ(t[0].mNeighbors(4), 15);
  EXPECT_EQ(t[0].mNeighbors(5), 8);  // the old entry at distance 5
  EXPECT_EQ(t[0].mNeighbors(11), 2);  // distance 11; 14 dropped out
}

TEST(DistanceTransform, MatchesBruteForceOnInitialCosts) {
  TestClusteringVelo c = makeClusterer();
  std::mt19937 rng(7);
  for (int trial = 0; trial < 4; ++trial) {
    const int w = 5 + trial * 3, h = 4 + trial * 2;
    CMatrix<float> m(w, h, 1e20f);
    for (int i = 0; i < 3 + trial; ++i) m(rng() % w, rng() % h) = 0.0f;
    if (trial >= 2)  // costs left from an earlier pass combine with new zeros
      for (int i = 0; i < 4; ++i) m(rng() % w, rng() % h) = static_cast<float>(rng() % 7);
    CMatrix<float> expected(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        float best = 1e20f;
        for (int py = 0; py < h; ++py)
          for (int px = 0; px < w; ++px)
            if (m(px, py) < 1e19f)
              best = std::min(best, static_cast<float>((x - px) * (x - px) + (y - py) * (y - py)) + m(px, py));
        expected(x, y) = best;
      }
    c.euclideanDistanceTransform(m);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) EXPECT_EQ(m(x, y), expected(x, y)) << trial << " " << x << "," << y;
  }
  // Nothing processed yet: the map stays empty.
  CMatrix<float> empty(6, 5, 1e20f);
  c.euclideanDistanceTransform(empty);
  for (int i = 0; i < empty.size(); ++i) EXPECT_EQ(empty.data()[i], 1e20f);
}

// Checks the vector exp on p[0 .. n) (n a multiple of 8): every lane not
// marked unsure has the library's bits; returns the unsure lanes.
__attribute__((target("avx512f"))) long checkExpLanes(const std::vector<float>& p) {
  long unsure = 0;
  for (std::size_t i = 0; i < p.size(); i += 8) {
    __mmask8 marks = 0;
    alignas(32) float out[8];
    _mm256_store_ps(out, NAffinity::expOfNegative(_mm256_loadu_ps(p.data() + i), marks));
    for (int l = 0; l < 8; ++l) {
      if ((marks >> l) & 1) {
        ++unsure;
        continue;
      }
      const float want = static_cast<float>(std::exp(static_cast<double>(-p[i + l])));
      EXPECT_EQ(std::memcmp(&out[l], &want, sizeof want), 0) << p[i + l];
    }
  }
  return unsure;
}

// The affinities' exp gives the library's float wherever it does not ask for
// the library: over a spread of inputs from 0 (both signs) to just below 3,
// and on inputs where the float rounding is too close to call, which it
// must mark.
TEST(Affinity, VectorExpGivesTheLibrarysFloat) {
  if (vectorPath() != EVectorPath::Avx512) GTEST_SKIP() << "no AVX-512";
  std::vector<float> p = {0.0f, -0.0f, std::nextafter(3.0f, 0.0f), 1.0f, 2.0f, 0.5f, 0.6931472f, 1e-30f};
  const float top = 3.0f;
  std::uint32_t bits;
  std::memcpy(&bits, &top, sizeof bits);
  for (std::uint32_t b = 1; b < bits; b += 1021) {
    float v;
    std::memcpy(&v, &b, sizeof v);
    p.push_back(v);
  }
  while (p.size() % 8) p.push_back(1.5f);
  const long unsure = checkExpLanes(p);
  EXPECT_LT(unsure * 10000, static_cast<long>(p.size()));  // the library is the exception
  // Inputs whose result lies within 2^-40 of halfway between two floats.
  const std::vector<float> close = {0x1.fffc02p-26f, 0x1.ep-22f, 0x1.b8817ap-16f, 0x1.a7657cp-10f,
                                    0x1.ade03ep-4f,  1.0f,       1.0f,           1.0f};
  EXPECT_EQ(checkExpLanes(close), 5);
}

}  // namespace
