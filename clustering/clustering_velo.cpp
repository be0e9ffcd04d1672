#include "clustering/clustering_velo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/distance_transform.h"

namespace {

// Pair counts below which a loop is not worth spreading over threads.
const long kParallelWork = 1L << 15;

// Positions and cumulative flow variation of one trajectory at every frame of
// its life, the start point included: index f - s for frame f.
struct Packed {
  int s = 0;  // start frame
  int n = 0;  // stored points; the last frame is s + n
  const float* x = nullptr;
  const float* y = nullptr;
  const float* c = nullptr;
  float meanX = 0.0f, meanY = 0.0f;  // mean position over the whole life
  int e() const { return s + n; }
  float px(int f) const { return x[f - s]; }
  float py(int f) const { return y[f - s]; }
  float pc(int f) const { return c[f - s]; }
};

// Mean position over frames i..j; the first sample is truncated to integers.
inline void sumPosition(const Packed& a, int i, int j, float& mx, float& my) {
  float sx = std::trunc(a.px(i));
  float sy = std::trunc(a.py(i));
  for (int f = i + 1; f <= j; ++f) {
    sx += a.px(f);
    sy += a.py(f);
  }
  const float inv = 1.0f / static_cast<float>(j - i + 1);
  mx = sx * inv;
  my = sy * inv;
}

// The same, taken from the cache when the window is the whole life.
inline void meanPosition(const Packed& a, int i, int j, float& mx, float& my) {
  if (i == a.s && j == a.e()) {
    mx = a.meanX;
    my = a.meanY;
  } else {
    sumPosition(a, i, j, mx, my);
  }
}

// Owns the packed arrays of a set of trajectories.
class PackedTracks {
 public:
  // Packs tracks[i] for every i with use[i]; the others stay empty.
  PackedTracks(const std::vector<CTrack>& tracks, const std::vector<char>& use) {
    mViews.resize(tracks.size());
    std::vector<size_t> offset(tracks.size(), 0);
    size_t total = 0;
    for (size_t i = 0; i < tracks.size(); ++i)
      if (use[i]) {
        offset[i] = total;
        total += static_cast<size_t>(storedCount(tracks[i])) + 1;
      }
    mX.resize(total);
    mY.resize(total);
    mC.resize(total);
    for (size_t i = 0; i < tracks.size(); ++i) {
      if (!use[i]) continue;
      const CTrack& t = tracks[i];
      const int n = storedCount(t);
      float* x = mX.data() + offset[i];
      float* y = mY.data() + offset[i];
      float* c = mC.data() + offset[i];
      x[0] = static_cast<float>(t.mStartX);
      y[0] = static_cast<float>(t.mStartY);
      c[0] = 0.0f;
      for (int k = 1; k <= n; ++k) {
        x[k] = t.mX[k - 1];
        y[k] = t.mY[k - 1];
        c[k] = t.mFlowVariation[k - 1];
      }
      Packed& v = mViews[i];
      v.s = t.mStartFrame;
      v.n = n;
      v.x = x;
      v.y = y;
      v.c = c;
      sumPosition(v, v.s, v.e(), v.meanX, v.meanY);
    }
  }
  const Packed& operator[](size_t i) const { return mViews[i]; }

  // Stored points; a damaged record with vectors of unequal length counts
  // only the points present in all three.
  static int storedCount(const CTrack& t) {
    size_t n = std::min(t.mX.size(), std::min(t.mY.size(), t.mFlowVariation.size()));
    return static_cast<int>(n);
  }

 private:
  std::vector<Packed> mViews;
  std::vector<float> mX, mY, mC;
};

PackedTracks packPair(const CTrack& a, const CTrack& b) {
  std::vector<CTrack> pair;
  pair.reserve(2);
  pair.push_back(a);
  pair.push_back(b);
  std::vector<char> use(2, 1);
  PackedTracks packed(pair, use);
  return packed;
}

// Common window [i, j] of two trajectories; false when they share at most
// one frame.
inline bool commonWindow(const Packed& a, const Packed& b, int& i, int& j) {
  i = std::max(a.s, b.s);
  j = std::min(a.e(), b.e());
  return j - i > 0;
}

inline float motionDistance(const Packed& a, const Packed& b, int t, int k) {
  const float dxa = a.px(t + k) - a.px(t);
  const float dya = a.py(t + k) - a.py(t);
  const float dxb = b.px(t + k) - b.px(t);
  const float dyb = b.py(t + k) - b.py(t);
  const float dca = a.pc(t + k) - a.pc(t);
  const float dcb = b.pc(t + k) - b.pc(t);
  const float m = std::min(dca, dcb);
  const float ddy = dya - dyb;
  const float ddx = dxa - dxb;
  return (ddy * ddy + ddx * ddx) * (1.0f / (m * m));
}

// Exponent p of the affinity exp(-p); NaN without a common window. With
// cutoff, the search for the largest motion difference ends as soon as p
// reaches the cutoff (D only grows, so p cannot fall below it again) and
// that partial p is returned.
inline float affinityExponent(const Packed& a, const Packed& b, float cutoff) {
  int i, j;
  if (!commonWindow(a, b, i, j)) return std::numeric_limits<float>::quiet_NaN();
  const int count = j - i;
  float ax, ay, bx, by;
  meanPosition(a, i, j, ax, ay);
  meanPosition(b, i, j, bx, by);
  const float ex = ax - bx;
  const float ey = ay - by;
  const float d2 = ex * ex + ey * ey;
  const double dist = std::sqrt(static_cast<double>(d2)) * static_cast<double>(0.1f);
  auto exponent = [dist](float D) { return static_cast<float>(static_cast<double>(D) * dist); };
  // Largest motion difference; a NaN term fails the comparison and is
  // skipped.
  float D = 0.0f;
  if (count > 4) {
    for (int t = i; t <= j - 5; ++t) {
      const float term = 0.2f * motionDistance(a, b, t, 5);
      if (term > D) {
        D = term;
        if (exponent(D) >= cutoff) return exponent(D);
      }
    }
  } else {
    for (int k = 1; k <= count; ++k) {
      const float scale = 1.0f / static_cast<float>(k);
      for (int t = i; t <= j - k; ++t) {
        const float term = scale * motionDistance(a, b, t, k);
        if (term > D) {
          D = term;
          if (exponent(D) >= cutoff) return exponent(D);
        }
      }
    }
  }
  return exponent(D);
}

inline float affinity(const Packed& a, const Packed& b) {
  int i, j;
  if (!commonWindow(a, b, i, j)) return 0.0f;
  const float product = affinityExponent(a, b, std::numeric_limits<float>::infinity());
  return static_cast<float>(std::exp(static_cast<double>(-product)));
}

// The affinity where it can make an edge; exponents of 3 and more give
// exp(-3) < 0.05 and are reported as 0 without evaluating exp.
inline float edgeAffinity(const Packed& a, const Packed& b) {
  const float product = affinityExponent(a, b, 3.0f);
  if (!(product < 3.0f)) return 0.0f;
  return static_cast<float>(std::exp(static_cast<double>(-product)));
}

// Squared distance and offset from a to b of the mean positions over the
// common window; v is NaN when there is no common window.
struct Offset {
  float v, dx, dy;
};

inline Offset meanOffset(const Packed& a, const Packed& b) {
  int i, j;
  if (!commonWindow(a, b, i, j))
    return {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f};
  float ax, ay, bx, by;
  meanPosition(a, i, j, ax, ay);
  meanPosition(b, i, j, bx, by);
  const float dx = bx - ax;
  const float dy = by - ay;
  return {dx * dx + dy * dy, dx, dy};
}

int neighborSlots(const CTrack& t) {
  return std::min(t.mNeighbors.size(), std::min(t.mNeighborDX.size(), t.mNeighborDY.size()));
}

// Squared offset of the last list entry; -inf for an empty list, which
// accepts nothing.
float lastDistance(const CTrack& t) {
  const int size = neighborSlots(t);
  if (size <= 0) return -std::numeric_limits<float>::infinity();
  const float lx = t.mNeighborDX(size - 1), ly = t.mNeighborDY(size - 1);
  return lx * lx + ly * ly;
}

// Enters index idx with offset (dx, dy) and squared length v into t's list,
// kept sorted by squared offset; a new entry goes before equal ones and the
// last one drops out.
void insertNeighbor(CTrack& t, int idx, float v, float dx, float dy) {
  const int size = neighborSlots(t);
  if (size <= 0) return;
  const float lx = t.mNeighborDX(size - 1), ly = t.mNeighborDY(size - 1);
  if (!(v <= lx * lx + ly * ly)) return;
  for (int q = 0; q < size; ++q)
    if (t.mNeighbors(q) == idx) return;
  int pos = size - 1;
  while (pos > 0) {
    const float px = t.mNeighborDX(pos - 1), py = t.mNeighborDY(pos - 1);
    if (!(px * px + py * py >= v)) break;
    --pos;
  }
  for (int q = size - 1; q > pos; --q) {
    t.mNeighbors(q) = t.mNeighbors(q - 1);
    t.mNeighborDX(q) = t.mNeighborDX(q - 1);
    t.mNeighborDY(q) = t.mNeighborDY(q - 1);
  }
  t.mNeighbors(pos) = idx;
  t.mNeighborDX(pos) = dx;
  t.mNeighborDY(pos) = dy;
}

// Map cell of a point, -1 when it falls outside the map.
inline long cellOf(float x, float y, float invSpacing, int w, int h) {
  const float fx = x * invSpacing;
  const float fy = y * invSpacing;
  if (!(fx > -1.0f && fx < static_cast<float>(w) && fy > -1.0f && fy < static_cast<float>(h)))
    return -1;
  return static_cast<long>(static_cast<int>(fx)) + static_cast<long>(static_cast<int>(fy)) * w;
}

// Sort order of the candidates: highest score first; NaN scores go last so
// the order stays a strict weak ordering.
inline bool candidateBefore(const CTrackItem& l, const CTrackItem& r) {
  if (std::isnan(r.score)) return !std::isnan(l.score);
  if (std::isnan(l.score)) return false;
  return l < r;
}

}  // namespace

ClusteringVelo::ClusteringVelo(int startFrame, int sequenceLength, int spacing, int xSize, int ySize,
                               int regions, float nu)
    : Clustering(startFrame, sequenceLength, spacing, regions),
      mXSize(xSize),
      mYSize(ySize),
      mNu(nu),
      mMergeAffine(true) {}

void ClusteringVelo::showParameter() {
  Clustering::showParameter();
  std::puts("Clustering: parameter setting Velo:");
  std::puts("------------------------------------");
  std::printf("%20s ", "merge affine:");
  std::puts(mMergeAffine ? "on" : "off");
  std::printf("%20s %f\n", "nu:", mNu);
  std::printf("\n");
}

float ClusteringVelo::computeMotionVectorDistance(CTrack& a, CTrack& b, int t, int k) {
  PackedTracks p = packPair(a, b);
  const Packed &pa = p[0], &pb = p[1];
  auto covers = [](const Packed& q, int f) { return f >= q.s && f <= q.e(); };
  if (!covers(pa, t) || !covers(pa, t + k) || !covers(pb, t) || !covers(pb, t + k))
    return std::numeric_limits<float>::quiet_NaN();
  return motionDistance(pa, pb, t, k);
}

float ClusteringVelo::computeDistance(CTrack& a, CTrack& b) {
  PackedTracks p = packPair(a, b);
  return affinity(p[0], p[1]);
}

void ClusteringVelo::computeNearestNeighbors(CTrack& a, CTrack& b, int ia, int ib) {
  PackedTracks p = packPair(a, b);
  const Offset o = meanOffset(p[0], p[1]);
  if (std::isnan(o.v)) return;
  insertNeighbor(a, ib, o.v, o.dx, o.dy);
  insertNeighbor(b, ia, o.v, -o.dx, -o.dy);
}

void ClusteringVelo::dt(CVector<float>& f, CVector<float>& out, int n) {
  NDistance::squaredDistance1D(f, out, n);
}

void ClusteringVelo::euclideanDistanceTransform(CMatrix<float>& m) { NDistance::squaredDistance2D(m); }

void ClusteringVelo::buildGraph(std::vector<CTrack>& tracks, CVector<bool>& valid,
                                std::vector<std::vector<CEdge>>& edges) {
  CEdgeGraph graph;
  buildGraph(tracks, valid, graph);
  edges = graph.lists();
}

void ClusteringVelo::buildGraph(std::vector<CTrack>& tracks, CVector<bool>& valid, CEdgeGraph& edges) {
  const int count = static_cast<int>(tracks.size());
  edges.reset(count);

  std::vector<char> use(tracks.size(), 0);
  std::vector<int> validList;
  for (int i = 0; i < count && i < valid.size(); ++i)
    if (valid(i)) {
      use[i] = 1;
      validList.push_back(i);
    }
  const PackedTracks packed(tracks, use);
  const int nv = static_cast<int>(validList.size());

  // Neighbour lists over all valid pairs a < b. The offsets are computed in
  // parallel a block of rows at a time; the insertions, whose outcome depends
  // on their order, run sequentially in pair order.
  {
    const long budget = std::max(1L, mBlockPairs);
    const int rowsPerBlock = static_cast<int>(std::max(1L, budget / std::max(1, nv)));
    std::vector<Offset> buffer;
    std::vector<long> rowStart;
    // Squared offset of the last entry of every valid trajectory's list.
    std::vector<float> last(nv);
    for (int r = 0; r < nv; ++r) last[r] = lastDistance(tracks[validList[r]]);
    for (int r0 = 0; r0 < nv; r0 += rowsPerBlock) {
      checkpoint();
      const int r1 = std::min(nv, r0 + rowsPerBlock);
      rowStart.assign(static_cast<size_t>(r1 - r0) + 1, 0);
      for (int r = r0; r < r1; ++r) rowStart[r - r0 + 1] = rowStart[r - r0] + (nv - 1 - r);
      buffer.resize(static_cast<size_t>(rowStart.back()));
#pragma omp parallel for schedule(dynamic, 4) if (rowStart.back() > kParallelWork)
      for (int r = r0; r < r1; ++r) {
        const Packed& pa = packed[validList[r]];
        Offset* row = buffer.data() + rowStart[r - r0];
        for (int q = r + 1; q < nv; ++q) row[q - r - 1] = meanOffset(pa, packed[validList[q]]);
      }
      for (int r = r0; r < r1; ++r) {
        const int a = validList[r];
        const Offset* row = buffer.data() + rowStart[r - r0];
        for (int q = r + 1; q < nv; ++q) {
          const Offset& o = row[q - r - 1];
          // Most pairs are farther apart than either list's last entry.
          if (!(o.v <= last[r]) && !(o.v <= last[q])) continue;
          const int b = validList[q];
          if (o.v <= last[r]) {
            insertNeighbor(tracks[a], b, o.v, o.dx, o.dy);
            last[r] = lastDistance(tracks[a]);
          }
          if (o.v <= last[q]) {
            insertNeighbor(tracks[b], a, o.v, -o.dx, -o.dy);
            last[q] = lastDistance(tracks[b]);
          }
        }
      }
    }
  }

  // Candidates, scored first by their total variation.
  std::vector<CTrackItem> candidates;
  candidates.reserve(validList.size());
  long long totalPoints = 0;
  for (int i : validList) {
    const Packed& p = packed[i];
    candidates.push_back({i, p.pc(p.e())});
    totalPoints += p.n;
  }

  // Occupancy maps at the trajectory spacing, one per frame.
  const int spacing = std::max(1, mSpacing);
  const float invSpacing = 1.0f / static_cast<float>(spacing);
  const int mapW = std::max(0, mXSize) / spacing + 1;
  const int mapH = std::max(0, mYSize) / spacing + 1;
  const int mapCount = std::max(0, mSequenceLength) + 1;
  std::vector<CMatrix<float>> maps;
  maps.reserve(mapCount);
  for (int m = 0; m < mapCount; ++m) maps.emplace_back(mapW, mapH, 1e20f);
  auto mapCell = [&](int frame, float x, float y) -> float* {
    if (frame < 0 || frame >= mapCount) return nullptr;
    const long cell = cellOf(x, y, invSpacing, mapW, mapH);
    return cell < 0 ? nullptr : maps[frame].data() + cell;
  };

  std::vector<int> processed;
  long long processedPoints = 0;
  std::vector<float> weights;
  std::vector<long> rowStart;
  while (!candidates.empty()) {
    std::stable_sort(candidates.begin(), candidates.end(), candidateBefore);
    int batch = static_cast<int>(candidates.size()) / 4;
    // Fewer than four candidates left: they form the last batch.
    if (batch == 0) batch = static_cast<int>(candidates.size());

    // Affinities of the batch among itself and with everything processed,
    // computed in parallel a block of rows at a time and appended in pair
    // order.
    const int done = static_cast<int>(processed.size());
    const long budget = std::max(1L, mBlockPairs);
    for (int k0 = 0; k0 < batch;) {
      checkpoint();
      int k1 = k0;
      long total = 0;
      rowStart.assign(1, 0);
      while (k1 < batch && (k1 == k0 || total < budget)) {
        total += (batch - 1 - k1) + done;
        rowStart.push_back(total);
        ++k1;
      }
      weights.resize(static_cast<size_t>(total));
#pragma omp parallel for schedule(dynamic, 1) if (total > kParallelWork / 8)
      for (int k = k0; k < k1; ++k) {
        const Packed& pa = packed[candidates[k].index];
        float* row = weights.data() + rowStart[k - k0];
        for (int l = k + 1; l < batch; ++l) *row++ = edgeAffinity(pa, packed[candidates[l].index]);
        for (int q = 0; q < done; ++q) *row++ = edgeAffinity(pa, packed[processed[q]]);
      }
      for (int k = k0; k < k1; ++k) {
        const int a = candidates[k].index;
        const float* row = weights.data() + rowStart[k - k0];
        auto join = [&](int b, float w) {
          const double wd = w;
          if (wd > 0.05 || wd < -0.05) {
            edges.addEdge(a, b, w);
            tracks[a].mLabel = 0;
            tracks[b].mLabel = 0;
          }
        };
        for (int l = k + 1; l < batch; ++l) join(candidates[l].index, *row++);
        for (int q = 0; q < done; ++q) join(processed[q], *row++);
      }
      k0 = k1;
    }

    // The batch becomes processed; its points mark the occupancy maps.
    for (int k = 0; k < batch; ++k) {
      const int a = candidates[k].index;
      processed.push_back(a);
      const Packed& p = packed[a];
      processedPoints += p.n;
      for (int i = 0; i < p.n; ++i) {
        float* cell = mapCell(p.s + i, p.x[i + 1], p.y[i + 1]);
        if (cell) *cell = 0.0f;
      }
    }
    for (int m = 0; m + 1 < mapCount; ++m) euclideanDistanceTransform(maps[m]);

    // Remove the batch: the last candidates move into its slots.
    const int left = static_cast<int>(candidates.size()) - batch;
    if (left < batch) {
      candidates.erase(candidates.begin(), candidates.begin() + batch);
    } else {
      for (int k = 0; k < batch; ++k) {
        candidates[k] = candidates.back();
        candidates.pop_back();
      }
    }

    // New scores: distance to everything processed, weighted by variation.
    const int nc = static_cast<int>(candidates.size());
#pragma omp parallel for schedule(dynamic, 64) if (nc > 4096)
    for (int c = 0; c < nc; ++c) {
      const Packed& p = packed[candidates[c].index];
      const float variation = p.pc(p.e());
      float score = 0.0f;
      for (int i = 0; i < p.n; ++i) {
        const float* cell = mapCell(p.s + i, p.x[i + 1], p.y[i + 1]);
        if (cell) score += *cell * variation;
      }
      candidates[c].score = score;
    }

    if (static_cast<double>(processedPoints) >= 0.95 * static_cast<double>(totalPoints)) break;
  }
  for (const CTrackItem& c : candidates) tracks[c.index].mLabel = -1;
  edges.shrinkToFit();
}
