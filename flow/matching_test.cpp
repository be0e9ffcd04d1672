#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/synthetic.h"
#include "filter/filter.h"
#include "flow/matching.h"
#include "flow/optic_flow.h"

namespace {

CTensor<float> texture(int w, int h, float dx, float dy, int seed = 2) {
  CTensor<float> image(w, h, 3);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) image(x, y, c) = syntheticTexture(x - dx, y - dy, seed, c);
  return image;
}

// An image with its histograms and their per-pixel sums, as the tracker
// keeps them.
struct Frame {
  explicit Frame(CTensor<float> im) : image(std::move(im)) {
    CMatching::computeHOG(image, hog);
    const int w = image.xSize(), h = image.ySize();
    sum.setSize(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        float s = 0.0f;
        for (int b = 0; b < 15; ++b) s += hog(x, y, b);
        sum(x, y) = s;
      }
  }
  CTensor<float> image, hog;
  CMatrix<float> sum;
};

int strongestBin(const CTensor<float>& hog, int x, int y) {
  int best = 0;
  for (int b = 1; b < hog.zSize(); ++b)
    if (hog(x, y, b) > hog(x, y, best)) best = b;
  return best;
}

TEST(HogTest, DirectionBins) {
  const struct { float gx, gy; int bin; } cases[] = {{1, 0, 7}, {0, 1, 11}, {-1, 0, 0}, {0, -1, 3}};
  for (const auto& c : cases) {
    CTensor<float> image(20, 20, 3);
    for (int z = 0; z < 3; ++z)
      for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) image(x, y, z) = 100.0f + 3.0f * (c.gx * x + c.gy * y);
    CTensor<float> hog;
    CMatching::computeHOG(image, hog);
    ASSERT_EQ(hog.zSize(), 15);
    EXPECT_EQ(strongestBin(hog, 10, 10), c.bin) << c.gx << "," << c.gy;
    // Three channels of slope 3: magnitude 9 per pixel before smoothing.
    float total = 0.0f;
    for (int b = 0; b < 15; ++b) total += hog(10, 10, b);
    EXPECT_NEAR(total, 9.0f, 1e-3f);
  }
  // A flat image has no histogram.
  CTensor<float> flat(12, 12, 3, 50.0f), hog;
  CMatching::computeHOG(flat, hog);
  for (std::size_t i = 0; i < hog.size(); ++i) ASSERT_EQ(hog.data()[i], 0.0f);
}

TEST(HogMatchingTest, ShiftIsMatchedAndWindowRespectsTheBorder) {
  const int w = 64, h = 48, dx = 3, dy = -2;
  Frame a(texture(w, h, 0, 0)), b(texture(w, h, dx, dy));
  std::vector<CMatch> matches;
  for (int y = 4; y < h - 4; y += 3)
    for (int x = 4; x < w - 4; x += 3) matches.emplace_back(x, y);
  matches.emplace_back(2, 20);  // too close to the border to be described
  CMatrix<bool> allowed(21, 21, true);
  CMatching::hogMatching(matches, a.image, b.image, a.hog, b.hog, a.sum, b.sum, -10, -10, 10, 10,
                         allowed);
  int exact = 0, valid = 0;
  for (const CMatch& m : matches) {
    if (m.invalid) continue;
    ++valid;
    EXPECT_GE(m.x2, 4);
    EXPECT_LE(m.x2, w - 5);
    EXPECT_GE(m.y2, 4);
    EXPECT_LE(m.y2, h - 5);
    EXPECT_EQ(m.motion, -1);
    if (m.x2 - m.x == dx && m.y2 - m.y == dy) {
      ++exact;
      EXPECT_GT(m.confidence, 0.0f);
    }
  }
  EXPECT_TRUE(matches.back().invalid);
  EXPECT_GT(valid, 100);
  EXPECT_GE(exact, valid * 9 / 10);
  // Points whose partner would lie within 4 pixels of the border.
  for (const CMatch& m : matches)
    if (m.x + dx < 4 || m.y + dy < 4) {
      EXPECT_TRUE(m.invalid || m.x2 - m.x != dx || m.y2 - m.y != dy);
    }
}

TEST(HogMatchingTest, SparseAllowedDisplacementsHoldInBothSearches) {
  // Only a few displacements of the range are allowed, none symmetric and
  // most rows of the matrix empty. The forward search may only land on
  // them, and the reverse search must find its way back through the same
  // displacements negated, so the true shift still passes the reverse check.
  const int w = 64, h = 48, dx = 3, dy = -2;
  Frame a(texture(w, h, 0, 0)), b(texture(w, h, dx, dy));
  const int minX = -10, minY = -10, maxX = 12, maxY = 8;
  struct Case {
    std::vector<std::pair<int, int>> allowed;
    bool shiftAllowed;
  } cases[] = {{{{dx, dy}, {dx + 1, dy}, {dx - 4, dy}, {-7, 6}, {11, -9}}, true},
               {{{dx + 1, dy}, {dx, dy + 1}, {-7, 6}}, false}};
  for (const Case& c : cases) {
    CMatrix<bool> allowed(maxX - minX + 1, maxY - minY + 1, false);
    for (const auto& d : c.allowed) allowed(d.first - minX, d.second - minY) = true;
    std::vector<CMatch> matches;
    for (int y = 8; y < h - 8; y += 3)
      for (int x = 8; x < w - 16; x += 3) matches.emplace_back(x, y);
    CMatching::hogMatching(matches, a.image, b.image, a.hog, b.hog, a.sum, b.sum, minX, minY, maxX, maxY,
                           allowed);
    int exact = 0, valid = 0;
    for (const CMatch& m : matches) {
      if (m.invalid) continue;
      ++valid;
      EXPECT_TRUE(allowed(m.x2 - m.x - minX, m.y2 - m.y - minY)) << m.x2 - m.x << "," << m.y2 - m.y;
      exact += m.x2 - m.x == dx && m.y2 - m.y == dy;
    }
    if (c.shiftAllowed) {
      EXPECT_GT(valid, 100);
      EXPECT_GE(exact, valid * 9 / 10);
    } else {
      EXPECT_EQ(exact, 0);
    }
  }
}

TEST(HogMatchingTest, SingleCandidateConfidenceIsAboutNine) {
  const int w = 40, h = 40;
  CTensor<float> second = texture(w, h, 2, 1);
  // A little noise keeps the distance away from 0.
  for (std::size_t i = 0; i < second.size(); ++i) second.data()[i] += (i % 7) * 0.4f;
  Frame a(texture(w, h, 0, 0)), b(second);
  std::vector<CMatch> matches{CMatch(20, 20)};
  CMatrix<bool> allowed(1, 1, true);
  CMatching::hogMatching(matches, a.image, b.image, a.hog, b.hog, a.sum, b.sum, 2, 1, 2, 1, allowed);
  ASSERT_FALSE(matches[0].invalid);
  EXPECT_EQ(matches[0].x2, 22);
  EXPECT_EQ(matches[0].y2, 21);
  EXPECT_NEAR(matches[0].confidence, 9.0f, 1e-3f);
  // A forbidden displacement leaves no candidate at all.
  allowed = false;
  matches = {CMatch(20, 20)};
  CMatching::hogMatching(matches, a.image, b.image, a.hog, b.hog, a.sum, b.sum, 2, 1, 2, 1, allowed);
  EXPECT_TRUE(matches[0].invalid);
}

TEST(HogMatchingTest, ReverseCheckRejectsAmbiguousPoints) {
  // The descriptor of p is repeated exactly at q, 20 rows higher, in both
  // fields. p's best forward match is then q (found first), whose reverse
  // search ends at q itself, 20 pixels from p, although the forward
  // distance is 0.
  const int w = 48, h = 64, px = 24, py = 44, qy = 24;
  CTensor<float> hog(w, h, 15);
  unsigned state = 12345;
  for (std::size_t i = 0; i < hog.size(); ++i) {
    state = state * 1103515245u + 12345u;
    hog.data()[i] = static_cast<float>((state >> 16) & 1023) / 64.0f;
  }
  for (int oy = -4; oy <= 4; oy += 4)
    for (int ox = -4; ox <= 4; ox += 4)
      for (int b = 0; b < 15; ++b) hog(px + ox, qy + oy, b) = hog(px + ox, py + oy, b);
  CTensor<float> image(w, h, 3, 100.0f);
  CMatrix<float> sum(w, h, 1.0f);
  std::vector<CMatch> matches{CMatch(px, py), CMatch(px, qy)};
  CMatrix<bool> allowed(41, 41, true);
  CMatching::hogMatching(matches, image, image, hog, hog, sum, sum, -20, -20, 20, 20, allowed);
  EXPECT_TRUE(matches[0].invalid);
  ASSERT_FALSE(matches[1].invalid);
  EXPECT_EQ(matches[1].x2, px);
  EXPECT_EQ(matches[1].y2, qy);
  EXPECT_EQ(matches[1].confidence, 0.0f);  // an equally good second candidate
}

// The matching as a plain exhaustive scan: every candidate's full distance,
// summed in descriptor order, visited in row order.
void exhaustiveMatching(std::vector<CMatch>& matches, const Frame& a, const Frame& b, int minX,
                        int minY, int maxX, int maxY, const CMatrix<bool>& allowed) {
  const int w = a.hog.xSize(), h = a.hog.ySize();
  auto scan = [&](const Frame& p, const Frame& q, int px, int py, int sx, int sy, int ex, int ey,
                  bool negated, float& best, int& bx, int& by, float* second) {
    for (int y = std::max(4, sy); y <= std::min(ey, h - 5); ++y)
      for (int x = std::max(4, sx); x <= std::min(ex, w - 5); ++x) {
        const int dx = negated ? px - x : x - px, dy = negated ? py - y : y - py;
        if (!allowed(dx - minX, dy - minY)) continue;
        const float sp = p.sum(px, py), sq = q.sum(x, y);
        float colour = 0.0f;
        for (int c = 0; c < 3; ++c) {
          const float d = p.image(px, py, c) - q.image(x, y, c);
          colour += d * d;
        }
        if (!(sq <= 1.25f * sp) || !(sp <= 1.25f * sq) || !(colour <= 300.0f)) continue;
        float d = 0.0f;
        for (int oy = -4; oy <= 4; oy += 4)
          for (int ox = -4; ox <= 4; ox += 4)
            for (int bin = 0; bin < 15; ++bin) {
              const float e = p.hog(px + ox, py + oy, bin) - q.hog(x + ox, y + oy, bin);
              d += e * e;
            }
        if (d < best) {
          if (second != nullptr) *second = best;
          best = d;
          bx = x;
          by = y;
        } else if (second != nullptr) {
          *second = std::min(*second, d);
        }
      }
  };
  for (CMatch& m : matches) {
    float best = 1e8f, second = 1e8f, reverse = 1e8f;
    int bx = m.x, by = m.y, rx, ry;
    scan(a, b, m.x, m.y, m.x + minX, m.y + minY, m.x + maxX, m.y + maxY, false, best, bx, by,
         &second);
    if (best == 1e8f) {
      m.invalid = true;
      continue;
    }
    rx = bx;
    ry = by;
    scan(b, a, bx, by, bx - maxX, by - maxY, bx - minX, by - minY, true, reverse, rx, ry, nullptr);
    if (std::abs(rx - m.x) > 1 || std::abs(ry - m.y) > 1) {
      m.invalid = true;
      continue;
    }
    if (second == 1e8f) second = 10.0f * reverse;
    m.x2 = bx;
    m.y2 = by;
    m.confidence = static_cast<float>(static_cast<double>(second - reverse) /
                                      (static_cast<double>(reverse) + 1e-6));
  }
}

TEST(HogMatchingTest, SearchesGiveTheExhaustiveScansResult) {
  // Histograms of four levels make many exactly equal distances, and on the
  // left half every 2 x 2 pixels are alike, so the best and second best
  // often tie: the searches may sum candidates in any order and stop early,
  // but must keep the scan's first best and its second best. The second
  // field is the first moved by (2, -1), and part of the displacements are
  // forbidden.
  const int w = 72, h = 56;
  Frame a(texture(w, h, 0, 0, 3)), b(texture(w, h, 2, -1, 3));
  auto level = [](int x, int y, int bin) {
    // Unsigned throughout: the products wrap by design.
    unsigned v = static_cast<unsigned>(x) * 73856093u ^ static_cast<unsigned>(y) * 19349663u ^
                 static_cast<unsigned>(bin) * 83492791u;
    v = v * 2654435761u;
    return static_cast<float>((v >> 20) % 4) * 2.0f;
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int bin = 0; bin < 15; ++bin) {
        a.hog(x, y, bin) = x < w / 2 ? level(x / 2, y / 2, bin) : level(x + w, y, bin);
        const int sx = x - 2, sy = y + 1;
        b.hog(x, y, bin) = sx < w / 2 ? level(sx / 2, sy / 2, bin) : level(sx + w, sy, bin);
      }
  for (Frame* f : {&a, &b})
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        float s = 0.0f;
        for (int bin = 0; bin < 15; ++bin) s += f->hog(x, y, bin);
        f->sum(x, y) = s;
      }
  const int minX = -9, minY = -7, maxX = 11, maxY = 6;
  CMatrix<bool> allowed(maxX - minX + 1, maxY - minY + 1, true);
  for (int y = 0; y < allowed.ySize(); ++y)
    for (int x = 0; x < allowed.xSize(); ++x) allowed(x, y) = (x * 7 + y * 3) % 11 != 0;
  std::vector<CMatch> points;
  for (int y = 4; y < h - 4; y += 2)
    for (int x = 4; x < w - 4; x += 3) points.emplace_back(x, y);
  std::vector<CMatch> expected = points;
  exhaustiveMatching(expected, a, b, minX, minY, maxX, maxY, allowed);
  int valid = 0, ties = 0;
  for (const CMatch& m : expected) {
    valid += !m.invalid;
    ties += !m.invalid && m.confidence == 0.0f;
  }
  ASSERT_GT(valid, 50);
  ASSERT_GT(ties, 5);  // the fixture does make ties
  const int saved = omp_get_max_threads();
  for (int threads : {1, 2}) {
    omp_set_num_threads(threads);
    std::vector<CMatch> got = points;
    CMatching::hogMatching(got, a.image, b.image, a.hog, b.hog, a.sum, b.sum, minX, minY, maxX,
                           maxY, allowed);
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].invalid, expected[i].invalid) << i;
      if (got[i].invalid) continue;
      EXPECT_EQ(got[i].x2, expected[i].x2) << i;
      EXPECT_EQ(got[i].y2, expected[i].y2) << i;
      EXPECT_EQ(got[i].confidence, expected[i].confidence) << i;
    }
  }
  omp_set_num_threads(saved);
}

TEST(FindMotionsTest, NarrowImagesKeepTheFullRange) {
  Frame a(texture(80, 40, 0, 0)), b(texture(80, 40, 4, 0));
  CMatrix<float> corners(80, 40, 1.0f);
  int minX, minY, maxX, maxY;
  CMatrix<bool> allowed;
  CMatching::findMotions(a.image, b.image, a.hog, b.hog, a.sum, b.sum, corners, 1.0f, minX, minY,
                         maxX, maxY, allowed);
  EXPECT_EQ(minX, -24);
  EXPECT_EQ(minY, -24);
  EXPECT_EQ(maxX, 24);
  EXPECT_EQ(maxY, 24);
  ASSERT_EQ(allowed.xSize(), 49);
  ASSERT_EQ(allowed.ySize(), 49);
  for (int i = 0; i < 49 * 49; ++i) ASSERT_TRUE(allowed.data()[i]);
}

TEST(FindMotionsTest, TranslationNarrowsTheRange) {
  const int w = 200, h = 120, dx = 5, dy = -3;
  Frame a(texture(w, h, 0, 0)), b(texture(w, h, dx, dy));
  CMatrix<float> corners;
  CMatching::computeCorners(a.image, corners, 2.5f);
  float mean = 0.0f;
  for (int i = 0; i < w * h; ++i) mean += corners.data()[i];
  mean /= w * h;
  int minX, minY, maxX, maxY;
  CMatrix<bool> allowed;
  CMatching::findMotions(a.image, b.image, a.hog, b.hog, a.sum, b.sum, corners, mean, minX, minY,
                         maxX, maxY, allowed);
  // Grid steps 16 and 8; the last dilation is 4.
  EXPECT_EQ(minX, dx - 4);
  EXPECT_EQ(maxX, dx + 4);
  EXPECT_EQ(minY, dy - 4);
  EXPECT_EQ(maxY, dy + 4);
  ASSERT_EQ(allowed.xSize(), 9);
  ASSERT_EQ(allowed.ySize(), 9);
  for (int i = 0; i < 81; ++i) EXPECT_TRUE(allowed.data()[i]);
}

bool bitIdentical(const CTensor<float>& a, const CTensor<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(HogFlowTest, LargeShiftBothDirectionsAndThreadIndependence) {
  // Thirty pixels are far beyond what the variational terms recover alone;
  // the backward flow needs the mirrored search range.
  const int w = 160, h = 96, dx = 30, dy = 4;
  Frame a(texture(w, h, 0, 0)), b(texture(w, h, dx, dy));
  CTensor<float> forward[2], backward[2];
  const int threads[2] = {1, 2};
  const int saved = omp_get_max_threads();
  for (int run = 0; run < 2; ++run) {
    omp_set_num_threads(threads[run]);
    CMatching::hogFlow(a.image, b.image, a.hog, b.hog, a.sum, b.sum, forward[run], backward[run]);
  }
  omp_set_num_threads(saved);
  EXPECT_TRUE(bitIdentical(forward[0], forward[1]));
  EXPECT_TRUE(bitIdentical(backward[0], backward[1]));
  ASSERT_EQ(forward[0].xSize(), w);
  ASSERT_EQ(forward[0].zSize(), 2);
  // Pixels whose partner lies inside the other image, away from the borders.
  int good = 0, total = 0;
  for (int y = 16; y < h - 16; ++y)
    for (int x = 16; x < w - 16 - dx; ++x) {
      ++total;
      const bool fw = std::fabs(forward[0](x, y, 0) - dx) < 0.5f && std::fabs(forward[0](x, y, 1) - dy) < 0.5f;
      const bool bw = std::fabs(backward[0](x + dx, y + dy, 0) + dx) < 0.5f &&
                      std::fabs(backward[0](x + dx, y + dy, 1) + dy) < 0.5f;
      good += fw && bw;
    }
  EXPECT_GT(good, total * 9 / 10) << good << " of " << total;
}

}  // namespace

namespace {

TEST(HogFlowTest, DegenerateSizesGiveFiniteFlows) {
  const struct { int w, h, channels; } sizes[] = {{1, 1, 3}, {3, 2, 3}, {9, 9, 1}, {17, 12, 3}, {90, 10, 3}, {24, 90, 2}};
  for (const auto& s : sizes) {
    CTensor<float> a(s.w, s.h, s.channels), b(s.w, s.h, s.channels);
    for (int c = 0; c < s.channels; ++c)
      for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
          a(x, y, c) = syntheticTexture(x, y, 1, c);
          b(x, y, c) = syntheticTexture(x - 2, y - 1, 1, c);
        }
    Frame fa(a), fb(b);
    CTensor<float> forward, backward;
    CMatching::hogFlow(fa.image, fb.image, fa.hog, fb.hog, fa.sum, fb.sum, forward, backward);
    ASSERT_EQ(forward.xSize(), s.w);
    ASSERT_EQ(forward.ySize(), s.h);
    ASSERT_EQ(backward.zSize(), 2);
    for (std::size_t i = 0; i < forward.size(); ++i) {
      ASSERT_TRUE(std::isfinite(forward.data()[i])) << s.w << "x" << s.h;
      ASSERT_TRUE(std::isfinite(backward.data()[i])) << s.w << "x" << s.h;
    }
  }
}

}  // namespace

namespace {

// 64-bit FNV-1a of a file's bytes.
std::uint64_t fileHash(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::uint64_t hash = 14695981039346656037ull;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return bytes.empty() ? 0 : hash;
}

TEST(HogFlowTest, FixedPairGivesTheStoredFlowFiles) {
  // Two textured objects over a moving textured background, prepared as the
  // tracker prepares frames; odd sizes leave partial vectors everywhere. Any
  // change of the arithmetic, its order or its rounding changes the hashes.
  SyntheticSequence sequence;
  sequence.width = 203;
  sequence.height = 149;
  sequence.frames = 2;
  sequence.backgroundVx = 0.6f;
  sequence.backgroundVy = -0.3f;
  sequence.objects = {{30.0f, 40.0f, 50, 40, 7.0f, 2.0f, 4}, {120.0f, 70.0f, 40, 45, -2.5f, -6.0f, 5}};
  Frame frames[2] = {Frame(CTensor<float>()), Frame(CTensor<float>())};
  for (int t = 0; t < 2; ++t) {
    CTensor<float> image = sequence.frame(t);
    NFilter::recursiveSmoothX(image, 0.8f);
    NFilter::recursiveSmoothY(image, 0.8f);
    for (std::size_t i = 0; i < image.size(); ++i)
      image.data()[i] = std::min(255.0f, std::max(0.0f, image.data()[i]));
    frames[t] = Frame(std::move(image));
  }
  CTensor<float> forward, backward;
  CMatching::hogFlow(frames[0].image, frames[1].image, frames[0].hog, frames[1].hog, frames[0].sum,
                     frames[1].sum, forward, backward);
  // Runs on several vector paths may share the folder at the same time.
  const std::string dir = ::testing::TempDir() + "fixed_pair_" + std::to_string(::getpid());
  const std::string names[2] = {dir + "_forward.flo", dir + "_backward.flo"};
  COpticFlow::writeMiddlebury(forward, names[0].c_str());
  COpticFlow::writeMiddlebury(backward, names[1].c_str());
  EXPECT_EQ(fileHash(names[0]), 0xef8e0003e34cc24aull);
  EXPECT_EQ(fileHash(names[1]), 0xf8b8cf300b8661b4ull);
  for (const std::string& name : names) std::remove(name.c_str());
}

}  // namespace
