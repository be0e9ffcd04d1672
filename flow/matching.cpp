// Gradient-orientation descriptors, exhaustive descriptor matching with a
// reverse check, coarse-to-fine estimation of the search range, and the
// forward/backward large-displacement flow driver.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/vector_path.h"
#include "filter/corners.h"
#include "filter/filter.h"
#include "flow/matching.h"
#include "flow/optic_flow.h"
#include "flow/orientation.h"

namespace {

constexpr int kBins = NOrientation::kBins;
constexpr int kDescriptor = 9 * kBins;
constexpr float kNoDistance = 1e8f;
constexpr int kLanes = 16;

// Points the large-displacement flow matches: textured points (cornerness at
// integration scale kCornerScale of at least kPointThreshold times the
// image's mean) on a grid of spacing kPointSpacing, kPointMargin pixels in
// from the border.
constexpr float kCornerScale = 2.5f;
constexpr int kPointMargin = 8;
constexpr int kPointSpacing = 4;
constexpr float kPointThreshold = 0.125f;

typedef float v16f __attribute__((vector_size(64)));

// Everything a search reads: descriptors, descriptor sums and colours of the
// side the point lies on (A) and of the side searched (B).
struct SearchSide {
  const float* hogA;
  const float* hogB;
  const float* sumA;
  const float* sumB;
  const float* imageA;
  const float* imageB;
  int colours;
};

struct SearchGeometry {
  int w, h;
  std::size_t plane;
  std::ptrdiff_t offsets[kDescriptor];  // of each descriptor value from its centre
  // Centres up to this one can be read as a whole batch of kLanes: every
  // value of the batch lies inside the kBins planes.
  std::size_t lastBatchCentre;
};

void makeOffsets(SearchGeometry& g) {
  int k = 0;
  for (int oy = -4; oy <= 4; oy += 4)
    for (int ox = -4; ox <= 4; ox += 4)
      for (int bin = 0; bin < kBins; ++bin)
        g.offsets[k++] = static_cast<std::ptrdiff_t>(oy) * g.w + ox +
                         static_cast<std::ptrdiff_t>(bin) * static_cast<std::ptrdiff_t>(g.plane);
}

typedef int v16i __attribute__((vector_size(64)));

// Whether any lane of a comparison result is set, folded in halves. (The
// vector comes by reference: by value, 64-byte vectors draw an ABI note.)
MOTIONSEG_VECTOR_BODY bool anyLane(const v16i& lanes) {
  v16i m = lanes;
  m |= __builtin_shuffle(m, v16i{8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7});
  m |= __builtin_shuffle(m, v16i{4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11});
  m |= __builtin_shuffle(m, v16i{2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13});
  m |= __builtin_shuffle(m, v16i{1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14});
  return m[0] != 0;
}

// Squared descriptor distances of kLanes horizontally adjacent candidates,
// each lane summed in descriptor order exactly like the scalar loop. Returns
// false when every lane has reached `limit`, after which no lane can matter.
MOTIONSEG_VECTOR_BODY bool laneDistances(
    const float* desc, const float* hogB, std::size_t centre, const std::ptrdiff_t* offsets,
    float limit, const float* start, float* out) {
  // Lanes that are not candidates start at infinity and never hold the loop.
  v16f acc;
  std::memcpy(&acc, start, sizeof acc);
  const v16f lim = {limit, limit, limit, limit, limit, limit, limit, limit,
                    limit, limit, limit, limit, limit, limit, limit, limit};
  const float* base = hogB + centre;
  for (int block = 0; block < 9; ++block) {
    for (int bin = 0; bin < kBins; ++bin) {
      const int k = block * kBins + bin;
      v16f b;
      std::memcpy(&b, base + offsets[k], sizeof b);
      const v16f d = desc[k] - b;
      acc += d * d;
    }
    if (!anyLane(acc < lim)) return false;
  }
  std::memcpy(out, &acc, sizeof acc);
  return true;
}

// Scalar distance with the same order; returns a value >= limit (not
// necessarily the exact distance) once the partial sum reaches limit.
inline float scalarDistance(const float* desc, const float* hogB, std::size_t centre,
                            const std::ptrdiff_t* offsets, float limit) {
  const float* base = hogB + centre;
  float acc = 0.0f;
  for (int block = 0; block < 9; ++block) {
    for (int bin = 0; bin < kBins; ++bin) {
      const int k = block * kBins + bin;
      const float d = desc[k] - base[offsets[k]];
      acc += d * d;
    }
    if (!(acc < limit)) return acc;
  }
  return acc;
}

// Allowed displacements with the first and last allowed column of each row
// (first > last for a row with none).
struct AllowedRows {
  const CMatrix<bool>* m;
  std::vector<int> first, last;
  explicit AllowedRows(const CMatrix<bool>& allowed) : m(&allowed) {
    const int w = allowed.xSize(), h = allowed.ySize();
    first.assign(h, w);
    last.assign(h, -1);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (allowed(x, y)) {
          first[y] = std::min(first[y], x);
          last[y] = x;
        }
  }
};

// Searches B's window [x0, x1] x [y0, y1] for the descriptor of point (px, py)
// of A. The allowed matrix is read at (ax0 + x', ay0 + y'). With
// second == nullptr only the best distance is tracked. The cheap tests of
// every candidate are most of the work; like the distances they are
// compiled for several instruction sets (comparisons and the colour sums
// round the same on all).
//
// The result is that of a scan in row order, in which a candidate whose
// partial sum reaches the limit (the second best so far, or the best with
// second == nullptr) can no longer change anything. That limit is loose
// until the scan reaches the good candidates, so the scan's batch that
// holds the guess (gx, gy) is measured first. Its second best (or best)
// distance q bounds the final limit from above: a candidate whose partial
// sum exceeds q (partial sums never decrease) cannot be the best, tie with
// it, or be the second best, so the scan may stop summing it. What the scan
// then keeps is exactly what it keeps without the bound, whatever the guess.
MOTIONSEG_VECTOR_BODY void searchBody(
    const SearchSide& side, const SearchGeometry& g, int px, int py, int x0, int x1, int y0, int y1,
    const AllowedRows& allowed, int ax0, int ay0, int gx, int gy, float& best, int& bestX,
    int& bestY, float* second) {
  const std::size_t pointIndex = static_cast<std::size_t>(py) * g.w + px;
  alignas(64) float desc[kDescriptor];
  for (int k = 0; k < kDescriptor; ++k) desc[k] = side.hogA[pointIndex + g.offsets[k]];
  const float sumPoint = side.sumA[pointIndex];
  const float sumLimit = 1.25f * sumPoint;
  float colourPoint[3] = {0.0f, 0.0f, 0.0f};
  for (int c = 0; c < side.colours; ++c) colourPoint[c] = side.imageA[pointIndex + g.plane * c];

  float b = best, s = second != nullptr ? *second : 0.0f;
  int bx = bestX, by = bestY;
  const bool* allow = allowed.m->data();
  const int allowedWidth = allowed.m->xSize();
  alignas(64) float dist[kLanes] = {};
  alignas(64) float start[kLanes];
  // Per-row candidate flags, padded to whole batches.
  thread_local std::vector<unsigned char> passRow;
  const int span = x1 - x0 + 1;
  if (static_cast<int>(passRow.size()) < span + kLanes) passRow.assign(span + kLanes, 0);
  unsigned char* pass = passRow.data();
  const float pc0 = colourPoint[0], pc1 = colourPoint[1], pc2 = colourPoint[2];

  // The cheap tests for candidates [rx0, rx1] of row y: allowed
  // displacements, descriptor sums within a factor 1.25 and colours within a
  // squared distance of 300.
  auto cheapTests = [&](int y, int rx0, int rx1, unsigned char* flags) {
    const std::size_t row = static_cast<std::size_t>(y) * g.w;
    const int rspan = rx1 - rx0 + 1;
    const bool* allowRow = allow + static_cast<std::size_t>(ay0 + y) * allowedWidth;
    std::memcpy(flags, allowRow + ax0 + rx0, static_cast<std::size_t>(rspan));
    if (side.colours == 3) {
      const float* sums = side.sumB + row + rx0;
      const float* c0 = side.imageB + row + rx0;
      const float* c1 = c0 + g.plane;
      const float* c2 = c1 + g.plane;
      for (int j = 0; j < rspan; ++j) {
        const float sumCand = sums[j];
        const float d0 = pc0 - c0[j], d1 = pc1 - c1[j], d2 = pc2 - c2[j];
        float colour = 0.0f;
        colour += d0 * d0;
        colour += d1 * d1;
        colour += d2 * d2;
        flags[j] &= (sumCand <= sumLimit) & (sumPoint <= 1.25f * sumCand) & (colour <= 300.0f);
      }
    } else {
      for (int j = 0; j < rspan; ++j) {
        const std::size_t i = row + rx0 + j;
        const float sumCand = side.sumB[i];
        float colour = 0.0f;
        for (int c = 0; c < side.colours; ++c) {
          const float d = colourPoint[c] - side.imageB[i + g.plane * c];
          colour += d * d;
        }
        flags[j] &= (sumCand <= sumLimit) & (sumPoint <= 1.25f * sumCand) & (colour <= 300.0f);
      }
    }
  };
  // Only the part of a row with allowed displacements has candidates.
  auto rowRange = [&](int y, int& rx0, int& rx1) {
    rx0 = std::max(x0, allowed.first[ay0 + y] - ax0);
    rx1 = std::min(x1, allowed.last[ay0 + y] - ax0);
    return rx0 <= rx1;
  };
  // Distances of the candidates [xs, xs + lanes) of a row whose flags are
  // set, summed while some lane stays below limit (see laneDistances).
  auto distances = [&](std::size_t centre, int lanes, const unsigned char* flags, float limit) {
    if (lanes == kLanes || centre <= g.lastBatchCentre) {
      // A short batch at the end of a row has lanes past it, which start
      // at infinity like candidates that failed the cheap tests.
      for (int j = 0; j < kLanes; ++j) start[j] = j < lanes && flags[j] ? 0.0f : HUGE_VALF;
      return laneDistances(desc, side.hogB, centre, g.offsets, limit, start, dist);
    }
    for (int j = 0; j < lanes; ++j)
      if (flags[j]) dist[j] = scalarDistance(desc, side.hogB, centre + j, g.offsets, limit);
    return true;
  };

  // The batch of the scan that holds the guess is measured first, in full:
  // q1 <= q2 are its two smallest distances. The scan takes its distances
  // from here when it comes to it.
  float q1 = HUGE_VALF, q2 = HUGE_VALF;
  int rx0, rx1;
  int guessBatch = -1;  // its first candidate, or -1 for none
  alignas(64) float guessDist[kLanes];
  if (gy >= y0 && gy <= y1 && gx >= x0 && gx <= x1 && rowRange(gy, rx0, rx1) && gx >= rx0 &&
      gx <= rx1) {
    const int xs = rx0 + (gx - rx0) / kLanes * kLanes;
    const int lanes = std::min(kLanes, rx1 - xs + 1);
    alignas(16) unsigned char flags[kLanes];
    cheapTests(gy, xs, xs + lanes - 1, flags);
    if (distances(static_cast<std::size_t>(gy) * g.w + xs, lanes, flags, HUGE_VALF)) {
      guessBatch = xs;
      std::memcpy(guessDist, dist, sizeof guessDist);
      for (int j = 0; j < lanes; ++j) {
        if (!flags[j]) continue;
        if (dist[j] < q1) {
          q2 = q1;
          q1 = dist[j];
        } else {
          q2 = std::min(q2, dist[j]);
        }
      }
    }
  }
  // Summing stops once a partial sum exceeds q, that is reaches the next float.
  const float bound = std::nextafter(second != nullptr ? q2 : q1, HUGE_VALF);

  for (int y = y0; y <= y1; ++y) {
    if (!rowRange(y, rx0, rx1)) continue;
    const std::size_t row = static_cast<std::size_t>(y) * g.w;
    cheapTests(y, rx0, rx1, pass);
    for (int xs = rx0; xs <= rx1; xs += kLanes) {
      const int lanes = std::min(kLanes, rx1 - xs + 1);
      const unsigned char* lanePass = pass + (xs - rx0);
      std::uint64_t any[2] = {0, 0};
      std::memcpy(any, lanePass, static_cast<std::size_t>(lanes));
      if ((any[0] | any[1]) == 0) continue;
      if (y == gy && xs == guessBatch) {
        std::memcpy(dist, guessDist, sizeof dist);
      } else {
        const float limit = std::min(second != nullptr ? s : b, bound);
        if (!distances(row + xs, lanes, lanePass, limit)) continue;
      }
      for (int j = 0; j < lanes; ++j) {
        if (!lanePass[j]) continue;
        const float d = dist[j];
        if (d < b) {
          s = b;
          b = d;
          bx = xs + j;
          by = y;
        } else if (second != nullptr) {
          s = std::min(s, d);
        }
      }
    }
  }
  best = b;
  bestX = bx;
  bestY = by;
  if (second != nullptr) *second = s;
}

MOTIONSEG_VECTOR_KERNEL(search)

// The allowed displacements negated: the matrix turned by 180 degrees.
CMatrix<bool> turnedAround(const CMatrix<bool>& allowed) {
  const int aw = allowed.xSize(), ah = allowed.ySize();
  CMatrix<bool> turned(aw, ah);
  for (int y = 0; y < ah; ++y)
    for (int x = 0; x < aw; ++x) turned(aw - 1 - x, ah - 1 - y) = allowed(x, y);
  return turned;
}

void requireSize(int w, int h, int ew, int eh, const char* what) {
  if (w != ew || h != eh)
    throw EInvalidArgument(std::string(what) + " has " + std::to_string(w) + "x" +
                           std::to_string(h) + " pixels, expected " + std::to_string(ew) + "x" +
                           std::to_string(eh));
}

float meanOf(const CMatrix<float>& m) {
  float sum = 0.0f;
  const std::size_t n = static_cast<std::size_t>(m.xSize()) * m.ySize();
  for (std::size_t i = 0; i < n; ++i) sum += m.data()[i];
  return sum / static_cast<float>(m.xSize() * m.ySize());
}

// Grid points of step `step` starting at `first`, at least `first` pixels
// from every border, whose cornerness reaches `threshold`.
void gridMatches(std::vector<CMatch>& matches, const CMatrix<float>& corners, int first, int step,
                 float threshold) {
  matches.clear();
  const int w = corners.xSize(), h = corners.ySize();
  for (int y = first; y < h - first; y += step)
    for (int x = first; x < w - first; x += step)
      if (corners(x, y) >= threshold) matches.emplace_back(x, y);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void fillMatchFields(const std::vector<CMatch>& matches, int w, int h, CTensor<float>& mu,
                     CTensor<float>& mv, CTensor<float>& conf) {
  mu.setSize(w, h, 1);
  mv.setSize(w, h, 1);
  conf.setSize(w, h, 1);
  mu = 0.0f;
  mv = 0.0f;
  conf = 0.0f;
  for (const CMatch& m : matches) {
    if (m.invalid) continue;
    mu(m.x, m.y, 0) = static_cast<float>(m.x2 - m.x);
    mv(m.x, m.y, 0) = static_cast<float>(m.y2 - m.y);
    conf(m.x, m.y, 0) = m.confidence;
  }
}

}  // namespace

void CMatching::computeCorners(CTensor<float>& image, CMatrix<float>& corners, float rho) {
  NFilter::cornerMeasure(image, corners, rho);
}

void CMatching::computeHOG(CTensor<float>& image, CTensor<float>& hog) {
  const int w = image.xSize(), h = image.ySize(), channels = image.zSize();
  const std::size_t n = static_cast<std::size_t>(w) * h;
  if (n == 0 || channels <= 0) {
    hog.setSize(w, h, kBins);
    hog = 0.0f;
    return;
  }
  CTensor<float> ix(w, h, channels), iy(w, h, channels);
  const CDerivative<float> derivative(3);
  NFilter::filter(image, ix, derivative, 1, 1);
  NFilter::filter(image, iy, 1, derivative, 1);
  // Per block of pixels: the orientation histogram of every pixel (its
  // channels added in channel order), smoothed across the bins with
  // mirrored ends, and the two ends of the circle joined. The histograms
  // stay in a small buffer, and every value is the one a pass per step over
  // whole planes gives.
  const CSmooth<float> smooth(0.8f, 1);
  const int taps = smooth.size(), delta = smooth.delta();
  std::vector<int> source(static_cast<std::size_t>(kBins) * taps);
  for (int z = 0; z < kBins; ++z)
    for (int t = 0; t < taps; ++t) {
      int j = z + t - delta;
      while (j < 0 || j >= kBins) j = j < 0 ? -1 - j : 2 * kBins - 1 - j;  // mirrored
      source[static_cast<std::size_t>(z) * taps + t] = j;
    }
  const double joint = smooth.data()[0];
  // The histograms go straight into hog (the image is not read any more),
  // whose storage is kept when its size fits: the tracker's descriptor
  // fields keep theirs from frame to frame. Every value is written.
  if (hog.xSize() != w || hog.ySize() != h || hog.zSize() != kBins) hog.setSize(w, h, kBins);
  float* out = hog.data();
  constexpr std::size_t kBlock = 256;
  const long long blocks = static_cast<long long>((n + kBlock - 1) / kBlock);
#pragma omp parallel if (n >= (1 << 14))
  {
    int bin[kBlock];
    float magnitude[kBlock];
    std::vector<float> histogram(static_cast<std::size_t>(kBins) * kBlock);
#pragma omp for schedule(static)
    for (long long block = 0; block < blocks; ++block) {
      const std::size_t first = static_cast<std::size_t>(block) * kBlock;
      const std::size_t count = std::min(kBlock, n - first);
      std::fill(histogram.begin(), histogram.end(), 0.0f);
      for (int c = 0; c < channels; ++c) {
        NOrientation::bins(ix.data() + n * c + first, iy.data() + n * c + first, count, bin,
                           magnitude);
        for (std::size_t j = 0; j < count; ++j)
          if (bin[j] >= 0) histogram[static_cast<std::size_t>(bin[j]) * kBlock + j] += magnitude[j];
      }
      for (int z = 0; z < kBins; ++z) {
        float* o = out + n * z + first;
        for (std::size_t j = 0; j < count; ++j) o[j] = 0.0f;
        for (int t = 0; t < taps; ++t) {
          const int from = source[static_cast<std::size_t>(z) * taps + t];
          const float* src = histogram.data() + static_cast<std::size_t>(from) * kBlock;
          const float wt = smooth.data()[t];
          for (std::size_t j = 0; j < count; ++j) o[j] += wt * src[j];
        }
      }
      float* b0 = out + first;
      float* b14 = out + n * (kBins - 1) + first;
      for (std::size_t j = 0; j < count; ++j) {
        const double lo = b0[j], hi = b14[j];
        b0[j] = static_cast<float>(joint * hi + (1.0 - joint) * lo);
        b14[j] = static_cast<float>(joint * lo + (1.0 - joint) * hi);
      }
    }
  }
  NFilter::boxFilterX(hog, hog, 7);
  NFilter::boxFilterY(hog, hog, 7);
}

void CMatching::hogMatching(std::vector<CMatch>& matches, CTensor<float>& image1,
                            CTensor<float>& image2, CTensor<float>& hog1, CTensor<float>& hog2,
                            CMatrix<float>& sum1, CMatrix<float>& sum2, int minX, int minY,
                            int maxX, int maxY, CMatrix<bool>& allowed) {
  const int w = hog1.xSize(), h = hog1.ySize();
  requireSize(hog2.xSize(), hog2.ySize(), w, h, "second descriptor field");
  if (hog1.zSize() < kBins || hog2.zSize() < kBins)
    throw EInvalidArgument("descriptor fields need 15 orientation bins");
  requireSize(sum1.xSize(), sum1.ySize(), w, h, "first descriptor sum");
  requireSize(sum2.xSize(), sum2.ySize(), w, h, "second descriptor sum");
  requireSize(image1.xSize(), image1.ySize(), w, h, "first image");
  requireSize(image2.xSize(), image2.ySize(), w, h, "second image");
  const bool emptyRange = minX > maxX || minY > maxY;
  if (!emptyRange) {
    const long long needX = static_cast<long long>(maxX) - minX + 1;
    const long long needY = static_cast<long long>(maxY) - minY + 1;
    if (allowed.xSize() < needX || allowed.ySize() < needY)
      throw EInvalidArgument("allowed displacement matrix is smaller than the search range");
  }

  SearchGeometry g;
  g.w = w;
  g.h = h;
  g.plane = static_cast<std::size_t>(w) * h;
  makeOffsets(g);
  // The largest offset is that of the last bin at (+4, +4).
  const std::size_t reach = g.plane * kBins;
  const std::size_t farthest = static_cast<std::size_t>(g.offsets[kDescriptor - 1]) + (kLanes - 1);
  g.lastBatchCentre = reach > farthest ? reach - 1 - farthest : 0;
  const int colours = std::min(3, std::min(image1.zSize(), image2.zSize()));
  const SearchSide forward{hog1.data(), hog2.data(), sum1.data(), sum2.data(),
                           image1.data(), image2.data(), colours};
  const SearchSide reverse{hog2.data(), hog1.data(), sum2.data(), sum1.data(),
                           image2.data(), image1.data(), colours};

  // The reverse searches read the allowed displacements negated: from this
  // copy turned by 180 degrees they read them in memory order.
  const int aw = allowed.xSize(), ah = allowed.ySize();
  const CMatrix<bool> turned = turnedAround(allowed);
  const int turnedX = aw - 1 + minX, turnedY = ah - 1 + minY;
  const AllowedRows allowedRows(allowed), turnedRows(turned);

  const long long count = static_cast<long long>(matches.size());
#pragma omp parallel
  {
    // Neighbouring points mostly move alike: each search first measures the
    // candidates around the displacement of the thread's previous match.
    int guessX = 0, guessY = 0;
#pragma omp for schedule(dynamic, 4)
    for (long long k = 0; k < count; ++k) {
      CMatch& m = matches[k];
      if (m.invalid) continue;
      const int x = m.x, y = m.y;
      // A descriptor needs its 3 x 3 block of cells inside the image.
      if (emptyRange || x < 4 || y < 4 || x > w - 5 || y > h - 5) {
        m.invalid = true;
        continue;
      }
      const int x0 = static_cast<int>(std::max<long long>(4, static_cast<long long>(x) + minX));
      const int x1 = static_cast<int>(std::min<long long>(static_cast<long long>(x) + maxX, w - 5));
      const int y0 = static_cast<int>(std::max<long long>(4, static_cast<long long>(y) + minY));
      const int y1 = static_cast<int>(std::min<long long>(static_cast<long long>(y) + maxY, h - 5));
      float best = kNoDistance, second = kNoDistance;
      int bx = x, by = y;
      if (x0 <= x1 && y0 <= y1)
        search(forward, g, x, y, x0, x1, y0, y1, allowedRows, -x - minX, -y - minY, x + guessX,
               y + guessY, best, bx, by, &second);
      if (best == kNoDistance) {
        m.invalid = true;
        continue;
      }
      // Reverse check: the best position must lead back to the start point.
      const int rx0 = std::max(4, bx - maxX), rx1 = std::min(bx - minX, w - 5);
      const int ry0 = std::max(4, by - maxY), ry1 = std::min(by - minY, h - 5);
      float reverseBest = kNoDistance;
      int rx = bx, ry = by;
      guessX = bx - x;
      guessY = by - y;
      // A consistent match leads back to the start point.
      search(reverse, g, bx, by, rx0, rx1, ry0, ry1, turnedRows, turnedX - bx, turnedY - by, x, y,
             reverseBest, rx, ry, nullptr);
      if (std::abs(rx - x) > 1 || std::abs(ry - y) > 1) {
        m.invalid = true;
        continue;
      }
      if (second == kNoDistance) second = 10.0f * reverseBest;
      m.x2 = bx;
      m.y2 = by;
      m.confidence = static_cast<float>(static_cast<double>(second - reverseBest) /
                                        (static_cast<double>(reverseBest) + 1e-6));
    }
  }
}

void CMatching::findMotions(CTensor<float>& image1, CTensor<float>& image2, CTensor<float>& hog1,
                            CTensor<float>& hog2, CMatrix<float>& sum1, CMatrix<float>& sum2,
                            CMatrix<float>& corners, float meanCornerness, int& minX, int& minY,
                            int& maxX, int& maxY, CMatrix<bool>& allowed) {
  const int w = image1.xSize(), h = image1.ySize();
  int c = 1;
  for (int b = 20; b < w; b *= 2) c *= 2;
  const int d = static_cast<int>(std::floor(0.3 * w));
  minX = minY = -d;
  maxX = maxY = d;
  allowed.setSize(2 * d + 1, 2 * d + 1);
  allowed = true;
  if (c < 8) return;
  requireSize(corners.xSize(), corners.ySize(), w, h, "corner map");

  std::vector<CMatch> matches;
  while (true) {
    gridMatches(matches, corners, 4, c, 0.5f * meanCornerness);
    hogMatching(matches, image1, image2, hog1, hog2, sum1, sum2, minX, minY, maxX, maxY, allowed);
    const int t = c / 2;
    int loX = 10000, loY = 10000, hiX = -10000, hiY = -10000;
    for (const CMatch& m : matches) {
      if (m.invalid) continue;
      loX = std::min(loX, m.x2 - m.x);
      hiX = std::max(hiX, m.x2 - m.x);
      loY = std::min(loY, m.y2 - m.y);
      hiY = std::max(hiY, m.y2 - m.y);
    }
    // Without any valid match the scale says nothing about the motion; the
    // previous range and allowed displacements stay in force.
    if (loX <= hiX) {
      minX = loX - t;
      maxX = hiX + t;
      minY = loY - t;
      maxY = hiY + t;
      const int aw = maxX - minX + 1, ah = maxY - minY + 1;
      allowed.setSize(aw, ah);
      allowed = false;
      for (const CMatch& m : matches)
        if (!m.invalid) allowed(m.x2 - m.x - minX, m.y2 - m.y - minY) = true;
      // Dilate by t along the rows, then along the columns.
      CMatrix<bool> tmp(aw, ah, false);
      for (int y = 0; y < ah; ++y)
        for (int x = 0; x < aw; ++x)
          if (allowed(x, y))
            for (int k = std::max(0, x - t); k <= std::min(aw - 1, x + t); ++k) tmp(k, y) = true;
      allowed = false;
      for (int y = 0; y < ah; ++y)
        for (int x = 0; x < aw; ++x)
          if (tmp(x, y))
            for (int k = std::max(0, y - t); k <= std::min(ah - 1, y + t); ++k) allowed(x, k) = true;
    }
    if (c < 16) break;
    c = t;
  }
}

void CMatching::hogFlow(CTensor<float>& image1, CTensor<float>& image2, CTensor<float>& hog1,
                        CTensor<float>& hog2, CMatrix<float>& sum1, CMatrix<float>& sum2,
                        CTensor<float>& forwardFlow, CTensor<float>& backwardFlow) {
  hogFlow(image1, image2, hog1, hog2, sum1, sum2, forwardFlow, backwardFlow, nullptr);
}

void CMatching::hogFlow(CTensor<float>& image1, CTensor<float>& image2, CTensor<float>& hog1,
                        CTensor<float>& hog2, CMatrix<float>& sum1, CMatrix<float>& sum2,
                        CTensor<float>& forwardFlow, CTensor<float>& backwardFlow,
                        CHogFlowTimes* times) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const int w = image1.xSize(), h = image1.ySize();
  requireSize(image2.xSize(), image2.ySize(), w, h, "second image");

  CMatrix<float> corners;
  computeCorners(image1, corners, kCornerScale);
  const float mean1 = meanOf(corners);
  int minX, minY, maxX, maxY;
  CMatrix<bool> allowed;
  findMotions(image1, image2, hog1, hog2, sum1, sum2, corners, mean1, minX, minY, maxX, maxY,
              allowed);
  const auto rangeDone = Clock::now();

  std::vector<CMatch> forward, backward;
  gridMatches(forward, corners, kPointMargin, kPointSpacing, kPointThreshold * mean1);
  hogMatching(forward, image1, image2, hog1, hog2, sum1, sum2, minX, minY, maxX, maxY, allowed);

  computeCorners(image2, corners, kCornerScale);
  const float mean2 = meanOf(corners);
  gridMatches(backward, corners, kPointMargin, kPointSpacing, kPointThreshold * mean2);
  // Turned by 180 degrees, the allowed matrix allows the negated displacements.
  CMatrix<bool> turned = turnedAround(allowed);
  hogMatching(backward, image2, image1, hog2, hog1, sum2, sum1, -maxX, -maxY, -minX, -minY, turned);
  const auto matchingDone = Clock::now();

  // Both solves reduce the same two images: their pyramids are built once.
  // The two images, and then the two solves, are independent; each runs on
  // one thread.
  const CFlowParameters parameters;
  std::vector<CTensor<float>> pyramids[2];
  double solveSeconds[2] = {0.0, 0.0};
  std::exception_ptr failure[2];
#pragma omp parallel for schedule(static, 1)
  for (int image = 0; image < 2; ++image) {
    try {
      COpticFlow::buildPyramid(image == 0 ? image1 : image2, parameters.eta, pyramids[image]);
    } catch (...) {
      failure[image] = std::current_exception();
    }
  }
  for (const std::exception_ptr& e : failure)
    if (e) std::rethrow_exception(e);
  const auto pyramidsDone = Clock::now();
#pragma omp parallel for schedule(static, 1)
  for (int direction = 0; direction < 2; ++direction) {
    try {
      const auto solveStart = Clock::now();
      const std::vector<CMatch>& matches = direction == 0 ? forward : backward;
      CTensor<float> mu, mv, conf;
      fillMatchFields(matches, w, h, mu, mv, conf);
      const int from = direction, to = 1 - direction;
      COpticFlow::warpingGeometricPyramids(from == 0 ? image1 : image2, to == 0 ? image1 : image2,
                                           pyramids[from], pyramids[to],
                                           direction == 0 ? forwardFlow : backwardFlow, mu, mv,
                                           conf, nullptr, parameters);
      solveSeconds[direction] = secondsSince(solveStart);
    } catch (...) {
      failure[direction] = std::current_exception();
    }
  }
  for (const std::exception_ptr& e : failure)
    if (e) std::rethrow_exception(e);

  if (times != nullptr) {
    times->range = std::chrono::duration<double>(rangeDone - start).count();
    times->matching = std::chrono::duration<double>(matchingDone - rangeDone).count();
    times->pyramids = std::chrono::duration<double>(pyramidsDone - matchingDone).count();
    times->forwardSolve = solveSeconds[0];
    times->backwardSolve = solveSeconds[1];
    times->total = secondsSince(start);
  }
}
