// grid on its build's backend: element-wise operations and a host-to-device
// copy over a 1920 x 1080 frame. Each benchmark also times memcpy of the
// same bytes in the same run and reports speed / memcpy speed as
// "vs_memcpy" (above 1: faster than a single memcpy of the array).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "grid/tools.h"

namespace {

const unsigned kW = 1920, kH = 1080;

// Best-of-n seconds of one memcpy of `bytes`.
double memcpySeconds(std::size_t bytes) {
  std::vector<unsigned char> a(bytes, 1), b(bytes, 0);
  double best = 1e30;
  for (int i = 0; i < 15; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Bytes read and written per iteration as the throughput, plus the ratio.
void report(benchmark::State& state, std::size_t arrayBytes, std::size_t trafficBytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(trafficBytes));
  state.counters["array_MB"] = static_cast<double>(arrayBytes) / 1e6;
  const double memcpyTime = memcpySeconds(arrayBytes);
  state.counters["memcpy_GBps"] = 2.0 * static_cast<double>(arrayBytes) / memcpyTime / 1e9;
  // memcpy time / time per iteration.
  state.counters["vs_memcpy"] = benchmark::Counter(memcpyTime, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_MulFloat4(benchmark::State& state) {
  grid::Array<float4, 4> a = grid::mallocDeviceArray<float4>(make_uint4(kW, kH, 1, 1), grid::PITCHED);
  grid::set<float4>(a, make_float4(255.0f, 128.0f, 0.0f, 1.0f));
  const float s = 1.0f / 255.0f;
  for (auto _ : state) {
    grid::mul<float4>(a, make_float4(s, s, s, s));
    cudaDeviceSynchronize();
  }
  const std::size_t bytes = static_cast<std::size_t>(kW) * kH * sizeof(float4);
  report(state, bytes, 2 * bytes);  // read and write
  grid::freeArray(a);
}
BENCHMARK(BM_MulFloat4)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SetFloat(benchmark::State& state) {
  grid::Array<float, 4> a = grid::mallocDeviceArray<float>(make_uint4(kW, kH, 1, 1), grid::PITCHED);
  for (auto _ : state) {
    grid::set<float>(a, -1.0f);
    cudaDeviceSynchronize();
  }
  const std::size_t bytes = static_cast<std::size_t>(kW) * kH * sizeof(float);
  report(state, bytes, bytes);  // write only
  grid::freeArray(a);
}
BENCHMARK(BM_SetFloat)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ArrayCopyHostToDevice(benchmark::State& state) {
  grid::Array<float4, 4> h = grid::mallocHostArray<float4>(make_uint4(kW, kH, 1, 1), grid::LINEAR);
  std::memset(h.data, 1, static_cast<std::size_t>(kW) * kH * sizeof(float4));
  grid::Array<float4, 4> d = grid::mallocDeviceArray<float4>(make_uint4(kW, kH, 1, 1), grid::PITCHED);
  for (auto _ : state) grid::arrayCopy(d, h);
  const std::size_t bytes = static_cast<std::size_t>(kW) * kH * sizeof(float4);
  report(state, bytes, 2 * bytes);  // read and write, as memcpy
  grid::freeArray(h);
  grid::freeArray(d);
}
BENCHMARK(BM_ArrayCopyHostToDevice)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
