// Host runtime: the subset of the GPU runtime interface that grid and its
// users call, implemented on the CPU.
//
// "Device" memory is ordinary host memory owned by device 0. Pitched
// allocations pad every row to a multiple of kHostPitchAlignment bytes so
// that code which must respect row pitches is exercised. Copies are row
// copies and run synchronously; events read a steady clock; the last error
// is kept per thread. Kernel launches are provided by grid/launch.h.
//
// Only included by grid/runtime.h in the host build.
#ifndef GRID_HOST_RUNTIME_H
#define GRID_HOST_RUNTIME_H

#include <cstddef>

// ---------------------------------------------------------------------------
// Vector types. Sizes and alignments follow the device's built-in types, so
// that array strides agree between both builds.

#define GRID_VECTOR_TYPES_1_3(S, NAME, A2)                                        \
  struct NAME##1 { S x; };                                                        \
  struct alignas(A2) NAME##2 { S x, y; };                                         \
  struct NAME##3 { S x, y, z; };                                                  \
  inline NAME##1 make_##NAME##1(S x) { return NAME##1{x}; }                       \
  inline NAME##2 make_##NAME##2(S x, S y) { return NAME##2{x, y}; }               \
  inline NAME##3 make_##NAME##3(S x, S y, S z) { return NAME##3{x, y, z}; }
#define GRID_VECTOR_TYPES(S, NAME, A2, A4)                                        \
  GRID_VECTOR_TYPES_1_3(S, NAME, A2)                                              \
  struct alignas(A4) NAME##4 { S x, y, z, w; };                                   \
  inline NAME##4 make_##NAME##4(S x, S y, S z, S w) { return NAME##4{x, y, z, w}; }

GRID_VECTOR_TYPES(signed char, char, 2, 4)
GRID_VECTOR_TYPES(unsigned char, uchar, 2, 4)
GRID_VECTOR_TYPES(short, short, 4, 8)
GRID_VECTOR_TYPES(unsigned short, ushort, 4, 8)
GRID_VECTOR_TYPES(int, int, 8, 16)
GRID_VECTOR_TYPES(unsigned int, uint, 8, 16)
GRID_VECTOR_TYPES(float, float, 8, 16)
// The four-component 64-bit types are left out, as the device runtime
// deprecates them.
GRID_VECTOR_TYPES_1_3(long long, longlong, 16)
GRID_VECTOR_TYPES_1_3(unsigned long long, ulonglong, 16)
GRID_VECTOR_TYPES_1_3(double, double, 16)

#undef GRID_VECTOR_TYPES
#undef GRID_VECTOR_TYPES_1_3

// Launch dimensions; unspecified components are 1.
struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};

// ---------------------------------------------------------------------------
// Status codes. The numbering is this runtime's own.

enum cudaError {
  cudaSuccess = 0,
  cudaErrorInvalidValue,
  cudaErrorMemoryAllocation,
  cudaErrorInvalidConfiguration,
  cudaErrorInvalidPitchValue,
  cudaErrorInvalidDevicePointer,
  cudaErrorInvalidMemcpyDirection,
  cudaErrorInvalidDevice,
  cudaErrorInvalidResourceHandle,
  cudaErrorNotReady,
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

struct grid_host_stream;
typedef grid_host_stream* cudaStream_t;
struct grid_host_event;
typedef grid_host_event* cudaEvent_t;

constexpr unsigned int cudaEventDefault = 0;

struct cudaExtent {
  std::size_t width;  // bytes for linear memory
  std::size_t height;
  std::size_t depth;
};
struct cudaPos {
  std::size_t x, y, z;
};
struct cudaPitchedPtr {
  void* ptr;
  std::size_t pitch;
  std::size_t xsize;
  std::size_t ysize;
};
struct cudaMemcpy3DParms {
  cudaPos srcPos;
  cudaPitchedPtr srcPtr;
  cudaPos dstPos;
  cudaPitchedPtr dstPtr;
  cudaExtent extent;
  cudaMemcpyKind kind;
};

inline cudaExtent make_cudaExtent(std::size_t w, std::size_t h, std::size_t d) { return cudaExtent{w, h, d}; }
inline cudaPos make_cudaPos(std::size_t x, std::size_t y, std::size_t z) { return cudaPos{x, y, z}; }
inline cudaPitchedPtr make_cudaPitchedPtr(void* p, std::size_t pitch, std::size_t xsize, std::size_t ysize) {
  return cudaPitchedPtr{p, pitch, xsize, ysize};
}

// Row pitch granularity of pitched allocations, in bytes.
constexpr std::size_t kHostPitchAlignment = 256;

// ---------------------------------------------------------------------------
// Device management and errors.

cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
// Returns and clears the calling thread's last error.
cudaError_t cudaGetLastError();
// Returns the calling thread's last error without clearing it.
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t error);

// ---------------------------------------------------------------------------
// Memory. Every call checks its pointers against the table of live device
// allocations, so a copy that would leave an allocation or a release of an
// unknown pointer fails with a status instead of touching foreign memory.

cudaError_t cudaMalloc(void** p, std::size_t bytes);
template <class T>
cudaError_t cudaMalloc(T** p, std::size_t bytes) {
  return cudaMalloc(reinterpret_cast<void**>(p), bytes);
}
cudaError_t cudaMallocPitch(void** p, std::size_t* pitch, std::size_t widthBytes, std::size_t height);
cudaError_t cudaMalloc3D(cudaPitchedPtr* p, cudaExtent extent);
cudaError_t cudaFree(void* p);
cudaError_t cudaMemset(void* p, int value, std::size_t bytes);
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind,
                            cudaStream_t stream = 0);
cudaError_t cudaMemcpy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch,
                         std::size_t widthBytes, std::size_t height, cudaMemcpyKind kind);
cudaError_t cudaMemcpy3D(const cudaMemcpy3DParms* p);

// ---------------------------------------------------------------------------
// Events: a recorded event holds the time of its recording.

cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = 0);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);
cudaError_t cudaEventDestroy(cudaEvent_t event);

namespace grid {
namespace host {
// Sets the calling thread's last error (used by the launch emulation).
void setLastError(cudaError_t error);
// Number of live device allocations (for leak checks in tests).
std::size_t liveAllocations();
}  // namespace host
}  // namespace grid

#endif  // GRID_HOST_RUNTIME_H
