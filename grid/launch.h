// Launching a kernel written once for both builds.
//
// A kernel is a functor whose call operator is marked GRID_HD and takes the
// thread's position as a grid::ThreadIndex:
//
//   struct scale_kernel {
//     grid::Array<float, 2> a;
//     float factor;
//     GRID_HD void operator()(const grid::ThreadIndex& t) const {
//       const unsigned x = t.x(), y = t.y();
//       if (x < a.extents.x && y < a.extents.y) grid::element(a, x, y) *= factor;
//     }
//   };
//   grid::launch(dim3(ceilDiv(W, 32), ceilDiv(H, 2)), dim3(32, 2), 0, scale_kernel{a, 2.0f});
//
// CUDA build: one __global__ instantiation per functor type, started with
// the given geometry on the given stream (the including file must be built
// by nvcc). Host build: the launch checks the geometry as the device would
// (a bad one sets cudaErrorInvalidConfiguration, read by _CHECK_CUDA_ERROR),
// then calls the functor for every thread of the grid, rows of threads in
// parallel (internal::parallelFor), and returns when all are done. Threads cannot meet at a barrier
// on the host: kernels that need one run their phases as separate launches.
#ifndef GRID_LAUNCH_H
#define GRID_LAUNCH_H

#include "grid/algorithms/host_exec.h"
#include "grid/runtime.h"

#if defined(GRID_CUDA) && !defined(__CUDACC__)
#error "grid/launch.h launches device code: compile this file with nvcc in the CUDA build"
#endif

namespace grid {

struct ThreadIndex {
  uint3 blockIdx;
  uint3 threadIdx;
  uint3 blockDim;
  uint3 gridDim;
  GRID_HD unsigned int x() const { return blockIdx.x * blockDim.x + threadIdx.x; }
  GRID_HD unsigned int y() const { return blockIdx.y * blockDim.y + threadIdx.y; }
  GRID_HD unsigned int z() const { return blockIdx.z * blockDim.z + threadIdx.z; }
};

GRID_HD inline unsigned int ceilDiv(unsigned int n, unsigned int d) { return n / d + (n % d != 0 ? 1u : 0u); }

#ifdef GRID_CUDA

template <class F>
__global__ void launch_functor_kernel(F f) {
  f(ThreadIndex{blockIdx, threadIdx, blockDim, gridDim});
}

template <class F>
void launch(dim3 blocks, dim3 threads, cudaStream_t stream, const F& f) {
  launch_functor_kernel<F><<<blocks, threads, 0, stream>>>(f);
}

#else

namespace host {
// The device's limits on a launch geometry.
inline bool validGeometry(const dim3& g, const dim3& b) {
  if (g.x == 0 || g.y == 0 || g.z == 0 || b.x == 0 || b.y == 0 || b.z == 0) return false;
  if (g.x > 2147483647u || g.y > 65535u || g.z > 65535u) return false;
  if (b.x > 1024u || b.y > 1024u || b.z > 64u) return false;
  return static_cast<unsigned long long>(b.x) * b.y * b.z <= 1024ull;
}
}  // namespace host

template <class F>
void launch(dim3 blocks, dim3 threads, cudaStream_t, const F& f) {
  if (!host::validGeometry(blocks, threads)) {
    host::setLastError(cudaErrorInvalidConfiguration);
    return;
  }
  const uint3 g = blocks, b = threads;
  // One row of threads per (block z, block y, thread z, thread y).
  const long long rows = static_cast<long long>(g.z) * g.y * b.z * b.y;
  const long long count = rows * g.x * b.x;
  internal::parallelFor(rows, count > internal::kParallelThreshold, [&](long long r) {
    ThreadIndex t{};
    t.blockDim = b;
    t.gridDim = g;
    long long q = r;
    t.threadIdx.y = static_cast<unsigned>(q % b.y);
    q /= b.y;
    t.threadIdx.z = static_cast<unsigned>(q % b.z);
    q /= b.z;
    t.blockIdx.y = static_cast<unsigned>(q % g.y);
    t.blockIdx.z = static_cast<unsigned>(q / g.y);
    for (unsigned bx = 0; bx < g.x; ++bx) {
      t.blockIdx.x = bx;
      for (unsigned tx = 0; tx < b.x; ++tx) {
        t.threadIdx.x = tx;
        f(t);
      }
    }
  });
}

#endif

}  // namespace grid

#endif  // GRID_LAUNCH_H
