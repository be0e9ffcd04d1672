// Solver throughput of the dense segmentation on the host backend: primal-
// dual iterations per second of the weighted-TV model at 640 x 480 for
// several label counts, with the bytes one iteration must move at least,
// next to a plain memory copy of the same number of bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "densify/pdseg.h"
#include "densify/pdseg_kernels.h"
#include "grid/tools.h"

namespace {

constexpr unsigned kW = 640, kH = 480;

// Bytes per pixel and label that one weighted-TV iteration reads and writes
// at least: dual reads ubar and p and writes p; primal reads p, f and u and
// writes u and ubar (neighbour rows come from cache).
constexpr double kBytesPerPixelLabel = 4 + 8 + 8 + 8 + 4 + 4 + 4 + 4;
// The weight g, read once per pixel by the dual step.
constexpr double kBytesPerPixel = 4;

double bytesPerIteration(unsigned L) {
  return static_cast<double>(kW) * kH * (kBytesPerPixelLabel * L + kBytesPerPixel);
}

template <class T>
grid::Array<T, 3> device3D(unsigned L) {
  return grid::mallocDeviceArray<T>(make_uint3(kW, kH, L), grid::PITCHED);
}

// A textured frame with sparse labelled points, run through the solver's
// set-up once; the benchmark then times the iterations alone.
struct Problem {
  grid::Array<float4, 2> image;
  grid::Array<float, 2> labels;
  PDseg* seg;
  densify::SolverArrays arrays{};
  grid::Array<float, 3> ubar;
  grid::Array<float2, 3> p;

  explicit Problem(unsigned L) {
    image = grid::mallocDeviceArray<float4>(make_uint2(kW, kH), grid::PITCHED);
    labels = grid::mallocDeviceArray<float>(make_uint2(kW, kH), grid::PITCHED);
    std::vector<float4> pixels(kW * kH);
    std::vector<float> marks(kW * kH, -1.0f);
    for (unsigned y = 0; y < kH; ++y)
      for (unsigned x = 0; x < kW; ++x) {
        const unsigned h = (x * 73856093u) ^ (y * 19349663u);
        const float region = static_cast<float>((x / 80 + y / 60) % L);
        pixels[y * kW + x] = make_float4(region * 7 + h % 32, 100 + h % 17, 200 - region * 5, 1);
        if (x % 8 == 3 && y % 8 == 3) marks[y * kW + x] = region;
      }
    grid::Array<float4, 2> hostImage = grid::arrayFromHostMemory<float4>(pixels.data(), make_uint2(kW, kH));
    grid::Array<float, 2> hostLabels = grid::arrayFromHostMemory<float>(marks.data(), make_uint2(kW, kH));
    grid::arrayCopy(image, hostImage);
    grid::arrayCopy(labels, hostLabels);
    seg = new PDseg(image);
    seg->labelsToCostMap(labels, static_cast<int>(L));
    seg->mMaxIter = 0;
    seg->run();  // diffusivity
    ubar = device3D<float>(L);
    p = device3D<float2>(L);
    grid::Array<float, 4> u4 = grid::reshape<4>(seg->mLabeling);
    grid::Array<float, 4> b4 = grid::reshape<4>(ubar);
    grid::Array<float2, 4> p4 = grid::reshape<4>(p);
    grid::set<float>(u4, 1.0f / static_cast<float>(L));
    grid::set<float>(b4, 0.0f);
    grid::set<float2>(p4, make_float2(0, 0));
    arrays.u = seg->mLabeling;
    arrays.ubar = ubar;
    arrays.p = p;
    arrays.f = seg->mCostMap;
    arrays.g = seg->mDiffusivity;
  }
  ~Problem() {
    grid::freeArray(ubar);
    grid::freeArray(p);
    delete seg;
    grid::freeArray(labels);
    grid::freeArray(image);
  }
};

void BM_WeightedTVIterations(benchmark::State& state) {
  const unsigned L = static_cast<unsigned>(state.range(0));
  const int model = static_cast<int>(state.range(1));
  Problem problem(L);
  // Ten iterations per call, as a solver run makes one call for all of them.
  constexpr int kPerCall = 10;
  for (auto _ : state) densify::runIterations(model, problem.arrays, kPerCall, 0.1f, 1.25f, 10.0f);
  const double iterations = static_cast<double>(state.iterations()) * kPerCall;
  state.SetItemsProcessed(static_cast<int64_t>(iterations));
  state.SetBytesProcessed(static_cast<int64_t>(bytesPerIteration(L) * iterations));
  state.counters["MB/iteration"] = bytesPerIteration(L) / 1e6;
}
BENCHMARK(BM_WeightedTVIterations)
    ->ArgNames({"L", "model"})
    ->Args({2, 1})
    ->Args({8, 1})
    ->Args({32, 1})
    ->Args({8, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Baseline: memcpy moving the bytes of one iteration (half read, half
// written).
void BM_CopySameBytes(benchmark::State& state) {
  const std::size_t half = static_cast<std::size_t>(bytesPerIteration(static_cast<unsigned>(state.range(0))) / 2);
  std::vector<char> src(half, 1), dst(half, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), half);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(2 * half) * state.iterations());
}
BENCHMARK(BM_CopySameBytes)->ArgName("L")->Arg(2)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

// Whole solver run (set-up, 100 iterations, binarisation) as densify calls
// it, for reference.
void BM_Run100(benchmark::State& state) {
  const unsigned L = static_cast<unsigned>(state.range(0));
  Problem problem(L);
  problem.seg->mMaxIter = 100;
  for (auto _ : state) problem.seg->run();
}
BENCHMARK(BM_Run100)->ArgName("L")->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
