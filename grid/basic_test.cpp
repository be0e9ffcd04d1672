/*
 * Tests grid's elementwise operations, min and max reductions and axis flips on small arrays, with
 * every expected result worked out by hand or on the host and compared exactly. Arrays are built
 * and read back with the grid_test helpers deviceArray and hostValues. errorText is used to
 * compare the message a failing call produces. Several tests read device memory directly through
 * a.data with memcpy, so they rely on device allocations being plain host memory in this build.
 * Arrays from mallocDeviceArray, mallocHostArray and deviceArray are passed to freeArray. Views
 * made by block or decreaseArrayDimension, and arrays built over vectors, are not.
 */
#include "grid/algorithms/basic.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "grid/test_util.h"

namespace {

using grid_test::deviceArray;
using grid_test::errorText;
using grid_test::hostValues;

TEST(GridElementwise, SetFillsOddSizesAndLeavesPadding) {
  for (uint4 e : {make_uint4(130, 3, 1, 1), make_uint4(1, 1, 1, 1), make_uint4(257, 5, 3, 2)}) {
    grid::Array<float, 4> a = grid::mallocDeviceArray<float>(e, grid::PITCHED);
    // Strides are in bytes. strides.w * e.w spans every w-slice, padding included, and off %
    // strides.y below gives the byte position inside a row.
    const std::size_t bytes = static_cast<std::size_t>(a.strides.w) * e.w;
    // Filling every byte with 0x7f first means that any padding byte touched by set shows up as a
    // value other than 0x7f.
    ASSERT_EQ(cudaMemset(a.data, 0x7f, bytes), cudaSuccess);
    grid::set<float>(a, -1.0f);
    std::vector<unsigned char> raw(bytes);
    std::memcpy(raw.data(), a.data, bytes);
    for (std::size_t off = 0; off < bytes; off += sizeof(float)) {
      const std::size_t rowOff = off % a.strides.y;
      float v;
      std::memcpy(&v, &raw[off], sizeof v);
      // Only the first e.x * sizeof(float) bytes of a row are elements. For e.x = 130 that is 520
      // bytes, and anything after that, up to the pitch, is padding.
      if (rowOff < e.x * sizeof(float))
        ASSERT_EQ(v, -1.0f) << "offset " << off;
      else
        ASSERT_EQ(raw[off], 0x7f) << "padding written at " << off;
    }
    grid::freeArray(a);
  }
}

TEST(GridElementwise, MulFloat4ByReciprocal) {
  grid::Array<float4, 4> a = deviceArray(std::vector<float4>{make_float4(255, 128, 0, 1)}, make_uint4(1, 1, 1, 1));
  const float s = 1.0f / 255.0f;
  grid::mul<float4>(a, make_float4(s, s, s, s));
  const float4 r = hostValues(a)[0];
  // Each expected value is the host product with the same s, so the comparison is exact. The
  // component-wise multiply must therefore round exactly as the host does.
  EXPECT_EQ(r.x, 255.0f * s);
  EXPECT_EQ(r.x, 1.0f);
  EXPECT_EQ(r.y, 128.0f * s);
  EXPECT_EQ(r.z, 0.0f);
  EXPECT_EQ(r.w, s);
  grid::freeArray(a);
}

TEST(GridElementwise, ScalarAndArrayOperations) {
  const uint4 e = make_uint4(3, 2, 1, 1);
  const std::vector<int> av = {7, -7, INT_MIN, 9, 0, INT_MAX};
  const std::vector<int> bv = {2, 2, -1, 0, 5, 1};
  // Each case applies an in-place array-operand operation to a fresh copy of av, with bv as the
  // operand. For example, add pairs INT_MIN with -1 and INT_MAX with 1, and div pairs 9 with 0 and
  // INT_MIN with -1.
  struct Case {
    void (*op)(grid::Array<int, 4>&, const grid::Array<int, 4>&, cudaStream_t);
    std::vector<int> expected;
  };
  // Integer division truncates; a zero divisor gives 0 and overflow wraps.
  const Case cases[] = {
      {grid::add<int>, {9, -5, INT_MAX, 9, 5, INT_MIN}},
      {grid::sub<int>, {5, -9, INT_MIN + 1, 9, -5, INT_MAX - 1}},
      {grid::mul<int>, {14, -14, INT_MIN, 0, 0, INT_MAX}},
      {grid::div<int>, {3, -3, INT_MIN, 0, 0, INT_MAX}},
      {grid::set<int>, bv},
  };
  // The operations only read b, so one copy serves all cases. a is rebuilt for each case because
  // every operation overwrites it.
  grid::Array<int, 4> b = deviceArray(bv, e);
  for (const Case& c : cases) {
    grid::Array<int, 4> a = deviceArray(av, e);
    c.op(a, b, 0);
    EXPECT_EQ(hostValues(a), c.expected);
    grid::freeArray(a);
  }
  grid::freeArray(b);

  // Two float3 elements lie along z. Traced: (1,2,3)+1 = (2,3,4), and dividing by (2,4,3) gives
  // (1, 0.75, 4/3). The second element (-4,0.5,8) becomes (-3,1.5,9), then (-1.5,0.375,3).
  grid::Array<float3, 4> f = deviceArray(std::vector<float3>{make_float3(1, 2, 3), make_float3(-4, 0.5f, 8)},
                                          make_uint4(1, 1, 2, 1));
  grid::add<float3>(f, make_float3(1, 1, 1));
  grid::div<float3>(f, make_float3(2, 4, 3));
  std::vector<float3> r = hostValues(f);
  EXPECT_EQ(r[0].x, 1.0f);
  EXPECT_EQ(r[0].y, 0.75f);
  EXPECT_EQ(r[0].z, 4.0f / 3.0f);
  EXPECT_EQ(r[1].x, -1.5f);
  EXPECT_EQ(r[1].z, 3.0f);
  // Continuing with the second element: (-1.5,0.375,3) - 1 = (-2.5,-0.625,2), and multiplying by
  // (0,2,1) gives (0,-1.25,2).
  grid::sub<float3>(f, make_float3(1, 1, 1));
  grid::mul<float3>(f, make_float3(0, 2, 1));
  r = hostValues(f);
  EXPECT_EQ(r[1].x, 0.0f);
  EXPECT_EQ(r[1].y, -1.25f);
  grid::freeArray(f);

  grid::Array<bool, 4> flags = grid::mallocDeviceArray<bool>(make_uint4(5, 1, 1, 1), grid::PITCHED);
  // Setting false and then true checks that set on a bool array overwrites earlier values in all
  // five elements.
  grid::set<bool>(flags, false);
  grid::set<bool>(flags, true);
  for (unsigned x = 0; x < 5; ++x) EXPECT_TRUE(grid::element(flags, x, 0u, 0u, 0u));
  grid::freeArray(flags);
}

TEST(GridElementwise, ArrayOperandUsesItsOwnStrides) {
  // b is a view narrowed in x, so its rows lie at another pitch than a's.
  const std::vector<double> wide = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  grid::Array<double, 4> big = deviceArray(wide, make_uint4(4, 3, 1, 1));
  // Range{1, 2} selects x = 1 and x = 2 of each four-wide row, so the rows of b hold 2,3 then 6,7
  // then 10,11. Range{0, -1} keeps the whole axis here.
  grid::Array<double, 4> b = grid::block(big, grid::Range{1, 2}, grid::Range{0, -1}, grid::Range{0, -1},
                                         grid::Range{0, -1});
  // a is LINEAR with two doubles per row, so a and b step through memory by different amounts from
  // one row to the next.
  grid::Array<double, 4> a = grid::mallocDeviceArray<double>(make_uint4(2, 3, 1, 1), grid::LINEAR);
  grid::set<double>(a, 0.5);
  grid::add<double>(a, b);
  EXPECT_EQ(hostValues(a), (std::vector<double>{2.5, 3.5, 6.5, 7.5, 10.5, 11.5}));
  grid::freeArray(a);
  grid::freeArray(big);
}

TEST(GridElementwise, ArgumentErrors) {
  grid::Array<float, 4> host = grid::mallocHostArray<float>(make_uint4(4, 1, 1, 1), grid::LINEAR);
  std::fill(host.data, host.data + 4, 3.0f);
  EXPECT_EQ(errorText([&] { grid::set<float>(host, 1.0f); }), "memory of the array must be on the device");
  EXPECT_EQ(errorText([&] { grid::mul<float>(host, 2.0f); }), "memory of the array must be on the device");
  // Both calls must fail before writing anything, so the host data must still be all 3.0f.
  EXPECT_EQ(std::vector<float>(host.data, host.data + 4), std::vector<float>(4, 3.0f));

  grid::Array<float, 4> dev = grid::mallocDeviceArray<float>(make_uint4(4, 1, 1, 1), grid::PITCHED);
  // The two messages tell a device and host pair apart from two host arrays.
  EXPECT_EQ(errorText([&] { grid::add<float>(dev, host); }), "memory of both arrays must be on the same device");
  EXPECT_EQ(errorText([&] { grid::add<float>(host, host); }), "memory of both arrays must be on the device");
  grid::Array<float, 4> other = grid::mallocDeviceArray<float>(make_uint4(4, 1, 2, 1), grid::PITCHED);
  // The arrays differ only in z, and the message lists both operands' extents.
  EXPECT_EQ(errorText([&] { grid::sub<float>(dev, other); }),
            "extents mismatch\n extents of first operand are (4, 1, 1, 1)  extents of second operand are (4, 1, 2, "
            "1)\n");
  grid::freeArray(host);
  grid::freeArray(dev);
  grid::freeArray(other);
}

TEST(GridReduction, FindsExtremesAcrossTiles) {
  std::vector<float> row(33, 0.0f);
  row[32] = 5.0f;  // in the second tile
  row[7] = -2.0f;
  // The 33 values put the maximum at index 32 and the minimum at index 7.
  grid::Array<float, 4> a4 = deviceArray(row, make_uint4(33, 1, 1, 1));
  // The reductions take 2D arrays, so the 4D array is viewed as 2D. Only a4 owns memory and is
  // freed.
  grid::Array<float, 2> a = grid::internal::decreaseArrayDimension<float, 4, 2>(a4);
  EXPECT_EQ(grid::Max<float>(a), 5.0f);
  EXPECT_EQ(grid::Min<float>(a), -2.0f);
  // MinMax returns the minimum in .x and the maximum in .y.
  const float2 mm = grid::MinMax<float>(a);
  EXPECT_EQ(mm.x, -2.0f);
  EXPECT_EQ(mm.y, 5.0f);
  grid::freeArray(a4);

  grid::Array<int, 4> one4 = deviceArray(std::vector<int>{-9}, make_uint4(1, 1, 1, 1));
  grid::Array<int, 2> one = grid::internal::decreaseArrayDimension<int, 4, 2>(one4);
  // With a single element, Min and Max must both return it.
  EXPECT_EQ(grid::Min<int>(one), -9);
  EXPECT_EQ(grid::Max<int>(one), -9);
  grid::freeArray(one4);

  // Random images whose extremes sit in partial tiles in both directions.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> dist(-100.0, 100.0);
  for (uint2 e : {make_uint2(100, 70), make_uint2(31, 65), make_uint2(64, 64)}) {
    std::vector<double> v(e.x * e.y);
    for (double& x : v) x = dist(rng);
    grid::Array<double, 4> d4 = deviceArray(v, make_uint4(e.x, e.y, 1, 1));
    grid::Array<double, 2> d = grid::internal::decreaseArrayDimension<double, 4, 2>(d4);
    EXPECT_EQ(grid::Max<double>(d), *std::max_element(v.begin(), v.end()));
    EXPECT_EQ(grid::Min<double>(d), *std::min_element(v.begin(), v.end()));
    std::vector<unsigned char> bytes(v.size());
    // Adding 100 maps [-100, 100) into [0, 200), which fits in unsigned char. The cast truncates,
    // so the byte extremes are recomputed from bytes rather than taken from v.
    for (std::size_t i = 0; i < v.size(); ++i) bytes[i] = static_cast<unsigned char>(v[i] + 100.0);
    grid::Array<unsigned char, 4> b4 = deviceArray(bytes, make_uint4(e.x, e.y, 1, 1));
    grid::Array<unsigned char, 2> b = grid::internal::decreaseArrayDimension<unsigned char, 4, 2>(b4);
    const uchar2 bm = grid::MinMax<unsigned char>(b);
    EXPECT_EQ(bm.x, *std::min_element(bytes.begin(), bytes.end()));
    EXPECT_EQ(bm.y, *std::max_element(bytes.begin(), bytes.end()));
    grid::freeArray(d4);
    grid::freeArray(b4);
  }
}

TEST(GridReduction, NanIsSkippedAndEmptyArraysThrow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> v = {nan, 3.0f, nan, -1.0f};
  std::vector<float> copy = v;
  grid::Array<float, 2> host = grid::arrayFromHostMemory<float>(copy.data(), make_uint2(2, 2));
  // 3 and -1 are the only numbers, so both NaN entries must be ignored.
  EXPECT_EQ(grid::Max<float>(host), 3.0f);  // host arrays are reduced too
  EXPECT_EQ(grid::Min<float>(host), -1.0f);
  // A value-initialised array has no elements, and Max reports an error for it instead of
  // returning a value.
  grid::Array<float, 2> empty{};
  EXPECT_EQ(errorText([&] { grid::Max<float>(empty); }), "grid::Max: the array has no elements");
}

TEST(GridFlip, ReversesEachAxis) {
  grid::Array<float, 4> r = deviceArray(std::vector<float>{1, 2, 3, 4, 5}, make_uint4(5, 1, 1, 1));
  grid::flipX<float>(r);
  EXPECT_EQ(hostValues(r), (std::vector<float>{5, 4, 3, 2, 1}));
  grid::freeArray(r);

  // 2 x 3 x 3 x 2 array holding its own index.
  const uint4 e = make_uint4(2, 3, 3, 2);
  std::vector<int> v(2 * 3 * 3 * 2);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int>(i);
  // at gives the linear index of (x, y, z, w) in the packed 2x3x3x2 layout, which is also the
  // value stored there. For example, at(1,2,0,1) = 1 + 2*(2 + 3*(0 + 3)) = 23.
  auto at = [&](unsigned x, unsigned y, unsigned z, unsigned w) { return static_cast<int>(x + 2 * (y + 3 * (z + 3 * w))); };
  struct Case {
    void (*flip)(grid::Array<int, 4>&);
    int axis;
  };
  for (Case c : {Case{grid::flipX<int>, 0}, Case{grid::flipY<int>, 1}, Case{grid::flipZ<int>, 2}}) {
    for (int onHost = 0; onHost < 2; ++onHost) {
      std::vector<int> hostCopy = v;
      // Each flip runs on both a packed host array and a device copy. The host array is built over
      // hostCopy's storage, so it is not freed.
      grid::Array<int, 4> a = onHost ? grid_test::packedHost(hostCopy.data(), e) : deviceArray(v, e);
      c.flip(a);
      const std::vector<int> out = hostValues(a);
      for (unsigned w = 0; w < 2; ++w)
        for (unsigned z = 0; z < 3; ++z)
          for (unsigned y = 0; y < 3; ++y)
            for (unsigned x = 0; x < 2; ++x) {
              // The expected value is the original one at the mirrored coordinate, on the flipped
              // axis only. For axis 1, y = 0 reads the value from y = 2, while x, z and w stay the
              // same.
              const int want = at(c.axis == 0 ? 1 - x : x, c.axis == 1 ? 2 - y : y, c.axis == 2 ? 2 - z : z, w);
              ASSERT_EQ(out[at(x, y, z, w)], want) << "axis " << c.axis << " host " << onHost;
            }
      if (!onHost) grid::freeArray(a);
    }
  }
}

TEST(GridElementwise, SameResultForOneAndTwoThreads) {
  // 301 x 207 = 62307 elements, which is above kParallelThreshold (32768). With two OpenMP threads
  // the host loops may therefore split the rows between them.
  const uint4 e = make_uint4(301, 207, 1, 1);
  std::vector<float> v(e.x * e.y);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& x : v) x = dist(rng);
  std::vector<float> results[2];
  float maxima[2];
  for (int threads = 1; threads <= 2; ++threads) {
    // The thread count set here carries over to later parallel regions, so the loop leaves it at
    // 2.
    omp_set_num_threads(threads);
    grid::Array<float, 4> a = deviceArray(v, e);
    grid::div<float>(a, 3.0f);
    // Passing a as both operands makes the output alias the input.
    grid::add<float>(a, a);  // a + a through the array form
    results[threads - 1] = hostValues(a);
    grid::Array<float, 2> a2 = grid::internal::decreaseArrayDimension<float, 4, 2>(a);
    maxima[threads - 1] = grid::Max<float>(a2);
    grid::freeArray(a);
  }
  // memcmp compares bit patterns, so the two runs must agree exactly, not just within a tolerance.
  EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), v.size() * sizeof(float)), 0);
  EXPECT_EQ(maxima[0], maxima[1]);
  EXPECT_EQ(results[0][5], v[5] / 3.0f + v[5] / 3.0f);
}

}  // namespace
