// The labels of a whole clustering run on generated trajectory sets, compared
// with stored results: any change to the graph, the eigensolver path or the
// segmentation that moves a single label shows up here.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <set>
#include <vector>

#include "clustering/clustering_velo.h"
#include "clustering/test_tracks.h"

namespace {

// A textured scene on a grid of spacing 4: a slowly drifting background and
// two objects with their own motion, one pixel of jitter, and every fourth
// trajectory starting late or ending early so that not all of them coexist.
std::vector<CTrack> makeScene(int cols, int rows, int frames) {
  std::vector<CTrack> tracks;
  unsigned state = 7;
  auto next = [&]() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int gy = 0; gy < rows; ++gy)
    for (int gx = 0; gx < cols; ++gx) {
      float vx = 0.3f, vy = 0.1f;
      if (gx > cols / 8 && gx < cols / 3 && gy > rows / 4 && gy < 3 * rows / 4) {
        vx = 2.0f;
        vy = 0.0f;
      } else if ((gx - 2 * cols / 3) * (gx - 2 * cols / 3) + (gy - rows / 2) * (gy - rows / 2) <
                 rows * rows / 9) {
        vx = -1.0f;
        vy = 1.5f;
      }
      int start = 0, length = frames - 1;
      if (next() % 4 == 0) {
        start = static_cast<int>(next() % (frames - 2));
        length = 1 + static_cast<int>(next() % (frames - 1 - start));
      }
      const int i = static_cast<int>(tracks.size());
      tracks.push_back(movingTrack(gx * 4 + 2, gy * 4 + 2, start, length, vx, vy, 0.2f, 1.0f,
                                   static_cast<unsigned>(i + 1)));
    }
  return tracks;
}

std::uint64_t hashLabels(const std::vector<CTrack>& tracks) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (const CTrack& t : tracks) {
    const std::uint32_t v = static_cast<std::uint32_t>(t.mLabel);
    for (int b = 0; b < 4; ++b) {
      h ^= (v >> (8 * b)) & 0xffu;
      h *= 1099511628211ull;
    }
  }
  return h;
}

std::vector<CTrack> cluster(int cols, int rows, int frames, int threads) {
  std::vector<CTrack> tracks = makeScene(cols, rows, frames);
  ClusteringVelo c(0, frames, 4, cols * 4, rows * 4, -1, 60.0f);
  const int before = omp_get_max_threads();
  omp_set_num_threads(threads);
  c.run(tracks);
  omp_set_num_threads(before);
  return tracks;
}

}  // namespace

TEST(ClusteringLabels, MatchStoredResults) {
  struct Case {
    int cols, rows, frames;
    std::uint64_t hash;  // labels of the run as first computed
    int clusters;
  };
  const Case cases[] = {
      {24, 16, 8, 0xbc524a33f4694a67ull, 2},   // 384 trajectories, the Lanczos path at its smallest
      {64, 36, 12, 0xaebb74e0305e37dcull, 3},  // 2304 trajectories, several hundred thousand edges
  };
  for (const Case& k : cases) {
    for (int threads : {1, 2}) {
      const std::vector<CTrack> tracks = cluster(k.cols, k.rows, k.frames, threads);
      std::set<int> labels;
      for (const CTrack& t : tracks) labels.insert(t.mLabel);
      labels.erase(-1);
      EXPECT_EQ(hashLabels(tracks), k.hash) << k.cols << " x " << k.rows << ", " << threads << " threads";
      EXPECT_EQ(static_cast<int>(labels.size()), k.clusters);
    }
  }
}
