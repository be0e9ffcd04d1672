// Multi-label segmentation of the embedded trajectories: outlier dimensions
// of the spectral embedding are dropped, then a k-means-like alternation of
// cluster centres and a Potts graph cut over the spatial neighbours is run
// for every candidate number of clusters.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <vector>

#include "clustering/clustering_velo.h"
#include "clustering/graphcut/fast_pd.h"
#include "clustering/ncut.h"

namespace {

// Scale of the platform generator used for random starts and centres.
constexpr double kRandScale = 4.656613e-10;

// Does nothing without a log, and flushes only when asked.
void statusLine(std::ofstream* log, const char* text, bool flush = false) {
  if (log == nullptr) return;
  *log << text << '\n';
  if (flush) log->flush();
}

// Stored point count of a trajectory (all three point vectors agree).
int storedCount(const CTrack& t) {
  // The minimum keeps the count within the shortest of the three vectors.
  return static_cast<int>(std::min(t.mX.size(), std::min(t.mY.size(), t.mFlowVariation.size())));
}

// Centres as the length-weighted means of the features of each label; a
// label without weight gets a random centre.
void computeCentres(const CMatrix<float>& features, const CVector<int>& labels,
                    const CVector<int>& lengths, int numLabels, CMatrix<float>& centres) {
  // Example: lengths 2 and 3 with features 0 and 5 in one label give (0 + 15) / 5 = 3. Labels
  // outside [0, numLabels), such as -1, add nothing, and an empty label's random centre avoids a
  // division by zero.
  const int K = features.xSize();
  const int M = labels.size();
  centres.setSize(K, numLabels);
  centres = 0.0f;
  std::vector<float> weight(numLabels, 0.0f);
  for (int j = 0; j < M; ++j) {
    const int a = labels(j);
    if (a < 0 || a >= numLabels) continue;
    const float len = static_cast<float>(lengths(j));
    for (int k = 0; k < K; ++k) centres(k, a) += len * features(k, j);
    weight[a] += len;
  }
  for (int a = 0; a < numLabels; ++a) {
    if (weight[a] > 0.0f) {
      for (int k = 0; k < K; ++k) centres(k, a) /= weight[a];
    } else {
      for (int k = 0; k < K; ++k) centres(k, a) = static_cast<float>(std::rand() * kRandScale);
    }
  }
}

// With no feature rows (K = 0) the distance is 0.
float squaredDistance(const CMatrix<float>& features, int j, const CMatrix<float>& centres, int a) {
  float d = 0.0f;
  for (int k = 0; k < features.xSize(); ++k) {
    const float v = features(k, j) - centres(k, a);
    d += v * v;
  }
  return d;
}

}  // namespace

// Data term: length times squared distance to the trajectory's own centre. Smoothness: length
// times the summed weights of neighbours with another label, so a cut edge is paid from both of
// its ends. The last parameter is unused.
float ClusteringVelo::computeEnergy2_FastPD(CMatrix<float>& features, CMatrix<float>& centres,
                                            CVector<int>& labels, CVector<int>& lengths,
                                            std::vector<std::vector<float>>& weights,
                                            std::vector<std::vector<int>>& neighbors, float) {
  const int M = labels.size();
  float energy = 0.0f;
  for (int j = 0; j < M; ++j) {
    const int a = labels(j);
    if (a < 0 || a >= centres.ySize()) continue;
    energy += static_cast<float>(lengths(j)) * squaredDistance(features, j, centres, a);
  }
  for (int j = 0; j < M; ++j) {
    float smooth = 0.0f;
    const std::vector<int>& nb = neighbors[j];
    for (size_t q = 0; q < nb.size(); ++q)
      if (labels(nb[q]) != labels(j)) smooth += weights[j][q];
    energy += static_cast<float>(lengths(j)) * smooth;
  }
  return energy;
}

// Scores one cluster first, then for each tried count L alternates graph cuts and centre updates
// and keeps the lowest energy. Afterwards clusters under 30 points are dissolved to -1, and
// numLabels returns the kept count.
void ClusteringVelo::segmentGraphMultiRegionFastPD(CMatrix<float>& embedding,
                                                   CVector<float>& weights, int& numLabels,
                                                   int regions, CVector<int>& compactIndex,
                                                   CVector<int>& trackList,
                                                   std::vector<CTrack>& tracks,
                                                   CVector<int>& result) {
  const int M = trackList.size();
  // The label cap of 20 can still be raised by regions below.
  const int K = std::min(embedding.ySize(), weights.size());
  numLabels = std::min(numLabels, 20);

  // Features (one column per trajectory) and length weights.
  CMatrix<float> features(K, M);
  CVector<int> lengths(M, 0);
  for (int j = 0; j < M; ++j) {
    for (int k = 0; k < K; ++k) features(k, j) = embedding(j, k) * weights(k);
    lengths(j) = storedCount(tracks[trackList(j)]);
  }

  // Symmetric neighbour graph over the spatial nearest neighbours.
  std::vector<std::vector<int>> nb(M);
  std::vector<std::vector<float>> wt(M);
  std::vector<float> sum(M, 0.0f);
  // The first trajectory's neighbour capacity bounds the number of slots read from every
  // trajectory.
  const int slots = M > 0 ? tracks[trackList(0)].mNeighbors.size() : 0;
  for (int j = 0; j < M; ++j) {
    const CTrack& t = tracks[trackList(j)];
    const int n = std::min(slots, std::min(t.mNeighbors.size(),
                                           std::min(t.mNeighborDX.size(), t.mNeighborDY.size())));
    for (int q = 0; q < n; ++q) {
      const int other = t.mNeighbors(q);
      // Skips out-of-range neighbours, unselected ones (-1), the trajectory itself and repeated
      // neighbours.
      if (other < 0 || other >= compactIndex.size()) continue;
      const int c = compactIndex(other);
      if (c < 0 || c == j) continue;
      if (std::find(nb[j].begin(), nb[j].end(), c) != nb[j].end()) continue;
      nb[j].push_back(c);
      const float dx = t.mNeighborDX(q);
      const float dy = t.mNeighborDY(q);
      const float spatial = std::sqrt(dx * dx + dy * dy);
      float diff = 0.0f;
      for (int k = 0; k < K; ++k) {
        // Dividing by the weight compares the unweighted embedding values.
        const float v = (features(k, j) - features(k, c)) / weights(k);
        diff += v * v;
      }
      // Example: dx 4, dy 0 and diff 0.04 give about 4 / 0.2 = 20. The small constant keeps equal
      // embeddings from dividing by zero.
      const float w = static_cast<float>(static_cast<double>(spatial) / std::sqrt(0.000001 + diff));
      wt[j].push_back(w);
      sum[j] += w;
      // The reverse entry keeps the lists symmetric, so the pair list below meets every edge at
      // its lower end.
      if (std::find(nb[c].begin(), nb[c].end(), j) == nb[c].end()) {
        nb[c].push_back(j);
        wt[c].push_back(w);
        sum[c] += w;
      }
    }
  }
  for (int j = 0; j < M; ++j)
    for (size_t q = 0; q < nb[j].size(); ++q) {
      // Example: a raw weight of 20 with end totals 40 and 80 becomes mNu * 20 / 80. Using the
      // larger total scales both directions of an edge alike.
      const float m = std::max(sum[j], sum[nb[j][q]]);
      if (m > 0.0f) wt[j][q] = (mNu * wt[j][q]) / m;
    }

  // Every unordered pair once, where it is first met (at its lower index).
  std::vector<int> pairs;
  std::vector<float> pairWeights;
  for (int j = 0; j < M; ++j)
    for (size_t q = 0; q < nb[j].size(); ++q)
      if (nb[j][q] > j) {
        pairs.push_back(j);
        pairs.push_back(nb[j][q]);
        pairWeights.push_back(wt[j][q]);
      }
  const int numPairs = static_cast<int>(pairWeights.size());

  // One cluster: the energy of the weighted mean.
  result.setSize(M);
  result = 0;
  float bestEnergy = 0.0f;
  {
    CMatrix<float> mean(K, 1, 0.0f);
    float total = 0.0f;
    for (int j = 0; j < M; ++j) {
      const float len = static_cast<float>(lengths(j));
      for (int k = 0; k < K; ++k) mean(k, 0) += len * features(k, j);
      total += len;
    }
    if (total > 0.0f)
      for (int k = 0; k < K; ++k) mean(k, 0) /= total;
    for (int j = 0; j < M; ++j)
      bestEnergy += static_cast<float>(lengths(j)) * squaredDistance(features, j, mean, 0);
  }
  int best = M > 0 ? 1 : 0;

  numLabels = std::max(numLabels, regions);
  // The optimiser stores labels in 8 bits.
  const int maxLabels = std::min(numLabels, 255);
  // With regions above 1 only that count is tried. Otherwise counts 2 to maxLabels are tried, e.g.
  // numLabels 4 tries 2, 3 and 4, and numLabels 1 tries none.
  int firstL = regions > 1 ? std::min(regions, 255) : 2;
  const int lastL = regions > 1 ? firstL : maxLabels;
  // A single trajectory cannot be split.
  if (M < 2) firstL = lastL + 1;
  std::vector<float> dist;
  std::vector<float> costs;
  for (int L = firstL; L <= lastL; ++L) {
    dist.assign(static_cast<size_t>(L) * L, 1.0f);
    for (int a = 0; a < L; ++a) dist[static_cast<size_t>(a) * L + a] = 0.0f;
    // The buffer is sized before the optimiser gets its pointer and is afterwards only overwritten
    // in place, label-major (a * M + j).
    costs.assign(static_cast<size_t>(L) * M, 0.0f);
    CV_Fast_PD optimizer(M, L, costs.data(), numPairs, pairs.data(), dist.data(), 10,
                         pairWeights.data());

    // Example: M = 10 and L = 3 give chunk 4 and starting labels 0,0,0,0,1,1,1,1,2,2.
    const int chunk = static_cast<int>(std::ceil(static_cast<float>(M) / static_cast<float>(L)));
    CVector<int> labels(M);
    for (int j = 0; j < M; ++j) labels(j) = j / chunk;
    CMatrix<float> centres;
    computeCentres(features, labels, lengths, L, centres);

    double previous = 1e20;
    float energy = 0.0f;
    // Runs up to 50 rounds and ends when the energy moves by less than 0.0001. The large start
    // value lets the first round pass.
    for (int round = 0; round < 50; ++round) {
      checkpoint();
      for (int a = 0; a < L; ++a)
        for (int j = 0; j < M; ++j)
          costs[static_cast<size_t>(a) * M + j] = squaredDistance(features, j, centres, a);
      optimizer.optimize();
      for (int j = 0; j < M; ++j) labels(j) = optimizer.label(j);
      computeCentres(features, labels, lengths, L, centres);
      energy = computeEnergy2_FastPD(features, centres, labels, lengths, wt, nb, 0.0f);
      if (std::fabs(static_cast<double>(energy) - previous) < 0.0001) break;
      previous = energy;
    }
    // Only a strictly lower energy wins, so ties keep fewer clusters.
    if (energy < bestEnergy) {
      bestEnergy = energy;
      best = L;
      result = labels;
    }
  }

  // Dissolve clusters with fewer than 30 points; the highest cluster number
  // takes the place of a dissolved one.
  for (int a = 0; a < best;) {
    // A cluster's weight is the summed length of its trajectories. Example: best 3 and cluster 1
    // weighing 10: its members become -1, cluster 2 is renamed 1 and best becomes 2. The index a
    // stays where it is, so the renamed cluster is checked too. If every cluster is dissolved,
    // best ends at 0.
    long weight = 0;
    for (int j = 0; j < M; ++j)
      if (result(j) == a) weight += lengths(j);
    if (weight >= 30) {
      ++a;
      continue;
    }
    for (int j = 0; j < M; ++j)
      if (result(j) == a) result(j) = -1;
    if (a < best - 1)
      for (int j = 0; j < M; ++j)
        if (result(j) == best - 1) result(j) = a;
    --best;
  }
  numLabels = best;
  statusLine(mStatusLog, "finished segmentGraphMultiRegionFastPD");
}

// Embeds the trajectories carrying label with ncut and rescales each dimension. Dimensions that
// only split off a light group are dropped, and that group is marked as outliers. The kept
// dimensions are stored in every mEmbedding and then segmented. The last parameter is unused.
void ClusteringVelo::splitTracks(int label, std::vector<CTrack>& tracks, int& regions, int) {
  const int count = static_cast<int>(tracks.size());
  mEdges.growNodes(count);

  // Selection and compact numbering.
  CVector<bool> valid(mEdges.nodes(), false);
  CVector<int> compactIndex(count, -1);
  std::vector<int> list;
  for (int i = 0; i < count; ++i)
    if (tracks[i].mLabel == label) {
      valid(i) = true;
      // Holds the trajectory's position among the selected ones, or -1 otherwise; the segmentation
      // resolves neighbour ids through it.
      compactIndex(i) = static_cast<int>(list.size());
      list.push_back(i);
    }
  const int M = static_cast<int>(list.size());
  CVector<int> trackList(M);
  for (int j = 0; j < M; ++j) trackList(j) = list[j];

  CMatrix<float> embedding;
  // With fewer than two trajectories the weights are emptied, so no dimension is kept.
  if (M >= 2) {
    statusLine(mStatusLog, "Before N-Cut.", true);
    checkpoint();
    ncut(mEdges, valid, embedding, mEigenWeights, 2, mStatusLog);
    checkpoint();
    statusLine(mStatusLog, "After N-Cut.");
  } else {
    statusLine(mStatusLog, "Fewer than two trajectories to split: no embedding.", true);
    mEigenWeights.setSize(0);
  }
  // A solver failure leaves no rows; the trajectories then form one cluster.
  int rows = embedding.xSize() == M ? std::min(embedding.ySize(), mEigenWeights.size()) : 0;

  // Normalise every dimension to about [0, 1].
  for (int r = 0; r < rows; ++r) {
    float lo = 1e8f, hi = -1e8f;
    for (int j = 0; j < M; ++j) {
      lo = std::min(lo, embedding(j, r));
      hi = std::max(hi, embedding(j, r));
    }
    // Example: lo 0 and hi 2 give range 2.0002, so 2 maps to about 0.9999. A constant nonzero
    // dimension maps to 0.
    const double range = static_cast<double>(hi - lo) + std::fabs(static_cast<double>(hi)) * 0.0001;
    // A dimension that is zero throughout becomes zero, not 0 * infinity.
    const float s = range > 0.0 ? static_cast<float>(1.0 / range) : 0.0f;
    for (int j = 0; j < M; ++j) embedding(j, r) = (embedding(j, r) - lo) * s;
  }

  // Weighted two-means split of every dimension: a dimension whose smaller
  // group weighs less than 100 only singles out a few trajectories; it is
  // dropped and that group is marked as outliers.
  std::vector<float> omega(M);
  int positive = 0;
  for (int j = 0; j < M; ++j) {
    // A trajectory of 10 points weighs about 3.16; one without points weighs 0.
    omega[j] = std::sqrt(static_cast<float>(storedCount(tracks[list[j]])));
    if (omega[j] > 0.0f) ++positive;
  }
  std::vector<char> outlier(M, 0);
  std::vector<int> kept;
  std::vector<int> group(M);
  for (int r = 0; r < rows; ++r) {
    if (positive < 2) continue;  // no split possible: dropped, nobody an outlier
    float W[2], S[2], m[2];
    // Redraws the groups until both have weight, which needs two positive weights; that is why the
    // loop above skips when fewer exist.
    do {
      W[0] = W[1] = S[0] = S[1] = 0.0f;
      for (int j = 0; j < M; ++j) {
        // Each draw is 0 or 1.
        group[j] = std::min(1, static_cast<int>(2.0 * std::rand() * kRandScale));
        W[group[j]] += omega[j];
        S[group[j]] += embedding(j, r) * omega[j];
      }
    } while (!(W[0] > 0.0f && W[1] > 0.0f));
    m[0] = S[0] / W[0];
    m[1] = S[1] / W[1];
    for (int sweep = 0; sweep < 10; ++sweep) {
      bool changed = false;
      for (int j = 0; j < M; ++j) {
        const float v = embedding(j, r);
        // Ties go to group 1.
        const int g = (v - m[1]) * (v - m[1]) <= (v - m[0]) * (v - m[0]) ? 1 : 0;
        if (g == group[j]) continue;
        changed = true;
        const int o = group[j];
        W[o] -= omega[j];
        S[o] -= v * omega[j];
        // An emptied group takes its leftover sum as its mean instead of dividing by zero.
        m[o] = W[o] > 0.0f ? S[o] / W[o] : S[o];
        W[g] += omega[j];
        S[g] += v * omega[j];
        m[g] = S[g] / W[g];
        group[j] = g;
      }
      if (!changed) break;
    }
    // Example: groups of 5 and 60 ten-point trajectories weigh about 15.8 and 190. If both groups
    // are light, group 1 is marked. Outlier marks accumulate over dimensions.
    if (W[0] < 100.0f || W[1] < 100.0f) {
      const int small = W[1] < 100.0f ? 1 : 0;
      for (int j = 0; j < M; ++j)
        if (group[j] == small) outlier[j] = 1;
    } else {
      kept.push_back(r);
    }
  }
  const int K = static_cast<int>(kept.size());
  CMatrix<float> reduced(M, K);
  CVector<float> keptWeights(K);
  for (int k = 0; k < K; ++k) {
    for (int j = 0; j < M; ++j) reduced(j, k) = embedding(j, kept[k]);
    keptWeights(k) = mEigenWeights(kept[k]);
  }
  // mEigenWeights now keeps only the kept dimensions, aligned with the columns of reduced.
  mEigenWeights = keptWeights;

  for (int i = 0; i < count; ++i) {
    CVector<float>& e = tracks[i].mEmbedding;
    e.setSize(K);
    const int j = compactIndex(i);
    // Unselected trajectories get -100 in every entry.
    for (int k = 0; k < K; ++k) e(k) = j >= 0 ? reduced(j, k) : -100.0f;
  }

  if (K == 0 && M >= 2) statusLine(mStatusLog, "No embedding dimension kept.");
  int numLabels = 2 * K;
  CVector<int> result;
  statusLine(mStatusLog, "Before segmentation.");
  segmentGraphMultiRegionFastPD(reduced, mEigenWeights, numLabels, regions, compactIndex,
                                trackList, tracks, result);
  statusLine(mStatusLog, "After segmentation.");

  // Cluster 0 keeps label, and cluster r > 0 becomes r + regions - 1 (regions 5 and r 2 give label
  // 6). Dissolved trajectories and outliers get -1.
  for (int j = 0; j < M; ++j) {
    int& l = tracks[list[j]].mLabel;
    if (result(j) < 0 || outlier[j])
      l = -1;
    else if (result(j) == 0)
      l = label;
    else
      l = result(j) + regions - 1;
  }
  // Adds one new region per cluster beyond the first.
  if (numLabels > 1) regions += numLabels - 1;
}
