// ClusteringMulticut: the trajectory graph of ClusteringVelo cut by a
// minimum-cost multicut instead of the spectral embedding. Every affinity w
// of the graph becomes the cost log(w / (1 - w)) - log(b / (1 - b)): the
// log-odds that both trajectories belong to one object, shifted by the bias
// b, the affinity at which an edge neither joins nor separates (lower b
// joins more readily). The number of objects follows from the costs; parts
// with fewer than 30 trajectory points are left unlabelled, as the spectral
// path does. Parts of fewer than mMinTracks trajectories are not objects:
// the cut leaves them where a trajectory's few kept edges repel more than
// they attract, and one trajectory of 30 points passes the point limit, so
// a long video showed dozens of one-trajectory noise objects. Each joins the
// part it is most attracted to when that pull is positive (joinSmallParts),
// else it is left unlabelled: on 795 frames of the demo video 216 labels
// became 70 (none of one trajectory), and the quality benchmark's mean F
// went from 93.53 to 93.58. Merging (mMergeRule) and renumbering follow as
// in ClusteringVelo::run.
//
// The graph compares nearly every pair of trajectories (thousands of edges
// per trajectory at full frame size), and most of those edges are weak. The
// cut uses each trajectory's mNeighbours most attractive and mNeighbours
// most repulsive edges only, so that the solver's work and memory grow with
// the trajectory count instead of the pair count.
#ifndef CLUSTERING_CLUSTERING_MULTICUT_H
#define CLUSTERING_CLUSTERING_MULTICUT_H

#include <memory>
#include <string>
#include <vector>

#include "clustering/clustering_velo.h"
#include "clustering/edge_graph.h"
#include "clustering/multicut.h"

class ClusteringMulticut : public ClusteringVelo {
 public:
  using ClusteringVelo::ClusteringVelo;
  void run(std::vector<CTrack>& tracks) override;
  // Labels the trajectories with mLabel >= 0 (those in the graph) by the
  // multicut of mEdges (which it empties); returns the number of parts kept.
  int cutTracks(std::vector<CTrack>& tracks);

  float mBias = 0.5f;
  // Edges kept per trajectory and sign; 0 keeps every edge.
  int mNeighbours = 16;
  // Parts of fewer trajectories join a neighbour or go unlabelled; 0 or 1
  // keeps every part.
  int mMinTracks = 10;
};

// The parts (0 ... k-1 per node) after small ones are dealt with: parts of
// fewer than minNodes nodes, the smallest first (ties to the lower part
// number), each join the part whose edges to it sum to the highest cost
// (ties to the lower part number) when that sum is positive; a part still
// below minNodes then is -1 for all its nodes. The other parts keep their
// numbers (a joined part takes the number of the part it joins). Edges as
// solveMulticut takes them.
std::vector<int> joinSmallParts(int nodes, const std::vector<CMulticutEdge>& edges,
                                const std::vector<int>& parts, int minNodes);

// The edges of graph between trajectories i with node[i] >= 0, numbered
// node[i] (below nodes), their cost holding the affinity: of each node's
// edges the k of highest affinity above bias and the k of lowest affinity
// below it (ties to the smaller neighbour), an edge kept when either end
// keeps it; edges at bias, which cost nothing, are dropped. Every edge once,
// a < b, sorted by (a, b). k <= 0 keeps every edge but those at bias. The
// result does not depend on the thread count.
std::vector<CMulticutEdge> strongestEdges(const CEdgeGraph& graph, const std::vector<int>& node, int nodes,
                                          float bias, int k);

// The clusterer named "spectral" (ClusteringVelo) or "multicut", with the
// merge rule; std::invalid_argument naming other names.
std::unique_ptr<ClusteringVelo> makeClustering(const std::string& name, const CMergeRule& merge,
                                               int startFrame, int sequenceLength, int spacing,
                                               int xSize, int ySize, int regions, float nu);

#endif  // CLUSTERING_CLUSTERING_MULTICUT_H
