// The clustering run, affine merging of neighbouring clusters, label
// renumbering and the cluster pictures.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clustering/clustering_velo.h"
#include "clustering/nmath.h"
#include "core/label_colors.h"
#include "core/tensor.h"

namespace {

int storedCount(const CTrack& t) {
  return static_cast<int>(std::min(t.mX.size(), std::min(t.mY.size(), t.mFlowVariation.size())));
}

// Position and cumulative flow variation at frame f, start frame included.
inline float posX(const CTrack& t, int f) {
  return f == t.mStartFrame ? static_cast<float>(t.mStartX) : t.mX[f - t.mStartFrame - 1];
}
inline float posY(const CTrack& t, int f) {
  return f == t.mStartFrame ? static_cast<float>(t.mStartY) : t.mY[f - t.mStartFrame - 1];
}
inline float variation(const CTrack& t, int f) {
  return f == t.mStartFrame ? 0.0f : t.mFlowVariation[f - t.mStartFrame - 1];
}

double seconds(std::clock_t from) { return static_cast<double>(std::clock() - from) / 1000000; }

// Affine motion of the given trajectories from frame t to t + 1, each
// trajectory's two equations scaled by its weight. False when singular.
bool fitAffine(const std::vector<CTrack>& tracks, const std::vector<int>& members,
               const std::vector<float>& scale, int t, float p[6]) {
  const int n = static_cast<int>(members.size());
  CMatrix<float> A(6, 2 * n, 0.0f);
  CVector<float> b(2 * n);
  for (int q = 0; q < n; ++q) {
    const CTrack& tr = tracks[members[q]];
    const float w = scale[q];
    const float x = posX(tr, t), y = posY(tr, t);
    A(0, 2 * q) = w * x;
    A(1, 2 * q) = w * y;
    A(4, 2 * q) = w;
    b(2 * q) = w * posX(tr, t + 1);
    A(2, 2 * q + 1) = w * x;
    A(3, 2 * q + 1) = w * y;
    A(5, 2 * q + 1) = w;
    b(2 * q + 1) = w * posY(tr, t + 1);
  }
  CVector<float> solution = NMath::leastSquares(A, b);
  if (solution.size() != 6) return false;
  for (int k = 0; k < 6; ++k) p[k] = solution(k);
  return true;
}

float residual(const CTrack& tr, int t, const float p[6]) {
  const float x = posX(tr, t), y = posY(tr, t);
  const float ey = p[2] * x + p[3] * y + p[5] - posY(tr, t + 1);
  const float ex = p[0] * x + p[1] * y + p[4] - posX(tr, t + 1);
  const float g = variation(tr, t + 1) - variation(tr, t);
  return (ey * ey + ex * ex) / (g * g);
}

// Mean displacement of the trajectories from t to t + 1.
void meanDisplacement(const std::vector<CTrack>& tracks, const std::vector<int>& members, int t,
                      float& mx, float& my) {
  double sx = 0.0, sy = 0.0;
  for (int i : members) {
    sx += posX(tracks[i], t + 1) - posX(tracks[i], t);
    sy += posY(tracks[i], t + 1) - posY(tracks[i], t);
  }
  const double n = static_cast<double>(members.size());
  mx = static_cast<float>(sx / n);
  my = static_cast<float>(sy / n);
}

// Sum of the residuals (as above) of the trajectories under the
// displacement (mx, my) from t to t + 1.
float translationResidual(const std::vector<CTrack>& tracks, const std::vector<int>& members, int t,
                          float mx, float my) {
  float sum = 0.0f;
  for (int i : members) {
    const CTrack& tr = tracks[i];
    const float ex = posX(tr, t + 1) - posX(tr, t) - mx;
    const float ey = posY(tr, t + 1) - posY(tr, t) - my;
    const float g = variation(tr, t + 1) - variation(tr, t);
    sum += (ey * ey + ex * ex) / (g * g);
  }
  return sum;
}

}  // namespace

CMatrix<int> Clustering::labelColorTable() {
  CMatrix<int> table(3, NLabelColors::kCount);
  for (int k = 0; k < NLabelColors::kCount; ++k)
    for (int c = 0; c < 3; ++c) table(c, k) = NLabelColors::channel(k, c);
  return table;
}

int Clustering::renumberLabels(std::vector<CTrack>& tracks) {
  std::unordered_map<int, int> rank;
  for (CTrack& t : tracks) {
    if (t.mLabel < 0) continue;
    auto it = rank.find(t.mLabel);
    if (it == rank.end()) it = rank.emplace(t.mLabel, static_cast<int>(rank.size())).first;
    t.mLabel = it->second;
  }
  return static_cast<int>(rank.size());
}

void Clustering::showSegments(std::vector<CTrack>& tracks, unsigned frame, int xSize, int ySize,
                              int tag, bool half) {
  if (mSequenceLength <= 0 || frame >= static_cast<unsigned>(mSequenceLength)) return;
  if (xSize <= 0 || ySize <= 0) return;
  const int f = static_cast<int>(frame);
  CTensor<float> image;
  drawSegments(tracks, f, xSize, ySize, image);
  if (half) image.downsample(std::max(1, xSize / 2), std::max(1, ySize / 2));
  writeSegments(image, f, tag);
}

void Clustering::writeSegments(const CTensor<float>& image, int f, int tag) const {
  char name[64];
  if (tag <= 0)
    std::snprintf(name, sizeof name, "Segments%03d.ppm", f + mStartFrame);
  else
    std::snprintf(name, sizeof name, "Segments_%03d_%03d.ppm", tag, f + mStartFrame);
  image.writeToPPM((mResultDir + name).c_str());
}

void Clustering::drawSegments(const std::vector<CTrack>& tracks, int f, int xSize, int ySize,
                              CTensor<float>& image) const {
  image.setSize(xSize, ySize, 3);
  image = 255.0f;
  const int r = mSpacing / 4;
  for (const CTrack& t : tracks) {
    const int n = storedCount(t);
    if (f < t.mStartFrame || f - t.mStartFrame > n) continue;
    const float fx = posX(t, f), fy = posY(t, f);
    // Points far outside the picture (or not numbers) paint nothing.
    if (!(fx > -1.0f - r && fx < static_cast<float>(xSize) + r + 1.0f)) continue;
    if (!(fy > -1.0f - r && fy < static_cast<float>(ySize) + r + 1.0f)) continue;
    const int cx = static_cast<int>(fx), cy = static_cast<int>(fy);
    float red = 230.0f, green = 230.0f, blue = 230.0f;
    if (t.mLabel >= 0) {
      // Labels beyond the table reuse its colours cyclically.
      const int l = t.mLabel % NLabelColors::kCount;
      red = static_cast<float>(mR(0, l));
      green = static_cast<float>(mR(1, l));
      blue = static_cast<float>(mR(2, l));
    }
    for (int y = std::max(0, cy - r); y <= std::min(ySize - 1, cy + r); ++y)
      for (int x = std::max(0, cx - r); x <= std::min(xSize - 1, cx + r); ++x) {
        image(x, y, 0) = red;
        image(x, y, 1) = green;
        image(x, y, 2) = blue;
      }
  }
}

void Clustering::show(std::vector<CTrack>& tracks, int xSize, int ySize) {
  if (mSequenceLength <= 0 || xSize <= 0 || ySize <= 0) return;
  // A round of pictures is painted side by side, then written in frame
  // order: the first write that fails still ends the run before the frames
  // after it.
  const int round = std::max(1, omp_get_max_threads());
  std::vector<CTensor<float>> images(round);
  std::vector<std::exception_ptr> errors(round);
  for (int first = 0; first < mSequenceLength; first += round) {
    const int count = std::min(round, mSequenceLength - first);
#pragma omp parallel for schedule(static, 1) if (count > 1)
    for (int k = 0; k < count; ++k) {
      errors[k] = nullptr;
      try {
        drawSegments(tracks, first + k, xSize, ySize, images[k]);
      } catch (...) {
        errors[k] = std::current_exception();
      }
    }
    for (int k = 0; k < count; ++k) {
      if (errors[k]) std::rethrow_exception(errors[k]);
      writeSegments(images[k], first + k, 0);
    }
  }
}

void ClusteringVelo::run(std::vector<CTrack>& tracks) {
  const int count = static_cast<int>(tracks.size());
  CVector<bool> valid(count);
  for (int i = 0; i < count; ++i) {
    valid(i) = storedCount(tracks[i]) > 0;
    tracks[i].mLabel = -1;
  }

  if (mTimeLog) *mTimeLog << "Clustering" << std::endl;
  std::clock_t t0 = std::clock();
  checkpoint();
  buildGraph(tracks, valid, mEdges);
  checkpoint();
  if (mTimeLog) *mTimeLog << "  - Building graph time: " << seconds(t0) << " seconds" << std::endl;

  mRegions = std::max(mRegions, 1);
  t0 = std::clock();
  splitTracks(0, tracks, mRegions, 0);
  checkpoint();
  if (mTimeLog) *mTimeLog << "  - Split tracks time: " << seconds(t0) << " seconds" << std::endl;

  if (mMergeAffine && mMergeRule.kind != CMergeRule::Kind::None) {
    t0 = std::clock();
    mergeClustersAffine(tracks, mRegions);
    checkpoint();
    if (mTimeLog)
      *mTimeLog << "  - Merge clusters time: " << seconds(t0) << " seconds" << std::endl;
  }
  renumberLabels(tracks);
}

void ClusteringVelo::mergeClustersAffine(std::vector<CTrack>& tracks, int& regions) {
  const int R = regions;
  const int N = static_cast<int>(tracks.size());
  const int T = mSequenceLength;
  auto clusterOf = [&](int i) {
    const int l = tracks[i].mLabel;
    return l >= 0 && l < R ? l : -1;
  };

  // Cluster adjacency: spatial neighbours, or trajectories that come closer
  // than twice the spacing in a common frame.
  std::vector<char> adjacent(static_cast<size_t>(R > 0 ? R : 0) * (R > 0 ? R : 0), 0);
  auto adj = [&](int a, int b) -> char& { return adjacent[static_cast<size_t>(a) * R + b]; };
  auto markAdjacent = [&](int a, int b) { adj(a, b) = adj(b, a) = 1; };
  std::vector<char> neighborsMarked(N, 0);
  auto markNeighbors = [&](int i) {
    if (neighborsMarked[i]) return;  // repeating it would change nothing
    neighborsMarked[i] = 1;
    const CTrack& t = tracks[i];
    const int l = clusterOf(i);
    for (int q = 0; q < t.mNeighbors.size(); ++q) {
      const int o = t.mNeighbors(q);
      if (o < 0 || o >= N) continue;
      const int lo = clusterOf(o);
      if (lo >= 0) markAdjacent(l, lo);
    }
  };
  const float limit = 4.0f * static_cast<float>(mSpacing) * static_cast<float>(mSpacing);
  // Pairs are taken in the order (a, b), a < b, and a pair whose clusters
  // are adjacent already is passed over. Adjacency only grows, so for each a
  // only the clusters not yet adjacent to a's at its start can give a pair:
  // their trajectories after a are walked in index order (merged from per
  // cluster lists), each pair tested as it comes, and a cluster that becomes
  // adjacent meanwhile is dropped with all its trajectories.
  std::vector<int> cluster(N);
  for (int i = 0; i < N; ++i) cluster[i] = clusterOf(i);
  std::vector<std::vector<int>> byCluster(static_cast<size_t>(std::max(R, 0)));
  for (int i = 0; i < N; ++i)
    if (cluster[i] >= 0) byCluster[cluster[i]].push_back(i);
  std::vector<size_t> after(byCluster.size(), 0);  // first entry beyond a
  // Heads of the walk: (trajectory, position in its cluster's list).
  using Head = std::pair<int, size_t>;
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
  for (int a = 0; a < N; ++a) {
    const int la = cluster[a];
    if (la < 0) continue;
    const CTrack& ta = tracks[a];
    const int ea = ta.mStartFrame + storedCount(ta);
    const char* rowA = &adjacent[static_cast<size_t>(la) * R];
    for (int c = 0; c < R; ++c) {
      const std::vector<int>& list = byCluster[c];
      while (after[c] < list.size() && list[after[c]] <= a) ++after[c];
      if (!rowA[c] && after[c] < list.size()) heads.push({list[after[c]], after[c]});
    }
    while (!heads.empty()) {
      const auto [b, at] = heads.top();
      heads.pop();
      const int lb = cluster[b];
      if (rowA[lb]) continue;
      if (at + 1 < byCluster[lb].size()) heads.push({byCluster[lb][at + 1], at + 1});
      markNeighbors(a);
      markNeighbors(b);
      const CTrack& tb = tracks[b];
      const int i = std::max(ta.mStartFrame, tb.mStartFrame);
      const int j = std::min(ea, tb.mStartFrame + storedCount(tb));
      if (j - i < 1) continue;
      float nearest = 1e10f;
      for (int f = i + 1; f <= j; ++f) {
        const float dx = posX(ta, f) - posX(tb, f);
        const float dy = posY(ta, f) - posY(tb, f);
        nearest = std::min(nearest, dx * dx + dy * dy);
      }
      if (nearest < limit) markAdjacent(la, lb);
    }
  }

  if (mStatusLog) *mStatusLog << "Merging..." << std::endl;
  if (R < 2 || T < 1) return;

  const size_t RT = static_cast<size_t>(R) * T;
  const bool translation = mMergeRule.kind == CMergeRule::Kind::Translation;
  std::vector<float> own(RT), joint(RT * R);
  // Residual of each cluster under its own translation (mean displacement),
  // for the translation rule only.
  std::vector<float> shifted(translation ? RT : 0);
  // common(t, x, y): residual sum of cluster x under the mean displacement
  // of x and y together, for the translation rule only.
  std::vector<float> common(translation ? RT * R : 0);
  std::vector<int> fitted(RT);
  // The pairs whose joint fit is singular in some frame.
  std::vector<char> singularPair(static_cast<size_t>(R) * R);
  // joint(t, x, y): residual sum of cluster x in the joint fit of x and y.
  auto J = [&](int t, int x, int y) -> float& {
    return joint[(static_cast<size_t>(t) * R + x) * R + y];
  };
  auto S = [&](int t, int x, int y) -> float& {
    return common[(static_cast<size_t>(t) * R + x) * R + y];
  };

  for (;;) {
    checkpoint();
    std::fill(own.begin(), own.end(), 0.0f);
    std::fill(joint.begin(), joint.end(), 0.0f);
    std::fill(fitted.begin(), fitted.end(), 0);
    std::fill(singularPair.begin(), singularPair.end(), 0);
    std::fill(shifted.begin(), shifted.end(), 0.0f);
    std::fill(common.begin(), common.end(), 0.0f);

    // Frames are independent: each writes only its own entries, so they are
    // fitted side by side with the sums of one frame in their order.
    std::exception_ptr failure;
#pragma omp parallel
    {
      std::vector<std::vector<int>> members(R);
      std::vector<int> both;
      std::vector<float> ones, scale;
      // This thread's singular pairs, joined into singularPair at the end.
      std::vector<char> singular(static_cast<size_t>(R) * R, 0);
      float p[6];
      auto fitFrame = [&](int t) {
        for (auto& m : members) m.clear();
        for (int i = 0; i < N; ++i) {
          const int l = cluster[i];
          const CTrack& tr = tracks[i];
          if (l >= 0 && t >= tr.mStartFrame && t - tr.mStartFrame < storedCount(tr))
            members[l].push_back(i);
        }
        for (int c = 0; c < R; ++c) {
          const int n = static_cast<int>(members[c].size());
          if (n <= 2) continue;
          ones.assign(n, 1.0f);
          // A singular fit leaves the cluster without residuals in this frame.
          if (!fitAffine(tracks, members[c], ones, t, p)) continue;
          for (int i : members[c]) {
            own[static_cast<size_t>(c) * T + t] += residual(tracks[i], t, p);
            fitted[static_cast<size_t>(c) * T + t] += 1;
          }
          if (translation) {
            float mx, my;
            meanDisplacement(tracks, members[c], t, mx, my);
            shifted[static_cast<size_t>(c) * T + t] = translationResidual(tracks, members[c], t, mx, my);
          }
        }
        for (int a = 0; a < R; ++a)
          for (int b = a + 1; b < R; ++b) {
            const int na = static_cast<int>(members[a].size());
            const int nb = static_cast<int>(members[b].size());
            if (!adj(a, b) || na <= 3 || nb <= 3) continue;
            const float wa = static_cast<float>(std::sqrt(static_cast<double>((na + nb) / na)));
            const float wb = static_cast<float>(std::sqrt(static_cast<double>((na + nb) / nb)));
            both = members[a];
            both.insert(both.end(), members[b].begin(), members[b].end());
            scale.assign(na, wa);
            scale.insert(scale.end(), nb, wb);
            if (!fitAffine(tracks, both, scale, t, p)) {
              singular[static_cast<size_t>(a) * R + b] = 1;
              continue;
            }
            for (int i : members[a]) J(t, a, b) += residual(tracks[i], t, p);
            for (int i : members[b]) J(t, b, a) += residual(tracks[i], t, p);
            if (translation) {
              float mx, my;
              meanDisplacement(tracks, both, t, mx, my);
              S(t, a, b) = translationResidual(tracks, members[a], t, mx, my);
              S(t, b, a) = translationResidual(tracks, members[b], t, mx, my);
            }
          }
      };
#pragma omp for schedule(dynamic, 1)
      for (int t = 0; t < T; ++t) {
        try {
          fitFrame(t);
        } catch (...) {
#pragma omp critical(mergeFitFailure)
          if (!failure) failure = std::current_exception();
        }
      }
#pragma omp critical(mergeSingularPairs)
      for (size_t ab = 0; ab < singular.size(); ++ab) singularPair[ab] |= singular[ab];
    }
    if (failure) std::rethrow_exception(failure);

    // The pair whose joint fit costs least compared with the separate ones.
    float best = 1e8f;
    int ma = -1, mb = -1;
    for (int a = 0; a < R; ++a)
      for (int b = a + 1; b < R; ++b) {
        if (!adj(a, b) || singularPair[static_cast<size_t>(a) * R + b]) continue;
        bool found = false;
        float strongest = 0.0f, cost = 0.0f;
        // Per cluster of the pair: its misfit under the joint affine fit and
        // under its own translation.
        double jointA = 0.0, jointB = 0.0, shiftedA = 0.0, shiftedB = 0.0, commonA = 0.0, commonB = 0.0;
        for (int t = 0; t < T; ++t) {
          const int ca = fitted[static_cast<size_t>(a) * T + t];
          const int cb = fitted[static_cast<size_t>(b) * T + t];
          if (ca <= 3 || cb <= 3) continue;
          if (translation) {
            jointA += J(t, a, b);
            jointB += J(t, b, a);
            shiftedA += shifted[static_cast<size_t>(a) * T + t];
            shiftedB += shifted[static_cast<size_t>(b) * T + t];
            commonA += S(t, a, b);
            commonB += S(t, b, a);
          }
          const float za = (J(t, a, b) - own[static_cast<size_t>(a) * T + t]) / ca;
          const float zb = (J(t, b, a) - own[static_cast<size_t>(b) * T + t]) / cb;
          const float z = std::max(za, zb);
          const float s = static_cast<float>(std::min(ca, cb)) * z;
          if (s > 0.0f && (!found || s > strongest)) {
            found = true;
            strongest = s;
            cost = z;
          }
        }
        // A cluster that its own translation explains better than the joint
        // affine field does is an object of its own, unless the pair's one
        // common translation misses it by no more than its own noise (at
        // most twice the misfit of its own translation): then the two move
        // alike (two halves of a static background, whose noise differs,
        // tilt the joint fit by a trace) and nothing sets them apart. Each
        // cluster is judged apart: summed over the pair, a cluster that
        // already holds two objects (which no translation explains) would
        // let any neighbour in, and a large background's noise would hide
        // a slow object's motion.
        const bool apartA = jointA > shiftedA && commonA > 2.0 * shiftedA;
        const bool apartB = jointB > shiftedB && commonB > 2.0 * shiftedB;
        if (translation && (apartA || apartB)) continue;
        if (found && cost < best) {
          best = cost;
          ma = a;
          mb = b;
        }
      }
    if (best > mMergeRule.limit || ma < 0) break;

    for (CTrack& tr : tracks)
      if (tr.mLabel == mb) tr.mLabel = ma;
    for (int& l : cluster)
      if (l == mb) l = ma;
    for (int c = 0; c < R; ++c)
      if (adj(mb, c)) markAdjacent(ma, c);
    if (mStatusLog)
      *mStatusLog << "Merging " << ma << " and " << mb << ": " << best << std::endl;
  }
}
