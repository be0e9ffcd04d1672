/*
 * Checks the CPU runtime and its launch emulation. A launch must call the kernel once per thread,
 * partial blocks included, and must refuse any geometry beyond the device limits. Memory calls
 * must refuse copies that leave an allocation and frees of pointers missing from the allocation
 * table. Events must time intervals, and parallelFor must visit each index once and obey the
 * gate's serial-loop count. Tests drain the per-thread last error with cudaGetLastError, so a
 * failure status cannot carry into a later check.
 */
#include "grid/host_runtime.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "grid/launch.h"

namespace {

// Counts visits per element. The bound check drops the spare threads of partial blocks: 3 blocks
// of 32 reach x = 95 for a width of 70.
struct count_kernel {
  int* hits;
  unsigned int width, height;
  void operator()(const grid::ThreadIndex& t) const {
    const unsigned int x = t.x(), y = t.y(), z = t.z();
    if (x < width && y < height) hits[(z * height + y) * width + x] += 1;
  }
};

TEST(GridHostRuntime, LaunchRunsEveryThreadOnce) {
  // 70 x 5 x 2 threads in blocks of 32 x 2 x 1: partial blocks in x and y.
  const unsigned int W = 70, H = 5, Z = 2;
  std::vector<int> hits(W * H * Z, 0);
  grid::launch(dim3(grid::ceilDiv(W, 32), grid::ceilDiv(H, 2), Z), dim3(32, 2, 1), 0, count_kernel{hits.data(), W, H});
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  for (int h : hits) ASSERT_EQ(h, 1);

  // Atomic because rows of threads may run on several OpenMP threads at once.
  std::atomic<long> threads{0};
  grid::launch(dim3(3, 2, 2), dim3(4, 3, 2), 0, [&](const grid::ThreadIndex& t) {
    EXPECT_LT(t.threadIdx.z, 2u);
    EXPECT_EQ(t.gridDim.x, 3u);
    threads++;
  });
  // 3 x 2 x 2 blocks of 4 x 3 x 2 threads give 288 calls.
  EXPECT_EQ(threads.load(), 3 * 2 * 2 * 4 * 3 * 2);

  // Each geometry breaks one limit: a zero grid y, 1025 threads in x, 65536 blocks in y, and 32 x
  // 32 x 2 = 2048 threads per block although each axis is in range. The kernel must never run.
  for (auto geometry : {std::make_pair(dim3(1, 0, 1), dim3(1)), std::make_pair(dim3(1), dim3(1025)),
                        std::make_pair(dim3(1, 65536), dim3(1)), std::make_pair(dim3(1), dim3(32, 32, 2))}) {
    grid::launch(geometry.first, geometry.second, 0, [](const grid::ThreadIndex&) { FAIL(); });
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  }
}

TEST(GridHostRuntime, MemoryChecksAndPitch) {
  cudaPitchedPtr p;
  ASSERT_EQ(cudaMalloc3D(&p, make_cudaExtent(10, 3, 2)), cudaSuccess);
  // A 10-byte row is padded to one 256-byte pitch.
  EXPECT_EQ(p.pitch, kHostPitchAlignment);
  std::vector<unsigned char> host(3 * 2 * 10 + 1, 1);
  // A copy reaching past the allocation fails instead of writing.
  cudaMemcpy3DParms parms{};
  parms.srcPtr = make_cudaPitchedPtr(host.data(), 10, 10, 3);
  parms.dstPtr = make_cudaPitchedPtr(p.ptr, p.pitch, 10, 3);
  // Depth 3 asks for three slices while the allocation holds two, so the destination would leave
  // it.
  parms.extent = make_cudaExtent(10, 3, 3);
  parms.kind = cudaMemcpyHostToDevice;
  EXPECT_EQ(cudaMemcpy3D(&parms), cudaErrorInvalidValue);
  parms.extent = make_cudaExtent(10, 3, 2);
  EXPECT_EQ(cudaMemcpy3D(&parms), cudaSuccess);
  parms.kind = cudaMemcpyDeviceToHost;  // source is not device memory
  EXPECT_EQ(cudaMemcpy3D(&parms), cudaErrorInvalidValue);
  // The first read returns the failure and clears it, so the second read sees success.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);

  int local = 0;
  EXPECT_EQ(cudaFree(&local), cudaErrorInvalidDevicePointer);
  EXPECT_EQ(cudaFree(p.ptr), cudaSuccess);
  EXPECT_EQ(cudaFree(p.ptr), cudaErrorInvalidDevicePointer);  // double free is caught
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  cudaGetLastError();
  EXPECT_EQ(grid::host::liveAllocations(), 0u);
}

TEST(GridHostRuntime, EventsMeasureElapsedTime) {
  cudaEvent_t a, b;
  ASSERT_EQ(cudaEventCreateWithFlags(&a, cudaEventDefault), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&b), cudaSuccess);
  float ms = -1.0f;
  EXPECT_EQ(cudaEventElapsedTime(&ms, a, b), cudaErrorInvalidResourceHandle);  // not recorded
  cudaEventRecord(a);
  // A sleep lasts at least as long as asked: a lower bound, whatever the load.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cudaEventRecord(b);
  EXPECT_EQ(cudaEventElapsedTime(&ms, a, b), cudaSuccess);
  EXPECT_GE(ms, 20.0f);
  // Swapping the events must give exactly the negated time; the start value 1 shows that the
  // result was written.
  float back = 1.0f;
  EXPECT_EQ(cudaEventElapsedTime(&back, b, a), cudaSuccess);
  EXPECT_EQ(back, -ms);
  cudaEventDestroy(a);
  cudaEventDestroy(b);
  cudaGetLastError();
}

}  // namespace

namespace {

TEST(GridHostRuntime, ParallelForVisitsEveryIndexOnce) {
  for (bool parallel : {false, true}) {
    std::vector<std::atomic<int>> hits(100000);
    grid::internal::parallelFor(static_cast<long long>(hits.size()), parallel, [&](long long i) { hits[i]++; });
    for (const auto& h : hits) ASSERT_EQ(h.load(), 1);
  }
  // After late helper starts, loops stay on the calling thread for a while.
  grid::internal::ParallelGate& gate = grid::internal::parallelGate();
  // With two serial loops granted, both parallel loops below run only on thread 0, and each loop
  // uses up one count.
  gate.serialLoops = 2;
  for (int loop = 0; loop < 2; ++loop) {
    std::atomic<bool> otherThread{false};
    grid::internal::parallelFor(1000, true, [&](long long) {
      if (omp_get_thread_num() != 0) otherThread = true;
    });
    EXPECT_FALSE(otherThread.load());
  }
  EXPECT_EQ(gate.serialLoops.load(), 0u);
}

}  // namespace
