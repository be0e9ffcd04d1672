#include "clustering/clustering_velo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

// GCC 12's AVX-512 intrinsics start results from an undefined register,
// which its own uninitialised-use check reports inside the header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <omp.h>

#include "clustering/exp_lanes.h"
#include "core/distance_transform.h"
#include "core/vector_path.h"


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
  long offset = 0;  // index of x[0] (and y[0], c[0]) in the packed arrays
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
      v.offset = static_cast<long>(offset[i]);
      sumPosition(v, v.s, v.e(), v.meanX, v.meanY);
    }
  }
  const Packed& operator[](size_t i) const { return mViews[i]; }
  // The packed arrays all views point into.
  const float* xs() const { return mX.data(); }
  const float* ys() const { return mY.data(); }
  const float* cs() const { return mC.data(); }
  std::size_t points() const { return mX.size(); }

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

// The points of a sequence of trajectories frame by frame, in tiles of 16
// trajectories: x, y and c of the p-th trajectory at frame f at
// ((p / 16) * frames + f) * 16 + p % 16 (zero where it does not exist), so
// that the 16 trajectories of a tile are one aligned load per frame and the
// frames of a tile lie together in memory. Beside them every trajectory's
// life [start, end] and whole-life mean position, also 16 to a load.
struct FrameColumns {
  static const int kTile = 16;
  long tiles = 0;
  int frames = 0;
  const float* x = nullptr;
  const float* y = nullptr;
  const float* c = nullptr;
  const int* start = nullptr;
  const int* end = nullptr;
  const float* meanX = nullptr;
  const float* meanY = nullptr;

  // Fills the columns of order[0 .. count) over frames 0 .. frames - 1.
  void fill(const PackedTracks& packed, const std::vector<int>& order, int frameCount) {
    frames = frameCount;
    const long n = static_cast<long>(order.size());
    tiles = (n + kTile - 1) / kTile;
    const std::size_t size = static_cast<std::size_t>(tiles) * static_cast<std::size_t>(frames) * kTile;
    const std::size_t padded = static_cast<std::size_t>(tiles) * kTile;
    float* px = aligned(mX, size, 0.0f);
    float* py = aligned(mY, size, 0.0f);
    float* pc = aligned(mC, size, 0.0f);
    int* ps = aligned(mStart, padded, 0);
    int* pe = aligned(mEnd, padded, -1);
    float* mx = aligned(mMeanX, padded, 0.0f);
    float* my = aligned(mMeanY, padded, 0.0f);
    for (long p = 0; p < n; ++p) {
      const Packed& t = packed[order[p]];
      const std::size_t base = static_cast<std::size_t>(p / kTile) * static_cast<std::size_t>(frames) * kTile +
                               static_cast<std::size_t>(p % kTile);
      for (int f = t.s; f <= t.e(); ++f) {
        const std::size_t at = base + static_cast<std::size_t>(f) * kTile;
        px[at] = t.px(f);
        py[at] = t.py(f);
        pc[at] = t.pc(f);
      }
      ps[p] = t.s;
      pe[p] = t.e();
      mx[p] = t.meanX;
      my[p] = t.meanY;
    }
    x = px;
    y = py;
    c = pc;
    start = ps;
    end = pe;
    meanX = mx;
    meanY = my;
  }

 private:
  // v holds size values of value from a 64-byte boundary on.
  template <class T>
  static T* aligned(std::vector<T>& v, std::size_t size, T value) {
    const std::size_t extra = 64 / sizeof(T);
    v.assign(size + extra, value);
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(v.data());
    return v.data() + ((64 - at % 64) % 64) / sizeof(T);
  }
  std::vector<float> mX, mY, mC, mMeanX, mMeanY;
  std::vector<int> mStart, mEnd;
};

// Lanes of mask whose window [lo, hi] holds frame f.
__attribute__((target("avx512f"))) inline __mmask16 windowHolds(__mmask16 mask, __m512i lo, __m512i hi, int f) {
  const __m512i vf = _mm512_set1_epi32(f);
  return static_cast<__mmask16>(mask & _mm512_cmple_epi32_mask(lo, vf) & _mm512_cmpge_epi32_mask(hi, vf));
}

// The common windows [lo, hi] of the lanes of mask (as, ae: a's first and
// last frame; bs, be: the partners'), with lo 0 and hi -1 in the other
// lanes, the first and last frame of any of them, and the lanes whose
// partner needs its mean summed (sums) and those whose window is not a's
// whole life (aSums).
struct WindowLanes {
  __mmask16 sums, aSums;
  __m512i vlo, vhi;
  int first, last;
};

__attribute__((target("avx512f"))) inline WindowLanes windowLanes(__mmask16 mask, __m512i as, __m512i ae, __m512i bs,
                                                                  __m512i be, __m512i wlo, __m512i whi) {
  WindowLanes w;
  w.sums = mask & static_cast<__mmask16>(~(_mm512_cmpeq_epi32_mask(wlo, bs) & _mm512_cmpeq_epi32_mask(whi, be)));
  w.aSums = mask & static_cast<__mmask16>(~(_mm512_cmpeq_epi32_mask(wlo, as) & _mm512_cmpeq_epi32_mask(whi, ae)));
  w.vlo = _mm512_mask_mov_epi32(_mm512_setzero_si512(), mask, wlo);
  w.vhi = _mm512_mask_mov_epi32(_mm512_set1_epi32(-1), mask, whi);
  w.first = _mm512_mask_reduce_min_epi32(mask, w.vlo);
  w.last = _mm512_mask_reduce_max_epi32(mask, w.vhi);
  return w;
}

// Mean positions over the windows [lo, hi] of the lanes of vector, of a
// (a's samples are the same in every lane) and of the tile's trajectories
// starting at column c0: the first sample truncated, then the others added
// in frame order, as sumPosition does; the whole-life means where the
// window is the whole life (lanes of neither sums nor aSums).
__attribute__((target("avx512f"))) inline void windowMeans(const FrameColumns& columns, long c0, const Packed& a,
                                                           __mmask16 vector, const WindowLanes& w, __m512& ax,
                                                           __m512& ay, __m512& bx, __m512& by) {
  const int kTile = FrameColumns::kTile;
  const __mmask16 sums = w.sums, aSums = w.aSums;
  const __m512i vlo = w.vlo, vhi = w.vhi;
  const int first = w.first, last = w.last;
  ax = _mm512_set1_ps(a.meanX);
  ay = _mm512_set1_ps(a.meanY);
  bx = _mm512_maskz_load_ps(vector, columns.meanX + c0);
  by = _mm512_maskz_load_ps(vector, columns.meanY + c0);
  if (!(aSums | sums)) return;
  const std::size_t base = static_cast<std::size_t>(c0 / kTile) * static_cast<std::size_t>(columns.frames) * kTile;
  const float* X = columns.x + base;
  const float* Y = columns.y + base;
  __m512 sax = ax, say = ay, sbx = bx, sby = by;
  const int cut = _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC;
  for (int f = first; f <= last; ++f) {
    const __m512i vf = _mm512_set1_epi32(f);
    const __mmask16 at = vector & _mm512_cmpeq_epi32_mask(vlo, vf);
    const __mmask16 after = vector & _mm512_cmplt_epi32_mask(vlo, vf) & _mm512_cmpge_epi32_mask(vhi, vf);
    const __m512 px = _mm512_load_ps(X + f * kTile);
    const __m512 py = _mm512_load_ps(Y + f * kTile);
    const __m512 qx = _mm512_set1_ps(a.px(f)), qy = _mm512_set1_ps(a.py(f));
    sbx = _mm512_mask_mov_ps(sbx, at & sums, _mm512_roundscale_ps(px, cut));
    sby = _mm512_mask_mov_ps(sby, at & sums, _mm512_roundscale_ps(py, cut));
    sbx = _mm512_mask_add_ps(sbx, after & sums, sbx, px);
    sby = _mm512_mask_add_ps(sby, after & sums, sby, py);
    sax = _mm512_mask_mov_ps(sax, at & aSums, _mm512_roundscale_ps(qx, cut));
    say = _mm512_mask_mov_ps(say, at & aSums, _mm512_roundscale_ps(qy, cut));
    sax = _mm512_mask_add_ps(sax, after & aSums, sax, qx);
    say = _mm512_mask_add_ps(say, after & aSums, say, qy);
  }
  const __m512 inv = _mm512_div_ps(
      _mm512_set1_ps(1.0f), _mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_sub_epi32(vhi, vlo), _mm512_set1_epi32(1))));
  bx = _mm512_mask_mul_ps(bx, sums, sbx, inv);
  by = _mm512_mask_mul_ps(by, sums, sby, inv);
  ax = _mm512_mask_mul_ps(ax, aSums, sax, inv);
  ay = _mm512_mask_mul_ps(ay, aSums, say, inv);
}

// edgeAffinity of a with the trajectories of the lanes range of a tile of
// columns (column 16 * tile + l in lane l, order[p] the trajectory of column
// p), lane by lane the same arithmetic in the same order (AVX-512); out[l]
// for the lanes of range. Lanes whose window has at most four steps take the
// scalar function. Early exits of the scalar search do not matter: the
// difference D only grows, so a search that would have stopped ends with an
// exponent of at least 3 as well, which gives no edge either way; a lane
// leaves the search once its exponent reaches 3.
__attribute__((target("avx512f"))) void edgeAffinities16(const FrameColumns& columns, long tile, __mmask16 range,
                                                         const Packed& a, const PackedTracks& packed,
                                                         const std::vector<int>& order, float* out) {
  const int kTile = FrameColumns::kTile;
  const long c0 = tile * kTile;
  // Common windows [lo, hi] = [max(starts), min(ends)].
  const __m512i bs = _mm512_load_si512(columns.start + c0), be = _mm512_load_si512(columns.end + c0);
  const __m512i as = _mm512_set1_epi32(a.s), ae = _mm512_set1_epi32(a.e());
  const __m512i wlo = _mm512_max_epi32(as, bs), whi = _mm512_min_epi32(ae, be);
  const __m512i steps = _mm512_sub_epi32(whi, wlo);
  const __mmask16 common = range & _mm512_cmpgt_epi32_mask(steps, _mm512_setzero_si512());
  const __mmask16 few = common & _mm512_cmple_epi32_mask(steps, _mm512_set1_epi32(4));
  const __mmask16 vector = common & static_cast<__mmask16>(~few);  // lanes this function computes
  for (int l = 0; l < kTile; ++l) {
    if (!((range >> l) & 1) || ((vector >> l) & 1)) continue;
    out[l] = ((few >> l) & 1) ? edgeAffinity(a, packed[order[c0 + l]]) : 0.0f;
  }
  if (!vector) return;
  const WindowLanes w = windowLanes(vector, as, ae, bs, be, wlo, whi);
  const __m512i vlo = w.vlo, vhi = w.vhi;
  const int first = w.first, last = w.last;
  const long stride = kTile;
  const std::size_t base = static_cast<std::size_t>(tile) * static_cast<std::size_t>(columns.frames) * kTile;
  const float* X = columns.x + base;
  const float* Y = columns.y + base;
  const float* C = columns.c + base;
  const __mmask16 lanes = 0xFFFF;  // a tile is whole; lanes outside range are not used

  __m512 ax, ay, bx, by;
  windowMeans(columns, c0, a, vector, w, ax, ay, bx, by);
  const __m512 ex = _mm512_sub_ps(ax, bx), ey = _mm512_sub_ps(ay, by);
  const __m512 d2 = _mm512_add_ps(_mm512_mul_ps(ex, ex), _mm512_mul_ps(ey, ey));
  const __m512d tenth = _mm512_set1_pd(static_cast<double>(0.1f));
  const __m512d dist0 = _mm512_mul_pd(_mm512_sqrt_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(d2))), tenth);
  const __m512d dist1 = _mm512_mul_pd(
      _mm512_sqrt_pd(_mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(d2), 1)))), tenth);
  // Largest five-frame motion difference; a NaN term fails the comparison.
  __m512 D = _mm512_setzero_ps();
  const __m512 fifth = _mm512_set1_ps(0.2f), one = _mm512_set1_ps(1.0f);
  const __m512i vhi5 = _mm512_sub_epi32(vhi, _mm512_set1_epi32(5));
  const __m512d cutoff = _mm512_set1_pd(3.0);
  const __m512 distF = _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(_mm512_cvtpd_ps(dist0))),
                                                            _mm256_castps_pd(_mm512_cvtpd_ps(dist1)), 1));
  const __m512 nearCutoff = _mm512_set1_ps(2.99f);
  __mmask16 live = vector;  // lanes whose exponent is still below 3
  for (int t = first; t + 5 <= last && live; ++t) {
    const __mmask16 in = windowHolds(live, vlo, vhi5, t);
    if (!in) continue;
    const long r0 = t * stride, r5 = (t + 5) * stride;
    const __m512 dxa = _mm512_set1_ps(a.px(t + 5) - a.px(t));
    const __m512 dya = _mm512_set1_ps(a.py(t + 5) - a.py(t));
    const __m512 dca = _mm512_set1_ps(a.pc(t + 5) - a.pc(t));
    const __m512 dxb = _mm512_sub_ps(_mm512_maskz_loadu_ps(lanes, X + r5), _mm512_maskz_loadu_ps(lanes, X + r0));
    const __m512 dyb = _mm512_sub_ps(_mm512_maskz_loadu_ps(lanes, Y + r5), _mm512_maskz_loadu_ps(lanes, Y + r0));
    const __m512 dcb = _mm512_sub_ps(_mm512_maskz_loadu_ps(lanes, C + r5), _mm512_maskz_loadu_ps(lanes, C + r0));
    const __m512 m = _mm512_min_ps(dcb, dca);  // std::min(dca, dcb)
    const __m512 ddy = _mm512_sub_ps(dya, dyb), ddx = _mm512_sub_ps(dxa, dxb);
    const __m512 md = _mm512_mul_ps(_mm512_add_ps(_mm512_mul_ps(ddy, ddy), _mm512_mul_ps(ddx, ddx)),
                                    _mm512_div_ps(one, _mm512_mul_ps(m, m)));
    const __m512 term = _mm512_mul_ps(fifth, md);
    const __mmask16 larger = in & _mm512_cmp_ps_mask(term, D, _CMP_GT_OQ);
    if (!larger) continue;
    D = _mm512_mask_mov_ps(D, larger, term);
    // A lane whose exponent reached 3 gives no edge whatever follows. The
    // exponent in single precision, within a few units of its last place of
    // the exact one, tells first whether any lane can have.
    if (!(larger & _mm512_cmp_ps_mask(_mm512_mul_ps(D, distF), nearCutoff, _CMP_GE_OQ))) continue;
    const __m512d e0 = _mm512_cvtps_pd(_mm512_cvtpd_ps(_mm512_mul_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(D)), dist0)));
    const __m512d e1 = _mm512_cvtps_pd(_mm512_cvtpd_ps(_mm512_mul_pd(
        _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(D), 1))), dist1)));
    const __mmask16 reached = static_cast<__mmask16>(_mm512_cmp_pd_mask(e0, cutoff, _CMP_GE_OQ) |
                                                     (_mm512_cmp_pd_mask(e1, cutoff, _CMP_GE_OQ) << 8));
    live &= static_cast<__mmask16>(~reached);
  }
  const __m256 p0l = _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(D)), dist0));
  const __m256 p1l = _mm512_cvtpd_ps(
      _mm512_mul_pd(_mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(D), 1))), dist1));
  alignas(64) float product[16];
  _mm256_store_ps(product, p0l);
  _mm256_store_ps(product + 8, p1l);
  const __mmask16 edge = vector & _mm512_cmp_ps_mask(_mm512_load_ps(product), _mm512_set1_ps(3.0f), _CMP_LT_OQ);
  __mmask8 unsure0 = 0, unsure1 = 0;
  const __m256 w0 = NAffinity::expOfNegative(p0l, unsure0), w1 = NAffinity::expOfNegative(p1l, unsure1);
  alignas(64) float weight[16];
  _mm256_store_ps(weight, w0);
  _mm256_store_ps(weight + 8, w1);
  const __mmask16 unsure = static_cast<__mmask16>(edge & (unsure0 | (unsure1 << 8)));
  for (unsigned m = unsure; m; m &= m - 1) {
    const int l = __builtin_ctz(m);
    weight[l] = static_cast<float>(std::exp(static_cast<double>(-product[l])));
  }
  _mm512_mask_storeu_ps(out, vector, _mm512_maskz_mov_ps(edge, _mm512_load_ps(weight)));
}

// out[k] = edgeAffinity(a, the trajectory of column p0 + k) for k < n, with
// order[p] the trajectory of column p.
void rowAffinities(const PackedTracks& packed, const FrameColumns* columns, const std::vector<int>& order,
                   const Packed& a, long p0, int n, float* out) {
  if (!columns) {
    for (int k = 0; k < n; ++k) out[k] = edgeAffinity(a, packed[order[p0 + k]]);
    return;
  }
  const long kTile = FrameColumns::kTile;
  const long end = p0 + n;
  for (long tile = p0 / kTile; tile * kTile < end; ++tile) {
    const long c0 = tile * kTile;
    const int lo = static_cast<int>(std::max(p0, c0) - c0), hi = static_cast<int>(std::min(end, c0 + kTile) - c0);
    const __mmask16 range = static_cast<__mmask16>(((1u << hi) - 1u) & ~((1u << lo) - 1u));
    alignas(64) float lanes[16];
    edgeAffinities16(*columns, tile, range, a, packed, order, lanes);
    std::copy(lanes + lo, lanes + hi, out + (c0 + lo - p0));
  }
}

// An affinity this far from 0 makes an edge.
inline bool makesEdge(float w) {
  const double wd = w;
  return wd > 0.05 || wd < -0.05;
}

// The w[q] that make edges and their partners p[q], q < n, packed in order
// into weight and target (AVX-512).
__attribute__((target("avx512f"))) void keepEdges(const float* w, const int* p, int n, int32_t* target,
                                                  float* weight) {
  const __m512d lo = _mm512_set1_pd(-0.05), hi = _mm512_set1_pd(0.05);
  long m = 0;
  for (int q = 0; q < n; q += 16) {
    const __mmask16 lanes = static_cast<__mmask16>(n - q >= 16 ? 0xFFFF : (1u << (n - q)) - 1u);
    const __m512 v = _mm512_maskz_loadu_ps(lanes, w + q);
    const __m512d v0 = _mm512_cvtps_pd(_mm512_castps512_ps256(v));
    const __m512d v1 = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
    const unsigned k0 = _mm512_cmp_pd_mask(v0, hi, _CMP_GT_OQ) | _mm512_cmp_pd_mask(v0, lo, _CMP_LT_OQ);
    const unsigned k1 = _mm512_cmp_pd_mask(v1, hi, _CMP_GT_OQ) | _mm512_cmp_pd_mask(v1, lo, _CMP_LT_OQ);
    const __mmask16 keep = static_cast<__mmask16>(lanes & (k0 | (k1 << 8)));
    _mm512_mask_compressstoreu_ps(weight + m, keep, v);
    _mm512_mask_compressstoreu_epi32(target + m, keep, _mm512_maskz_loadu_epi32(lanes, p + q));
    m += __builtin_popcount(keep);
  }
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

// The pairs of a with the lanes range of a tile of columns that the
// neighbour lists may take: meanOffset of a with each (lanes without a
// common window give NaN and are never kept), kept where the squared
// offset is at most boundA or the lane's bound. Appends them with their
// columns to row and other in lane order; returns how many (AVX-512).
__attribute__((target("avx512f"))) int keptOffsets16(const FrameColumns& columns, long tile, __mmask16 range,
                                                     const Packed& a, float boundA, const float* bound, Offset* row,
                                                     int* other) {
  const long c0 = tile * FrameColumns::kTile;
  const __m512i bs = _mm512_load_si512(columns.start + c0), be = _mm512_load_si512(columns.end + c0);
  const __m512i as = _mm512_set1_epi32(a.s), ae = _mm512_set1_epi32(a.e());
  const __m512i wlo = _mm512_max_epi32(as, bs), whi = _mm512_min_epi32(ae, be);
  const __mmask16 common = range & _mm512_cmpgt_epi32_mask(_mm512_sub_epi32(whi, wlo), _mm512_setzero_si512());
  if (!common) return 0;
  const WindowLanes w = windowLanes(common, as, ae, bs, be, wlo, whi);
  __m512 ax, ay, bx, by;
  windowMeans(columns, c0, a, common, w, ax, ay, bx, by);
  const __m512 dx = _mm512_sub_ps(bx, ax), dy = _mm512_sub_ps(by, ay);
  const __m512 v = _mm512_add_ps(_mm512_mul_ps(dx, dx), _mm512_mul_ps(dy, dy));
  const __mmask16 keep = common & static_cast<__mmask16>(_mm512_cmp_ps_mask(v, _mm512_set1_ps(boundA), _CMP_LE_OQ) |
                                                         _mm512_cmp_ps_mask(v, _mm512_loadu_ps(bound + c0), _CMP_LE_OQ));
  if (!keep) return 0;
  alignas(64) float tv[16], tdx[16], tdy[16];
  _mm512_store_ps(tv, v);
  _mm512_store_ps(tdx, dx);
  _mm512_store_ps(tdy, dy);
  int n = 0;
  for (unsigned m = keep; m; m &= m - 1) {
    const int l = __builtin_ctz(m);
    row[n] = {tv[l], tdx[l], tdy[l]};
    other[n++] = static_cast<int>(c0 + l);
  }
  return n;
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

// Squared offset of the farthest list entry (+inf when one is not a number,
// -inf for an empty list).
float farthestDistance(const CTrack& t) {
  const int size = neighborSlots(t);
  float farthest = -std::numeric_limits<float>::infinity();
  for (int q = 0; q < size; ++q) {
    const float x = t.mNeighborDX(q), y = t.mNeighborDY(q);
    const float d = x * x + y * y;
    if (std::isnan(d)) return std::numeric_limits<float>::infinity();
    farthest = std::max(farthest, d);
  }
  return farthest;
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

// insertNeighbor for lists of up to 16 entries with AVX-512: the duplicate
// test, the place (after the last of the entries before the end that is not
// at least v away) and the shift in one vector each.
__attribute__((target("avx512f"))) void insertNeighbor16(CTrack& t, int idx, float v, float dx, float dy) {
  const int size = neighborSlots(t);
  if (size > 16) {
    insertNeighbor(t, idx, v, dx, dy);
    return;
  }
  if (size <= 0) return;
  int* ids = t.mNeighbors.data();
  float* xs = t.mNeighborDX.data();
  float* ys = t.mNeighborDY.data();
  const float lx = xs[size - 1], ly = ys[size - 1];
  if (!(v <= lx * lx + ly * ly)) return;
  const __mmask16 all = static_cast<__mmask16>((1u << size) - 1u);
  const __m512i vi = _mm512_maskz_loadu_epi32(all, ids);
  if (_mm512_mask_cmpeq_epi32_mask(all, vi, _mm512_set1_epi32(idx))) return;
  const __m512 vx = _mm512_maskz_loadu_ps(all, xs), vy = _mm512_maskz_loadu_ps(all, ys);
  const __m512 d = _mm512_add_ps(_mm512_mul_ps(vx, vx), _mm512_mul_ps(vy, vy));
  const unsigned nearer = (all >> 1) & _mm512_cmp_ps_mask(d, _mm512_set1_ps(v), _CMP_NGE_UQ);
  const int pos = nearer ? 32 - __builtin_clz(nearer) : 0;
  const __mmask16 moved = static_cast<__mmask16>(all & ~((2u << pos) - 1u));
  const __mmask16 at = static_cast<__mmask16>(1u << pos);
  const __m512i previous = _mm512_sub_epi32(
      _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0), _mm512_set1_epi32(1));
  _mm512_mask_storeu_epi32(
      ids, all, _mm512_mask_set1_epi32(_mm512_mask_permutexvar_epi32(vi, moved, previous, vi), at, idx));
  _mm512_mask_storeu_ps(xs, all, _mm512_mask_mov_ps(_mm512_mask_permutexvar_ps(vx, moved, previous, vx), at,
                                                     _mm512_set1_ps(dx)));
  _mm512_mask_storeu_ps(ys, all, _mm512_mask_mov_ps(_mm512_mask_permutexvar_ps(vy, moved, previous, vy), at,
                                                     _mm512_set1_ps(dy)));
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

  // Offsets and affinities go 16 pairs at a time where the processor has
  // AVX-512 and the frame-major copy of the points stays small.
  int frames = 0;
  bool framesOk = true;
  for (int i : validList) {
    framesOk = framesOk && packed[i].s >= 0;
    frames = std::max(frames, packed[i].e() + 1);
  }
  const bool vector = mVectorAffinities && vectorPath() == EVectorPath::Avx512 && framesOk &&
                      static_cast<double>(frames) * static_cast<double>(nv) <= 16.0 * 1024 * 1024;
  FrameColumns columns;
  // Neighbour lists over all valid pairs a < b. The offsets are computed in
  // parallel a block of rows at a time; the insertions, whose outcome depends
  // on their order, give every list its pairs in pair order.
  {
    const long budget = std::max(1L, mBlockPairs);
    const int rowsPerBlock = static_cast<int>(std::max(1L, budget / std::max(1, nv)));
    std::vector<Offset> buffer;
    std::vector<int> partner;  // q of each pair kept in buffer
    std::vector<long> rowStart, kept;
    // Squared offset of the last entry of every valid trajectory's list.
    // bound has a whole last tile for the vector loads.
    std::vector<float> last(nv), bound(static_cast<std::size_t>(nv) + FrameColumns::kTile, 0.0f);
    for (int r = 0; r < nv; ++r) last[r] = lastDistance(tracks[validList[r]]);
    void (*const insert)(CTrack&, int, float, float, float) = vector ? insertNeighbor16 : insertNeighbor;
    // The thread of every list, for a team of owners threads.
    std::vector<unsigned char> owner(nv, 0);
    int owners = 0;
    if (vector) columns.fill(packed, validList, frames);
    for (int r0 = 0; r0 < nv; r0 += rowsPerBlock) {
      checkpoint();
      const int r1 = std::min(nv, r0 + rowsPerBlock);
      rowStart.assign(static_cast<size_t>(r1 - r0) + 1, 0);
      for (int r = r0; r < r1; ++r) rowStart[r - r0 + 1] = rowStart[r - r0] + (nv - 1 - r);
      buffer.resize(static_cast<size_t>(rowStart.back()));
      partner.resize(buffer.size());
      kept.resize(static_cast<size_t>(r1 - r0));
      // An entry goes into a list only when it is no farther than the
      // list's last one, so no list ever holds an entry farther than its
      // farthest entry now: a pair farther than that for both of its lists
      // stays out of both. Each row keeps only the other pairs, in order,
      // for the insertions below. The block reads the bounds of its rows and
      // later ones (from the start of the tile of r0 on).
      for (int r = r0 / FrameColumns::kTile * FrameColumns::kTile; r < nv; ++r)
        bound[r] = farthestDistance(tracks[validList[r]]);
#pragma omp parallel for schedule(dynamic, 4) if (rowStart.back() > kParallelWork)
      for (int r = r0; r < r1; ++r) {
        const Packed& pa = packed[validList[r]];
        Offset* row = buffer.data() + rowStart[r - r0];
        int* other = partner.data() + rowStart[r - r0];
        long n = 0;
        if (vector) {
          const long kTile = FrameColumns::kTile;
          for (long tile = (r + 1) / kTile; tile * kTile < nv; ++tile) {
            const long c0 = tile * kTile;
            const int lo = static_cast<int>(std::max<long>(r + 1, c0) - c0);
            const int hi = static_cast<int>(std::min<long>(nv, c0 + kTile) - c0);
            const __mmask16 range = static_cast<__mmask16>(((1u << hi) - 1u) & ~((1u << lo) - 1u));
            n += keptOffsets16(columns, tile, range, pa, bound[r], bound.data(), row + n, other + n);
          }
        } else {
          for (int q = r + 1; q < nv; ++q) {
            const Offset o = meanOffset(pa, packed[validList[q]]);
            if (!(o.v <= bound[r]) && !(o.v <= bound[q])) continue;
            row[n] = o;
            other[n++] = q;
          }
        }
        kept[r - r0] = n;
      }
      // Every list takes its pairs in pair order, and nothing else: the
      // lists are shared out among the threads in runs of 64 (neighbouring
      // lists share cache lines), and each thread walks all pairs for those
      // of its lists.
      long keptPairs = 0;
      for (int r = r0; r < r1; ++r) keptPairs += kept[r - r0];
      const int threads = keptPairs > kParallelWork ? std::min(255, omp_get_max_threads()) : 1;
#pragma omp parallel num_threads(threads)
      {
        const int me = omp_get_thread_num();
        const int team = omp_get_num_threads();
#pragma omp single
        if (team != owners) {
          for (int r = 0; r < nv; ++r) owner[r] = static_cast<unsigned char>((r / 64) % team);
          owners = team;
        }
        for (int r = r0; r < r1; ++r) {
          const int a = validList[r];
          const bool mine = owner[r] == me;
          const Offset* row = buffer.data() + rowStart[r - r0];
          const int* other = partner.data() + rowStart[r - r0];
          for (long k = 0; k < kept[r - r0]; ++k) {
            const int q = other[k];
            const Offset& o = row[k];
            // Most pairs are farther apart than either list's last entry.
            if (mine && o.v <= last[r]) {
              insert(tracks[a], validList[q], o.v, o.dx, o.dy);
              last[r] = lastDistance(tracks[a]);
            }
            if (owner[q] == me && o.v <= last[q]) {
              insert(tracks[validList[q]], a, o.v, -o.dx, -o.dy);
              last[q] = lastDistance(tracks[validList[q]]);
            }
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

  std::vector<int> order;  // the batch, then everything processed: the partners of every row
  std::vector<int> processed;
  long long processedPoints = 0;
  std::vector<float> weights;
  std::vector<long> rowStart, kept;  // kept: edges of every row of a block
  std::vector<CEdgeGraph::Slot> slot;  // where every row's edges go
  // Trajectories with an edge, marked here and labelled 0 at the end: a
  // small array instead of a write into every partner's record per edge.
  std::vector<char> joined(tracks.size(), 0);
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
    order.clear();
    for (int k = 0; k < batch; ++k) order.push_back(candidates[k].index);
    order.insert(order.end(), processed.begin(), processed.end());
    if (vector) columns.fill(packed, order, frames);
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
      kept.resize(static_cast<size_t>(k1 - k0));
      slot.resize(kept.size());
#pragma omp parallel for schedule(dynamic, 1) if (total > kParallelWork / 8)
      for (int k = k0; k < k1; ++k) {
        const Packed& pa = packed[candidates[k].index];
        const int n = batch - 1 - k + done;
        float* row = weights.data() + rowStart[k - k0];
        rowAffinities(packed, vector ? &columns : nullptr, order, pa, k + 1, n, row);
        long m = 0;
        for (int q = 0; q < n; ++q) m += makesEdge(row[q]);
        kept[k - k0] = m;
      }
      // The runs of the rows go into the graph in pair order; then every row
      // writes its own run. Row k's partners are columns k + 1 ... of order.
      for (int k = k0; k < k1; ++k) {
        if (kept[k - k0] == 0) continue;
        const int a = candidates[k].index;
        slot[k - k0] = edges.appendRun(a, static_cast<std::size_t>(kept[k - k0]));
        joined[a] = 1;
      }
#pragma omp parallel for schedule(dynamic, 1) if (total > kParallelWork / 8)
      for (int k = k0; k < k1; ++k) {
        if (kept[k - k0] == 0) continue;
        const float* row = weights.data() + rowStart[k - k0];
        const int* partner = order.data() + k + 1;
        CEdgeGraph::Slot at = slot[k - k0];
        const int n = batch - 1 - k + done;
        int32_t* target = nullptr;
        float* weight = nullptr;
        if (vector && edges.span(at, static_cast<std::size_t>(kept[k - k0]), target, weight)) {
          keepEdges(row, partner, n, target, weight);
        } else {
          CEdgeGraph::Slot put = at;
          for (int q = 0; q < n; ++q)
            if (makesEdge(row[q])) edges.put(put, partner[q], row[q]);
        }
        // Marks from several threads: read first, so that the lines stay
        // shared once most are set.
        edges.forEachOf(at, static_cast<std::size_t>(kept[k - k0]), [&](int32_t b) {
          if (!__atomic_load_n(&joined[b], __ATOMIC_RELAXED)) __atomic_store_n(&joined[b], 1, __ATOMIC_RELAXED);
        });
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
    // The maps are independent of each other.
#pragma omp parallel for schedule(dynamic, 1) if (static_cast<long>(mapW) * mapH * mapCount > kParallelWork / 8)
    for (int m = 0; m < mapCount - 1; ++m) euclideanDistanceTransform(maps[m]);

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
  for (int i = 0; i < count; ++i)
    if (joined[i]) tracks[i].mLabel = 0;
  for (const CTrackItem& c : candidates) tracks[c.index].mLabel = -1;
  edges.shrinkToFit();
}
