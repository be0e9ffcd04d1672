// Affinity graph and spectral embedding on synthetic trajectory sets: a
// background and two moving objects on a grid of spacing 4, 20 frames, one
// pixel of jitter, a fifth of the trajectories starting late or ending early.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "clustering/clustering_velo.h"
#include "clustering/dense_kernels.h"
#include "clustering/ncut.h"

namespace {

const int kFrames = 20;
const int kSpacing = 4;

class BenchClustering : public ClusteringVelo {
 public:
  using ClusteringVelo::ClusteringVelo;
  void run(std::vector<CTrack>&) override {}
};

struct Scene {
  int width, height;
  std::vector<CTrack> tracks;
};

// About count trajectories on a 2:1 frame.
// A negative count asks for a scene of -count trajectories with a hundredth
// of the jitter: like the static background of a real video, nearly every
// pair of trajectories is joined, as in the 20-frame example (about 94 % of
// all pairs).
Scene makeScene(int count) {
  const float jitterScale = count < 0 ? 0.01f : 1.0f;
  count = std::abs(count);
  Scene s;
  int cols = 2, rows = 1;
  while (cols * rows < count) {
    ++rows;
    cols = 2 * rows;
  }
  s.width = cols * kSpacing;
  s.height = rows * kSpacing;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> jitter(-1.0f, 1.0f);
  for (int i = 0; i < count; ++i) {
    const int gx = i % cols, gy = i / cols;
    const int x0 = gx * kSpacing + 2, y0 = gy * kSpacing + 2;
    float vx = 0.3f, vy = 0.0f;
    if (gx > cols / 8 && gx < cols / 3 && gy > rows / 4 && gy < 3 * rows / 4) {
      vx = 2.0f;
      vy = 0.0f;
    } else if ((gx - 2 * cols / 3) * (gx - 2 * cols / 3) + (gy - rows / 2) * (gy - rows / 2) < rows * rows / 9) {
      vx = -1.0f;
      vy = 1.5f;
    }
    int start = 0, length = kFrames - 1;
    if (rng() % 5 == 0) {
      start = static_cast<int>(rng() % (kFrames - 2));
      length = 1 + static_cast<int>(rng() % (kFrames - 1 - start));
    }
    CTrack t(x0, y0, start, 1);
    for (int k = 1; k <= length; ++k) {
      t.mX.push_back(static_cast<float>(x0) + vx * static_cast<float>(k) + jitterScale * jitter(rng));
      t.mY.push_back(static_cast<float>(y0) + vy * static_cast<float>(k) + jitterScale * jitter(rng));
      t.mFlowVariation.push_back(0.2f * static_cast<float>(k));
    }
    s.tracks.push_back(std::move(t));
  }
  return s;
}

const Scene& scene(int count) {
  static std::map<int, Scene> cache;
  auto it = cache.find(count);
  if (it == cache.end()) it = cache.emplace(count, makeScene(count)).first;
  return it->second;
}

void buildGraph(const Scene& s, std::vector<CTrack>& tracks, CEdgeGraph& edges) {
  BenchClustering c(0, kFrames, kSpacing, s.width, s.height, -1, 60.0f);
  tracks = s.tracks;
  CVector<bool> valid(static_cast<int>(tracks.size()), true);
  c.buildGraph(tracks, valid, edges);
}

// The graph of a scene with the trajectories it joined selected, as the
// clustering hands it to the embedding.
struct SelectedGraph {
  std::vector<CTrack> tracks;
  CEdgeGraph edges;
  CVector<bool> valid;
  int selected = 0;
};

SelectedGraph selectedGraph(const Scene& s) {
  SelectedGraph g;
  buildGraph(s, g.tracks, g.edges);
  g.valid.setSize(static_cast<int>(g.tracks.size()));
  for (int i = 0; i < g.valid.size(); ++i) g.selected += (g.valid(i) = g.tracks[i].mLabel == 0);
  return g;
}

void BM_BuildGraph(benchmark::State& state) {
  const Scene& s = scene(static_cast<int>(state.range(0)));
  const int saved = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(1)));
  size_t edgeCount = 0;
  for (auto _ : state) {
    std::vector<CTrack> tracks;
    CEdgeGraph edges;
    buildGraph(s, tracks, edges);
    edgeCount = edges.edgeCount();
    benchmark::DoNotOptimize(&edges);
  }
  omp_set_num_threads(saved);
  state.counters["tracks"] = static_cast<double>(s.tracks.size());
  state.counters["edges"] = static_cast<double>(edgeCount);
}

// Normalising the graph and planning its products (the step between the
// graph and the eigensolver) on range(1) threads.
void BM_Normalize(benchmark::State& state) {
  SelectedGraph g = selectedGraph(scene(static_cast<int>(state.range(0))));
  const int saved = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    const NSpectral::CEdgeListOperator op = NSpectral::normalizeGraph(g.edges, g.valid);
    benchmark::DoNotOptimize(op.rows.data());
  }
  omp_set_num_threads(saved);
  state.counters["edges"] = static_cast<double>(g.edges.edgeCount());
}

void BM_Ncut(benchmark::State& state) {
  SelectedGraph g = selectedGraph(scene(static_cast<int>(state.range(0))));
  CEdgeGraph& edges = g.edges;
  CVector<bool>& valid = g.valid;
  const int selected = g.selected;
  CMatrix<float> embedding;
  CVector<float> weights;
  for (auto _ : state) {
    ncut(edges, valid, embedding, weights, 2);
    benchmark::DoNotOptimize(embedding.data());
  }
  state.counters["nodes"] = selected;
  state.counters["rows"] = embedding.ySize();
}

// One Laplacian product, the eigensolver's inner step, on the same graph, on
// range(1) threads: range(2) = 0 walks the edge list, 1 the compressed rows
// (8 bytes per entry, every edge twice), the baseline. Processor time is
// that of the whole process.
void BM_Product(benchmark::State& state) {
  SelectedGraph g = selectedGraph(scene(static_cast<int>(state.range(0))));
  const CEdgeGraph& edges = g.edges;
  CVector<bool>& valid = g.valid;
  const int threads = static_cast<int>(state.range(1));
  const bool compressed = state.range(2) != 0;
  const NSpectral::CEdgeListOperator op = NSpectral::normalizeGraph(edges, valid, compressed ? 1 : threads);
  NSpectral::CNormalizedGraph rows;
  if (compressed) rows = NSpectral::compressRows(op);
  std::vector<double> x(op.nodes), y(op.nodes);
  for (int a = 0; a < op.nodes; ++a) x[a] = static_cast<double>(a % 17) / 17.0 - 0.5;
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  for (auto _ : state) {
    if (compressed)
      NSpectral::multiply(rows, x.data(), y.data(), 0);
    else
      NSpectral::multiply(op, x.data(), y.data());
    benchmark::DoNotOptimize(y.data());
  }
  omp_set_num_threads(saved);
  // Edges per run of consecutive ranks and rows per group of sums side by
  // side.
  state.counters["run"] = static_cast<double>(edges.edgeCount()) / static_cast<double>(std::max<size_t>(1, op.runs.size()));
  state.counters["group"] = static_cast<double>(op.rows.size() - 1) / static_cast<double>(std::max<size_t>(1, op.groups.size() - 1));
  state.counters["edges"] = static_cast<double>(edges.edgeCount());
  state.counters["bytes"] = static_cast<double>(compressed ? rows.value.size() * 8
                                                           : edges.bytes() + op.runs.size() * sizeof(op.runs[0]) +
                                                                 op.rows.size() * sizeof(op.rows[0]));
}

// The baseline of BM_Product: reading the edges' weights once (the bytes
// a product on the edge list must read), as 32-bit words, on range(1)
// threads (each a contiguous half of the runs). The product cannot be
// faster than this.
void BM_Stream(benchmark::State& state) {
  const Scene& s = scene(static_cast<int>(state.range(0)));
  std::vector<CTrack> tracks;
  CEdgeGraph edges;
  buildGraph(s, tracks, edges);
  std::vector<CEdgeGraph::Row> runs;
  edges.forEachRow([&](const CEdgeGraph::Row& r) { runs.push_back(r); });
  const int threads = static_cast<int>(state.range(1));
  const long count = static_cast<long>(runs.size());
  for (auto _ : state) {
    unsigned sum = 0;
#pragma omp parallel for schedule(static) num_threads(threads) reduction(^ : sum)
    for (long q = 0; q < count; ++q) {
      const unsigned* w = reinterpret_cast<const unsigned*>(runs[q].weight);
      for (int k = 0; k < runs[q].count; ++k) sum ^= w[k];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["bytes"] = static_cast<double>(edges.edgeCount() * sizeof(float));
}

// The floors of BM_Product's vector lanes on the same graph, one thread:
// range(1) = 0 only reads what the product reads (every span's bits and,
// through them, every row's weights, as the product's expanding loads),
// 1 only runs the product's chain of dependent sums (8 rows side by side,
// one subtraction per block of 8 ranks and row, the terms from a block
// that stays in the first-level cache). The product costs at least the
// larger of the two; "slots" counts the row and rank places the blocks
// cover, edges or not.
__attribute__((target("avx512f,avx512vl"))) void productFloor(const NSpectral::CEdgeListOperator& op, bool sums,
                                                               double* out) {
  __m512d acc = _mm512_setzero_pd();
  __m256 loads = _mm256_setzero_ps();
  alignas(64) double terms[8][8];
  for (int c = 0; c < 8; ++c)
    for (int k = 0; k < 8; ++k) terms[c][k] = 1e-9 * (c + 8 * k);
  for (std::size_t l = 0; l + 1 < op.lanes.size(); ++l)
    for (int t = op.lanes[l].firstSpan; t < op.lanes[l + 1].firstSpan; ++t) {
      const NSpectral::CEdgeListOperator::Span& span = op.spans[t];
      const unsigned long long* bits = op.laneBits.data() + span.bits;
      const float* w[8];
      for (int c = 0; c < 8; ++c) w[c] = span.weight[c];
      const int chunks = (span.length + 7) / 8;
      for (int k = 0; k < chunks; ++k) {
        if (sums) {
          for (int c = 0; c < 8; ++c) acc = _mm512_sub_pd(acc, _mm512_load_pd(terms[c]));
          continue;
        }
        const unsigned long long word = bits[k];
        for (int c = 0; c < 8; ++c) {
          const __mmask8 m = static_cast<__mmask8>(word >> (8 * c));
          loads = _mm256_xor_ps(loads, _mm256_maskz_expandloadu_ps(m, w[c]));
          w[c] += __builtin_popcount(static_cast<unsigned>(m));
        }
      }
    }
  alignas(64) double a[8];
  alignas(32) float b[8];
  _mm512_store_pd(a, acc);
  _mm256_store_ps(b, loads);
  for (int c = 0; c < 8; ++c) out[c] = a[c] + static_cast<double>(b[c]);
}

void BM_ProductFloor(benchmark::State& state) {
  SelectedGraph g = selectedGraph(scene(static_cast<int>(state.range(0))));
  const CEdgeGraph& edges = g.edges;
  CVector<bool>& valid = g.valid;
  const NSpectral::CEdgeListOperator op = NSpectral::normalizeGraph(edges, valid, 1);
  if (op.lanes.empty()) {
    state.SkipWithError("no vector lanes on this processor");
    return;
  }
  double out[8];
  for (auto _ : state) {
    productFloor(op, state.range(1) != 0, out);
    benchmark::DoNotOptimize(out);
  }
  long slots = 0, inLanes = 0;
  for (const NSpectral::CEdgeListOperator::Span& span : op.spans) slots += 64L * ((span.length + 7) / 8);
  for (unsigned long long w : op.laneBits) inLanes += __builtin_popcountll(w);
  state.counters["slots"] = static_cast<double>(slots);
  state.counters["inLanes"] = static_cast<double>(inLanes);
  state.counters["edges"] = static_cast<double>(edges.edgeCount());
}

// The Lanczos iteration's dense steps on an n x j basis (n = range(0), j =
// range(1)): the orthogonalisation's transposed product (range(2) = 0) and
// the plain product that subtracts the projection (1), through this
// library's dgemv, against the reference library's own dgemv loaded beside
// it (range(3) = 1), which gives the same bits.
void BM_Gemv(benchmark::State& state) {
  using Gemv = void (*)(const char*, const int*, const int*, const double*, const double*, const int*,
                        const double*, const int*, const double*, double*, const int*, std::size_t);
  static Gemv reference = [] {
    void* h = dlopen("libblas.so.3", RTLD_NOW | RTLD_LOCAL);
    return h ? reinterpret_cast<Gemv>(dlsym(h, "dgemv_")) : nullptr;
  }();
  const int n = static_cast<int>(state.range(0)), j = static_cast<int>(state.range(1));
  const bool transposed = state.range(2) == 0;
  if (state.range(3) != 0 && !reference) {
    state.SkipWithError("libblas.so.3 not found");
    return;
  }
  std::vector<double> v(static_cast<std::size_t>(n) * j), x(std::max(n, j)), y(std::max(n, j));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i % 101) / 101.0 - 0.5;
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i % 13) / 13.0 - 0.5;
  const char trans = transposed ? 'T' : 'N';
  const int m = n, one = 1;
  const double alpha = transposed ? 1.0 : -1.0, beta = transposed ? 0.0 : 1.0;
  for (auto _ : state) {
    if (state.range(3) != 0)
      reference(&trans, &m, &j, &alpha, v.data(), &m, x.data(), &one, &beta, y.data(), &one, 1);
    else
      NDenseKernels::gemv(trans, m, j, alpha, v.data(), m, x.data(), one, beta, y.data(), one);
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["GB/s"] = benchmark::Counter(static_cast<double>(v.size() * sizeof(double)),
                                              benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}

BENCHMARK(BM_BuildGraph)->Args({-6000, 1})->Args({5000, 1})->Args({5000, 2})->Args({20000, 1})->Args({20000, 2})
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Normalize)->ArgsProduct({{-14000}, {1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ncut)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Product)
    ->ArgsProduct({{5000, -6000, -14000}, {1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_ProductFloor)->ArgsProduct({{-6000, -14000}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gemv)
    ->ArgsProduct({{16000}, {150}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->ArgNames({"n", "j", "plain", "reference"});
BENCHMARK(BM_Stream)->ArgsProduct({{-6000, -14000}, {1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
