#include "densify/cost_map_kernels.h"
#include "grid/launch.h"

#ifndef GRID_CUDA
#include "grid/algorithms/host_exec.h"
#endif

namespace densify {

#ifdef GRID_CUDA

namespace device {

inline dim3 tileGrid(unsigned int W, unsigned int H) { return dim3(grid::ceilDiv(W, 32), grid::ceilDiv(H, 32)); }

__global__ void labelsToCostMap_kernel(grid::Array<float, 3> cost, grid::Array<float, 2> labels) {
  const unsigned int x = blockIdx.x * blockDim.x + threadIdx.x, y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= cost.extents.x || y >= cost.extents.y) return;
  const int L = static_cast<int>(cost.extents.z);
  const float l = grid::element(labels, x, y);
  for (int k = 0; k < L; ++k) grid::element(cost, x, y, static_cast<unsigned>(k)) = labelCost(l, k, L);
}

// Thread (0, 0) copies the label colours into the block's cache; every
// thread reaches the barrier before leaving.
__device__ inline void cacheColors(float4* cache, const grid::Array<float4, 1>& colors, int L) {
  if (threadIdx.x == 0 && threadIdx.y == 0)
    for (int k = 0; k < L; ++k) cache[k] = colors.data[k];
  __syncthreads();
}

__global__ void labelColorsToCostMap_kernel(grid::Array<float, 3> cost, grid::Array<float4, 2> labelImage,
                                            grid::Array<float4, 1> colors) {
  __shared__ float4 cache[kMaxLabels];
  const int L = static_cast<int>(cost.extents.z);
  cacheColors(cache, colors, L);
  const unsigned int x = blockIdx.x * blockDim.x + threadIdx.x, y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= cost.extents.x || y >= cost.extents.y) return;
  const float4 c = grid::element(labelImage, x, y);
  for (int k = 0; k < L; ++k) grid::element(cost, x, y, static_cast<unsigned>(k)) = labelColorCost(c, cache[k]);
}

__global__ void spatiallyVaryColorDistCostMap_kernel(grid::Array<float, 3> cost, grid::Array<float4, 2> labelImage,
                                                     grid::Array<float4, 2> image, grid::Array<float4, 1> colors) {
  __shared__ float4 cache[kMaxLabels];
  const int L = static_cast<int>(cost.extents.z);
  cacheColors(cache, colors, L);
  const unsigned int x = blockIdx.x * blockDim.x + threadIdx.x, y = blockIdx.y * blockDim.y + threadIdx.y;
  const int W = static_cast<int>(cost.extents.x), H = static_cast<int>(cost.extents.y);
  if (x >= cost.extents.x || y >= cost.extents.y) return;
  for (int k = 0; k < L; ++k)
    grid::element(cost, x, y, static_cast<unsigned>(k)) =
        spatiallyVaryingCost(labelImage, image, cache[k], static_cast<int>(x), static_cast<int>(y), W, H);
}

}  // namespace device

void labelsToCostMap_kernel(grid::Array<float, 3> cost, grid::Array<float, 2> labels) {
  device::labelsToCostMap_kernel<<<device::tileGrid(cost.extents.x, cost.extents.y), dim3(32, 32)>>>(cost, labels);
}

void labelColorsToCostMap_kernel(grid::Array<float, 3> cost, grid::Array<float4, 2> labelImage,
                                 grid::Array<float4, 1> colors) {
  device::labelColorsToCostMap_kernel<<<device::tileGrid(cost.extents.x, cost.extents.y), dim3(32, 32)>>>(
      cost, labelImage, colors);
}

void spatiallyVaryColorDistCostMap_kernel(grid::Array<float, 3> cost, grid::Array<float4, 2> labelImage,
                                          grid::Array<float4, 2> image, grid::Array<float4, 1> colors) {
  device::spatiallyVaryColorDistCostMap_kernel<<<device::tileGrid(cost.extents.x, cost.extents.y), dim3(32, 32)>>>(
      cost, labelImage, image, colors);
}

#else

// Host execution: rows in parallel, each thread writing its own rows; the
// colours are read from the colour array directly.

void labelsToCostMap_kernel(grid::Array<float, 3> cost, grid::Array<float, 2> labels) {
  const unsigned int W = cost.extents.x, H = cost.extents.y;
  const int L = static_cast<int>(cost.extents.z);
  grid::forEachRow(W, H, static_cast<unsigned>(L), 1, [&](unsigned y, unsigned k, unsigned) {
    const float* l = &grid::element(labels, 0u, y);
    float* c = &grid::element(cost, 0u, y, k);
    for (unsigned x = 0; x < W; ++x) c[x] = labelCost(l[x], static_cast<int>(k), L);
  });
}

void labelColorsToCostMap_kernel(grid::Array<float, 3> cost, grid::Array<float4, 2> labelImage,
                                 grid::Array<float4, 1> colors) {
  const unsigned int W = cost.extents.x, H = cost.extents.y, L = cost.extents.z;
  grid::forEachRow(W, H, L, 1, [&](unsigned y, unsigned k, unsigned) {
    const float4* l = &grid::element(labelImage, 0u, y);
    const float4 color = colors.data[k];
    float* c = &grid::element(cost, 0u, y, k);
    for (unsigned x = 0; x < W; ++x) c[x] = labelColorCost(l[x], color);
  });
}

void spatiallyVaryColorDistCostMap_kernel(grid::Array<float, 3> cost, grid::Array<float4, 2> labelImage,
                                          grid::Array<float4, 2> image, grid::Array<float4, 1> colors) {
  const int W = static_cast<int>(cost.extents.x), H = static_cast<int>(cost.extents.y);
  const int L = static_cast<int>(cost.extents.z);
  grid::forEachRow(cost.extents.x, cost.extents.y, 1, 1, [&](unsigned y, unsigned, unsigned) {
    for (int k = 0; k < L; ++k)
      for (int x = 0; x < W; ++x)
        grid::element(cost, static_cast<unsigned>(x), y, static_cast<unsigned>(k)) =
            spatiallyVaryingCost(labelImage, image, colors.data[k], x, static_cast<int>(y), W, H);
  });
}

#endif

}  // namespace densify
