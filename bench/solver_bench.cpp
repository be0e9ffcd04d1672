// One pyramid level of the variational solver at several image sizes: one
// fixed-point iteration with 0, 5 or 20 sweeps. The counter "per_pixel" is
// the time per pixel of the level; the difference between the runs with 20
// and 0 sweeps, divided by 20, is the cost of one sweep, and the run with 0
// sweeps is the cost of the tensors and weights. Comparing the sizes shows
// where the level's planes stop fitting the caches. Each call sets up its
// own scratch planes, as a single level does; in a whole solve they are set
// up once for all levels, so the largest size also shows the cost of
// touching fresh memory.
#include <benchmark/benchmark.h>

#include <cmath>

#include "flow/optic_flow.h"

namespace {

// A smooth texture with detail at several scales.
float texture(float x, float y, int c) {
  return 128.0f + 40.0f * std::sin(0.31f * x + 0.17f * y + c) +
         30.0f * std::sin(0.07f * x - 0.23f * y + 2.0f * c) + 20.0f * std::sin(0.9f * x * y / 64.0f);
}

struct Level {
  CTensor<float> image1, warped, matchU, matchV, matchConf, flow;
  CMatrix<float> inside;
  Level(int w, int h)
      : image1(w, h, 3), warped(w, h, 3), matchU(w, h, 1, 0.0f), matchV(w, h, 1, 0.0f),
        matchConf(w, h, 1, 0.0f), flow(w, h, 2, 0.0f), inside(w, h, 1.0f) {
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          image1(x, y, c) = texture(static_cast<float>(x), static_cast<float>(y), c);
          warped(x, y, c) = texture(x - 0.6f, y + 0.3f, c);
        }
    // A sparse set of matches, as the descriptor matching gives.
    for (int y = 4; y < h; y += 8)
      for (int x = 4; x < w; x += 8) {
        matchU(x, y, 0) = 0.6f;
        matchV(x, y, 0) = -0.3f;
        matchConf(x, y, 0) = 5.0f;
      }
  }
};

void BM_Level(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = w * 3 / 4;
  const int sweeps = static_cast<int>(state.range(1));
  Level level(w, h);
  for (auto _ : state) {
    level.flow = 0.0f;
    COpticFlow::nonlinearIteration(level.image1, level.warped, level.inside, level.matchU,
                                   level.matchV, level.matchConf, level.flow, nullptr, 70.0f,
                                   400.0f, 5.0f, 0.0f, 1, sweeps, 1.85f, 1.0f);
    benchmark::DoNotOptimize(level.flow.data());
  }
  state.counters["per_pixel"] = benchmark::Counter(
      static_cast<double>(w) * h,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Level)
    ->ArgsProduct({{32, 96, 320, 640}, {0, 5, 20}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
