#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "clustering/test_tracks.h"

namespace {

using Graph = std::vector<std::vector<CEdge>>;

CVector<bool> allValid(const std::vector<CTrack>& tracks) {
  CVector<bool> valid(static_cast<int>(tracks.size()));
  for (int i = 0; i < valid.size(); ++i) valid(i) = !tracks[i].mX.empty();
  return valid;
}

// Every edge stored once at each end with the same weight, above 0.05, and
// no pair twice.
void expectWellFormed(const Graph& g) {
  std::set<std::pair<int, int>> seen;
  for (int a = 0; a < static_cast<int>(g.size()); ++a)
    for (const CEdge& e : g[a]) {
      EXPECT_GT(e.weight, 0.05f);
      EXPECT_NE(e.target, a);
      EXPECT_TRUE(seen.insert({a, e.target}).second) << a << "-" << e.target;
      int back = 0;
      for (const CEdge& r : g[e.target])
        if (r.target == a) {
          ++back;
          EXPECT_EQ(r.weight, e.weight);
        }
      EXPECT_EQ(back, 1);
    }
}

// n trajectories on a grid of the 64 x 48 frame, all with the same motion.
std::vector<CTrack> sameMotionGrid(int n) {
  std::vector<CTrack> t;
  for (int i = 0; i < n; ++i) t.push_back(movingTrack(4 * (i % 16) + 2, 4 * (i / 16) + 2, 0, 8, 0.5f, 0.25f));
  return t;
}

TEST(BuildGraph, PassesEndWhenFewerThanFourCandidatesRemain) {
  // 3 candidates give a batch of none; 40 leave 3 behind at 37 of 38 needed
  // points. Both must end with everything compared.
  for (int n : {3, 40}) {
    TestClusteringVelo c(0, 10, 4, 64, 48, -1, 60.0f);
    std::vector<CTrack> t = sameMotionGrid(n);
    CVector<bool> valid = allValid(t);
    Graph g;
    c.buildGraph(t, valid, g);
    expectWellFormed(g);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(t[i].mLabel, 0);
      EXPECT_EQ(static_cast<int>(g[i].size()), n - 1);
    }
  }
}

TEST(BuildGraph, StopsOnceNinetyFivePercentOfThePointsAreProcessed) {
  // 100 equal trajectories: batches of 25, 18, 14, 10, 8, 6, 4, 3, 3, 2, 1, 1
  // reach 95; the last five are never compared.
  TestClusteringVelo c(0, 10, 4, 64, 48, -1, 60.0f);
  std::vector<CTrack> t = sameMotionGrid(100);
  CVector<bool> valid = allValid(t);
  Graph g;
  c.buildGraph(t, valid, g);
  expectWellFormed(g);
  int labelled = 0, unlabelled = 0;
  for (int i = 0; i < 100; ++i) {
    if (t[i].mLabel == 0) {
      ++labelled;
      EXPECT_EQ(g[i].size(), 94u);
    } else {
      ++unlabelled;
      EXPECT_EQ(t[i].mLabel, -1);
      EXPECT_TRUE(g[i].empty());
    }
  }
  EXPECT_EQ(labelled, 95);
  EXPECT_EQ(unlabelled, 5);
}

TEST(BuildGraph, InvalidAndUnrelatedTrajectories) {
  TestClusteringVelo c(0, 20, 4, 64, 48, -1, 60.0f);
  std::vector<CTrack> t;
  for (int i = 0; i < 10; ++i) t.push_back(movingTrack(20 + 3 * i, 20, 0, 19, 0.0f, 0.0f));
  // A fast trajectory with five times the variation: first in line, but no
  // affinity to the others.
  t.push_back(movingTrack(10, 10, 0, 19, 6.0f, 0.0f, 5.0f));
  t.push_back(CTrack(30, 30, 0, 1));                        // no stored point
  t.push_back(movingTrack(22, 22, 0, 19, 0.0f, 0.0f));      // excluded by the caller
  for (CTrack& x : t) x.mLabel = 5;
  CVector<bool> valid = allValid(t);
  valid(12) = false;
  Graph g;
  c.buildGraph(t, valid, g);
  expectWellFormed(g);
  ASSERT_EQ(g.size(), t.size());
  EXPECT_TRUE(g[10].empty());
  EXPECT_EQ(t[10].mLabel, 5);  // processed without an edge: unchanged
  for (int i : {11, 12}) {
    EXPECT_TRUE(g[i].empty());
    EXPECT_EQ(t[i].mLabel, 5);
    for (int q = 0; q < 12; ++q) EXPECT_EQ(t[i].mNeighbors(q), -1);
  }
  // The fast one is still a spatial neighbour.
  bool listed = false;
  for (int q = 0; q < 12; ++q) listed = listed || t[0].mNeighbors(q) == 10;
  EXPECT_TRUE(listed);
  for (int i = 0; i < 10; ++i) {
    for (int q = 0; q < 12; ++q) EXPECT_NE(t[i].mNeighbors(q), 12);
  }
}

TEST(BuildGraph, NoValidTrajectory) {
  TestClusteringVelo c(0, 10, 4, 64, 48, -1, 60.0f);
  std::vector<CTrack> t = sameMotionGrid(5);
  for (CTrack& x : t) x.mLabel = 3;
  CVector<bool> valid(5, false);
  Graph g(2);
  g[0].push_back({1, 1.0f});
  c.buildGraph(t, valid, g);
  ASSERT_EQ(g.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(g[i].empty());
    EXPECT_EQ(t[i].mLabel, 3);
  }
}

TEST(BuildGraph, DamagedInputStaysInBounds) {
  // Zero spacing and frame size, points outside the frame or not numbers,
  // frames beyond the sequence, vectors of unequal length, short lists.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<CTrack> t;
  t.push_back(movingTrack(-500, -500, 0, 6, -100.0f, 3e9f));
  t.push_back(makeTrack(2, 2, 0, {{nan, 2, 1}, {3, nan, 2}, {4, 4, nan}}));
  t.push_back(movingTrack(5, 5, 40, 8, 1.0f, 0.0f));
  t.push_back(movingTrack(6, 6, -3, 8, 1.0f, 0.0f));
  t.push_back(movingTrack(7, 7, 0, 6, 0.0f, 0.0f));
  t.back().mFlowVariation.resize(2);
  t.push_back(movingTrack(8, 8, 0, 6, 0.0f, 0.0f));
  t.back().mNeighbors = CVector<int>(0);
  for (int i = 0; i < 5; ++i) t.push_back(movingTrack(10 + i, 3, 0, 6, 0.0f, 0.0f));
  for (int spacing : {0, 4}) {
    TestClusteringVelo c(0, 0, spacing, 0, 0, -1, 60.0f);
    std::vector<CTrack> tracks = t;
    CVector<bool> valid = allValid(tracks);
    Graph g;
    c.buildGraph(tracks, valid, g);
    expectWellFormed(g);
    EXPECT_EQ(tracks[5].mNeighbors.size(), 0);
  }
}

TEST(BuildGraph, EdgesNeedAffinityAboveFiveHundredths) {
  // a rests, b moves one pixel per frame: D = 1 and the affinity is
  // exp(-0.1 * distance of the means): 0.055 at 29 pixels, 0.045 at 31.
  for (int meanDistance : {29, 31}) {
    TestClusteringVelo c(0, 3, 4, 64, 48, -1, 60.0f);
    std::vector<CTrack> t;
    t.push_back(makeTrack(0, 0, 0, {{0, 0, 1}, {0, 0, 2}}));
    t.push_back(movingTrack(meanDistance - 1, 0, 0, 2, 1.0f, 0.0f));
    const float w = c.computeDistance(t[0], t[1]);
    CVector<bool> valid = allValid(t);
    Graph g;
    c.buildGraph(t, valid, g);
    if (meanDistance == 29) {
      EXPECT_GT(w, 0.05f);
      ASSERT_EQ(g[0].size(), 1u);
      EXPECT_EQ(g[0][0].weight, w);
      EXPECT_EQ(t[0].mLabel, 0);
    } else {
      EXPECT_LT(w, 0.05f);
      EXPECT_TRUE(g[0].empty());
      EXPECT_EQ(t[0].mLabel, -1);
    }
  }
}

TEST(BuildGraph, SameResultForAnyNumberOfThreadsAndBlockSize) {
  std::vector<CTrack> base;
  for (int i = 0; i < 900; ++i) {
    const int x = (i * 37) % 120, y = (i * 53) % 90;
    const int start = i % 7, n = 3 + (i * 11) % 12;
    const bool left = x < 60;
    base.push_back(movingTrack(x, y, start, n, left ? 1.0f : -0.5f, left ? 0.0f : 1.0f, 1.0f + 0.1f * (i % 3),
                               0.6f, static_cast<unsigned>(i)));
  }
  struct Result {
    std::vector<CTrack> tracks;
    Graph graph;
  };
  auto build = [&](int threads, long blockPairs) {
    omp_set_num_threads(threads);
    Result r{base, {}};
    TestClusteringVelo c(0, 20, 4, 128, 96, -1, 60.0f);
    c.mBlockPairs = blockPairs;
    CVector<bool> valid = allValid(r.tracks);
    c.buildGraph(r.tracks, valid, r.graph);
    return r;
  };
  const int saved = omp_get_max_threads();
  const Result one = build(1, 1L << 22);
  expectWellFormed(one.graph);
  // The batched computation gives exactly the pairwise affinities.
  TestClusteringVelo c(0, 20, 4, 128, 96, -1, 60.0f);
  std::vector<CTrack> copy = base;
  size_t edges = 0;
  for (size_t a = 0; a < one.graph.size(); ++a)
    for (const CEdge& e : one.graph[a]) {
      ++edges;
      if (static_cast<int>(a) < e.target) {
        EXPECT_EQ(e.weight, c.computeDistance(copy[a], copy[e.target]));
      }
    }
  EXPECT_GT(edges, 1000u);
  // Small blocks exercise the block boundaries.
  for (std::pair<int, long> setting : {std::pair<int, long>{1, 5000}, {2, 40000}, {3, 40000}, {2, 1L << 22}}) {
    const Result many = build(setting.first, setting.second);
    ASSERT_EQ(many.graph.size(), one.graph.size());
    for (size_t a = 0; a < one.graph.size(); ++a) {
      ASSERT_EQ(many.graph[a].size(), one.graph[a].size()) << a;
      for (size_t q = 0; q < one.graph[a].size(); ++q) {
        EXPECT_EQ(many.graph[a][q].target, one.graph[a][q].target);
        EXPECT_EQ(std::memcmp(&many.graph[a][q].weight, &one.graph[a][q].weight, sizeof(float)), 0);
      }
      EXPECT_EQ(many.tracks[a].mLabel, one.tracks[a].mLabel);
      for (int q = 0; q < 12; ++q) {
        EXPECT_EQ(many.tracks[a].mNeighbors(q), one.tracks[a].mNeighbors(q));
        EXPECT_EQ(many.tracks[a].mNeighborDX(q), one.tracks[a].mNeighborDX(q));
      }
    }
  }

  // The neighbour lists are those of the pairs taken one by one in order,
  // also for lists that start out filled, unsorted and with a NaN entry
  // (which the blocks skip pairs against), on any number of threads; for
  // the offsets one by one or 16 at a time.
  std::vector<CTrack> prefilled = base;
  for (int i = 0; i < 900; i += 3)
    for (int q = 0; q < 12; ++q) {
      prefilled[i].mNeighborDX(q) = static_cast<float>((i * 7 + q * 5) % 13);
      prefilled[i].mNeighborDY(q) = q == 4 && i % 9 == 0 ? std::nanf("") : static_cast<float>(q % 3);
    }
  // Equal motions on a grid: most offsets tie with others, also with the
  // lists' farthest entries that the blocks skip pairs against.
  std::vector<CTrack> grid = sameMotionGrid(900);
  for (const std::vector<CTrack>* start : {&base, &prefilled, &grid}) {
    std::vector<CTrack> pairwise = *start;
    for (int a = 0; a < 900; ++a)
      for (int b = a + 1; b < 900; ++b) c.computeNearestNeighbors(pairwise[a], pairwise[b], a, b);
    for (std::pair<int, long> setting : {std::pair<int, long>{1, 5000}, {1, 1L << 22}, {3, 40000}, {3, 1L << 22}}) {
      omp_set_num_threads(setting.first);
      const long blockPairs = setting.second;
      std::vector<CTrack> blocked = *start;
      TestClusteringVelo d(0, 20, 4, 128, 96, -1, 60.0f);
      d.mBlockPairs = blockPairs;
      d.mVectorAffinities = setting.first != 1 || blockPairs != 5000;
      CVector<bool> valid = allValid(blocked);
      Graph graph;
      d.buildGraph(blocked, valid, graph);
      for (int a = 0; a < 900; ++a)
        for (int q = 0; q < 12; ++q) {
          ASSERT_EQ(blocked[a].mNeighbors(q), pairwise[a].mNeighbors(q)) << a << " " << q;
          EXPECT_EQ(std::memcmp(&blocked[a].mNeighborDX(q), &pairwise[a].mNeighborDX(q), sizeof(float)), 0);
          EXPECT_EQ(std::memcmp(&blocked[a].mNeighborDY(q), &pairwise[a].mNeighborDY(q), sizeof(float)), 0);
        }
    }
  }
  omp_set_num_threads(saved);
}

// A mixed set for the affinity loops: lives of 1 to 28 frames over 30
// (windows of at most four steps, windows longer than 16 frames, windows
// that are not a whole life), motions whose exponents cross 3 anywhere in
// the search, a few points that are NaN and steps without flow variation.
std::vector<CTrack> mixedTracks(int count) {
  std::vector<CTrack> t;
  for (int i = 0; i < count; ++i) {
    const int start = (i * 7) % 26, n = 1 + (i * 13) % 28;
    const int x = (i * 29) % 90, y = (i * 17) % 60;
    const float vx = (i % 5 == 0) ? 1.0f : 0.2f + 0.01f * static_cast<float>(i % 9);
    CTrack c = movingTrack(x, y, start, std::min(n, 29 - start), vx, 0.1f, i % 11 == 0 ? 0.0f : 0.8f,
                           0.05f * static_cast<float>(i % 7), static_cast<unsigned>(i));
    if (i % 97 == 3 && c.mX.size() > 2) c.mX[1] = std::numeric_limits<float>::quiet_NaN();
    t.push_back(std::move(c));
  }
  return t;
}

// A row of equal motions where some trajectories have a NaN variation at a
// point off their path: the two steps from and to that point decide D
// wherever they count (with the NaN on either side of the minimum).
std::vector<CTrack> nanRow() {
  std::vector<CTrack> t;
  for (int k = 0; k < 40; ++k) {
    CTrack c = movingTrack(k, 62, 8, 19, 0.3f, 0.1f, 0.8f, 0.0f, static_cast<unsigned>(k));
    if (k % 13 == 0) {
      c.mFlowVariation[6] = std::numeric_limits<float>::quiet_NaN();
      c.mX[6] += 20.0f;
    }
    t.push_back(std::move(c));
  }
  return t;
}

// The graph as one line: edge count and a hash of every list in order.
std::string graphDigest(const Graph& g) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) h = (h ^ ((v >> (8 * k)) & 0xFF)) * 1099511628211ull;
  };
  std::size_t edges = 0;
  for (std::size_t a = 0; a < g.size(); ++a)
    for (const CEdge& e : g[a]) {
      std::uint32_t w;
      std::memcpy(&w, &e.weight, sizeof w);
      mix(static_cast<std::uint32_t>(a));
      mix(static_cast<std::uint32_t>(e.target));
      mix(w);
      ++edges;
    }
  return "graph " + std::to_string(edges) + " " + std::to_string(h);
}

// The neighbour lists as one line: a hash of every entry's bits.
std::string neighborDigest(const std::vector<CTrack>& tracks) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](const void* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    for (int k = 0; k < 4; ++k) h = (h ^ ((v >> (8 * k)) & 0xFF)) * 1099511628211ull;
  };
  for (const CTrack& t : tracks)
    for (int q = 0; q < t.mNeighbors.size(); ++q) {
      mix(&t.mNeighbors(q));
      mix(&t.mNeighborDX(q));
      mix(&t.mNeighborDY(q));
    }
  return "neighbours " + std::to_string(h);
}

TEST(BuildGraph, VectorAffinitiesGiveTheSameGraphOnAnyNumberOfThreads) {
  // The graph, then the neighbour lists.
  auto build = [](const std::vector<CTrack>& base, bool vector, int threads) {
    omp_set_num_threads(threads);
    std::vector<CTrack> tracks = base;
    TestClusteringVelo c(0, 30, 4, 96, 64, -1, 60.0f);
    c.mVectorAffinities = vector;
    CVector<bool> valid = allValid(tracks);
    Graph g;
    c.buildGraph(tracks, valid, g);
    return std::make_pair(graphDigest(g), neighborDigest(tracks));
  };
  auto graphOf = [](const std::vector<CTrack>& base) {
    omp_set_num_threads(1);
    std::vector<CTrack> tracks = base;
    TestClusteringVelo c(0, 30, 4, 96, 64, -1, 60.0f);
    c.mVectorAffinities = false;
    CVector<bool> valid = allValid(tracks);
    Graph g;
    c.buildGraph(tracks, valid, g);
    return g;
  };
  const int saved = omp_get_max_threads();
  for (const std::vector<CTrack>& base : {mixedTracks(700), nanRow()}) {
    // The reference: one pair at a time, on one thread; every edge is the
    // pairwise affinity.
    const Graph one = graphOf(base);
    TestClusteringVelo c(0, 30, 4, 96, 64, -1, 60.0f);
    std::vector<CTrack> copy = base;
    size_t edges = 0;
    for (size_t a = 0; a < one.size(); ++a)
      for (const CEdge& e : one[a]) {
        ++edges;
        // Either way round: with a NaN variation the affinity is not
        // symmetric, and the graph computes it from one end.
        const float w = c.computeDistance(copy[a], copy[e.target]);
        const float v = c.computeDistance(copy[e.target], copy[a]);
        EXPECT_TRUE(std::memcmp(&w, &e.weight, sizeof w) == 0 || std::memcmp(&v, &e.weight, sizeof v) == 0)
            << a << "-" << e.target;
      }
    ASSERT_GT(edges, base.size() * 10);
    const std::pair<std::string, std::string> digest = build(base, false, 1);
    EXPECT_EQ(digest.first, graphDigest(one));
    for (int threads : {1, 3}) EXPECT_EQ(build(base, true, threads), digest) << threads << " threads";
  }
  omp_set_num_threads(saved);
}

}  // namespace
