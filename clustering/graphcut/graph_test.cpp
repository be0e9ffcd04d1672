#include "clustering/graphcut/graph.h"

#include "clustering/graphcut/test_maxflow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// A network given by terminal capacities (tr > 0 from the source, < 0 to
// the sink) and arc pairs with one capacity per direction.
struct Network {
  int n = 0;
  std::vector<float> tr;
  std::vector<int> pairs;      // 2 per pair
  std::vector<float> capFwd;   // pairs[2i] -> pairs[2i + 1]
  std::vector<float> capBack;  // pairs[2i + 1] -> pairs[2i]
};

// Maximum flow and the set of nodes reachable from the source in the final
// residual network, by the reference solver.
double edmondsKarp(const Network& net, std::vector<bool>* sourceSide) {
  ReferenceMaxflow ref(net.n);
  for (int k = 0; k < net.n; k++) ref.addTerminal(k, net.tr[k]);
  for (size_t i = 0; i < net.capFwd.size(); i++) {
    ref.addArc(net.pairs[2 * i], net.pairs[2 * i + 1], net.capFwd[i]);
    ref.addArc(net.pairs[2 * i + 1], net.pairs[2 * i], net.capBack[i]);
  }
  const double total = ref.solve();
  if (sourceSide) {
    sourceSide->assign(net.n, false);
    for (int k = 0; k < net.n; k++) (*sourceSide)[k] = ref.sourceSide(k);
  }
  return total;
}

// Random network; capacities are multiples of 1/4 so that every sum is exact
// in single precision and fractional flows are exercised.
Network randomNetwork(std::mt19937& rng, int n) {
  Network net;
  net.n = n;
  std::uniform_int_distribution<int> trDist(-12, 12), capDist(0, 16), coin(0, 2);
  for (int k = 0; k < n; k++) net.tr.push_back(coin(rng) ? trDist(rng) * 0.25f : 0.0f);
  for (int p = 0; p < n; p++) {
    for (int q = p + 1; q < n; q++) {
      if (coin(rng) == 0) continue;
      // Either orientation, so both arc directions of add_edges are used.
      if (coin(rng) == 0) {
        net.pairs.push_back(q);
        net.pairs.push_back(p);
      } else {
        net.pairs.push_back(p);
        net.pairs.push_back(q);
      }
      net.capFwd.push_back(capDist(rng) * 0.25f);
      net.capBack.push_back(coin(rng) ? capDist(rng) * 0.25f : 0.0f);
    }
  }
  return net;
}

struct GraphFixture {
  std::vector<Graph::node_st> nodes;
  std::vector<Graph::arc_st> arcs;
  Graph graph;

  explicit GraphFixture(const Network& net)
      : nodes(std::max(net.n, 1)),
        arcs(std::max<size_t>(net.capFwd.size() * 2, 1)),
        graph(nodes.data(), arcs.data(), net.n) {
    graph.add_nodes();
    graph.add_edges(net.pairs.data(), (int)net.capFwd.size());
    for (size_t i = 0; i < net.capFwd.size(); i++) {
      arcs[2 * i].r_cap = net.capFwd[i];
      arcs[2 * i + 1].r_cap = net.capBack[i];
    }
    for (int k = 0; k < net.n; k++) nodes[k].tr_cap = net.tr[k];
  }

  std::vector<bool> sourceSide() const {
    std::vector<bool> side(nodes.size());
    for (int k = 0; k < graph.numNodes(); k++) side[k] = graph.what_segment(k) == Graph::SOURCE;
    side.resize(graph.numNodes());
    return side;
  }

  // The current residual network.
  Network residual(const Network& net) const {
    Network r = net;
    for (int k = 0; k < net.n; k++) r.tr[k] = nodes[k].tr_cap;
    for (size_t i = 0; i < net.capFwd.size(); i++) {
      r.capFwd[i] = arcs[2 * i].r_cap;
      r.capBack[i] = arcs[2 * i + 1].r_cap;
    }
    return r;
  }
};

TEST(GraphTest, RandomGraphsMatchEdmondsKarp) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 400; trial++) {
    const Network net = randomNetwork(rng, 2 + trial % 9);
    std::vector<bool> expectedSide;
    const double expected = edmondsKarp(net, &expectedSide);

    GraphFixture full(net);
    EXPECT_EQ(full.graph.run_maxflow(), expected) << "trial " << trial;
    EXPECT_EQ(full.sourceSide(), expectedSide) << "trial " << trial;
    // No augmenting path is left.
    EXPECT_EQ(edmondsKarp(full.residual(net), nullptr), 0.0) << "trial " << trial;

    GraphFixture sourceOnly(net);
    EXPECT_EQ(sourceOnly.graph.apply_maxflow(1), expected) << "trial " << trial;
    EXPECT_EQ(sourceOnly.sourceSide(), expectedSide) << "trial " << trial;
    EXPECT_EQ(edmondsKarp(sourceOnly.residual(net), nullptr), 0.0) << "trial " << trial;
  }
}

// Changes terminal capacities after a source-only run, re-links the changed
// nodes and the old source tree as a caller must, and continues with
// apply_maxflow(0): the result must be the maximum flow and minimum cut of
// the changed residual network.
TEST(GraphTest, ContinuedFlowAfterLocalChangesMatchesFreshRun) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> deltaDist(-12, 12);
  for (int trial = 0; trial < 300; trial++) {
    const Network net = randomNetwork(rng, 3 + trial % 8);
    GraphFixture g(net);
    g.graph.apply_maxflow(1);

    std::vector<bool> relink = g.sourceSide();
    for (int k = 0; k < net.n; k++) {
      if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
        g.nodes[k].tr_cap += deltaDist(rng) * 0.25f;
        relink[k] = true;
      }
    }
    // Also change arcs that leave no node of the old source tree.
    for (size_t i = 0; i < net.capFwd.size(); i++) {
      const int p = net.pairs[2 * i], q = net.pairs[2 * i + 1];
      if (!relink[p] && !relink[q] && std::uniform_int_distribution<int>(0, 3)(rng) == 0) {
        g.arcs[2 * i].r_cap += 1.0f;
        relink[p] = relink[q] = true;
      }
    }
    const Network changed = g.residual(net);
    std::vector<bool> expectedSide;
    const double expected = edmondsKarp(changed, &expectedSide);

    GraphFixture fresh(changed);
    ASSERT_EQ(fresh.graph.apply_maxflow(1), expected) << "trial " << trial;

    for (int k = 0; k < net.n; k++) {
      if (!relink[k]) continue;
      Graph::node_st& node = g.nodes[k];
      if (node.tr_cap > 0) {
        node.is_sink = 0;
        node.parent = Graph::terminalMarker();
        node.DIST = 1;
        g.graph.set_active(&node);
      } else if (node.tr_cap < 0) {
        node.is_sink = 1;
        node.parent = Graph::terminalMarker();
        node.DIST = 1;
      } else {
        node.parent = nullptr;
      }
    }
    g.graph.set_flow(0);
    EXPECT_EQ(g.graph.apply_maxflow(0), expected) << "trial " << trial;
    EXPECT_EQ(g.sourceSide(), expectedSide) << "trial " << trial;
    EXPECT_EQ(fresh.sourceSide(), expectedSide) << "trial " << trial;
  }
}

TEST(GraphTest, WithoutArcsFlowIsTheFoldedTerminalMinimum) {
  Graph::node_st nodes[4];
  Graph::arc_st arc;
  Graph graph(nodes, &arc, 4);
  graph.add_nodes();
  graph.set_tweights(0, 3.0f, 1.0f);    // 1 + residual 2 from the source
  graph.set_tweights(1, 0.5f, 2.25f);   // 0.5 + residual 1.75 to the sink
  graph.set_tweights(2, 0.0f, 0.0f);
  graph.add_tweights(3, 1.0f, 0.0f);    // tr_cap 1
  graph.add_tweights(3, 0.0f, 0.75f);   // min(1, 0.75) = 0.75
  EXPECT_FLOAT_EQ(nodes[3].tr_cap, 0.25f);
  EXPECT_EQ(graph.run_maxflow(), 1.0f + 0.5f + 0.75f);
  EXPECT_EQ(graph.what_segment(0), Graph::SOURCE);
  EXPECT_EQ(graph.what_segment(1), Graph::SINK);
  EXPECT_EQ(graph.what_segment(2), Graph::SINK);
  EXPECT_EQ(graph.what_segment(3), Graph::SOURCE);
}

TEST(GraphTest, FractionalAugmentationsAreNotLost) {
  // Source node 0 reaches sink node 4 over three disjoint paths of 0.25.
  Network net;
  net.n = 5;
  net.tr = {1.0f, 0.0f, 0.0f, 0.0f, -1.0f};
  for (int mid = 1; mid <= 3; mid++) {
    net.pairs.insert(net.pairs.end(), {0, mid, mid, 4});
    net.capFwd.insert(net.capFwd.end(), {0.25f, 0.25f});
    net.capBack.insert(net.capBack.end(), {0.0f, 0.0f});
  }
  GraphFixture a(net), b(net);
  EXPECT_EQ(a.graph.run_maxflow(), 0.75f);
  EXPECT_EQ(b.graph.apply_maxflow(1), 0.75f);
}

TEST(GraphTest, DrainedSinkNodeJoinsTheSourceTree) {
  // Source-only search: node 1 loses its whole sink capacity, becomes free
  // and is then reached from node 0 through the unsaturated arc.
  Network net;
  net.n = 2;
  net.tr = {5.0f, -2.0f};
  net.pairs = {0, 1};
  net.capFwd = {10.0f};
  net.capBack = {0.0f};
  GraphFixture g(net);
  EXPECT_EQ(g.graph.apply_maxflow(1), 2.0f);
  EXPECT_EQ(g.nodes[1].tr_cap, 0.0f);
  EXPECT_EQ(g.graph.what_segment(1), Graph::SOURCE);
  EXPECT_EQ(g.nodes[1].parent, &g.arcs[1]);
}

TEST(GraphTest, NegativeResidualCapacityIsUsable) {
  // Only a zero residual capacity blocks an arc.
  Network net;
  net.n = 2;
  net.tr = {1.0f, 0.0f};
  net.pairs = {0, 1};
  net.capFwd = {-1.0f};
  net.capBack = {0.0f};
  GraphFixture g(net);
  g.graph.apply_maxflow(1);
  EXPECT_EQ(g.graph.what_segment(1), Graph::SOURCE);
}

TEST(DBlockTest, ReusesFreedEntriesAndGrowsByBlocks) {
  DBlock<Graph::nodeptr_st> block(128);
  std::vector<Graph::nodeptr_st*> entries;
  for (int k = 0; k < 300; k++) {
    entries.push_back(block.New());
    entries.back()->next = nullptr;
    entries.back()->ptr = reinterpret_cast<Graph::node_st*>(static_cast<intptr_t>(k + 16));
  }
  std::vector<Graph::nodeptr_st*> sorted = entries;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (int k = 0; k < 300; k++)
    EXPECT_EQ(entries[k]->ptr, reinterpret_cast<Graph::node_st*>(static_cast<intptr_t>(k + 16)));
  block.Delete(entries[5]);
  block.Delete(entries[200]);
  EXPECT_EQ(block.New(), entries[200]);
  EXPECT_EQ(block.New(), entries[5]);
}

}  // namespace
