/*
 * Checks grid's array allocation, views and copies by their observable results. These results are
 * the strides each layout produces, the error texts thrown for bad extents, layouts, ranges and
 * copies, and the bytes that survive round trips between host and device. Most tests allocate with
 * mallocDeviceArray or mallocHostArray and derive views with block, reshape or the internal
 * dimension changers, which reuse the allocation's memory. Only the allocating arrays are
 * released, through freeArray or Owned. grid::host::liveAllocations is checked afterwards to show
 * that no host allocation is left behind, even after requests that threw.
 */
#include "grid/access.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "grid/launch.h"
#include "grid/test_util.h"

namespace {

using grid_test::deviceArray;
using grid_test::errorText;
using grid_test::hostValues;

TEST(GridArray, PitchedRoundTripKeepsBytes) {
  // 641 float4 = 10256 bytes per row: not a multiple of the row alignment.
  for (unsigned W : {640u, 641u}) {
    const unsigned H = 480;
    grid::Array<float4, 4> src = grid::mallocHostArray<float4>(make_uint4(W, H, 1, 1), grid::LINEAR);
    std::vector<float> bytes(4u * W * H);
    std::iota(bytes.begin(), bytes.end(), 0.5f);
    std::memcpy(src.data, bytes.data(), bytes.size() * sizeof(float));
    // Pitched rows are padded, so strides.y is at least W * 16 bytes. For W = 640 (10240 bytes) it
    // may equal that size, but for 641 (10256 bytes) it must be larger.
    grid::Array<float4, 2> dev = grid::mallocDeviceArray<float4>(make_uint2(W, H), grid::PITCHED);
    EXPECT_EQ(dev.device, 0);
    EXPECT_GE(dev.strides.y, W * sizeof(float4));
    EXPECT_EQ(dev.strides.x, sizeof(float4));
    if (W == 641) {
      EXPECT_GT(dev.strides.y, W * sizeof(float4));
    }
    grid::Array<float4, 4> dst = grid::mallocHostArray<float4>(make_uint4(W, H, 1, 1), grid::LINEAR);
    // The copies below pair arrays of equal dimension. The 4-D host arrays have trailing extents
    // 1, so they are reduced to 2-D views over the same memory. The views allocate nothing, which
    // is why only src, dst and dev are freed.
    grid::Array<float4, 2> src2 = grid::internal::decreaseArrayDimension<float4, 4, 2>(src);
    grid::Array<float4, 2> dst2 = grid::internal::decreaseArrayDimension<float4, 4, 2>(dst);
    grid::arrayCopy(dev, src2);
    grid::arrayCopy(dst2, dev);
    // A byte-exact match proves that both copies stepped over the row padding of dev and moved
    // every element to its own place.
    EXPECT_EQ(std::memcmp(src.data, dst.data, bytes.size() * sizeof(float)), 0);
    grid::freeArray(src);
    grid::freeArray(dst);
    grid::freeArray(dev);
  }
  // Checked after both widths have been freed.
  EXPECT_EQ(grid::host::liveAllocations(), 0u);
}

TEST(GridArray, StridesOfEveryAllocation) {
  // Linear strides are running products of element size and extents: x = 8, y = 3 * 8 = 24, z = 5
  // * 24 = 120, w = 7 * 120 = 840.
  grid::Array<double, 4> lin = grid::mallocDeviceArray<double>(make_uint4(3, 5, 7, 2), grid::LINEAR);
  EXPECT_EQ(lin.strides.x, 8u);
  EXPECT_EQ(lin.strides.y, 24u);
  EXPECT_EQ(lin.strides.z, 120u);
  EXPECT_EQ(lin.strides.w, 840u);
  // Only rows are padded: y is at least 3 * 4 = 12 bytes, and z and w stay exact multiples of it,
  // 5 and 5 * 7 = 35 rows.
  grid::Array<int, 4> pit = grid::mallocDeviceArray<int>(make_uint4(3, 5, 7, 2), grid::PITCHED);
  EXPECT_GE(pit.strides.y, 12u);
  EXPECT_EQ(pit.strides.z, 5 * pit.strides.y);
  EXPECT_EQ(pit.strides.w, 35 * pit.strides.y);
  grid::Array<unsigned char, 4> host = grid::mallocHostArray<unsigned char>(make_uint4(3, 5, 7, 2), grid::LINEAR);
  EXPECT_EQ(host.device, -1);
  // With one-byte elements, w = 3 * 5 * 7 = 105.
  EXPECT_EQ(host.strides.w, 105u);
  grid::freeArray(lin);
  grid::freeArray(pit);
  grid::freeArray(host);

  float buffer[24];
  // The array points straight at the caller's buffer with packed strides 2 * 4 = 8 and 3 * 8 = 24.
  // It is never freed, because the buffer is not a grid allocation.
  grid::Array<float, 3> wrap = grid::arrayFromHostMemory<float>(buffer, 2, 3, 4);
  EXPECT_EQ(wrap.data, buffer);
  EXPECT_EQ(wrap.strides.y, 8u);
  EXPECT_EQ(wrap.strides.z, 24u);
  EXPECT_EQ(wrap.device, -1);
  grid::Array<float, 2> wrap2 = grid::arrayFromHostMemory<float>(buffer, make_uint2(6, 4));
  EXPECT_EQ(wrap2.strides.y, 24u);
}

TEST(GridArray, AllocationErrors) {
  grid::Array<float, 4> one = grid::mallocDeviceArray<float>(make_uint4(1, 1, 1, 1), grid::PITCHED);
  EXPECT_NE(one.data, nullptr);
  grid::freeArray(one);
  EXPECT_EQ(one.data, nullptr);  // released arrays are left empty
  // A second release of the emptied array must leave no CUDA error pending, which the next check
  // confirms.
  grid::freeArray(one);
  EXPECT_NO_THROW(_CHECK_CUDA_ERROR(__FILE__, __LINE__));
  // Each extent is set to zero in turn, and both allocators reject it.
  for (uint4 e : {make_uint4(0, 1, 1, 1), make_uint4(1, 0, 1, 1), make_uint4(1, 1, 0, 1), make_uint4(1, 1, 1, 0)}) {
    EXPECT_EQ(errorText([&] { grid::mallocDeviceArray<float>(e, grid::PITCHED); }),
              "grid::mallocDeviceArray: all extents must be >= 1");
    EXPECT_EQ(errorText([&] { grid::mallocHostArray<float>(e, grid::LINEAR); }),
              "grid::mallocHostArray: all extents must be >= 1");
  }
  EXPECT_EQ(errorText([] { grid::mallocHostArray<float>(make_uint4(2, 2, 1, 1), grid::PITCHED); }),
            "grid::mallocHostArray: unsupported memory layout");
  EXPECT_EQ(errorText([] { grid::mallocDeviceArray<float>(make_uint4(2, 2, 1, 1), static_cast<grid::MemLayout>(2)); }),
            "grid::mallocDeviceArray: unsupported memory layout");
  // Strides are 32-bit: a slice of 2^32 bytes cannot be described.
  EXPECT_EQ(errorText([] { grid::mallocDeviceArray<float>(make_uint4(65536, 16384, 1, 1), grid::LINEAR); }),
            "grid::mallocDeviceArray: array too large for 32-bit strides");
  EXPECT_EQ(errorText([] { grid::mallocHostArray<float>(make_uint4(65536, 16384, 1, 1), grid::LINEAR); }),
            "grid::mallocHostArray: array too large for 32-bit strides");
  // None of the rejected requests left a host allocation behind.
  EXPECT_EQ(grid::host::liveAllocations(), 0u);

  // Value-initialization gives null data and device 0. The second call repeats the release as host
  // memory, and neither call may throw.
  grid::Array<float, 2> empty{};
  grid::freeArray(empty);  // null data is harmless
  empty.device = -1;
  grid::freeArray(empty);
}

TEST(GridArray, DimensionChanges) {
  grid::Array<float, 4> a = grid::mallocDeviceArray<float>(make_uint4(5, 4, 3, 1), grid::PITCHED);
  // Dropping w is allowed only because its extent is 1. The view keeps data and the z stride
  // unchanged.
  grid::Array<float, 3> a3 = grid::internal::decreaseArrayDimension<float, 4, 3>(a);
  EXPECT_EQ(a3.data, a.data);
  EXPECT_EQ(a3.strides.z, a.strides.z);
  EXPECT_EQ(grid::internal::str_extents(a3.extents), "(5, 4, 3)");
  grid::Array<float, 4> back = grid::internal::increaseArrayDimension<float, 3, 4>(a3);
  EXPECT_EQ(back.extents.w, 1u);
  // The appended dimension has extent 1 and stride z stride * 3, the byte size of the whole 3-D
  // block.
  EXPECT_EQ(back.strides.w, a.strides.z * 3);
  grid::Array<float, 4> same = grid::internal::increaseArrayDimension<float, 4, 4>(a);
  EXPECT_EQ(std::memcmp(&same, &a, sizeof a), 0);

  // The aggregate order is data, stride 4 bytes, extent 7, device 0. The view borrows a's memory
  // and is never freed itself.
  grid::Array<float, 1> line{a.data, 4, 7, 0};
  grid::Array<float, 4> line4 = grid::internal::increaseArrayDimension<float, 1, 4>(line);
  EXPECT_EQ(grid::internal::str_extents(line4.extents), "(7, 1, 1, 1)");
  // Each added stride is the previous stride times the previous extent: 4 * 7 = 28, then 28 * 1 =
  // 28 for z and w.
  EXPECT_EQ(line4.strides.y, 28u);
  EXPECT_EQ(line4.strides.w, 28u);
  EXPECT_EQ(grid::internal::str_extents(line.extents), "(7)");
  grid::freeArray(a);

  grid::Array<float, 4> b = grid::mallocDeviceArray<float>(make_uint4(640, 480, 3, 2), grid::PITCHED);
  // w has extent 2, so it cannot be dropped. The message names both dimensions and the source
  // extents.
  EXPECT_EQ(errorText([&] { grid::internal::decreaseArrayDimension<float, 4, 3>(b); }),
            "decreaseArrayDimension: Cannot decrease source array dimension.\n source dimension is 4  target "
            "dimension is 3.  source array extents are (640, 480, 3, 2)");
  grid::freeArray(b);
}

TEST(GridArray, FewerDimensionsAllocateAndReshape) {
  // Every form is the 4-D allocation with trailing extents 1, reduced.
  grid::Array<float, 3> d3 = grid::mallocDeviceArray<float>(make_uint3(5, 4, 3), grid::PITCHED);
  grid::Array<float, 4> d4 = grid::mallocDeviceArray<float>(make_uint4(5, 4, 3, 1), grid::PITCHED);
  // The 3-D allocation has the same row and slice strides as the 4-D one with w = 1.
  EXPECT_EQ(d3.strides.y, d4.strides.y);
  EXPECT_EQ(d3.strides.z, d4.strides.z);
  EXPECT_EQ(grid::internal::str_extents(d3.extents), "(5, 4, 3)");
  grid::Array<float4, 1> d1 = grid::mallocDeviceArray<float4>(7u, grid::LINEAR);
  EXPECT_EQ(d1.extents, 7u);
  EXPECT_GE(d1.device, 0);
  grid::Array<double, 1> h1 = grid::mallocHostArray<double>(9u, grid::LINEAR);
  grid::Array<unsigned char, 2> h2 = grid::mallocHostArray<unsigned char>(make_uint2(3, 2), grid::LINEAR);
  grid::Array<float, 3> h3 = grid::mallocHostArray<float>(make_uint3(3, 2, 4), grid::LINEAR);
  EXPECT_EQ(h1.device, -1);
  EXPECT_EQ(h2.strides.y, 3u);
  EXPECT_EQ(h3.strides.z, 24u);
  EXPECT_EQ(errorText([] { grid::mallocHostArray<float>(make_uint3(3, 0, 4), grid::LINEAR); }),
            "grid::mallocHostArray: all extents must be >= 1");

  // reshape goes either way over the same memory.
  const grid::Array<float, 4> up = grid::reshape<4>(d3);
  EXPECT_EQ(up.data, d3.data);
  // Going up appends w with stride 3 * z stride, as increaseArrayDimension does.
  EXPECT_EQ(up.strides.w, d3.strides.z * 3);
  const grid::Array<float, 3> down = grid::reshape<3>(up);
  EXPECT_EQ(std::memcmp(&down, &d3, sizeof d3), 0);
  // Reducing to 2-D fails because z has extent 3, and the text is decreaseArrayDimension's own.
  EXPECT_EQ(errorText([&] { grid::reshape<2>(d3); }).find("decreaseArrayDimension: Cannot decrease"), 0u);

  {
    // Owned releases at the end of its scope; views of it stay unowned.
    grid::Owned<float, 3> owned(d3);
    grid::Owned<double, 1> host(h1);
    // Whole x and y, z index 1 and w index 0 give (5, 4, 1, 1), reshaped to (5, 4). The view lives
    // inside owned.a.
    const grid::Array<float, 2> layer =
        grid::reshape<2>(grid::block(grid::reshape<4>(owned.a), {0, -1}, {0, -1}, {1, 1}, {0, 0}));
    EXPECT_EQ(layer.extents.y, 4u);
  }
  // d3 and h1 are not freed here because their Owned wrappers released them at the end of the
  // scope.
  grid::freeArray(d4);
  grid::freeArray(d1);
  grid::freeArray(h2);
  grid::freeArray(h3);
  EXPECT_EQ(grid::host::liveAllocations(), 0u);
}

TEST(GridArray, BlockViewsAndBounds) {
  grid::Array<int, 4> a = grid::mallocDeviceArray<int>(make_uint4(640, 480, 1, 1), grid::PITCHED);
  // An end of -1 stands for the last index, which the error text below shows as 0-479.
  const grid::Range all{0, -1};
  grid::Array<int, 4> whole = grid::block(a, all, all, all, all);
  EXPECT_EQ(std::memcmp(&whole, &a, sizeof a), 0);

  // Ranges are inclusive: {2, 4} keeps 3 elements and {10, 10} keeps one, and the view starts at
  // element (2, 10, 0, 0).
  grid::Array<int, 4> part = grid::block(a, grid::Range{2, 4}, grid::Range{10, 10}, all, all);
  EXPECT_EQ(grid::internal::str_extents(part.extents), "(3, 1, 1, 1)");
  EXPECT_EQ(part.data, &grid::element(a, 2u, 10u, 0u, 0u));

  // End 640 equals the extent, the first invalid index. The message shows every range resolved.
  EXPECT_EQ(errorText([&] { grid::block(a, grid::Range{0, 640}, all, all, all); }),
            "block: block range is out of bounds.\n array extents are (640, 480, 1, 1), ranges are [0-640, 0-479, "
            "0-0, 0-0]");
  // Negative starts and reversed ranges are outside too.
  EXPECT_NE(errorText([&] { grid::block(a, grid::Range{-1, 3}, all, all, all); }), "");
  // A start above the end is reported the same way.
  EXPECT_EQ(errorText([&] { grid::block(a, all, grid::Range{5, 4}, all, all); }),
            "block: block range is out of bounds.\n array extents are (640, 480, 1, 1), ranges are [0-639, 5-4, "
            "0-0, 0-0]");
  grid::freeArray(a);
}

TEST(GridArray, LayerViewsCopyOnlyAfterReduction) {
  const unsigned W = 7, H = 5, L = 3;
  std::vector<float> values(W * H * L);
  std::iota(values.begin(), values.end(), 0.0f);
  grid::Array<float, 4> dev = deviceArray(values, make_uint4(W, H, L, 1));
  const grid::Range all{0, -1};
  grid::Array<float, 4> layer = grid::block(dev, all, all, grid::Range{1, 1}, all);
  std::vector<float> out(W * H);
  grid::Array<float, 4> host4 = grid_test::packedHost(out.data(), make_uint4(W, H, 1, 1));
  // The 4-D view of a single z layer is refused in both directions, but the same copy succeeds
  // once both sides are reduced to 2-D.
  EXPECT_EQ(errorText([&] { grid::arrayCopy(host4, layer); }),
            "grid::arrayCopy: memory layout of src array is incompatible");
  EXPECT_EQ(errorText([&] { grid::arrayCopy(layer, host4); }),
            "grid::arrayCopy: memory layout of dst array is incompatible");
  grid::Array<float, 2> layer2 = grid::internal::decreaseArrayDimension<float, 4, 2>(layer);
  grid::Array<float, 2> host2 = grid::internal::decreaseArrayDimension<float, 4, 2>(host4);
  grid::arrayCopy(host2, layer2);
  // Layer 1 holds values W * H through 2 * W * H - 1, that is 35 through 69.
  EXPECT_EQ(out, std::vector<float>(values.begin() + W * H, values.begin() + 2 * W * H));

  // Narrowing x keeps the layout copyable.
  grid::Array<float, 4> cols = grid::block(dev, grid::Range{1, 3}, all, all, all);
  // hostValues returns the elements packed, three columns per row.
  std::vector<float> colsOut = hostValues(cols);
  ASSERT_EQ(colsOut.size(), 3u * H * L);
  EXPECT_EQ(colsOut[0], 1.0f);
  // Index 3 starts the second row: values[W + 1] = 8.
  EXPECT_EQ(colsOut[3], 8.0f);
  // The last element kept is x = 3 of the final row, three before the array's last value.
  EXPECT_EQ(colsOut.back(), values[W * H * L - 1 - 3]);
  grid::freeArray(dev);
}

TEST(GridArray, CopyErrors) {
  grid::Array<float, 2> a = grid::mallocDeviceArray<float>(make_uint2(640, 480), grid::PITCHED);
  grid::Array<float, 2> b = grid::mallocDeviceArray<float>(make_uint2(480, 640), grid::PITCHED);
  // The first argument is dst and the second is src, as the message order shows.
  EXPECT_EQ(errorText([&] { grid::arrayCopy(b, a); }),
            "arrayCopy: extents mismatch\n src extents are (640, 480) dst extents are (480, 640)");
  EXPECT_EQ(errorText([&] { grid::arrayCopy(a, a); }), "grid::arrayCopy: src and dst are identical");
  grid::Array<float, 2> none{};
  EXPECT_EQ(errorText([&] { grid::arrayCopy(a, none); }), "grid::arrayCopy: src is null");
  EXPECT_EQ(errorText([&] { grid::arrayCopy(none, a); }), "grid::arrayCopy: dst is null");
  // The 1-D check uses l1 (extent 3) as dst and l2 (extent 4) as src.
  grid::Array<float, 1> l1{a.data, 4, 3, 0}, l2{b.data, 4, 4, 0};
  EXPECT_EQ(errorText([&] { grid::arrayCopy(l1, l2); }),
            "arrayCopy: extents mismatch\n src extents are (4) dst extents are (3)");
  grid::freeArray(a);
  grid::freeArray(b);
}

TEST(GridArray, CopiesEveryDirectionWithDepth) {
  const uint4 e = make_uint4(9, 4, 3, 2);
  std::vector<int> values(9 * 4 * 3 * 2);
  // Values start at -20, so the copies must also keep negatives intact.
  std::iota(values.begin(), values.end(), -20);
  grid::Array<int, 4> d1 = deviceArray(values, e);
  grid::Array<int, 4> d2 = grid::mallocDeviceArray<int>(e, grid::LINEAR);
  grid::arrayCopy(d2, d1);  // device to device, different pitches
  grid::Array<int, 4> h1 = grid::mallocHostArray<int>(e, grid::LINEAR);
  grid::arrayCopy(h1, d2);
  grid::Array<int, 4> h2 = grid::mallocHostArray<int>(e, grid::LINEAR);
  grid::arrayCopy(h2, h1);  // host to host
  EXPECT_EQ(std::vector<int>(h2.data, h2.data + values.size()), values);
  // (8, 3, 2, 1) is the last index in each dimension, so it holds values.back() = -20 + 71 = 51.
  EXPECT_EQ(grid::element(d1, 8u, 3u, 2u, 1u), values.back());
  for (auto* a : {&d1, &d2, &h1, &h2}) grid::freeArray(*a);
}

TEST(GridArray, CheckCudaErrorReportsOnceAndClears) {
  // With no error pending, the check returns without throwing.
  _CHECK_CUDA_ERROR("here.cpp", 1);  // nothing pending
  // A grid dimension of 0 is an invalid configuration, and the error stays pending until checked.
  grid::launch(dim3(0), dim3(32), 0, [](const grid::ThreadIndex&) {});
  EXPECT_EQ(errorText([] { _CHECK_CUDA_ERROR("kernel.cu", 42); }),
            "kernel.cu:42: cuda error: invalid configuration argument\n");
  // The first report cleared the error, so this check stays quiet.
  EXPECT_NO_THROW(_CHECK_CUDA_ERROR("kernel.cu", 43));
  // Overlong texts are cut to the 1024-byte buffer.
  const std::string longName(2000, 'f');
  // The 2048-thread block leaves another launch error pending for the next check.
  grid::launch(dim3(1), dim3(2048), 0, [](const grid::ThreadIndex&) {});
  // The file name alone exceeds the buffer, so the text keeps 1023 characters plus the terminator,
  // all of them 'f'.
  EXPECT_EQ(errorText([&] { grid::_CHECK_CUDA_ERROR(longName.c_str(), 1); }), std::string(1023, 'f'));
}

}  // namespace
