#include <vector>

#include "densify/seg_kernels.h"
#include "grid/launch.h"

#ifndef GRID_CUDA
#include "grid/algorithms/host_exec.h"
#endif

namespace densify {

namespace {
GRID_HD inline std::size_t layerBytes(const grid::Array<float, 3>& a) { return a.strides.z; }
}  // namespace

#ifdef GRID_CUDA

namespace device {

// Each thread keeps its pixel's values in its own part of the block's
// table; the barrier only separates loading from projecting.
template <int MAXL>
__global__ void projectSimplex_kernel(grid::Array<float, 3> v) {
  __shared__ float table[2][32][MAXL];
  const unsigned int tx = threadIdx.x, ty = threadIdx.y;
  const unsigned int x = blockIdx.x * 32 + tx, y = blockIdx.y * 2 + ty;
  const int L = static_cast<int>(v.extents.z);
  const bool inside = x < v.extents.x && y < v.extents.y;
  float* mine = table[ty][tx];
  if (inside)
    for (int k = 0; k < L; ++k) mine[k] = grid::element(v, x, y, static_cast<unsigned>(k));
  __syncthreads();
  if (!inside) return;
  projectSimplex(mine, L);
  for (int k = 0; k < L; ++k) grid::element(v, x, y, static_cast<unsigned>(k)) = mine[k];
}

__global__ void label2color_kernel(grid::Array<float4, 2> out, grid::Array<float, 3> u, grid::Array<float4, 1> c) {
  const unsigned int x = blockIdx.x * blockDim.x + threadIdx.x, y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= u.extents.x || y >= u.extents.y) return;
  grid::element(out, x, y) =
      labelColor(&grid::element(u, x, y, 0u), layerBytes(u), static_cast<int>(u.extents.z), c.data);
}

__global__ void overlay_images_kernel(grid::Array<float4, 2> out, grid::Array<float4, 2> color,
                                      grid::Array<float4, 2> image, float alpha) {
  const unsigned int x = blockIdx.x * blockDim.x + threadIdx.x, y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= image.extents.x || y >= image.extents.y) return;
  grid::element(out, x, y) = overlayPixel(grid::element(color, x, y), grid::element(image, x, y), alpha);
}

}  // namespace device

#endif

void projectSimplex_kernel(grid::Array<float, 3> v) {
  const unsigned int W = v.extents.x, H = v.extents.y;
  const int L = static_cast<int>(v.extents.z);
  if (W == 0 || H == 0 || L == 0) return;
#ifdef GRID_CUDA
  const dim3 blocks(grid::ceilDiv(W, 32), grid::ceilDiv(H, 2)), threads(32, 2);
  if (L <= 32)
    device::projectSimplex_kernel<32><<<blocks, threads>>>(v);
  else
    device::projectSimplex_kernel<kMaxLabels><<<blocks, threads>>>(v);
#else
  const std::size_t lb = layerBytes(v);
  grid::forEachRow(W, H, 1, 1, [&](unsigned y, unsigned, unsigned) {
    std::vector<float> values(static_cast<std::size_t>(L));
    for (unsigned x = 0; x < W; ++x) {
      float* p = &grid::element(v, x, y, 0u);
      for (int k = 0; k < L; ++k) values[k] = layerAt(p, lb, k);
      projectSimplex(values.data(), L);
      for (int k = 0; k < L; ++k) layerAt(p, lb, k) = values[k];
    }
  });
#endif
}

void label2color_kernel(grid::Array<float4, 2> out, grid::Array<float, 3> u, grid::Array<float4, 1> c) {
  const unsigned int W = u.extents.x, H = u.extents.y;
  if (W == 0 || H == 0) return;
#ifdef GRID_CUDA
  device::label2color_kernel<<<dim3(grid::ceilDiv(W, 32), grid::ceilDiv(H, 2)), dim3(32, 2)>>>(out, u, c);
#else
  const std::size_t lb = layerBytes(u);
  const int L = static_cast<int>(u.extents.z);
  grid::forEachRow(W, H, 1, 1, [&](unsigned y, unsigned, unsigned) {
    float4* o = &grid::element(out, 0u, y);
    float* ur = &grid::element(u, 0u, y, 0u);
    for (unsigned x = 0; x < W; ++x) o[x] = labelColor(ur + x, lb, L, c.data);
  });
#endif
}

void overlay_images_kernel(grid::Array<float4, 2> out, grid::Array<float4, 2> color, grid::Array<float4, 2> image,
                           float alpha) {
  const unsigned int W = image.extents.x, H = image.extents.y;
  if (W == 0 || H == 0) return;
#ifdef GRID_CUDA
  device::overlay_images_kernel<<<dim3(grid::ceilDiv(W, 32), grid::ceilDiv(H, 32)), dim3(32, 32)>>>(out, color, image,
                                                                                                    alpha);
#else
  grid::forEachRow(W, H, 1, 1, [&](unsigned y, unsigned, unsigned) {
    float4* o = &grid::element(out, 0u, y);
    const float4* c = &grid::element(color, 0u, y);
    const float4* i = &grid::element(image, 0u, y);
    for (unsigned x = 0; x < W; ++x) o[x] = overlayPixel(c[x], i[x], alpha);
  });
#endif
}

}  // namespace densify
