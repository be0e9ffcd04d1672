/*
 * Checks saveImage byte for byte against the files it writes: float colour arrays from device
 * memory, scaled and unscaled, byte arrays scaled modulo 256, and a grey PGM. It also checks the
 * exceptions for a grey array under a PPM name and for a four-layer array.
 */
#include "grid/tools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "grid/test_util.h"

namespace {

using grid_test::deviceArray;
using grid_test::errorText;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(GridSaveImage, ScaledColourImageFromDevice) {
  // 2 x 1 pixels, three planes, values scaled by 255 then truncated to bytes.
  const std::vector<float> planes = {1.0f, 0.5f, 0.1f, 0.0f, 0.2f, 0.999f};
  grid::Array<float, 4> d4 = deviceArray(planes, make_uint4(2, 1, 3, 1));
  grid::Array<float, 3> d = grid::internal::decreaseArrayDimension<float, 4, 3>(d4);
  const std::string path = ::testing::TempDir() + "grid_save.ppm";
  grid::saveImage<float>(d, path, true);
  // Pixel 0 takes each plane's first entry, 1.0, 0.1 and 0.2, giving 255, 25 (from 25.5) and 51.
  // Pixel 1 takes 0.5, 0.0 and 0.999, giving 127, 0 and 254 (from 254.745).
  const std::string expected = std::string("P6 \n2 1 \n255\n") + char(255) + char(25) + char(51) + char(127) +
                               char(0) + char(254);
  EXPECT_EQ(readFile(path), expected);
  // Unscaled, only 1.0 survives truncation, as byte 1.
  grid::saveImage<float>(d, path, false);
  EXPECT_EQ(readFile(path), std::string("P6 \n2 1 \n255\n") + char(1) + char(0) + char(0) + char(0) + char(0) +
                                char(0));
  std::remove(path.c_str());
  grid::freeArray(d4);
}

TEST(GridSaveImage, BytesScaleModulo256AndGreyImages) {
  std::vector<unsigned char> planes = {0, 1, 2, 3, 4, 5};
  grid::Array<unsigned char, 3> h = grid::arrayFromHostMemory<unsigned char>(planes.data(), 1, 2, 3);
  const std::string ppm = ::testing::TempDir() + "grid_bytes.ppm";
  grid::saveImage<unsigned char>(h, ppm, true);
  // Pixel (0,0) = planes 0, 2, 4; pixel (0,1) = 1, 3, 5; each times 255 mod 256.
  EXPECT_EQ(readFile(ppm), std::string("P6 \n1 2 \n255\n") + char(0) + char(254) + char(252) + char(255) + char(253) +
                               char(251));
  EXPECT_EQ(planes[1], 1);  // the array itself is not changed
  std::remove(ppm.c_str());

  grid::Array<float, 4> g4 = deviceArray(std::vector<float>{0.0f, 0.5f, 1.0f}, make_uint4(3, 1, 1, 1));
  grid::Array<float, 2> g = grid::internal::decreaseArrayDimension<float, 4, 2>(g4);
  const std::string pgm = ::testing::TempDir() + "grid_grey.pgm";
  grid::saveImage<float>(g, pgm, true);
  // 0.5 times 255 is 127.5, written as 127. The grey header has no spaces before its newlines,
  // unlike the colour one.
  EXPECT_EQ(readFile(pgm), std::string("P5\n3 1\n255\n") + char(0) + char(127) + char(255));
  std::remove(pgm.c_str());
  // The 2-D overload writes grey images only, so a .ppm name throws.
  EXPECT_THROW(grid::saveImage<float>(g, ::testing::TempDir() + "grid_grey.ppm", false), std::runtime_error);
  grid::freeArray(g4);
}

TEST(GridSaveImage, RejectsOtherLayerCounts) {
  grid::Array<float, 4> d4 = grid::mallocDeviceArray<float>(make_uint4(4, 3, 4, 1), grid::PITCHED);
  grid::Array<float, 3> d = grid::internal::decreaseArrayDimension<float, 4, 3>(d4);
  // Four layers fail the three-layer check before any tensor is built. The message begins with a
  // newline and carries the source file and line before the dimensions.
  const std::string text = errorText([&] { grid::saveImage<float>(d, ::testing::TempDir() + "x.ppm", false); });
  EXPECT_EQ(text.front(), '\n');
  const std::string tail = ": saveImage() does not support writing color image from Array with dimensions (4x3x4)\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_NE(text.find("tools.cpp:"), std::string::npos);
  grid::freeArray(d4);
}

}  // namespace
