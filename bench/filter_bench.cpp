// Image filters on a 640 x 480 x 3 float image, against a plain copy of the
// same bytes. The counter "per_pixel" is the time per pixel (x, y) of the
// image, all three channels included; "per_pixel_step" that of one step.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "filter/diffusion.h"
#include "filter/filter.h"

namespace {

constexpr int kW = 640;
constexpr int kH = 480;
constexpr int kC = 3;

CTensor<float> testImage() {
  CTensor<float> t(kW, kH, kC);
  std::srand(1);
  for (std::size_t i = 0; i < t.size(); ++i) t.data()[i] = static_cast<float>(std::rand() % 256);
  return t;
}

void setPerPixel(benchmark::State& state) {
  state.counters["per_pixel"] = benchmark::Counter(
      static_cast<double>(kW) * kH, benchmark::Counter::kIsIterationInvariantRate |
                                        benchmark::Counter::kInvert);
}

void BM_Copy(benchmark::State& state) {
  const CTensor<float> src = testImage();
  CTensor<float> dst(kW, kH, kC);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  setPerPixel(state);
}

// Sampled Gaussian, sigma 1 with reach 3 sigma (7 taps), x then y.
void BM_SmoothXY(benchmark::State& state) {
  const CTensor<float> src = testImage();
  const CSmooth<float> mask(1.0f, 3.0f);
  CTensor<float> tmp(kW, kH, kC), dst(kW, kH, kC);
  for (auto _ : state) {
    NFilter::filter(src, tmp, mask, 1, 1);
    NFilter::filter(tmp, dst, 1, mask, 1);
    benchmark::DoNotOptimize(dst.data());
  }
  setPerPixel(state);
}

// The tracker's frame smoothing: recursive Gaussian of sigma 0.8, x then y.
void BM_RecursiveXY(benchmark::State& state) {
  // Smoothing the same data again and again costs the same every time.
  CTensor<float> data = testImage();
  for (auto _ : state) {
    NFilter::recursiveSmoothX(data, 0.8f);
    NFilter::recursiveSmoothY(data, 0.8f);
    benchmark::DoNotOptimize(data.data());
  }
  setPerPixel(state);
}

// The descriptor averaging: box filters of size 7, x then y.
void BM_Box7XY(benchmark::State& state) {
  const CTensor<float> src = testImage();
  CTensor<float> tmp(kW, kH, kC), dst(kW, kH, kC);
  for (auto _ : state) {
    NFilter::boxFilterX(src, tmp, 7);
    NFilter::boxFilterY(tmp, dst, 7);
    benchmark::DoNotOptimize(dst.data());
  }
  setPerPixel(state);
}

// The three planes of the test image and their diffusivities, with the
// tracker's settings.
struct DiffusionPlanes {
  CDiffusion diffusion;
  CMatrix<float> gX, gY;
  CMatrix<float> planes[kC];
  DiffusionPlanes() {
    const CTensor<float> src = testImage();
    diffusion.exponent = -1.0f;
    diffusion.timeStep = 0.5f;
    diffusion.isotropicDiffMatrixMultiChannel(src, gX, gY);
    for (int z = 0; z < kC; ++z) {
      planes[z].setSize(kW, kH);
      src.getMatrix(planes[z], z);
    }
  }
};

// One semi-implicit diffusion step of each of the three planes, with the
// diffusivities of the image itself.
void BM_DiffusionStep(benchmark::State& state) {
  DiffusionPlanes d;
  for (auto _ : state) {
    for (CMatrix<float>& u : d.planes) d.diffusion.isotropicDiffuseSemiImplicit(u, d.gX, d.gY);
    benchmark::DoNotOptimize(d.planes[0].data());
  }
  setPerPixel(state);
}

// The same steps with the elimination done once for the diffusivities, as
// the tracker's flow variation runs them (it factors once per frame pair and
// then takes 20 steps of 4 planes); the factoring is inside the loop here,
// so the figure is that of a single step per plane, the least favourable.
void BM_FactoredDiffusionStep(benchmark::State& state) {
  DiffusionPlanes d;
  const int steps = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const CFactoredDiffusionStep step(d.diffusion, d.gX, d.gY);
    for (int i = 0; i < steps; ++i)
      for (CMatrix<float>& u : d.planes) step.apply(u);
    benchmark::DoNotOptimize(d.planes[0].data());
  }
  state.counters["per_pixel_step"] = benchmark::Counter(
      static_cast<double>(kW) * kH * steps,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_Copy)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmoothXY)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecursiveXY)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Box7XY)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DiffusionStep)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FactoredDiffusionStep)->Arg(1)->Arg(20)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
