/*
 * Provides the listed CUDA runtime functions on the host. Here "device" memory is aligned heap
 * memory whose start address and requested size are recorded in a mutex-guarded map. memset and
 * copies check against that map that every device-side byte they touch lies inside one live
 * allocation. Work runs on the calling thread before each call returns, so synchronisation returns
 * at once and events only capture a steady-clock time. Failures are kept in a thread-local last
 * error; cudaGetLastError returns and clears it, and cudaPeekAtLastError only returns it.
 * cudaMemcpy, cudaMemcpyAsync and cudaMemcpy2D all end in cudaMemcpy3D.
 */
#include "grid/host_runtime.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>

// recorded stays false until cudaEventRecord, and elapsed time is refused for any event that was
// never recorded.
struct grid_host_event {
  std::chrono::steady_clock::time_point time;
  bool recorded = false;
};

namespace {

// Successful calls leave this value unchanged, so an earlier error stays until cudaGetLastError
// reads it.
thread_local cudaError_t tLastError = cudaSuccess;

// Stores error as this thread's last error and returns it, so failing paths can write return
// fail(code).
cudaError_t fail(cudaError_t error) {
  tLastError = error;
  return error;
}

// Live device allocations: start address -> size in bytes.
std::mutex gAllocationsMutex;
// The table is a function-local static built on first use. Callers hold gAllocationsMutex while
// reading or changing it.
std::map<std::uintptr_t, std::size_t>& allocations() {
  static std::map<std::uintptr_t, std::size_t> table;
  return table;
}

// Every allocation starts on this boundary. std::aligned_alloc also needs the size to be a
// multiple of it.
constexpr std::size_t kBaseAlignment = 256;

// Writes a * b to product unless the result would exceed size_t. On overflow it returns true and
// leaves product untouched. a = 0 never overflows.
bool mulOverflows(std::size_t a, std::size_t b, std::size_t* product) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return true;
  *product = a * b;
  return false;
}

// Zero bytes succeeds with a null pointer and records nothing. Otherwise the block is rounded up
// to a multiple of 256 (300 becomes 512), but the map keeps the requested 300, so bounds checks
// exclude the rounding slack.
cudaError_t allocate(void** p, std::size_t bytes) {
  if (p == nullptr) return fail(cudaErrorInvalidValue);
  *p = nullptr;
  if (bytes == 0) return cudaSuccess;
  // This keeps bytes + 255 representable, so the rounding below cannot wrap around.
  if (bytes > std::numeric_limits<std::size_t>::max() - kBaseAlignment) return fail(cudaErrorMemoryAllocation);
  const std::size_t rounded = (bytes + kBaseAlignment - 1) / kBaseAlignment * kBaseAlignment;
  void* q = std::aligned_alloc(kBaseAlignment, rounded);
  if (q == nullptr) return fail(cudaErrorMemoryAllocation);
  std::lock_guard<std::mutex> lock(gAllocationsMutex);
  // The entry is added under the lock, together with every other change to the table.
  allocations()[reinterpret_cast<std::uintptr_t>(q)] = bytes;
  *p = q;
  return cudaSuccess;
}

// True when [p, p + bytes) lies inside one live device allocation.
bool insideDeviceAllocation(const void* p, std::size_t bytes) {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
  std::lock_guard<std::mutex> lock(gAllocationsMutex);
  auto& table = allocations();
  // upper_bound gives the first allocation that starts after a. Only the allocation before it can
  // contain a, since live blocks do not overlap.
  auto it = table.upper_bound(a);
  if (it == table.begin()) return false;
  --it;
  const std::size_t offset = a - it->first;
  // The test never forms offset + bytes, so it cannot overflow. For a 100-byte allocation, offset
  // 40 accepts up to 60 bytes and rejects 61.
  return offset <= it->second && bytes <= it->second - offset;
}

bool kindValid(cudaMemcpyKind kind) {
  return kind == cudaMemcpyHostToHost || kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToHost ||
         kind == cudaMemcpyDeviceToDevice || kind == cudaMemcpyDefault;
}
// cudaMemcpyDefault is in neither set. cudaMemcpy3D decides its sides by looking the pointers up.
bool srcOnDevice(cudaMemcpyKind kind) { return kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice; }
bool dstOnDevice(cudaMemcpyKind kind) { return kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice; }

// Byte span touched by `rows` rows of `width` bytes spaced `pitch` apart.
bool span(std::size_t pitch, std::size_t width, std::size_t rows, std::size_t* bytes) {
  // Only the last row adds its width instead of a full pitch: pitch 512, width 300 and 3 rows span
  // 2 * 512 + 300 = 1324 bytes. Returns false when the span does not fit in size_t.
  if (rows == 0 || width == 0) {
    *bytes = 0;
    return true;
  }
  std::size_t head;
  if (mulOverflows(pitch, rows - 1, &head)) return false;
  if (head > std::numeric_limits<std::size_t>::max() - width) return false;
  *bytes = head + width;
  return true;
}

// Checks one side of a strided copy: its region must lie inside a device
// allocation when the copy kind says it is device memory.
bool sideValid(const void* p, std::size_t pitch, std::size_t width, std::size_t rows, bool onDevice) {
  std::size_t bytes;
  if (!span(pitch, width, rows, &bytes)) return false;
  // An empty region passes even with a null pointer. A host-side region is only checked for null.
  if (bytes == 0) return true;
  if (p == nullptr) return false;
  return !onDevice || insideDeviceAllocation(p, bytes);
}

}  // namespace

namespace grid {
namespace host {
// Overwrites this thread's last error directly; cudaSuccess is allowed too.
void setLastError(cudaError_t error) { tLastError = error; }
// Counts the tracked device allocations under the lock.
std::size_t liveAllocations() {
  std::lock_guard<std::mutex> lock(gAllocationsMutex);
  return allocations().size();
}
}  // namespace host
}  // namespace grid

// The only device is device 0, and cudaSetDevice rejects any other number.
cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return fail(cudaErrorInvalidValue);
  *device = 0;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) { return device == 0 ? cudaSuccess : fail(cudaErrorInvalidDevice); }

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return fail(cudaErrorInvalidValue);
  *count = 1;
  return cudaSuccess;
}

// Every call has completed by the time it returns, so there is nothing to wait for.
cudaError_t cudaDeviceSynchronize() { return cudaSuccess; }
cudaError_t cudaStreamSynchronize(cudaStream_t) { return cudaSuccess; }

// Returns this thread's last error and resets it to cudaSuccess.
cudaError_t cudaGetLastError() {
  const cudaError_t e = tLastError;
  tLastError = cudaSuccess;
  return e;
}

// Unlike cudaGetLastError, this leaves the stored error in place.
cudaError_t cudaPeekAtLastError() { return tLastError; }

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidPitchValue: return "invalid pitch argument";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorNotReady: return "device not ready";
  }
  // Codes not listed above fall through to this generic text.
  return "unrecognized error code";
}

cudaError_t cudaMalloc(void** p, std::size_t bytes) { return allocate(p, bytes); }

cudaError_t cudaMallocPitch(void** p, std::size_t* pitch, std::size_t widthBytes, std::size_t height) {
  if (p == nullptr || pitch == nullptr) return fail(cudaErrorInvalidValue);
  cudaPitchedPtr pp;
  // Delegates with depth 1 and copies the results out even on failure, when the pointer is null
  // and the pitch is 0.
  const cudaError_t e = cudaMalloc3D(&pp, make_cudaExtent(widthBytes, height, 1));
  *p = pp.ptr;
  *pitch = pp.pitch;
  return e;
}

cudaError_t cudaMalloc3D(cudaPitchedPtr* p, cudaExtent extent) {
  if (p == nullptr) return fail(cudaErrorInvalidValue);
  *p = make_cudaPitchedPtr(nullptr, 0, extent.width, extent.height);
  if (extent.width > std::numeric_limits<std::size_t>::max() - kHostPitchAlignment)
    return fail(cudaErrorMemoryAllocation);
  // Each row is padded to a multiple of kHostPitchAlignment. The size is pitch * height * depth,
  // and overflow in either product is reported as out of memory.
  const std::size_t pitch = (extent.width + kHostPitchAlignment - 1) / kHostPitchAlignment * kHostPitchAlignment;
  std::size_t bytes;
  if (mulOverflows(pitch, extent.height, &bytes) || mulOverflows(bytes, extent.depth, &bytes))
    return fail(cudaErrorMemoryAllocation);
  void* q;
  const cudaError_t e = allocate(&q, bytes);
  if (e != cudaSuccess) return e;
  p->ptr = q;
  p->pitch = pitch;
  return cudaSuccess;
}

cudaError_t cudaFree(void* p) {
  if (p == nullptr) return cudaSuccess;
  {
    std::lock_guard<std::mutex> lock(gAllocationsMutex);
    auto it = allocations().find(reinterpret_cast<std::uintptr_t>(p));
    // Only start addresses handed out by allocate are accepted. A second free of the same pointer
    // fails without calling std::free, because the first free erased the entry.
    if (it == allocations().end()) return fail(cudaErrorInvalidDevicePointer);
    allocations().erase(it);
  }
  // free runs after the lock is released. The entry is already gone, so no other call can still
  // find this block.
  std::free(p);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* p, int value, std::size_t bytes) {
  if (bytes == 0) return cudaSuccess;
  // The whole range must lie inside one live allocation, so host memory is rejected.
  if (p == nullptr || !insideDeviceAllocation(p, bytes)) return fail(cudaErrorInvalidValue);
  std::memset(p, value, bytes);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind) {
  // One row whose pitch equals its width on both sides.
  return cudaMemcpy2D(dst, bytes, src, bytes, bytes, 1, kind);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind, cudaStream_t) {
  // The stream is ignored and the copy finishes before this returns.
  return cudaMemcpy(dst, src, bytes, kind);
}

cudaError_t cudaMemcpy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t widthBytes,
                         std::size_t height, cudaMemcpyKind kind) {
  // Value-initialisation makes srcPos and dstPos zero. With ysize equal to height and depth 1,
  // there is only one slice.
  cudaMemcpy3DParms p{};
  p.srcPtr = make_cudaPitchedPtr(const_cast<void*>(src), spitch, widthBytes, height);
  p.dstPtr = make_cudaPitchedPtr(dst, dpitch, widthBytes, height);
  p.extent = make_cudaExtent(widthBytes, height, 1);
  p.kind = kind;
  return cudaMemcpy3D(&p);
}

cudaError_t cudaMemcpy3D(const cudaMemcpy3DParms* p) {
  if (p == nullptr) return fail(cudaErrorInvalidValue);
  if (!kindValid(p->kind)) return fail(cudaErrorInvalidMemcpyDirection);
  const cudaExtent& e = p->extent;
  // An empty extent succeeds before any pointer is checked, so null pointers are accepted in that
  // case.
  if (e.width == 0 || e.height == 0 || e.depth == 0) return cudaSuccess;
  const cudaPitchedPtr& s = p->srcPtr;
  const cudaPitchedPtr& d = p->dstPtr;
  // A row may not be wider than either pitch, or consecutive rows would overlap.
  if (e.width > s.pitch || e.width > d.pitch) return fail(cudaErrorInvalidPitchValue);
  // Slices are ysize rows apart on each side; the region copied is the
  // extent at the given positions.
  auto origin = [](const cudaPitchedPtr& q, const cudaPos& pos, std::size_t* offset) {
    std::size_t a, b;
    if (mulOverflows(pos.z, q.ysize, &a)) return false;
    if (a > std::numeric_limits<std::size_t>::max() - pos.y) return false;
    a += pos.y;
    if (mulOverflows(a, q.pitch, &b)) return false;
    if (b > std::numeric_limits<std::size_t>::max() - pos.x) return false;
    *offset = b + pos.x;
    return true;
  };
  std::size_t sOffset, dOffset;
  if (!origin(s, p->srcPos, &sOffset) || !origin(d, p->dstPos, &dOffset))
    return fail(cudaErrorInvalidValue);
  // With more than one slice, a region taller than ysize would run into the next slice.
  if ((e.depth > 1 && (e.height > s.ysize || e.height > d.ysize)) || s.ptr == nullptr || d.ptr == nullptr)
    return fail(cudaErrorInvalidValue);
  // Every row touched on one side lies at a multiple of the pitch from the
  // first one: (depth - 1) * ysize + height rows in total.
  auto rowsTouched = [&](const cudaPitchedPtr& q, std::size_t* rows) {
    std::size_t r;
    if (mulOverflows(e.depth - 1, q.ysize, &r)) return false;
    if (r > std::numeric_limits<std::size_t>::max() - e.height) return false;
    *rows = r + e.height;
    return true;
  };
  std::size_t sRows, dRows;
  if (!rowsTouched(s, &sRows) || !rowsTouched(d, &dRows)) return fail(cudaErrorInvalidValue);
  const unsigned char* src = static_cast<const unsigned char*>(s.ptr) + sOffset;
  unsigned char* dst = static_cast<unsigned char*>(d.ptr) + dOffset;
  // For cudaMemcpyDefault, a side counts as device memory when its first byte lies in a tracked
  // allocation. sideValid then checks the whole span.
  const bool srcDev = srcOnDevice(p->kind) || (p->kind == cudaMemcpyDefault && insideDeviceAllocation(src, 1));
  const bool dstDev = dstOnDevice(p->kind) || (p->kind == cudaMemcpyDefault && insideDeviceAllocation(dst, 1));
  if (!sideValid(src, s.pitch, e.width, sRows, srcDev) || !sideValid(dst, d.pitch, e.width, dRows, dstDev))
    return fail(cudaErrorInvalidValue);

  const std::size_t sSlice = s.ysize * s.pitch;
  const std::size_t dSlice = d.ysize * d.pitch;
  // Fast path: both sides are packed rows and the slices line up, so the region is one contiguous
  // block. Width 16, height 4, depth 2 and ysize 4 give 16 * (4 + 4) = 128 bytes in one memmove.
  if (s.pitch == e.width && d.pitch == e.width && (e.depth == 1 || (sSlice == dSlice && s.ysize == e.height))) {
    std::memmove(dst, src, e.width * ((e.depth - 1) * s.ysize + e.height));
    return cudaSuccess;
  }
  // Otherwise each row is moved separately. memmove keeps a single row correct even when its
  // source and destination overlap.
  for (std::size_t z = 0; z < e.depth; ++z)
    for (std::size_t y = 0; y < e.height; ++y)
      std::memmove(dst + z * dSlice + y * d.pitch, src + z * sSlice + y * s.pitch, e.width);
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int) {
  // The flags are ignored. Each call allocates a new event that only cudaEventDestroy releases.
  if (event == nullptr) return fail(cudaErrorInvalidValue);
  *event = new grid_host_event;
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t) {
  if (event == nullptr) return fail(cudaErrorInvalidResourceHandle);
  // Work queued before the event has already completed on this runtime.
  event->time = std::chrono::steady_clock::now();
  // Setting recorded makes the event usable by cudaEventElapsedTime.
  event->recorded = true;
  return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  // There is nothing to wait for, so only a null handle fails.
  return event == nullptr ? fail(cudaErrorInvalidResourceHandle) : cudaSuccess;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  if (ms == nullptr) return fail(cudaErrorInvalidValue);
  if (start == nullptr || end == nullptr) return fail(cudaErrorInvalidResourceHandle);
  // The result is end minus start in milliseconds, which is negative if end was recorded first.
  if (!start->recorded || !end->recorded) return fail(cudaErrorInvalidResourceHandle);
  *ms = std::chrono::duration<float, std::milli>(end->time - start->time).count();
  return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  if (event == nullptr) return fail(cudaErrorInvalidResourceHandle);
  // Frees the event made by cudaEventCreateWithFlags.
  delete event;
  return cudaSuccess;
}
