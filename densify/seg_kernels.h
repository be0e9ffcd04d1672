// Kernels of the label colour pictures: the simplex projection, the colour
// representation of a (relaxed) labelling and the overlay on the image.
//
// The per-element arithmetic is written once here (GRID_HD) and called by
// both backends: seg_kernels.cu launches it on the device with the block
// geometries below, seg_kernels_host.cpp runs it over the rows on the CPU.
#ifndef DENSIFY_SEG_KERNELS_H
#define DENSIFY_SEG_KERNELS_H

#include <cstddef>

#include "grid/access.h"

namespace densify {

// Largest number of labels the solver, the projection and the colour caches
// accept (per-pixel storage of the device kernels).
constexpr int kMaxLabels = 128;

// Layer k of the value at `p` in a 3-D array whose layers lie `layerBytes`
// apart.
GRID_HD inline float& layerAt(float* p, std::size_t layerBytes, int k) {
  return *reinterpret_cast<float*>(reinterpret_cast<char*>(p) + static_cast<std::size_t>(k) * layerBytes);
}
GRID_HD inline float2& layerAt(float2* p, std::size_t layerBytes, int k) {
  return *reinterpret_cast<float2*>(reinterpret_cast<char*>(p) + static_cast<std::size_t>(k) * layerBytes);
}

GRID_HD inline float positivePart(float d) { return d > 0.0f ? d : 0.0f; }

// Threshold theta of the Euclidean projection of v[0], v[s], ..., v[(L-1)s]
// onto the simplex {u >= 0, sum u = 1}: starting from -1e20, L passes each
// set theta = (S - 1) / m over the m values strictly above theta (sum S,
// summed in label order). Once a pass selects the same values as the one
// before, every further pass repeats the same arithmetic, so the loop may stop
// there with the identical result.
GRID_HD inline float simplexThreshold(const float* v, int L, int s) {
  float theta = -1e20f;
  float previous = theta;
  for (int pass = 0; pass < L; ++pass) {
    float sum = 0.0f;
    int count = 0;
    bool changed = pass == 0;
    for (int k = 0; k < L; ++k) {
      const float vk = v[k * s];
      const bool above = vk > theta;
      if (above) {
        sum += vk;
        ++count;
      }
      if (above != (vk > previous)) changed = true;
    }
    if (!changed) break;
    previous = theta;
    theta = (sum - 1.0f) / static_cast<float>(count);
  }
  return theta;
}

// Projects v[0 .. L) onto the simplex in place.
GRID_HD inline void projectSimplex(float* v, int L) {
  const float theta = simplexThreshold(v, L, 1);
  for (int k = 0; k < L; ++k) v[k] = positivePart(v[k] - theta);
}

// Colour of a labelling at one pixel: sum_k u_k * c_k per channel, 0 in the
// fourth. `u` points at layer 0 of the pixel.
GRID_HD inline float4 labelColor(const float* u, std::size_t layerBytes, int L, const float4* c) {
  float r = 0.0f, g = 0.0f, b = 0.0f;
  float* p = const_cast<float*>(u);
  for (int k = 0; k < L; ++k) {
    const float w = layerAt(p, layerBytes, k);
    r += w * c[k].x;
    g += w * c[k].y;
    b += w * c[k].z;
  }
  return make_float4(r, g, b, 0.0f);
}

// alpha * colour + (1 - alpha) * image, every channel.
GRID_HD inline float4 overlayPixel(const float4& color, const float4& image, float alpha) {
  const float beta = 1.0f - alpha;
  return make_float4(alpha * color.x + beta * image.x, alpha * color.y + beta * image.y,
                     alpha * color.z + beta * image.z, alpha * color.w + beta * image.w);
}

// ---------------------------------------------------------------------------
// Launchers (host functions of either backend). Arrays live where the
// backend's kernels can read them; the callers check extents beforehand.

// Projects the L = v.extents.z values of every pixel onto the simplex in
// place. Blocks of 32 x 2 threads.
void projectSimplex_kernel(grid::Array<float, 3> v);
// out(x, y) = colour of u at (x, y) for every pixel of u's first two extents;
// c holds at least u.extents.z colours. Blocks of 32 x 2 threads.
void label2color_kernel(grid::Array<float4, 2> out, grid::Array<float, 3> u, grid::Array<float4, 1> c);
// out = alpha * color + (1 - alpha) * image over image's extents. Blocks of
// 32 x 32 threads.
void overlay_images_kernel(grid::Array<float4, 2> out, grid::Array<float4, 2> color, grid::Array<float4, 2> image,
                           float alpha);

}  // namespace densify

#endif  // DENSIFY_SEG_KERNELS_H
