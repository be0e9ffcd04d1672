// Small trajectory builders shared by the clustering tests.
#ifndef CLUSTERING_TEST_TRACKS_H
#define CLUSTERING_TEST_TRACKS_H

#include <vector>

#include "tracking/track.h"

// A trajectory starting at integer (x0, y0) in frame start; every further
// point is given as (x, y, cumulative variation).
struct TrackPoint {
  float x, y, c;
};

inline CTrack makeTrack(int x0, int y0, int start, const std::vector<TrackPoint>& points) {
  CTrack t(x0, y0, start, 1);
  for (const TrackPoint& p : points) {
    t.mX.push_back(p.x);
    t.mY.push_back(p.y);
    t.mFlowVariation.push_back(p.c);
  }
  return t;
}

// Uniform motion (vx, vy) per frame over n further points, variation rate
// per frame; optional per-point jitter from a fixed sequence.
inline CTrack movingTrack(int x0, int y0, int start, int n, float vx, float vy, float rate = 1.0f,
                          float jitter = 0.0f, unsigned seed = 1) {
  std::vector<TrackPoint> points;
  unsigned state = seed * 2654435761u + 12345u;
  auto noise = [&]() {
    state = state * 1664525u + 1013904223u;
    return (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 2.0f * jitter;
  };
  for (int k = 1; k <= n; ++k) {
    const float x = static_cast<float>(x0) + vx * static_cast<float>(k) + noise();
    const float y = static_cast<float>(y0) + vy * static_cast<float>(k) + noise();
    points.push_back({x, y, rate * static_cast<float>(k)});
  }
  return makeTrack(x0, y0, start, points);
}



#include "clustering/clustering_velo.h"

// ClusteringVelo with a no-op run, so the graph and embedding steps can be
// exercised on their own.
class TestClusteringVelo : public ClusteringVelo {
 public:
  using ClusteringVelo::ClusteringVelo;
  void run(std::vector<CTrack>&) override {}
};
#endif  // CLUSTERING_TEST_TRACKS_H
