// Solver throughput of the dense segmentation on the host backend at
// 640 x 480: primal-dual iterations of the weighted-TV model for several
// label counts, whole frames of 300 iterations with 8 labels in both host
// schedules (one sweep over the image per iteration, or blocks of iterations
// carried by a wavefront over the rows), and a plain memory copy of the
// bytes one iteration streams when every array passes once.
//
// Per frame: densify_bench --benchmark_filter=BM_Frame300 reports the time
// of one frame and, as "of_bound", the copy bound (300 one-pass copies at
// the memcpy speed measured in the same process) divided by that time; above
// 1 the solver moves less than one pass of its arrays per iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "densify/pdseg.h"
#include "densify/pdseg_kernels.h"
#include "grid/tools.h"

namespace {

constexpr unsigned kW = 640, kH = 480;

// Bytes per pixel and label of one pass over the arrays of a weighted-TV
// iteration: u, ubar (float) and p (float2) read and written, f read.
constexpr double kBytesPerPixelLabel = 4 + 4 + 4 + 4 + 8 + 8 + 4;
// The weight g, read once per pixel.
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
  // The solver's starting values.
  void reset() {
    grid::Array<float, 4> u4 = grid::reshape<4>(seg->mLabeling);
    grid::Array<float, 4> b4 = grid::reshape<4>(ubar);
    grid::Array<float2, 4> p4 = grid::reshape<4>(p);
    grid::set<float>(u4, 1.0f / static_cast<float>(seg->mNumLabels));
    grid::set<float>(b4, 0.0f);
    grid::set<float2>(p4, make_float2(0, 0));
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
  densify::HostSchedule schedule;
  schedule.blocked = state.range(2) != 0;
  Problem problem(L);
  // Sixty iterations per call, as a solver run makes one call for all of
  // them (and a block carries up to 64).
  constexpr int kPerCall = 60;
  for (auto _ : state) densify::runIterations(model, problem.arrays, kPerCall, 0.1f, 1.25f, 10.0f, schedule);
  const double iterations = static_cast<double>(state.iterations()) * kPerCall;
  state.SetItemsProcessed(static_cast<int64_t>(iterations));
  state.SetBytesProcessed(static_cast<int64_t>(bytesPerIteration(L) * iterations));
  state.counters["MB/iteration"] = bytesPerIteration(L) / 1e6;
}
BENCHMARK(BM_WeightedTVIterations)
    ->ArgNames({"L", "model", "blocked"})
    ->Args({2, 1, 0})
    ->Args({2, 1, 1})
    ->Args({8, 1, 0})
    ->Args({8, 1, 1})
    ->Args({32, 1, 0})
    ->Args({32, 1, 1})
    ->Args({8, 2, 0})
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

// Seconds of one memcpy of the bytes of one pass (half read, half written):
// the median of several copies.
double onePassCopySeconds(unsigned L) {
  const std::size_t half = static_cast<std::size_t>(bytesPerIteration(L) / 2);
  std::vector<char> src(half, 1), dst(half, 0);
  std::vector<double> seconds;
  for (int i = 0; i < 21; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(dst.data(), src.data(), half);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(seconds.begin(), seconds.begin() + 10, seconds.end());
  return seconds[10];
}

// One frame as densify solves it: 300 iterations with 8 labels, from the
// solver's starting values, in either host schedule (blocked:0 is one sweep
// per iteration; k: iterations per block, 0 the solver's choice). of_bound:
// 300 one-pass copies (measured between the frames) over the frame's time.
void BM_Frame300(benchmark::State& state) {
  constexpr unsigned L = 8;
  constexpr int kIterations = 300;
  densify::HostSchedule schedule;
  schedule.blocked = state.range(0) != 0;
  schedule.blockIterations = static_cast<int>(state.range(1));
  Problem problem(L);
  double copySeconds = 0, frameSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    problem.reset();
    copySeconds += onePassCopySeconds(L);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    densify::runIterations(1, problem.arrays, kIterations, 0.1f, 1.25f, 10.0f, schedule);
    frameSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["of_bound"] = copySeconds * kIterations / frameSeconds;
  state.counters["bound_ms"] = 1e3 * copySeconds * kIterations / static_cast<double>(state.iterations());
  state.counters["GB/s_one_pass"] =
      bytesPerIteration(L) * kIterations * static_cast<double>(state.iterations()) / frameSeconds / 1e9;
}
BENCHMARK(BM_Frame300)
    ->ArgNames({"blocked", "k"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 8})
    ->Args({1, 48})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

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
