/*
 * Checks the FastPD segmentation and the track split on small synthetic data. The energy is
 * compared with a hand-worked value. Other tests cover the choice of the cluster count by energy,
 * the dissolving of light clusters and the case without features. A full splitTracks run is
 * checked with its status log and outliers. makeBlobs builds trajectories grouped in the embedding
 * with ring neighbours inside each group, and labelsOfBlobs and distinct reduce a result to one
 * label per blob.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "clustering/clustering_velo.h"
#include "clustering/test_tracks.h"

namespace {

// A trajectory with n stored points; only its length matters here.
CTrack pointsTrack(int n, int x = 0, int y = 0) { return movingTrack(x, y, 0, n, 0.0f, 0.0f); }

// Trajectories in blobs of the embedding: blob b holds count[b] trajectories
// of length[b] points with features near centre[b]; every trajectory lists
// the others of its blob as spatial neighbours.
struct Blobs {
  std::vector<CTrack> tracks;
  CMatrix<float> embedding;  // M x K
  CVector<float> weights;
  CVector<int> compact, list;
  std::vector<int> blobOf;
};

// Trajectory i of blob g sits at (4i, 10g), with features jittered by 0.01 (i % 3) and 0.01 (i %
// 5). The weights are 1, and compact and list are the identity.
Blobs makeBlobs(const std::vector<int>& count, const std::vector<int>& length,
                const std::vector<std::pair<float, float>>& centre) {
  Blobs b;
  int M = 0;
  for (int c : count) M += c;
  b.embedding.setSize(M, 2);
  b.weights.setSize(2);
  b.weights = 1.0f;
  b.compact.setSize(M);
  b.list.setSize(M);
  std::vector<int> first;
  int j = 0;
  for (size_t g = 0; g < count.size(); ++g) {
    first.push_back(j);
    for (int i = 0; i < count[g]; ++i, ++j) {
      b.tracks.push_back(pointsTrack(length[g], 4 * i, 10 * int(g)));
      b.blobOf.push_back(int(g));
      b.embedding(j, 0) = centre[g].first + 0.01f * float(i % 3);
      b.embedding(j, 1) = centre[g].second + 0.01f * float(i % 5);
      b.compact(j) = j;
      b.list(j) = j;
    }
  }
  for (int t = 0; t < M; ++t) {
    const int g = b.blobOf[t], n = count[g];
    CTrack& tr = b.tracks[t];
    // Ring neighbours are up to 12 following members of the blob, wrapping around, each at spatial
    // offset (4, 0). A blob of 12 gives 11 neighbours and a blob of 2 gives 1.
    for (int q = 0; q < 12 && q < n - 1; ++q) {
      tr.mNeighbors(q) = first[g] + (t - first[g] + 1 + q) % n;
      tr.mNeighborDX(q) = 4.0f;
      tr.mNeighborDY(q) = 0.0f;
    }
  }
  return b;
}

// Blob -> label, requiring each blob to be one label; -2 if a blob is split.
std::map<int, int> labelsOfBlobs(const Blobs& b, const CVector<int>& result) {
  std::map<int, int> m;
  for (int j = 0; j < result.size(); ++j) {
    auto it = m.find(b.blobOf[j]);
    if (it == m.end())
      m[b.blobOf[j]] = result(j);
    else if (it->second != result(j))
      it->second = -2;
  }
  return m;
}

// Counts the distinct labels over the blobs; -2 counts as one value.
int distinct(const std::map<int, int>& m) {
  std::set<int> s;
  for (auto& kv : m) s.insert(kv.second);
  return int(s.size());
}

TEST(ComputeEnergy, DataTermPlusSmoothnessAcrossLabels) {
  TestClusteringVelo c(0, 10, 4, 64, 48, -1, 60.0f);
  CMatrix<float> features(1, 3), centres(1, 2);
  features(0, 0) = 0;
  features(0, 1) = 1;
  features(0, 2) = 3;
  centres(0, 0) = 0.5f;
  centres(0, 1) = 3;
  CVector<int> labels(3), lengths(3);
  labels(0) = 0, labels(1) = 0, labels(2) = 1;
  lengths(0) = 2, lengths(1) = 3, lengths(2) = 4;
  std::vector<std::vector<int>> nb = {{1}, {0, 2}, {1}};
  // The 0.5 edge joins two label-0 trajectories and so costs nothing.
  std::vector<std::vector<float>> wt = {{0.5f}, {0.5f, 2.0f}, {2.0f}};
  // data 2 * 0.25 + 3 * 0.25; smoothness 3 * 2 + 4 * 2.
  EXPECT_FLOAT_EQ(c.computeEnergy2_FastPD(features, centres, labels, lengths, wt, nb, 0.0f), 15.25f);
}

TEST(SegmentGraph, SelectsTheNumberOfClustersByEnergy) {
  Blobs b = makeBlobs({12, 12, 12, 12}, {10, 10, 10, 10}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}});
  struct Case {
    int regions, expected;
  };
  // With regions 1, counts 2 to 4 are tried and the four blobs should win. With regions 2, only 2
  // is tried against the one-cluster baseline.
  for (Case k : {Case{1, 4}, Case{2, 2}}) {
    TestClusteringVelo c(0, 10, 4, 64, 48, -1, 60.0f);
    int numLabels = 4;
    CVector<int> result;
    c.segmentGraphMultiRegionFastPD(b.embedding, b.weights, numLabels, k.regions, b.compact,
                                    b.list, b.tracks, result);
    EXPECT_EQ(numLabels, k.expected) << k.regions;
    std::map<int, int> m = labelsOfBlobs(b, result);
    // Only with four clusters must each blob be one distinct label.
    if (k.expected == 4) {
      EXPECT_EQ(distinct(m), 4);
      for (auto& kv : m) EXPECT_GE(kv.second, 0);
    }
    for (int j = 0; j < result.size(); ++j) {
      EXPECT_GE(result(j), 0);
      EXPECT_LT(result(j), k.expected);
    }
  }
}

TEST(SegmentGraph, DissolvesClustersWithFewPoints) {
  // The middle blob has 2 trajectories of 5 points: 10 < 30 points.
  Blobs b = makeBlobs({12, 2, 12}, {10, 5, 10}, {{0, 0}, {1, 1}, {2, 0}});
  TestClusteringVelo c(0, 10, 4, 64, 48, -1, 60.0f);
  int numLabels = 4;
  CVector<int> result;
  c.segmentGraphMultiRegionFastPD(b.embedding, b.weights, numLabels, 1, b.compact, b.list,
                                  b.tracks, result);
  // The two heavy blobs remain, as labels 0 and 1 after renumbering.
  EXPECT_EQ(numLabels, 2);
  std::map<int, int> m = labelsOfBlobs(b, result);
  EXPECT_EQ(m[1], -1);
  EXPECT_GE(m[0], 0);
  EXPECT_GE(m[2], 0);
  EXPECT_NE(m[0], m[2]);
  EXPECT_LT(std::max(m[0], m[2]), 2);
}

// With no feature rows every data cost and the baseline energy are 0, so a split adds only edge
// weight and the strict comparison keeps one cluster. With regions 1 the count range is even
// empty, as numLabels 0 is raised only to 1.
TEST(SegmentGraph, WithoutFeaturesOnlyARequestedCountIsTriedAndOneClusterWins) {
  Blobs b = makeBlobs({10}, {10}, {{0, 0}});
  CMatrix<float> none(10, 0);
  CVector<float> noWeights(0);
  for (int regions : {1, 3, 25}) {
    TestClusteringVelo c(0, 10, 4, 64, 48, -1, 60.0f);
    int numLabels = 0;
    CVector<int> result;
    c.segmentGraphMultiRegionFastPD(none, noWeights, numLabels, regions, b.compact, b.list,
                                    b.tracks, result);
    EXPECT_EQ(numLabels, 1) << regions;
    for (int j = 0; j < 10; ++j) EXPECT_EQ(result(j), 0);
  }
}

// Three groups of trajectories: A and B (60 each) joined by a few weak
// edges, and a small group C (5) hanging at A.
struct GraphRun {
  std::vector<CTrack> tracks;
  int regions;
  std::string status;
};

// Builds 125 trajectories labelled 0 on a grid of 20 columns. They have strong 0.9 edges within
// each group, four 0.06 edges from A to B and one 0.1 edge from A to C. The status log goes to a
// temporary file that is read back.
GraphRun splitThreeGroups() {
  const int nA = 60, nB = 60, nC = 5, M = nA + nB + nC;
  TestClusteringVelo c(0, 11, 4, 200, 200, -1, 60.0f);
  std::vector<CTrack> t;
  for (int i = 0; i < M; ++i) {
    t.push_back(pointsTrack(10, 4 * (i % 20), 4 * (i / 20)));
    t.back().mLabel = 0;
  }
  auto group = [&](int i) { return i < nA ? 0 : (i < nA + nB ? 1 : 2); };
  auto link = [&](int a, int b, float w) { c.mEdges.addEdge(a, b, w); };
  c.mEdges.reset(M);
  for (int a = 0; a < M; ++a)
    for (int b = a + 1; b < M; ++b)
      if (group(a) == group(b)) link(a, b, 0.9f);
  for (int k = 0; k < 4; ++k) link(k, nA + k, 0.06f);
  link(0, nA + nB, 0.1f);
  // Spatial neighbours: the next trajectories of the same group.
  const int first[3] = {0, nA, nA + nB}, size[3] = {nA, nB, nC};
  for (int i = 0; i < M; ++i) {
    const int g = group(i);
    for (int q = 0; q < 12 && q < size[g] - 1; ++q) {
      t[i].mNeighbors(q) = first[g] + (i - first[g] + 1 + q) % size[g];
      t[i].mNeighborDX(q) = 4.0f;
      t[i].mNeighborDY(q) = 0.0f;
    }
  }
  const std::string path = ::testing::TempDir() + "split_status.txt";
  std::ofstream log(path);
  c.logStatus(&log);
  int regions = 1;
  c.splitTracks(0, t, regions, 0);
  log.close();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return {t, regions, text.str()};
}

TEST(SplitTracks, SeparatesGroupsAndMarksSmallGroupsAsOutliers) {
  GraphRun r = splitThreeGroups();
  // One new region: A and B form two clusters, while C, weighing about 5 * 3.16 < 100, becomes an
  // outlier through a dropped dimension.
  EXPECT_EQ(r.regions, 2);
  std::set<int> a, b, c;
  for (int i = 0; i < 60; ++i) a.insert(r.tracks[i].mLabel);
  for (int i = 60; i < 120; ++i) b.insert(r.tracks[i].mLabel);
  for (int i = 120; i < 125; ++i) c.insert(r.tracks[i].mLabel);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(*a.begin(), *b.begin());
  EXPECT_GE(*a.begin(), 0);
  EXPECT_GE(*b.begin(), 0);
  EXPECT_EQ(c, std::set<int>{-1});
  // One embedding dimension kept (A against B), the C dimension dropped.
  for (const CTrack& t : r.tracks) EXPECT_EQ(t.mEmbedding.size(), 1);
  // segmentGraphMultiRegionFastPD writes its line between the two segmentation lines.
  EXPECT_NE(r.status.find("Before N-Cut.\nAfter N-Cut.\nBefore segmentation.\n"
                          "finished segmentGraphMultiRegionFastPD\nAfter segmentation.\n"),
            std::string::npos)
      << r.status;
}

TEST(SplitTracks, FewTrajectoriesEndCleanly) {
  struct Case {
    int count, points, label;  // label expected for every selected trajectory
  };
  // The cases are: no selected trajectory; one of 40 points, kept as a cluster of weight at least
  // 30; and one of 5 points, dissolved to -1.
  for (Case k : {Case{0, 0, 0}, Case{1, 40, 0}, Case{1, 5, -1}}) {
    TestClusteringVelo c(0, 50, 4, 64, 48, -1, 60.0f);
    std::vector<CTrack> t;
    t.push_back(pointsTrack(8));  // not selected
    t.back().mLabel = -1;
    for (int i = 0; i < k.count; ++i) {
      t.push_back(pointsTrack(k.points));
      t.back().mLabel = 0;
    }
    c.mEdges.reset(static_cast<int>(t.size()));
    std::ofstream log(::testing::TempDir() + "few_status.txt");
    c.logStatus(&log);
    int regions = 1;
    c.splitTracks(0, t, regions, 0);
    // At most one cluster adds no region.
    EXPECT_EQ(regions, 1);
    EXPECT_EQ(t[0].mLabel, -1);
    for (int i = 1; i <= k.count; ++i) EXPECT_EQ(t[i].mLabel, k.label);
  }
}

}  // namespace
