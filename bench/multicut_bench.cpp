// Multicut clustering on a dense trajectory-like graph: every pair of N
// nodes carries an affinity, as the trajectory graph does at full frame
// size. Six planted objects (one holding 70 % of the nodes, as a background
// does); affinities inside an object in [0.7, 1), between objects in
// [0.05, 0.55), so that some cross edges are attractive.
//
//   multicut_bench --benchmark_filter=...
//
// Thin/N: the selection of each node's 16 strongest edges of either sign;
// SolveThinned/N: contraction and moves on the selected edges; SolveAll/N:
// the same on every edge, what the cut costs without the selection (small N
// only: it grows much faster).
// Counters: edges of the graph and edges the solver gets; parts found.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "clustering/clustering_multicut.h"
#include "clustering/edge_graph.h"
#include "clustering/multicut.h"

namespace {

const float kBias = 0.5f;
const int kKeep = 16;

struct Problem {
  std::unique_ptr<CEdgeGraph> graph;
  std::vector<int> node;
};

int objectOf(int v, int n) {
  const int background = n * 7 / 10;
  return v < background ? 0 : 1 + (v - background) % 5;
}

const Problem& problem(int n) {
  static std::map<int, Problem> made;
  Problem& p = made[n];
  if (p.graph) return p;
  p.graph = std::make_unique<CEdgeGraph>(n);
  std::mt19937 rng(n);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int a = 0; a < n; ++a)
    for (int b = a + 1; b < n; ++b) {
      const bool same = objectOf(a, n) == objectOf(b, n);
      p.graph->addEdge(a, b, same ? 0.7f + 0.3f * u(rng) : 0.05f + 0.5f * u(rng));
    }
  p.graph->shrinkToFit();
  p.node.resize(n);
  for (int v = 0; v < n; ++v) p.node[v] = v;
  return p;
}

std::vector<CMulticutEdge> costs(std::vector<CMulticutEdge> edges) {
  const double shift = std::log(kBias / (1.0 - kBias));
  for (CMulticutEdge& e : edges) {
    const double w = std::min(std::max(static_cast<double>(e.cost), 1e-6), 1.0 - 1e-6);
    e.cost = static_cast<float>(std::log(w / (1.0 - w)) - shift);
  }
  return edges;
}

void BM_Thin(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Problem& p = problem(n);
  std::size_t kept = 0;
  for (auto _ : state) {
    const std::vector<CMulticutEdge> edges = strongestEdges(*p.graph, p.node, n, kBias, kKeep);
    kept = edges.size();
    benchmark::DoNotOptimize(edges.data());
  }
  state.counters["graph_edges"] = static_cast<double>(p.graph->edgeCount());
  state.counters["kept_edges"] = static_cast<double>(kept);
}

void solve(benchmark::State& state, int keep) {
  const int n = static_cast<int>(state.range(0));
  const Problem& p = problem(n);
  const std::vector<CMulticutEdge> edges = costs(strongestEdges(*p.graph, p.node, n, kBias, keep));
  int parts = 0;
  for (auto _ : state) {
    const std::vector<int> labels = solveMulticut(n, edges);
    parts = 1 + *std::max_element(labels.begin(), labels.end());
  }
  state.counters["solver_edges"] = static_cast<double>(edges.size());
  state.counters["parts"] = parts;
}

void BM_SolveThinned(benchmark::State& state) { solve(state, kKeep); }
void BM_SolveAll(benchmark::State& state) { solve(state, 0); }

}  // namespace

BENCHMARK(BM_Thin)->Arg(2000)->Arg(4000)->Arg(8000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SolveThinned)->Arg(2000)->Arg(4000)->Arg(8000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SolveAll)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
