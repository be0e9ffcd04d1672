#include "clustering/multicut.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <memory>
#include <stdexcept>
#include <vector>

#include "clustering/clustering_multicut.h"
#include "clustering/edge_graph.h"
#include "clustering/test_tracks.h"

namespace {

struct Random {
  unsigned state;
  explicit Random(unsigned seed) : state(seed * 2654435761u + 1u) {}
  float uniform() {  // [0, 1)
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  }
};

// Every pair an edge with probability density, cost uniform in [-1, 1).
std::vector<CMulticutEdge> randomGraph(int n, float density, unsigned seed) {
  Random r(seed);
  std::vector<CMulticutEdge> edges;
  for (int a = 0; a < n; ++a)
    for (int b = a + 1; b < n; ++b)
      if (r.uniform() < density) edges.push_back({a, b, 2.0f * r.uniform() - 1.0f});
  return edges;
}

// The optimum by plain enumeration of every partition (restricted growth
// strings), without pruning.
double bruteForceOptimum(int n, const std::vector<CMulticutEdge>& edges) {
  // used[i]: number of parts among labels[0 .. i-1].
  std::vector<int> labels(n, 0), used(n + 1, 1);
  used[0] = 0;
  double best = multicutCost(edges, labels);
  for (;;) {
    // Next restricted growth string: labels[i] <= 1 + max(labels[0 .. i-1]).
    int i = n - 1;
    while (i > 0 && labels[i] == used[i]) --i;
    if (i <= 0) break;
    ++labels[i];
    used[i + 1] = std::max(used[i], labels[i] + 1);
    for (int j = i + 1; j < n; ++j) {
      labels[j] = 0;
      used[j + 1] = used[j];
    }
    best = std::min(best, multicutCost(edges, labels));
  }
  return best;
}

}  // namespace

TEST(Multicut, ExactOnSmallGraphsEqualsExhaustiveSearch) {
  for (int n = 1; n <= kExactMulticutNodes; ++n)
    for (float density : {0.3f, 0.7f, 1.0f})
      for (unsigned seed = 1; seed <= 3; ++seed) {
        const std::vector<CMulticutEdge> edges = randomGraph(n, density, seed * 100 + n);
        const double optimum = bruteForceOptimum(n, edges);
        const std::vector<int> exact = exactMulticut(n, edges);
        const std::vector<int> solved = solveMulticut(n, edges);
        EXPECT_NEAR(multicutCost(edges, exact), optimum, 1e-6) << n << " " << density << " " << seed;
        EXPECT_NEAR(multicutCost(edges, solved), optimum, 1e-6) << n << " " << density << " " << seed;
        ASSERT_EQ(solved.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(solved[0], 0);  // parts numbered from the first node on
      }
}

// The heuristic stage (contraction, then moves) on graphs a little too large
// for the exact search (11 nodes): within 5% of the summed absolute cost of
// the optimum on every graph, and exact on at least half of them. Random
// costs in [-1, 1] are harder than trajectory graphs, whose attractive
// edges dominate.
TEST(Multicut, HeuristicIsCloseToTheOptimumOnSlightlyLargerGraphs) {
  int exactHits = 0, graphs = 0;
  const int n = 11;
  for (unsigned seed = 1; seed <= 16; ++seed) {
      const std::vector<CMulticutEdge> edges = randomGraph(n, 0.6f, 7000 + 37 * seed + n);
      double absolute = 0.0;
      for (const CMulticutEdge& e : edges) absolute += std::fabs(e.cost);
      const double optimum = bruteForceOptimum(n, edges);
      std::vector<int> labels = greedyAdditiveContraction(n, edges);
      const double contracted = multicutCost(edges, labels);
      improveByMoves(n, edges, labels);
      const double moved = multicutCost(edges, labels);
      EXPECT_LE(moved, contracted + 1e-9) << n << " " << seed;  // moves never worsen
      EXPECT_GE(moved, optimum - 1e-6) << n << " " << seed;
      EXPECT_LE(moved - optimum, 0.05 * absolute) << seed;
      EXPECT_NEAR(multicutCost(edges, solveMulticut(n, edges)), moved, 1e-9);
      exactHits += moved - optimum < 1e-6;
      ++graphs;
    }
  EXPECT_GE(exactHits, graphs / 2);
}

// Three planted groups of 60 nodes: attractive inside, repulsive between,
// every cost with noise. The solver finds the groups, and the moves give the
// same labels with one thread and with several.
TEST(Multicut, FindsPlantedGroupsTheSameWithAnyThreadCount) {
  const int n = 180;
  Random r(5);
  std::vector<CMulticutEdge> edges;
  for (int a = 0; a < n; ++a)
    for (int b = a + 1; b < n; ++b) {
      if (r.uniform() > 0.2f) continue;
      const bool same = a / 60 == b / 60;
      edges.push_back({a, b, (same ? 1.0f : -1.0f) + 1.6f * (r.uniform() - 0.5f)});
    }
  // A poor start: every node alone; only moves and joins can fix it.
  std::vector<int> start(n);
  for (int v = 0; v < n; ++v) start[v] = v;
  std::vector<std::vector<int>> results;
  for (int threads : {1, 2, 3}) {
    omp_set_num_threads(threads);
    std::vector<int> labels = start;
    improveByMoves(n, edges, labels);
    results.push_back(labels);
    results.push_back(solveMulticut(n, edges));
  }
  omp_set_num_threads(omp_get_num_procs());
  for (std::size_t k = 2; k < results.size(); ++k) EXPECT_EQ(results[k], results[k % 2]) << k;
  const std::vector<int>& labels = results[1];
  for (int v = 0; v < n; ++v) EXPECT_EQ(labels[v], labels[v / 60 * 60]) << v;
  EXPECT_NE(labels[0], labels[60]);
  EXPECT_NE(labels[60], labels[120]);
  EXPECT_NE(labels[0], labels[120]);
}

TEST(Multicut, ComponentsAndEdgeCases) {
  // No edges: every node alone. Parallel edges add up: +2 and -1.5 keep
  // nodes 0 and 1 together. Components are solved apart.
  EXPECT_EQ(solveMulticut(3, {}), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(solveMulticut(0, {}), std::vector<int>());
  EXPECT_EQ(solveMulticut(2, {{0, 1, 2.0f}, {1, 0, -1.5f}}), (std::vector<int>{0, 0}));
  EXPECT_EQ(solveMulticut(2, {{0, 1, 1.0f}, {1, 0, -1.5f}}), (std::vector<int>{0, 1}));
  EXPECT_EQ(greedyAdditiveContraction(4, {{0, 1, 1.0f}, {2, 3, 1.0f}, {1, 2, -0.5f}}),
            (std::vector<int>{0, 0, 1, 1}));
  // A triangle with one repulsive side: contraction joins 0-1 (+3), then
  // 0-1 against 2 sums to +2 - 4 < 0 and stops; that is the optimum.
  const std::vector<CMulticutEdge> triangle{{0, 1, 3.0f}, {1, 2, 2.0f}, {0, 2, -4.0f}};
  EXPECT_EQ(solveMulticut(3, triangle), (std::vector<int>{0, 0, 1}));
  for (const std::vector<CMulticutEdge>& bad :
       {std::vector<CMulticutEdge>{{0, 3, 1.0f}}, std::vector<CMulticutEdge>{{-1, 0, 1.0f}}})
    EXPECT_THROW(solveMulticut(3, bad), std::invalid_argument);
  std::vector<int> wrongSize(2, 0);
  EXPECT_THROW(improveByMoves(3, {}, wrongSize), std::invalid_argument);
}

// The multicut clusterer on trajectories: a 20 x 14 grid moving right by
// 0.5 px per frame, with an 8 x 6 block inside moving by (-1, 0.5), and a
// second block moving by (0.5, -1); three objects without being told how
// many.
TEST(ClusteringMulticut, FindsTheObjectsOfATrajectoryGrid) {
  std::vector<CTrack> t;
  std::vector<int> object;
  for (int r = 0; r < 14; ++r)
    for (int c = 0; c < 20; ++c) {
      const int k = (c >= 2 && c < 8 && r >= 4 && r < 10) ? 1 : (c >= 12 && c < 18 && r >= 4 && r < 10) ? 2 : 0;
      const float vx[] = {0.5f, -1.0f, 0.5f}, vy[] = {0.0f, 0.5f, -1.0f};
      t.push_back(movingTrack(4 + 4 * c, 4 + 4 * r, 0, 7, vx[k], vy[k], 0.5f, 0.2f, 1 + r * 20 + c));
      object.push_back(k);
    }
  for (const char* merge : {"none", "translation"}) {
    std::vector<CTrack> tracks = t;
    std::unique_ptr<ClusteringVelo> c =
        makeClustering("multicut", CMergeRule::parse(merge), 0, 8, 4, 100, 70, -1, 60.0f);
    c->run(tracks);
    // The same labels with one thread.
    omp_set_num_threads(1);
    std::vector<CTrack> single = t;
    makeClustering("multicut", CMergeRule::parse(merge), 0, 8, 4, 100, 70, -1, 60.0f)->run(single);
    omp_set_num_threads(omp_get_num_procs());
    for (std::size_t i = 0; i < tracks.size(); ++i)
      ASSERT_EQ(single[i].mLabel, tracks[i].mLabel) << merge << " " << i;
    // Every object's labelled trajectories in one cluster of their own, and
    // nearly all of them labelled.
    std::map<int, int> count[3];
    int total[3] = {0, 0, 0};
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      ++total[object[i]];
      if (tracks[i].mLabel >= 0) ++count[object[i]][tracks[i].mLabel];
    }
    for (int k = 0; k < 3; ++k) {
      ASSERT_EQ(count[k].size(), 1u) << merge << " object " << k;
      EXPECT_GT(count[k].begin()->second, 0.9 * total[k]) << merge << " object " << k;
    }
    EXPECT_NE(count[0].begin()->first, count[1].begin()->first) << merge;
    EXPECT_NE(count[0].begin()->first, count[2].begin()->first) << merge;
    EXPECT_NE(count[1].begin()->first, count[2].begin()->first) << merge;
  }
  EXPECT_THROW(makeClustering("kmeans", CMergeRule(), 0, 8, 4, 100, 70, -1, 60.0f), std::invalid_argument);
}

// The thinning of the trajectory graph against a plain selection: per node
// its edges sorted by affinity (ties to the smaller neighbour), the first k
// above the bias and the last k below it. Affinities come from few values so
// that ties decide; tracks outside the graph (node -1) and edges at the bias
// drop out; one thread and several give the same edges.
TEST(ClusteringMulticut, StrongestEdgesKeepEachNodesStrongestOfBothSigns) {
  const int tracks = 60;
  const float bias = 0.5f;
  std::vector<int> node(tracks, -1);
  int nodes = 0;
  for (int i = 0; i < tracks; ++i)
    if (i % 7 != 3) node[i] = nodes++;
  CEdgeGraph graph(tracks);
  Random r(11);
  std::vector<std::tuple<int, int, float>> all;  // local ends, affinity
  for (int a = 0; a < tracks; ++a)
    for (int b = a + 1; b < tracks; ++b) {
      if (r.uniform() > 0.5f) continue;
      const float w = 0.1f * static_cast<float>(1 + static_cast<int>(r.uniform() * 9.0f));  // 0.1 ... 0.9
      // Rows as the graph builder makes them: either end first.
      if ((a + b) % 2) graph.addEdge(a, b, w); else graph.addEdge(b, a, w);
      if (node[a] >= 0 && node[b] >= 0) all.emplace_back(node[a], node[b], w);
    }
  for (int k : {1, 3, 8}) {
    std::set<std::tuple<int, int, float>> expected;
    for (int v = 0; v < nodes; ++v) {
      std::vector<std::pair<float, int>> up, down;  // (affinity, other)
      for (const auto& [a, b, w] : all) {
        if (a != v && b != v) continue;
        const int other = a == v ? b : a;
        if (w > bias) up.push_back({-w, other});
        if (w < bias) down.push_back({w, other});
      }
      std::sort(up.begin(), up.end());
      std::sort(down.begin(), down.end());
      for (const auto* list : {&up, &down})
        for (std::size_t j = 0; j < list->size() && j < static_cast<std::size_t>(k); ++j) {
          const int other = (*list)[j].second;
          expected.emplace(std::min(v, other), std::max(v, other), std::fabs((*list)[j].first));
        }
    }
    for (int threads : {1, 3}) {
      omp_set_num_threads(threads);
      const std::vector<CMulticutEdge> kept = strongestEdges(graph, node, nodes, bias, k);
      std::set<std::tuple<int, int, float>> got;
      for (std::size_t j = 0; j < kept.size(); ++j) {
        const CMulticutEdge& e = kept[j];
        EXPECT_LT(e.a, e.b);
        if (j > 0) {
          EXPECT_TRUE(std::tie(kept[j - 1].a, kept[j - 1].b) < std::tie(e.a, e.b)) << j;
        }
        got.emplace(e.a, e.b, e.cost);
      }
      EXPECT_EQ(got, expected) << "k " << k << " threads " << threads;
    }
  }
  omp_set_num_threads(omp_get_num_procs());
  // k = 0: every edge inside the graph but those at the bias.
  const std::vector<CMulticutEdge> every = strongestEdges(graph, node, nodes, bias, 0);
  std::size_t off = 0;
  for (const auto& e : all) off += std::get<2>(e) == bias;
  EXPECT_EQ(every.size(), all.size() - off);
  EXPECT_LT(strongestEdges(graph, node, nodes, bias, 3).size(), every.size());
}

TEST(ClusteringMulticut, SmallPartsJoinTheirMostAttractedNeighbourOrGoUnlabelled) {
  // Parts 0 (nodes 0-4) and 1 (nodes 5-9) are large for minNodes 3; the
  // others are one or two nodes.
  std::vector<int> parts = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
  std::vector<CMulticutEdge> edges;
  for (int v = 1; v < 5; ++v) edges.push_back({0, v, 1.0f}), edges.push_back({5, 5 + v, 1.0f});
  auto add = [&](int part, std::vector<CMulticutEdge> more) {
    parts.push_back(part);
    edges.insert(edges.end(), more.begin(), more.end());
  };
  add(2, {{0, 10, 0.5f}, {1, 10, 0.3f}, {5, 10, -0.2f}, {6, 10, 0.4f}});  // pulls 0.8 to 0, 0.2 to 1
  add(3, {{2, 11, -0.5f}, {7, 11, -0.1f}});                           // repelled by both: noise
  add(4, {{0, 12, 0.9f}, {1, 12, -1.0f}, {8, 12, 0.1f}});             // summed: -0.1 to 0, 0.1 to 1
  add(5, {{14, 13, 0.6f}, {0, 13, -0.3f}});                           // joins part 6, which grows to 3
  add(6, {{14, 15, 0.7f}, {9, 15, -0.5f}});
  add(6, {});
  add(7, {{3, 16, 0.25f}, {9, 16, 0.25f}});  // a tie goes to the lower part
  add(8, {});                                // no edges: noise
  const std::vector<int> expected = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, -1, 1, 6, 6, 6, 0, -1};
  EXPECT_EQ(joinSmallParts(static_cast<int>(parts.size()), edges, parts, 3), expected);
  // minNodes 4: part 6 with the node that joined it is still too small and
  // pulls to nothing; minNodes 1 changes nothing.
  std::vector<int> four = expected;
  four[13] = four[14] = four[15] = -1;
  EXPECT_EQ(joinSmallParts(static_cast<int>(parts.size()), edges, parts, 4), four);
  EXPECT_EQ(joinSmallParts(static_cast<int>(parts.size()), edges, parts, 1), parts);
  EXPECT_TRUE(joinSmallParts(0, {}, {}, 3).empty());
}
