// The descriptor matching of one real frame pair, apart from the solves:
//
//   matching_bench FRAME1.ppm FRAME2.ppm [benchmark flags]
//
// BM_RangeEstimation is the corner map of the first frame and the
// coarse-to-fine search range; BM_GridMatching is the forward and backward
// matching of the dense grid within that range, as the flow does them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench/bench_frames.h"
#include "core/exceptions.h"

namespace {

// Everything both benchmarks read. It holds the two prepared frames, their corner maps and corner
// means, and the search range and allowed mask from findMotions. It is filled once in main before
// any benchmark runs.
struct Pair {
  CTensor<float> image1, image2, hog1, hog2;
  CMatrix<float> sum1, sum2, corners1, corners2;
  float mean1 = 0.0f, mean2 = 0.0f;
  int minX = 0, minY = 0, maxX = 0, maxY = 0;
  CMatrix<bool> allowed;
};

// This is set only after preparation succeeds, and the benchmarks dereference it without checking.
Pair* gPair = nullptr;

float meanOf(const CMatrix<float>& m) {
  float sum = 0.0f;
  for (int i = 0; i < m.xSize() * m.ySize(); ++i) sum += m.data()[i];
  return sum / static_cast<float>(m.xSize() * m.ySize());
}

// Textured points of the grid of step 4 from 8, as the flow takes them.
std::vector<CMatch> grid(const CMatrix<float>& corners, float threshold) {
  std::vector<CMatch> matches;
  for (int y = 8; y < corners.ySize() - 8; y += 4)
    for (int x = 8; x < corners.xSize() - 8; x += 4)
      if (corners(x, y) >= threshold) matches.emplace_back(x, y);
  return matches;
}

// Each iteration overwrites corners1, the range and allowed in the shared pair.
void BM_RangeEstimation(benchmark::State& state) {
  Pair& p = *gPair;
  for (auto _ : state) {
    CMatching::computeCorners(p.image1, p.corners1, 2.5f);
    CMatching::findMotions(p.image1, p.image2, p.hog1, p.hog2, p.sum1, p.sum2, p.corners1,
                           meanOf(p.corners1), p.minX, p.minY, p.maxX, p.maxY, p.allowed);
  }
}

void BM_GridMatching(benchmark::State& state) {
  Pair& p = *gPair;
  // allowed turned by 180 degrees: (x, y) moves to (W-1-x, H-1-y), matching the negated range of
  // the backward search.
  CMatrix<bool> turned(p.allowed.xSize(), p.allowed.ySize());
  for (int y = 0; y < turned.ySize(); ++y)
    for (int x = 0; x < turned.xSize(); ++x)
      turned(turned.xSize() - 1 - x, turned.ySize() - 1 - y) = p.allowed(x, y);
  // The threshold is one eighth of each frame's mean corner strength. The grid is built outside
  // the timed loop.
  const std::vector<CMatch> forward = grid(p.corners1, 0.125f * p.mean1);
  const std::vector<CMatch> backward = grid(p.corners2, 0.125f * p.mean2);
  for (auto _ : state) {
    // Each iteration starts from fresh copies of the same grid points.
    std::vector<CMatch> f = forward, b = backward;
    CMatching::hogMatching(f, p.image1, p.image2, p.hog1, p.hog2, p.sum1, p.sum2, p.minX, p.minY,
                           p.maxX, p.maxY, p.allowed);
    // The backward search swaps the frames and negates and swaps the range: x in [-3, 10] becomes
    // [-10, 3].
    CMatching::hogMatching(b, p.image2, p.image1, p.hog2, p.hog1, p.sum2, p.sum1, -p.maxX,
                           -p.maxY, -p.minX, -p.minY, turned);
    benchmark::DoNotOptimize(f.data());
    benchmark::DoNotOptimize(b.data());
  }
  // Grid points of both directions together, matched per iteration.
  state.counters["points"] = static_cast<double>(forward.size() + backward.size());
}

BENCHMARK(BM_RangeEstimation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridMatching)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FRAME1.ppm FRAME2.ppm [benchmark flags]\n", argv[0]);
    return 2;
  }
  Pair pair;
  try {
    prepareFrame(argv[1], pair.image1, pair.hog1, pair.sum1);
    prepareFrame(argv[2], pair.image2, pair.hog2, pair.sum2);
    if (pair.image1.xSize() != pair.image2.xSize() || pair.image1.ySize() != pair.image2.ySize()) {
      std::fprintf(stderr, "%s and %s differ in size\n", argv[1], argv[2]);
      return 1;
    }
    CMatching::computeCorners(pair.image1, pair.corners1, 2.5f);
    CMatching::computeCorners(pair.image2, pair.corners2, 2.5f);
    pair.mean1 = meanOf(pair.corners1);
    pair.mean2 = meanOf(pair.corners2);
    CMatching::findMotions(pair.image1, pair.image2, pair.hog1, pair.hog2, pair.sum1, pair.sum2,
                           pair.corners1, pair.mean1, pair.minX, pair.minY, pair.maxX, pair.maxY,
                           pair.allowed);
  } catch (const EException&) {
    return 1;  // the exception has printed its message
  }
  gPair = &pair;
  // argv+2 then looks like a normal argv with the program name first. Example: "prog f1 f2 --x"
  // gives rest 2: prog and --x.
  argv[2] = argv[0];
  int rest = argc - 2;
  benchmark::Initialize(&rest, argv + 2);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
