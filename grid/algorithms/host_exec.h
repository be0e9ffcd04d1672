// Host execution of grid's algorithms: loops over the rows of an array,
// spread over OpenMP threads. Every row is written by one thread only, so
// the results do not depend on the number of threads.
#ifndef GRID_ALGORITHMS_HOST_EXEC_H
#define GRID_ALGORITHMS_HOST_EXEC_H

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>

namespace grid {
namespace internal {

// Below this many elements a loop stays on the calling thread.
constexpr long long kParallelThreshold = 32768;

// Helper threads that are not running when a parallel loop needs them
// (another process holds their core, and the runtime lets idle threads
// spin) make the whole loop wait a scheduler time slice, many times the
// loop's own cost. Loops are therefore split into small chunks taken on
// demand, and when a loop sees a thread start late, or the threads finish
// far apart, the following loops run on the calling thread only, for a
// number of loops that doubles with every such loop in a row; a smooth loop
// resets it. Only the speed changes: every index is processed by exactly
// one thread either way.
struct ParallelGate {
  std::atomic<unsigned> serialLoops{0};
  std::atomic<unsigned> backoff{0};
};
inline ParallelGate& parallelGate() {
  static ParallelGate gate;
  return gate;
}
constexpr long long kLateNs = 1000000;
constexpr unsigned kMaxBackoff = 4096;

inline void atomicMax(std::atomic<long long>& a, long long v) {
  long long seen = a.load(std::memory_order_relaxed);
  while (v > seen && !a.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
  }
}
inline void atomicMin(std::atomic<long long>& a, long long v) {
  long long seen = a.load(std::memory_order_relaxed);
  while (v < seen && !a.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
  }
}

// Calls body(i) for i = 0 ... n-1, spread over OpenMP threads when
// `parallel` is true and the threads have been keeping pace.
template <class F>
void parallelFor(long long n, bool parallel, const F& body) {
  ParallelGate& gate = parallelGate();
  const int threads = omp_get_max_threads();
  bool useThreads = parallel && n > 1 && threads > 1 && !omp_in_parallel();
  if (useThreads && gate.serialLoops.load(std::memory_order_relaxed) > 0) {
    gate.serialLoops.fetch_sub(1, std::memory_order_relaxed);
    useThreads = false;
  }
  if (!useThreads) {
    for (long long i = 0; i < n; ++i) body(i);
    return;
  }
  typedef std::chrono::steady_clock clock;
  const clock::time_point start = clock::now();
  auto sinceStart = [&start] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - start).count();
  };
  std::atomic<long long> latestStart{0}, firstEnd{LLONG_MAX}, lastEnd{0};
  const long long chunk = std::max(1LL, n / (16LL * threads));
#pragma omp parallel
  {
    atomicMax(latestStart, sinceStart());
#pragma omp for schedule(dynamic, chunk) nowait
    for (long long i = 0; i < n; ++i) body(i);
    const long long end = sinceStart();
    atomicMin(firstEnd, end);
    atomicMax(lastEnd, end);
  }
  if (latestStart.load() > kLateNs || lastEnd.load() - firstEnd.load() > kLateNs) {
    const unsigned next = std::min(kMaxBackoff, std::max(1u, 2 * gate.backoff.load(std::memory_order_relaxed)));
    gate.backoff.store(next, std::memory_order_relaxed);
    gate.serialLoops.store(next, std::memory_order_relaxed);
  } else {
    gate.backoff.store(0, std::memory_order_relaxed);
  }
}

// Calls f(y, z, w) for every row of an X x Y x Z x W array.
template <class F>
void forEachRow(unsigned int X, unsigned int Y, unsigned int Z, unsigned int W, const F& f) {
  const long long rows = static_cast<long long>(Y) * Z * W;
  if (rows == 0 || X == 0) return;
  parallelFor(rows, rows * static_cast<long long>(X) > kParallelThreshold, [&](long long r) {
    const unsigned int y = static_cast<unsigned int>(r % Y);
    const long long zw = r / Y;
    f(y, static_cast<unsigned int>(zw % Z), static_cast<unsigned int>(zw / Z));
  });
}

// Calls f(i) for i = 0 ... n-1.
template <class F>
void forEachIndex(long long n, long long workPerIndex, const F& f) {
  parallelFor(n, n * workPerIndex > kParallelThreshold, f);
}

// Whether an array with this device field is processed by host loops: in
// the host build every array is; in the CUDA build only host memory.
inline bool runsOnHost(int device) {
#ifdef GRID_CUDA
  return device == -1;
#else
  (void)device;
  return true;
#endif
}

}  // namespace internal

// For kernels written outside grid: their host execution loops over rows
// as grid's own kernels do, and splits work across threads above the same
// size.
using internal::forEachRow;
using internal::kParallelThreshold;

}  // namespace grid

#endif  // GRID_ALGORITHMS_HOST_EXEC_H
