/*
 * Tests conversions between planar arrays, which keep one z-layer per channel, and interleaved
 * four-component pixels, in both directions and with optional normalisation for bytes. Also tests
 * component-wise type casts between arrays of equal extents. Inputs are small host vectors, either
 * wrapped with arrayFromHostMemory or copied to the device, and outputs are compared exactly.
 * Error cases compare the full message, which begins with the signature of the failing convert
 * overload. They cover wrong extents and arrays on different devices.
 */
#include "grid/algorithms/conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "grid/algorithms/basic.h"
#include "grid/test_util.h"

namespace {

using grid_test::deviceArray;
using grid_test::errorText;
using grid_test::hostValues;

// These are the two overload signatures that begin the error messages of the planar and
// interleaved conversions.
const char* kToPlanar = "void grid::convert(grid::Array<float, 3>&, const grid::Array<float4, 2>&, cudaStream_t)";
const char* kToInterleaved =
    "void grid::convert(grid::Array<float4, 2>&, const grid::Array<float, 3>&, float, cudaStream_t)";

TEST(GridChannelConversion, PlanesToFloat4Image) {
  // 2 x 2 image, three planes, on the host.
  std::vector<float> planes = {1, 2, 3, 4, 10, 20, 30, 40, 100, 200, 300, 400};
  // arrayFromHostMemory takes x, y and z here: two by two pixels in three planes, where plane z
  // holds channel z, so pixel 3 reads 4, 40 and 400.
  grid::Array<float, 3> in = grid::arrayFromHostMemory<float>(planes.data(), 2, 2, 3);
  std::vector<float4> pixels(4);
  grid::Array<float4, 2> out = grid::arrayFromHostMemory<float4>(pixels.data(), make_uint2(2, 2));
  // With three planes, the fourth component of every pixel gets the fill value 1.0f.
  grid::convert(out, in, 1.0f);
  EXPECT_EQ(pixels[3].x, 4.0f);
  EXPECT_EQ(pixels[3].y, 40.0f);
  EXPECT_EQ(pixels[3].z, 400.0f);
  for (const float4& p : pixels) EXPECT_EQ(p.w, 1.0f);

  // A fourth plane is taken instead of the fill value, also on the device.
  std::vector<float> four = planes;
  // Appending -1 to -4 adds plane 3, so pixel 1 takes x = 2 from plane 0 and w = -2 from plane 3.
  four.insert(four.end(), {-1, -2, -3, -4});
  grid::Array<float, 4> in4 = deviceArray(four, make_uint4(2, 2, 4, 1));
  grid::Array<float4, 2> dev = grid::mallocDeviceArray<float4>(make_uint2(2, 2), grid::PITCHED);
  grid::Array<float, 3> in3 = grid::internal::decreaseArrayDimension<float, 4, 3>(in4);
  grid::convert(dev, in3, 1.0f);
  const std::vector<float4> got = hostValues(dev);
  EXPECT_EQ(got[1].x, 2.0f);
  EXPECT_EQ(got[1].w, -2.0f);
  grid::freeArray(in4);
  grid::freeArray(dev);

  std::vector<float> grey(4);
  grid::Array<float, 3> in1 = grid::arrayFromHostMemory<float>(grey.data(), 2, 2, 1);
  // A single plane is rejected, because the planar input needs 3 or 4 layers.
  EXPECT_EQ(errorText([&] { grid::convert(out, in1, 1.0f); }),
            std::string(kToInterleaved) + ":   wrong 'in' array extents.\n 'in'  extents are (2, 2, 1)\n" +
                " expected extents.z == 3 or 4 \n");
  // wide has as many pixels as out (4 x 1 against 2 x 2), but x and y must match one for one, so
  // it is rejected.
  grid::Array<float, 3> wide = grid::arrayFromHostMemory<float>(planes.data(), 4, 1, 3);
  EXPECT_EQ(errorText([&] { grid::convert(out, wide, 1.0f); }),
            std::string(kToInterleaved) + ":   wrong 'out' array extents.\n 'in'  extents are (4, 1, 3)\n" +
                " 'out' extents are (2, 2)\n expected extents for 'out' are (4, 1)\n");
}

TEST(GridChannelConversion, Float4ImageToPlanes) {
  const std::vector<float4> pixels = {make_float4(1, 2, 3, 4), make_float4(5, 6, 7, 8), make_float4(9, 10, 11, 12)};
  grid::Array<float4, 4> img4 = deviceArray(pixels, make_uint4(3, 1, 1, 1));
  grid::Array<float4, 2> img = grid::internal::decreaseArrayDimension<float4, 4, 2>(img4);
  // With 3 layers only x, y and z of each pixel are written; with 4 layers w is written too.
  for (unsigned layers : {3u, 4u}) {
    grid::Array<float, 4> p4 = grid::mallocDeviceArray<float>(make_uint4(3, 1, layers, 1), grid::PITCHED);
    // Pre-filling with -1 would expose any plane element that convert skipped.
    grid::set<float>(p4, -1.0f);
    grid::Array<float, 3> p = grid::internal::decreaseArrayDimension<float, 4, 3>(p4);
    grid::convert(p, img);
    // Plane z lists component z of the three pixels in order: the x values 1, 5, 9, then the y
    // values 2, 6, 10, then the z values.
    std::vector<float> want = {1, 5, 9, 2, 6, 10, 3, 7, 11};
    if (layers == 4) want.insert(want.end(), {4, 8, 12});
    EXPECT_EQ(hostValues(p), want);
    grid::freeArray(p4);
  }
  grid::Array<float, 4> two4 = grid::mallocDeviceArray<float>(make_uint4(3, 1, 2, 1), grid::PITCHED);
  grid::Array<float, 3> two = grid::internal::decreaseArrayDimension<float, 4, 3>(two4);
  // Two layers are too few for the planar output.
  EXPECT_EQ(errorText([&] { grid::convert(two, img); }),
            std::string(kToPlanar) + ":   wrong 'out' array extents.\n 'in'  extents are (3, 1)\n" +
                " 'out' extents are (3, 1, 2)\n expected extents for 'out' are (3, 1, 3 or 4)\n");
  std::vector<float> host(9);
  grid::Array<float, 3> onHost = grid::arrayFromHostMemory<float>(host.data(), 3, 1, 3);
  // A host output with a device input is rejected. The message names the host side as HOST and the
  // device side by its number.
  EXPECT_EQ(errorText([&] { grid::convert(onHost, img); }),
            std::string(kToPlanar) +
                ":  arrays 'out' and 'in' must be on the same device. 'out' is on device HOST\n 'in' is on device 0\n");
  grid::freeArray(two4);
  grid::freeArray(img4);
}

TEST(GridChannelConversion, Bytes) {
  // Two byte pixels. The planar layout lists x of both pixels, then y, then z, which gives 0, 51,
  // 128, 1, 255, 2.
  const std::vector<uchar4> pixels = {make_uchar4(0, 128, 255, 7), make_uchar4(51, 1, 2, 3)};
  std::vector<uchar4> px = pixels;
  grid::Array<uchar4, 2> img = grid::arrayFromHostMemory<uchar4>(px.data(), make_uint2(2, 1));
  std::vector<unsigned char> planes(6);
  grid::Array<unsigned char, 3> p = grid::arrayFromHostMemory<unsigned char>(planes.data(), 2, 1, 3);
  grid::convert(p, img);
  EXPECT_EQ(planes, (std::vector<unsigned char>{0, 51, 128, 1, 255, 2}));
  std::vector<uchar4> back(2);
  grid::Array<uchar4, 2> b = grid::arrayFromHostMemory<uchar4>(back.data(), make_uint2(2, 1));
  // Only three planes exist, so converting back fills w with 9.
  grid::convert(b, p, static_cast<unsigned char>(9));
  EXPECT_EQ(back[1].x, 51);
  EXPECT_EQ(back[1].w, 9);

  // Normalised forms: bytes / 255 and back with clamping and rounding.
  std::vector<float> norm(6);
  grid::Array<float, 3> n = grid::arrayFromHostMemory<float>(norm.data(), 2, 1, 3);
  // The boolean selects normalisation: true divides each byte by 255, while false copies the byte
  // value as a float.
  grid::convert<float>(n, img, true);
  EXPECT_EQ(norm[2], 128.0f / 255.0f);
  EXPECT_EQ(norm[1], 51.0f / 255.0f);
  grid::convert<float>(n, img, false);
  EXPECT_EQ(norm[2], 128.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The planes are {-0.5, 0.003}, {2, NaN} and {0.2, 1}. With normalisation each value is scaled
  // by 255, rounded and clamped to [0, 255], so 0.2 gives 51. The last argument, 200, fills w.
  std::vector<float> reals = {-0.5f, 0.003f, 2.0f, nan, 0.2f, 1.0f};
  grid::Array<float, 3> r = grid::arrayFromHostMemory<float>(reals.data(), 2, 1, 3);
  grid::convert<float>(b, r, true, 200);
  EXPECT_EQ(back[0].x, 0);
  EXPECT_EQ(back[1].x, 1);    // 0.765 rounds to 1
  EXPECT_EQ(back[0].y, 255);  // clamped
  EXPECT_EQ(back[1].y, 0);    // NaN
  EXPECT_EQ(back[0].z, 51);
  EXPECT_EQ(back[1].z, 255);
  EXPECT_EQ(back[0].w, 200);
  std::vector<double> raw = {300.7, -3.0, 12.9, 0, 0, 0};
  grid::Array<double, 3> d = grid::arrayFromHostMemory<double>(raw.data(), 2, 1, 3);
  // Without normalisation the doubles are truncated first: 300.7 gives 300 and 12.9 gives 12,
  // while -3 ends as 0.
  grid::convert<double>(b, d, false, 0);
  EXPECT_EQ(back[0].x, 44);  // 300 mod 256
  EXPECT_EQ(back[1].x, 0);   // negative values saturate at 0
  EXPECT_EQ(back[0].y, 12);
}

TEST(GridTypeConversion, ComponentCasts) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The six floats cover a negative fraction, a positive fraction, a value above the byte range,
  // NaN, and both signs far beyond the int range.
  const std::vector<float> f = {-1.7f, 2.9f, 300.0f, nan, 1e10f, -1e10f};
  const uint4 e = make_uint4(3, 2, 1, 1);
  grid::Array<float, 4> fd = deviceArray(f, e);
  grid::Array<int, 4> id = grid::mallocDeviceArray<int>(e, grid::PITCHED);
  // Converting to int truncates toward zero, turns NaN into 0, and saturates ±1e10 at the int
  // limits.
  grid::convert(id, fd);
  EXPECT_EQ(hostValues(id), (std::vector<int>{-1, 2, 300, 0, 2147483647, -2147483647 - 1}));
  grid::Array<unsigned char, 4> ud = grid::mallocDeviceArray<unsigned char>(e, grid::PITCHED);
  // Converting to unsigned char turns -1.7 into 0 and 300 into 44 (300 - 256). NaN gives 0, 1e10
  // gives 255 and -1e10 gives 0.
  grid::convert(ud, fd);
  EXPECT_EQ(hostValues(ud), (std::vector<unsigned char>{0, 2, 44, 0, 255, 0}));
  grid::convert(ud, id);  // low 8 bits
  // Through the int array, -1 becomes 255, INT_MAX becomes 255 and INT_MIN becomes 0.
  EXPECT_EQ(hostValues(ud), (std::vector<unsigned char>{255, 2, 44, 0, 255, 0}));
  grid::convert(fd, ud);
  // Bytes widen to float without change.
  EXPECT_EQ(hostValues(fd), (std::vector<float>{255, 2, 44, 0, 255, 0}));

  // Vector types convert component by component; host arrays are allowed.
  std::vector<float4> v = {make_float4(1.5f, -2.5f, 256.0f, 7.0f)};
  std::vector<uchar4> u(1);
  grid::Array<float4, 4> vh = grid_test::packedHost(v.data(), make_uint4(1, 1, 1, 1));
  grid::Array<uchar4, 4> uh = grid_test::packedHost(u.data(), make_uint4(1, 1, 1, 1));
  // Per component: 1.5 truncates to 1, -2.5 gives 0, 256 gives 0 and 7 stays 7.
  grid::convert(uh, vh);
  EXPECT_EQ(u[0].x, 1);
  EXPECT_EQ(u[0].y, 0);
  EXPECT_EQ(u[0].z, 0);
  EXPECT_EQ(u[0].w, 7);

  grid::Array<int, 4> other = grid::mallocDeviceArray<int>(make_uint4(3, 2, 2, 1), grid::PITCHED);
  // The extents differ only in z, and that is enough for the cast to be refused.
  EXPECT_EQ(errorText([&] { grid::convert(other, fd); }),
            "void grid::convert(grid::Array<Tout, 4>&, const grid::Array<Tin, 4>&, cudaStream_t) [with Tout = int; "
            "Tin = float]:   wrong 'out' array extents.\n 'in'  extents are (3, 2, 1, 1)\n 'out' extents are (3, 2, "
            "2, 1)\n expected are the same extents. \n");
  grid::Array<float4, 4> vd = deviceArray(v, make_uint4(1, 1, 1, 1));
  // Here the host output meets a device input, so the device check fails.
  EXPECT_EQ(errorText([&] { grid::convert(uh, vd); }),
            "void grid::convert(grid::Array<Tout, 4>&, const grid::Array<Tin, 4>&, cudaStream_t) [with Tout = uchar4; "
            "Tin = float4]:  arrays 'out' and 'in' must be on the same device. 'out' is on device HOST\n 'in' is on "
            "device 0\n");
  grid::freeArray(vd);
  grid::freeArray(other);
  grid::freeArray(fd);
  grid::freeArray(id);
  grid::freeArray(ud);
}

}  // namespace
