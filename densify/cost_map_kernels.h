// Kernels that turn labelled pixels into a cost volume f(x, y, k).
//
// The per-element arithmetic is written once here (GRID_HD);
// cost_map_kernels.cu launches it on the device (blocks of 32 x 32 threads,
// label colours cached in block-shared storage) or runs it over the rows on
// the host.
#ifndef DENSIFY_COST_MAP_KERNELS_H
#define DENSIFY_COST_MAP_KERNELS_H

#include <cmath>

#include "densify/seg_kernels.h"
#include "grid/access.h"

namespace densify {

// Cost of label k at a pixel of the sparse label image: 0 everywhere for an
// unlabelled pixel (negative value, or not a number); else 0 for the label
// given by the integer part of the value and 1 for every other label, so a
// value of L or more costs 1 for every label.
GRID_HD inline float labelCost(float label, int k, int L) {
  if (!(label >= 0.0f)) return 0.0f;
  if (!(label < static_cast<float>(L))) return 1.0f;
  return k == static_cast<int>(label) ? 0.0f : 1.0f;
}

GRID_HD inline bool sameRGB(const float4& a, const float4& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
GRID_HD inline bool isBlack(const float4& c) { return c.x == 0.0f && c.y == 0.0f && c.z == 0.0f; }

// Cost of the label of colour `color` at a pixel of colour c of a
// colour-coded label image; black pixels are unlabelled.
GRID_HD inline float labelColorCost(const float4& c, const float4& color) {
  if (isBlack(c)) return 0.0f;
  return sameRGB(c, color) ? 0.0f : 1.0f;
}

// Half width of the window of the spatially varying colour model.
constexpr int kColorModelRadius = 500;

// -ln P of the label of colour `color` at (x, y): P compares the pixel's
// image colour with the colours of the pixels marked with that label inside
// a window of at most 1001 x 1001 pixels, weighted by a Gaussian whose
// width grows with the distance d to the nearest such pixel (sigma = 10 d +
// 3). W x H is the size of the cost map; both images cover it.
GRID_HD inline float spatiallyVaryingCost(const grid::Array<float4, 2>& labels, const grid::Array<float4, 2>& image,
                                          const float4& color, int x, int y, int W, int H) {
  const int i0 = x - kColorModelRadius > 0 ? x - kColorModelRadius : 0;
  const int i1 = (x + kColorModelRadius + 1 < W ? x + kColorModelRadius + 1 : W) - 1;
  const int j0 = y - kColorModelRadius > 0 ? y - kColorModelRadius : 0;
  const int j1 = (y + kColorModelRadius + 1 < H ? y + kColorModelRadius + 1 : H) - 1;
  int nearest = 1000000000;
  for (int j = j0; j <= j1; ++j)
    for (int i = i0; i <= i1; ++i)
      if (sameRGB(grid::element(labels, static_cast<unsigned>(i), static_cast<unsigned>(j)), color)) {
        const int d2 = (i - x) * (i - x) + (j - y) * (j - y);
        if (d2 < nearest) nearest = d2;
      }
  float num = 0.0f, den = 0.0f;
  const float d2 = static_cast<float>(nearest);
  if (d2 <= 1e-4f) {
    num = den = 1.0f;
  } else {
    const float sigma = 10.0f * sqrtf(d2) + 3.0f;
    const float twoSigma2 = 2.0f * sigma * sigma;
    const float4 c = grid::element(image, static_cast<unsigned>(x), static_cast<unsigned>(y));
    for (int j = j0; j <= j1; ++j)
      for (int i = i0; i <= i1; ++i) {
        if (!sameRGB(grid::element(labels, static_cast<unsigned>(i), static_cast<unsigned>(j)), color)) continue;
        const float4 o = grid::element(image, static_cast<unsigned>(i), static_cast<unsigned>(j));
        const float ws = expf(-static_cast<float>((i - x) * (i - x) + (j - y) * (j - y)) / twoSigma2);
        const float dr = c.x - o.x, dg = c.y - o.y, db = c.z - o.z;
        const float wc = expf(-(dr * dr + dg * dg + db * db) / 5832.0f);
        num += ws * wc;
        den += ws;
      }
  }
  const float P = den >= 1e-5f ? num / den + 0.001f : 0.001f;
  return -logf(P);
}

// ---------------------------------------------------------------------------
// Launchers (host functions of either backend). Arrays are on the backend's
// device; the cost map is W x H x L, the images cover W x H, and L is at
// most kMaxLabels (checked by the callers).

void labelsToCostMap_kernel(grid::Array<float, 3> cost, grid::Array<float, 2> labels);
// colors holds L = cost.extents.z entries.
void labelColorsToCostMap_kernel(grid::Array<float, 3> cost, grid::Array<float4, 2> labelImage,
                                 grid::Array<float4, 1> colors);
void spatiallyVaryColorDistCostMap_kernel(grid::Array<float, 3> cost, grid::Array<float4, 2> labelImage,
                                          grid::Array<float4, 2> image, grid::Array<float4, 1> colors);

}  // namespace densify

#endif  // DENSIFY_COST_MAP_KERNELS_H
