#include "clustering/clustering_multicut.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "clustering/multicut.h"

namespace {

int storedCount(const CTrack& t) {
  return static_cast<int>(std::min(t.mX.size(), std::min(t.mY.size(), t.mFlowVariation.size())));
}

double logOdds(double p) {
  p = std::min(std::max(p, 1e-6), 1.0 - 1e-6);
  return std::log(p / (1.0 - p));
}

// Parts with fewer points than this are left unlabelled, and at most this
// many parts are kept (the largest), so that labels stay within the colour
// table and the dense solver.
const int kMinPoints = 30;
const int kMaxParts = 100;

}  // namespace

int ClusteringMulticut::cutTracks(std::vector<CTrack>& tracks) {
  const int count = static_cast<int>(tracks.size());
  std::vector<int> node(count, -1), track;
  for (int i = 0; i < count; ++i)
    if (tracks[i].mLabel >= 0) {
      node[i] = static_cast<int>(track.size());
      track.push_back(i);
    }
  std::vector<CMulticutEdge> edges;
  edges.reserve(mEdges.edgeCount());
  mEdges.forEachRow([&](const CEdgeGraph::Row& row) {
    for (int k = 0; k < row.count; ++k) {
      const int a = node[row.node], b = node[row.target[k]];
      // The cost holds the affinity until it is turned into log-odds.
      if (a >= 0 && b >= 0) edges.push_back({a, b, row.weight[k]});
    }
  });
  // The costs hold everything the cut needs: the graph's memory goes back
  // before the solver takes its own.
  mEdges.reset(0);
  const double shift = logOdds(mBias);
  const long m = static_cast<long>(edges.size());
#pragma omp parallel for schedule(static)
  for (long k = 0; k < m; ++k) edges[k].cost = static_cast<float>(logOdds(edges[k].cost) - shift);

  const std::vector<int> parts = solveMulticut(static_cast<int>(track.size()), edges);
  const int partCount = parts.empty() ? 0 : *std::max_element(parts.begin(), parts.end()) + 1;
  std::vector<long> points(partCount, 0);
  for (std::size_t v = 0; v < track.size(); ++v) points[parts[v]] += storedCount(tracks[track[v]]);
  std::vector<int> order(partCount);
  for (int p = 0; p < partCount; ++p) order[p] = p;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return points[a] > points[b]; });
  // Kept parts are numbered in order of their first trajectory.
  std::vector<char> kept(partCount, 0);
  for (int k = 0; k < std::min(partCount, kMaxParts); ++k)
    if (points[order[k]] >= kMinPoints) kept[order[k]] = 1;
  std::vector<int> label(partCount, -1);
  int labels = 0;
  for (std::size_t v = 0; v < track.size(); ++v) {
    const int p = parts[v];
    if (kept[p] && label[p] < 0) label[p] = labels++;
    tracks[track[v]].mLabel = kept[p] ? label[p] : -1;
  }
  return labels;
}

void ClusteringMulticut::run(std::vector<CTrack>& tracks) {
  const int count = static_cast<int>(tracks.size());
  CVector<bool> valid(count);
  for (int i = 0; i < count; ++i) {
    valid(i) = storedCount(tracks[i]) > 0;
    tracks[i].mLabel = -1;
  }
  buildGraph(tracks, valid, mEdges);
  mRegions = std::max(1, cutTracks(tracks));
  if (mStatusLog) *mStatusLog << "Multicut: " << mRegions << " parts" << std::endl;
  if (mMergeAffine && mMergeRule.kind != CMergeRule::Kind::None) mergeClustersAffine(tracks, mRegions);
  renumberLabels(tracks);
}

std::unique_ptr<ClusteringVelo> makeClustering(const std::string& name, const CMergeRule& merge,
                                               int startFrame, int sequenceLength, int spacing,
                                               int xSize, int ySize, int regions, float nu) {
  std::unique_ptr<ClusteringVelo> c;
  if (name == "spectral")
    c = std::make_unique<ClusteringVelo>(startFrame, sequenceLength, spacing, xSize, ySize, regions, nu);
  else if (name == "multicut")
    c = std::make_unique<ClusteringMulticut>(startFrame, sequenceLength, spacing, xSize, ySize, regions, nu);
  else
    throw std::invalid_argument("clustering \"" + name + "\": expected spectral or multicut");
  c->mMergeRule = merge;
  return c;
}
