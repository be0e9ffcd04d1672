// Max-flow and primal-dual multi-label optimisation on a 4-connected grid of
// 400 x 250 = 100 000 nodes with 10 labels and Potts weights.
//
// The costs come from a piecewise constant "true" labelling plus noise, so the
// smoothness term has work to do. Construction of the optimiser is not timed.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "clustering/graphcut/fast_pd.h"

namespace {

const int kWidth = 400, kHeight = 250, kLabels = 10;

struct GridProblem {
  int M = kWidth * kHeight;
  std::vector<float> costs;
  std::vector<int> pairs;
  std::vector<float> weights;
  std::vector<float> dist;

  explicit GridProblem(unsigned seed, float weight = 0.5f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(0.0f, 1.2f);
    std::vector<int> truth(M);
    for (int y = 0; y < kHeight; y++) {
      for (int x = 0; x < kWidth; x++) {
        // Ten regions: vertical bands with a diagonal offset.
        truth[y * kWidth + x] = ((x + y / 2) / 45) % kLabels;
      }
    }
    costs.resize((size_t)M * kLabels);
    for (int a = 0; a < kLabels; a++) {
      for (int p = 0; p < M; p++) costs[(size_t)a * M + p] = (a == truth[p] ? 0.0f : 1.0f) + noise(rng);
    }
    for (int y = 0; y < kHeight; y++) {
      for (int x = 0; x < kWidth; x++) {
        const int p = y * kWidth + x;
        if (x + 1 < kWidth) pairs.insert(pairs.end(), {p, p + 1});
        if (y + 1 < kHeight) pairs.insert(pairs.end(), {p, p + kWidth});
      }
    }
    weights.assign(pairs.size() / 2, weight);
    dist.assign(kLabels * kLabels, 1.0f);
    for (int a = 0; a < kLabels; a++) dist[a * kLabels + a] = 0.0f;
  }

  int numPairs() const { return (int)weights.size(); }

  double energy(const CV_Fast_PD& pd) const {
    double e = 0;
    for (int p = 0; p < M; p++) e += costs[(size_t)pd.label(p) * M + p];
    for (int i = 0; i < numPairs(); i++)
      e += weights[i] * dist[pd.label(pairs[2 * i]) * kLabels + pd.label(pairs[2 * i + 1])];
    return e;
  }
};

// optimize() from all-zero labels; range(0) is max_iters (1: only the full
// first pass, as a baseline for the incremental passes), range(1) the Potts
// weight in tenths.
void BM_FastPDOptimize(benchmark::State& state) {
  const GridProblem problem(42, (float)state.range(1) / 10.0f);
  const int maxIters = (int)state.range(0);
  std::vector<float> lcosts;
  int passes = 0;
  double energy = 0;
  for (auto _ : state) {
    state.PauseTiming();
    lcosts = problem.costs;
    CV_Fast_PD* pd = new CV_Fast_PD(problem.M, kLabels, lcosts.data(), problem.numPairs(),
                                    problem.pairs.data(),
                                    problem.dist.data(), maxIters,
                                    problem.weights.data());
    state.ResumeTiming();
    pd->optimize();
    state.PauseTiming();
    passes = pd->passes();
    energy = problem.energy(*pd);
    delete pd;
    state.ResumeTiming();
  }
  state.counters["passes"] = passes;
  state.counters["energy"] = energy;
  state.counters["nodes"] = problem.M;
}
BENCHMARK(BM_FastPDOptimize)
    ->Args({1, 5})
    ->Args({10, 5})
    ->Args({1, 15})
    ->Args({10, 15})
    ->Unit(benchmark::kMillisecond)->Iterations(3);

// A second optimize() with new costs, continuing from the first labels (the
// alternation of the clustering calls it this way).
void BM_FastPDOptimizeWarm(benchmark::State& state) {
  const GridProblem first(42), second(43);
  std::vector<float> lcosts;
  int passes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    lcosts = first.costs;
    CV_Fast_PD* pd = new CV_Fast_PD(first.M, kLabels, lcosts.data(), first.numPairs(),
                                    first.pairs.data(),
                                    first.dist.data(), 10,
                                    first.weights.data());
    pd->optimize();
    lcosts = second.costs;
    state.ResumeTiming();
    pd->optimize();
    state.PauseTiming();
    passes = pd->passes();
    delete pd;
    state.ResumeTiming();
  }
  state.counters["passes"] = passes;
}
BENCHMARK(BM_FastPDOptimizeWarm)->Unit(benchmark::kMillisecond)->Iterations(3);

// Baseline: one complete max-flow on the same grid (the cost of one
// c-iteration of the first pass), with the capacities label 1 would get
// against an all-zero labelling.
void BM_GraphRunMaxflow(benchmark::State& state) {
  const GridProblem problem(42);
  const int M = problem.M, NP = problem.numPairs();
  std::vector<Graph::node_st> nodes(M);
  std::vector<Graph::arc_st> arcs(2 * (size_t)NP);
  Graph graph(nodes.data(), arcs.data(), M);
  graph.add_nodes();
  graph.add_edges(problem.pairs.data(), NP);
  float flow = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < NP; i++) {
      arcs[2 * i].r_cap = problem.weights[i];
      arcs[2 * i + 1].r_cap = problem.weights[i];
    }
    for (int p = 0; p < M; p++) nodes[p].tr_cap = problem.costs[p] - problem.costs[(size_t)M + p];
    graph.set_flow(0);
    state.ResumeTiming();
    flow = graph.run_maxflow();
  }
  state.counters["flow"] = flow;
}
BENCHMARK(BM_GraphRunMaxflow)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
