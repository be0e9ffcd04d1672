// ClusteringVelo: motion clustering of point trajectories. This header holds
// the affinity graph over the trajectories (nearest neighbours, pairwise
// motion affinities, batched selection of the trajectories that are compared)
// and the views of the spectral embedding.
#ifndef CLUSTERING_CLUSTERING_VELO_H
#define CLUSTERING_CLUSTERING_VELO_H

#include <vector>

#include "clustering/clustering.h"
#include "clustering/edge.h"
#include "clustering/edge_graph.h"
#include "clustering/merge_rule.h"
#include "core/matrix.h"
#include "core/vector.h"
#include "tracking/track.h"

// Sort record of the batched graph construction; an ascending sort puts the
// highest score first.
struct CTrackItem {
  int index;
  float score;
  bool operator<(const CTrackItem& other) const { return score > other.score; }
};

class ClusteringVelo : public Clustering {
 public:
  ClusteringVelo(int startFrame, int sequenceLength, int spacing, int xSize, int ySize, int regions,
                 float nu);

  void showParameter() override;

  // Fills edges with the symmetric affinity graph over the valid
  // trajectories, updates their neighbour lists, and sets mLabel to 0 for
  // every trajectory that received an edge and to -1 for every valid
  // trajectory that was never compared.
  virtual void buildGraph(std::vector<CTrack>& tracks, CVector<bool>& valid,
                          std::vector<std::vector<CEdge>>& edges);
  // The same graph as an ordered edge list; the per-node lists above are
  // edges.lists(). run uses this form: it holds every edge once.
  void buildGraph(std::vector<CTrack>& tracks, CVector<bool>& valid, CEdgeGraph& edges);

  // Enters b (index ib) into a's nearest-neighbour list and a into b's, where
  // they belong by the distance of their mean positions over the common
  // frames.
  void computeNearestNeighbors(CTrack& a, CTrack& b, int ia, int ib);
  // Motion affinity in [0, 1]; 0 when the trajectories share at most one
  // frame.
  float computeDistance(CTrack& a, CTrack& b);
  // Squared difference of the motions of a and b from frame t to t + k,
  // normalised by the smaller flow variation over that step. Both
  // trajectories must exist at t and t + k.
  float computeMotionVectorDistance(CTrack& a, CTrack& b, int t, int k);

  // Squared Euclidean distance transform in place; the cell values act as
  // initial costs.
  void euclideanDistanceTransform(CMatrix<float>& m);
  // One-dimensional pass of the transform: out (resized to n) = lower
  // envelope of the parabolas (q - p)^2 + f(p).
  void dt(CVector<float>& f, CVector<float>& out, int n);

  // Eigenvector views: per frame, images of the first (at most 16)
  // embedding coordinates of the labelled trajectories. type 1: grey PGM
  // images at half size, type 2: pseudo-colour PPM images.
  void showEigenvectors(std::vector<CTrack>& tracks, int type);
  void showEigenvectorsSingle(std::vector<CTrack>& tracks, unsigned frame);
  void showEigenvectorsColorSingle(std::vector<CTrack>& tracks, unsigned frame);
  // Colour of value in [0, 1] on a blue-cyan-green-yellow-red-magenta scale;
  // white outside.
  void getPseudoColor(float value, int* r, int* g, int* b);

  // Builds the graph, splits it into clusters, merges clusters one affine
  // motion explains, and renumbers the labels; times go to the time log.
  void run(std::vector<CTrack>& tracks) override;
  // Splits the trajectories with mLabel == label by the spectral embedding
  // and a multi-label graph cut; new clusters get the numbers from regions
  // on, and regions grows by their count. The last argument is unused.
  virtual void splitTracks(int label, std::vector<CTrack>& tracks, int& regions, int);
  // Partitions the M embedded trajectories (embedding M x K, weights K) for
  // every candidate number of clusters up to numLabels (or only regions when
  // regions > 1) and keeps the lowest energy; result gets one cluster per
  // compact index (-1 = dissolved) and numLabels the number of clusters.
  void segmentGraphMultiRegionFastPD(CMatrix<float>& embedding, CVector<float>& weights,
                                     int& numLabels, int regions, CVector<int>& compactIndex,
                                     CVector<int>& trackList, std::vector<CTrack>& tracks,
                                     CVector<int>& result);
  // Data term (length-weighted squared distance of every feature row to its
  // centre) plus length-weighted smoothness over neighbours with other
  // labels. features K x M, centres K x L.
  float computeEnergy2_FastPD(CMatrix<float>& features, CMatrix<float>& centres,
                              CVector<int>& labels, CVector<int>& lengths,
                              std::vector<std::vector<float>>& weights,
                              std::vector<std::vector<int>>& neighbors, float);
  // Merges neighbouring clusters (numbers 0 ... regions - 1) while one
  // affine motion per frame explains both about as well as two, under
  // mMergeRule (its limit; with Translation only pairs whose joint affine fit
  // beats one translation per cluster).
  void mergeClustersAffine(std::vector<CTrack>& tracks, int& regions);

  int mXSize;                              // frame width
  int mYSize;                              // frame height
  CVector<float> mEigenWeights;            // one weight per embedding dimension
  CEdgeGraph mEdges;                       // affinity graph
  float mNu;                               // weight of the smoothness term
  bool mMergeAffine;
  // How run merges when mMergeAffine is on; the default is the affine rule
  // with limit 2.
  CMergeRule mMergeRule;
  // Trajectory pairs evaluated per parallel block in buildGraph (memory
  // against synchronisation); the result does not depend on it.
  long mBlockPairs = 1L << 22;
  // Neighbour offsets and affinities 16 pairs at a time with AVX-512 where
  // the processor has it (off: one pair at a time); the result does not
  // depend on it.
  bool mVectorAffinities = true;
};

#endif  // CLUSTERING_CLUSTERING_VELO_H
