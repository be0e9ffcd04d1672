// ClusteringMulticut: the trajectory graph of ClusteringVelo cut by a
// minimum-cost multicut instead of the spectral embedding. Every affinity w
// of the graph becomes the cost log(w / (1 - w)) - log(b / (1 - b)): the
// log-odds that both trajectories belong to one object, shifted by the bias
// b, the affinity at which an edge neither joins nor separates (lower b
// joins more readily). The number of objects follows from the costs; parts
// with fewer than 30 trajectory points are left unlabelled, as the spectral
// path does. Merging (mMergeRule) and renumbering follow as in
// ClusteringVelo::run.
#ifndef CLUSTERING_CLUSTERING_MULTICUT_H
#define CLUSTERING_CLUSTERING_MULTICUT_H

#include <memory>
#include <string>
#include <vector>

#include "clustering/clustering_velo.h"

class ClusteringMulticut : public ClusteringVelo {
 public:
  using ClusteringVelo::ClusteringVelo;
  void run(std::vector<CTrack>& tracks) override;
  // Labels the trajectories with mLabel >= 0 (those in the graph) by the
  // multicut of mEdges (which it empties); returns the number of parts kept.
  int cutTracks(std::vector<CTrack>& tracks);

  float mBias = 0.5f;
};

// The clusterer named "spectral" (ClusteringVelo) or "multicut", with the
// merge rule; std::invalid_argument naming other names.
std::unique_ptr<ClusteringVelo> makeClustering(const std::string& name, const CMergeRule& merge,
                                               int startFrame, int sequenceLength, int spacing,
                                               int xSize, int ySize, int regions, float nu);

#endif  // CLUSTERING_CLUSTERING_MULTICUT_H
