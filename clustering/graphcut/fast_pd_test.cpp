#include "clustering/graphcut/fast_pd.h"

#include "clustering/graphcut/test_maxflow.h"
#include "core/exceptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

struct Problem {
  int M = 0, L = 0;
  std::vector<float> costs;  // label-major, a * M + p
  std::vector<int> pairs;
  std::vector<float> weights;
  std::vector<float> dist;   // Potts

  int numPairs() const { return (int)weights.size(); }

  double energy(const std::vector<int>& x) const {
    double e = 0;
    for (int p = 0; p < M; p++) e += costs[(size_t)x[p] * M + p];
    for (int i = 0; i < numPairs(); i++) e += weights[i] * dist[x[pairs[2 * i]] * L + x[pairs[2 * i + 1]]];
    return e;
  }

  double optimum() const {
    std::vector<int> x(M, 0);
    double best = std::numeric_limits<double>::infinity();
    for (;;) {
      best = std::min(best, energy(x));
      int p = 0;
      while (p < M && ++x[p] == L) x[p++] = 0;
      if (p == M) return best;
    }
  }
};

// Lowest energy reachable from x by one expansion move (any set of nodes
// switches to alpha), by a minimum cut of the reference solver. Needs a
// metric distance and non-negative weights.
double bestExpansion(const Problem& pr, const std::vector<int>& x, int alpha) {
  const int M = pr.M, L = pr.L;
  ReferenceMaxflow ref(M);
  double constant = 0;
  std::vector<double> u(M);
  for (int p = 0; p < M; p++) {
    constant += pr.costs[(size_t)x[p] * M + p];
    u[p] = (double)pr.costs[(size_t)alpha * M + p] - pr.costs[(size_t)x[p] * M + p];
  }
  for (int i = 0; i < pr.numPairs(); i++) {
    const int p = pr.pairs[2 * i], q = pr.pairs[2 * i + 1];
    const double w = pr.weights[i];
    const double A = w * pr.dist[x[p] * L + x[q]], B = w * pr.dist[x[p] * L + alpha],
                 C = w * pr.dist[alpha * L + x[q]], D = w * pr.dist[alpha * L + alpha];
    constant += A;
    u[p] += C - A;
    u[q] += D - C;
    ref.addArc(p, q, B + C - A - D);  // paid when p keeps its label and q switches
  }
  for (int p = 0; p < M; p++) {
    if (u[p] < 0) constant += u[p];
    ref.addTerminal(p, u[p]);
  }
  return constant + ref.solve();
}

// The labelling of a converged run is not improved by any expansion move.
void expectExpansionOptimal(const Problem& pr, const std::vector<int>& x, const std::string& where) {
  const double e = pr.energy(x);
  for (int alpha = 0; alpha < pr.L; alpha++)
    EXPECT_GE(bestExpansion(pr, x, alpha), e - 1e-6) << where << " alpha " << alpha;
}

// Every height is the cost plus the balances of the node's pairs, and the
// height of the current label is the node's recorded height.
void expectConsistentDuals(const Problem& pr, const CV_Fast_PD& pd, const std::string& where) {
  for (int a = 0; a < pr.L; a++) {
    std::vector<double> h(pr.M);
    for (int p = 0; p < pr.M; p++) h[p] = pr.costs[(size_t)a * pr.M + p];
    for (int i = 0; i < pr.numPairs(); i++) {
      h[pr.pairs[2 * i]] += pd.dualBalance(i, a);
      h[pr.pairs[2 * i + 1]] -= pd.dualBalance(i, a);
    }
    for (int p = 0; p < pr.M; p++)
      EXPECT_EQ(pd.dualHeight(p, a), h[p]) << where << " node " << p << " label " << a;
  }
  for (int p = 0; p < pr.M; p++)
    EXPECT_EQ(pd.nodeInfo()[p].height, pd.dualHeight(p, pd.label(p))) << where << " node " << p;
}

std::vector<float> potts(int L) {
  std::vector<float> d(L * L, 1.0f);
  for (int a = 0; a < L; a++) d[a * L + a] = 0.0f;
  return d;
}

// Costs and weights are multiples of 1/8, so every height update is exact.
Problem randomPotts(std::mt19937& rng, int M, int L, bool withPairs) {
  Problem pr;
  pr.M = M;
  pr.L = L;
  pr.dist = potts(L);
  std::uniform_int_distribution<int> cost(0, 40), weight(1, 24), coin(0, 2);
  for (int k = 0; k < M * L; k++) pr.costs.push_back(cost(rng) * 0.125f);
  if (withPairs) {
    for (int p = 0; p < M; p++) {
      for (int q = p + 1; q < M; q++) {
        if (coin(rng) == 0) continue;
        if (coin(rng) == 0) pr.pairs.insert(pr.pairs.end(), {q, p});
        else pr.pairs.insert(pr.pairs.end(), {p, q});
        pr.weights.push_back(weight(rng) * 0.125f);
      }
    }
  }
  return pr;
}

std::vector<int> labelsOf(const CV_Fast_PD& pd) {
  std::vector<int> x(pd.numPoints());
  for (int p = 0; p < pd.numPoints(); p++) x[p] = pd.label(p);
  return x;
}

TEST(FastPDTest, PottsWithinTwiceTheOptimumAndExactWithoutPairs) {
  std::mt19937 rng(3);
  int mostPasses = 0;
  for (int trial = 0; trial < 400; trial++) {
    const bool withPairs = trial % 4 != 0;
    const int M = 2 + trial % 6, L = 2 + trial % 3;
    Problem pr = randomPotts(rng, M, L, withPairs);
    std::vector<float> lcosts = pr.costs;
    CV_Fast_PD pd(M, L, lcosts.data(), pr.numPairs(), pr.pairs.data(), pr.dist.data(), 10,
                  pr.weights.data());

    // A second optimize() with new costs continues from the first labels,
    // as the clustering alternation does.
    for (int round = 0; round < 2; round++) {
      if (round == 1) {
        Problem other = randomPotts(rng, M, L, false);
        pr.costs = other.costs;
      }
      lcosts = pr.costs;
      pd.optimize();
      mostPasses = std::max(mostPasses, pd.passes());
      const std::vector<int> x = labelsOf(pd);
      const double opt = pr.optimum();
      const double e = pr.energy(x);
      const std::string where = "trial " + std::to_string(trial) + " round " + std::to_string(round);
      ASSERT_LT(pd.passes(), 10) << where;
      expectExpansionOptimal(pr, x, where);
      expectConsistentDuals(pr, pd, where);
      if (withPairs) {
        EXPECT_LE(e, 2 * opt + 1e-6) << where;
      } else {
        EXPECT_EQ(e, opt) << where;
      }
      // The dual objective is the sum of the active heights, which with
      // exact loads is the primal energy.
      double heights = 0;
      for (int p = 0; p < M; p++) heights += pd.nodeInfo()[p].height;
      EXPECT_EQ(pd.apf(), heights) << where;
      EXPECT_EQ(pd.apf(), e) << where;
    }
  }
  // Some problems reach the passes that re-examine recent changes only.
  EXPECT_GE(mostPasses, 3);
}

TEST(FastPDTest, GridPottsConvergesToAnExpansionOptimum) {
  // 8 x 8 grids with 6 labels need more passes, so the incremental passes
  // also change labels.
  const int W = 8, H = 8;
  std::mt19937 rng(1);
  int mostPasses = 0;
  for (int trial = 0; trial < 60; trial++) {
    Problem pr;
    pr.M = W * H;
    pr.L = 6;
    pr.dist = potts(pr.L);
    std::uniform_int_distribution<int> cost(0, 40), weight(1, 40);
    for (int k = 0; k < pr.M * pr.L; k++) pr.costs.push_back(cost(rng) * 0.125f);
    for (int yy = 0; yy < H; yy++) {
      for (int xx = 0; xx < W; xx++) {
        const int p = yy * W + xx;
        if (xx + 1 < W) {
          pr.pairs.insert(pr.pairs.end(), {p, p + 1});
          pr.weights.push_back(weight(rng) * 0.125f);
        }
        if (yy + 1 < H) {
          pr.pairs.insert(pr.pairs.end(), {p, p + W});
          pr.weights.push_back(weight(rng) * 0.125f);
        }
      }
    }
    std::vector<float> lcosts = pr.costs;
    CV_Fast_PD pd(pr.M, pr.L, lcosts.data(), pr.numPairs(), pr.pairs.data(), pr.dist.data(), 10,
                  pr.weights.data());
    pd.optimize();
    mostPasses = std::max(mostPasses, pd.passes());
    const std::vector<int> x = labelsOf(pd);
    const std::string where = "trial " + std::to_string(trial);
    ASSERT_LT(pd.passes(), 10) << where;
    expectExpansionOptimal(pr, x, where);
    expectConsistentDuals(pr, pd, where);
    EXPECT_EQ(pd.apf(), pr.energy(x)) << where;
  }
  EXPECT_GE(mostPasses, 4);
}

TEST(FastPDTest, UniformLabelsLeaveCostsAsHeights) {
  // Before any pass, every node has label 0, so no pair has a load: the
  // heights are the costs and the cost array is unchanged.
  std::mt19937 rng(9);
  Problem pr = randomPotts(rng, 5, 3, true);
  std::vector<float> lcosts = pr.costs;
  CV_Fast_PD pd(5, 3, lcosts.data(), pr.numPairs(), pr.pairs.data(), pr.dist.data(), 0,
                pr.weights.data());
  pd.optimize();
  EXPECT_EQ(lcosts, pr.costs);
  double sum = 0;
  for (int p = 0; p < 5; p++) {
    EXPECT_EQ(pd.nodeInfo()[p].height, pr.costs[p]);
    sum += pr.costs[p];
  }
  EXPECT_EQ(pd.apf(), sum);
}

TEST(FastPDTest, StopsAfterOnePassWhenNothingChanges) {
  // Node 1 prefers label 1 by 0.5, but its neighbours at label 0 absorb that
  // source capacity through heavy pairs: pass 0 saturates it, moves no node
  // and leaves the dual objective unchanged.
  const int M = 4, L = 3;
  std::vector<float> lcosts = {0, 1, 0, 0, 5, 0.5f, 5, 5, 9, 9, 9, 9};
  std::vector<int> pairs = {0, 1, 1, 2, 2, 3};
  std::vector<float> weights = {10, 10, 10};
  std::vector<float> dist = potts(L);
  CV_Fast_PD pd(M, L, lcosts.data(), 3, pairs.data(), dist.data(), 10, weights.data());
  pd.optimize();
  EXPECT_EQ(pd.passes(), 1);
  EXPECT_EQ(pd.apf(), 1.0);
  for (int p = 0; p < M; p++) EXPECT_EQ(pd.label(p), 0);
}

TEST(FastPDTest, StrongSmoothnessKeepsOneLabel) {
  // A chain whose middle prefers label 1 slightly, tied by heavy weights.
  const int M = 5, L = 2;
  std::vector<float> lcosts = {1, 1, 2, 1, 1, 0, 0, 0, 0, 0};
  std::vector<int> pairs = {0, 1, 1, 2, 2, 3, 3, 4};
  std::vector<float> weights = {10, 10, 10, 10};
  std::vector<float> dist = potts(L);
  CV_Fast_PD pd(M, L, lcosts.data(), 4, pairs.data(), dist.data(), 10, weights.data());
  pd.optimize();
  for (int p = 0; p < M; p++) EXPECT_EQ(pd.label(p), 1);
}

TEST(FastPDTest, EmptyProblem) {
  std::vector<float> lcosts(1), dist = potts(2), weights(1);
  std::vector<int> pairs(2);
  CV_Fast_PD pd(0, 2, lcosts.data(), 0, pairs.data(), dist.data(), 10, weights.data());
  pd.optimize();
  EXPECT_EQ(pd.apf(), 0.0);
}

struct BadInput {
  const char* name;
  int numlabels;
  int pairNode;       // second node of the only pair
  float diagonal;     // d(1, 1)
  float cost;         // cost of node 0, label 0
  const char* message;
};

class FastPDBadInputTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(FastPDBadInputTest, ThrowsWithTheMessage) {
  // The message is printed on standard output, as the optimiser reports, and
  // carried by the exception; the host process lives on.
  const BadInput& in = GetParam();
  const int M = 2, L = in.numlabels;
  std::vector<float> lcosts((size_t)M * L, 1.0f);
  lcosts[0] = in.cost;
  std::vector<float> dist = potts(L);
  dist[1 * L + 1] = in.diagonal;
  std::vector<int> pairs = {0, in.pairNode};
  std::vector<float> weights = {1.0f};
  ::testing::internal::CaptureStdout();
  std::string message = "(nothing thrown)";
  try {
    CV_Fast_PD pd(M, L, lcosts.data(), 1, pairs.data(), dist.data(), 10, weights.data());
    pd.optimize();
  } catch (const EFailure& e) {
    message = e.what();
  }
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_search(message, std::regex(in.message))) << message;
  EXPECT_TRUE(std::regex_search(printed, std::regex(in.message))) << printed;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FastPDBadInputTest,
    ::testing::Values(
        BadInput{"NonZeroDiagonal", 3, 1, 0.5f, 1.0f,
                 "Error: this version assumes that PAIRWISE_POTENTIAL\\(a,a\\) = 0 for any label a"},
        BadInput{"TooManyLabels", 256, 1, 0.0f, 1.0f, "Change Graph::Label type"},
        BadInput{"PairOutOfRange", 3, 2, 0.0f, 1.0f, "pair refers to a node"},
        BadInput{"NonFiniteCost", 3, 1, 0.0f, std::nanf(""), "label cost is not finite"}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

}  // namespace
