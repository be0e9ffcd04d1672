// Selects the runtime behind grid: the GPU runtime in the CUDA build
// (GRID_CUDA defined), the host runtime of grid/host_runtime.h otherwise.
//
// GRID_HD marks functions that both the device kernels and the host
// execution call; it is empty when the code is compiled for the host only.
#ifndef GRID_RUNTIME_H
#define GRID_RUNTIME_H

#ifdef GRID_CUDA
#include <cuda_runtime.h>
#else
#include "grid/host_runtime.h"
#endif

#ifdef __CUDACC__
#define GRID_HD __host__ __device__
#else
#define GRID_HD
#endif

#endif  // GRID_RUNTIME_H
