/*
 * Tests the frame sources and their helpers: natural name order, scaled sizes, frame selection
 * from folders and ".bmf" lists, error types for bad inputs, and the conversion of byte arrays to
 * colour planes. Each test builds its inputs in its own scratch folder.
 */
#include "motionseg/frame_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/synthetic.h"
#include "motionseg/pipeline.h"

namespace fs = std::filesystem;

namespace {

std::string scratch(const std::string& name) {
  // The folder is removed first, so files left by an earlier run cannot change the listing.
  const std::string dir = ::testing::TempDir() + "frame_source_" + name + "/";
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

}  // namespace

TEST(FrameSource, NaturalOrderComparesDigitRunsByValue) {
  std::vector<std::string> names = {"f10.png", "f9.png", "f010a.png", "f2.png", "g1.png",
                                    "f1.png",  "f002.png", "F3.png"};
  std::sort(names.begin(), names.end(), motionseg::naturalLess);
  // "F3.png" comes first because 'F' sorts before 'f'. "f010a.png" follows "f10.png" because, once
  // the values tie, '.' sorts before 'a'.
  const std::vector<std::string> expected = {"F3.png", "f1.png", "f002.png", "f2.png",
                                             "f9.png", "f10.png", "f010a.png", "g1.png"};
  EXPECT_EQ(names, expected);
  // Equal names must not compare as less.
  EXPECT_FALSE(motionseg::naturalLess("a1", "a1"));
}

TEST(FrameSource, ScaledSizeKeepsTheAspectWithAnEvenHeight) {
  struct Case {
    int w, h, scale, ew, eh;
  } cases[] = {{768, 576, 640, 640, 480}, {768, 576, 0, 768, 576}, {100, 75, 50, 50, 38},
               {101, 77, 33, 33, 26},     {64, 48, 128, 128, 96},  {1000, 1, 10, 10, 2}};
  for (const Case& c : cases) {
    int w = 0, h = 0;
    motionseg::scaledSize(c.w, c.h, c.scale, w, h);
    EXPECT_EQ(w, c.ew) << c.w << "x" << c.h << " to " << c.scale;
    EXPECT_EQ(h, c.eh) << c.w << "x" << c.h << " to " << c.scale;
  }
}

TEST(FrameSource, FolderAndListSelectTheSameFramesInNaturalOrder) {
  const std::string dir = scratch("folder");
  SyntheticSequence sequence;
  sequence.width = 20;
  sequence.height = 10;
  sequence.frames = 12;
  sequence.objects.push_back({2, 2, 5, 5, 1.0f, 0.0f, 3});
  // Unpadded numbers: byte order would put frame10 before frame2.
  for (int t = 0; t < sequence.frames; ++t)
    sequence.frame(t).writeToPPM((dir + "frame" + std::to_string(t) + ".ppm").c_str());
  // This file is not an image, so the folder source must skip it.
  std::ofstream(dir + "notes.txt") << "not a frame";
  {
    std::ofstream list(dir + "seq.bmf");
    list << "12 1\n";
    for (int t = 0; t < 12; ++t) list << "frame" << t << ".ppm\n";
  }

  for (const std::string& input : {dir, dir + "seq.bmf"}) {
    auto source = motionseg::openFrameSource(input, 8, 3);
    ASSERT_EQ(source->frameCount(), 3) << input;
    EXPECT_EQ(source->width(), 20);
    EXPECT_EQ(source->height(), 10);
    CTensor<float> frame;
    // Start 8 plus index 2 is frame10. In byte order, index 10 would be frame8.
    source->frame(2, frame);
    CTensor<float> expected;
    expected.readFromPPM((dir + "frame10.ppm").c_str());
    ASSERT_EQ(frame.size(), expected.size());
    EXPECT_TRUE(std::equal(frame.data(), frame.data() + frame.size(), expected.data())) << input;
    // Frames past the end are cut off, not an error.
    EXPECT_EQ(motionseg::openFrameSource(input, 10, 50)->frameCount(), 2);
  }

  // The fingerprint changes with the selection and the scaling.
  const std::string base = motionseg::openFrameSource(dir, 0, 4)->fingerprint();
  EXPECT_EQ(motionseg::openFrameSource(dir, 0, 4)->fingerprint(), base);
  EXPECT_NE(motionseg::openFrameSource(dir, 1, 4)->fingerprint(), base);
  EXPECT_NE(motionseg::openFrameSource(dir, 0, 5)->fingerprint(), base);
  // A scaled source differs from the unscaled one with the same selection.
  EXPECT_NE(motionseg::openFrameSource(dir, 0, 4, 10)->fingerprint(), base);

  auto scaled = motionseg::openFrameSource(dir, 0, 1, 10);
  CTensor<float> small;
  scaled->frame(0, small);
  EXPECT_EQ(small.xSize(), 10);
  // 20x10 to 10 gives h = 5; llround(2.5) rounds away from zero to 3, so the height is 6.
  EXPECT_EQ(small.ySize(), 6);
}

TEST(FrameSource, BadInputsRaiseArgumentOrFileErrors) {
  const std::string dir = scratch("bad");
  fs::create_directories(dir + "empty");
  std::ofstream(dir + "short.bmf") << "3 1\nframe0.ppm\n";
  std::ofstream(dir + "zero.bmf") << "0 1\n";
  CTensor<float>(8, 6, 3, 1.0f).writeToPPM((dir + "a.ppm").c_str());
  fs::create_directories(dir + "sizes");
  CTensor<float>(8, 6, 3, 1.0f).writeToPPM((dir + "sizes/a1.ppm").c_str());
  CTensor<float>(9, 6, 3, 1.0f).writeToPPM((dir + "sizes/a2.ppm").c_str());

  EXPECT_THROW(motionseg::openFrameSource(dir + "missing.mp4"), motionseg::EFileError);
  EXPECT_THROW(motionseg::openFrameSource(dir + "empty"), motionseg::EFileError);
  EXPECT_THROW(motionseg::openFrameSource(dir + "short.bmf"), motionseg::EFileError);
  EXPECT_THROW(motionseg::openFrameSource(dir + "zero.bmf"), motionseg::EFileError);
  // A single image holds one frame, so start 1 is past its end.
  EXPECT_THROW(motionseg::openFrameSource(dir + "a.ppm", 1), motionseg::EArgumentError);
  EXPECT_THROW(motionseg::openFrameSource(dir + "a.ppm", -1), motionseg::EArgumentError);
  EXPECT_THROW(motionseg::openFrameSource(dir + "a.ppm", 0, 0), motionseg::EArgumentError);
  // A width that scales the frames beyond the pixel limit, before any frame is made.
  EXPECT_THROW(motionseg::openFrameSource(dir + "sizes", 0, -1, 100000), motionseg::EArgumentError);
  // The height here is 1.5e9, still inside the clamp in scaledSize, and the pixel limit then
  // refuses the size.
  EXPECT_THROW(motionseg::openFrameSource(dir + "a.ppm", 0, -1, 2000000000), motionseg::EArgumentError);
  auto sizes = motionseg::openFrameSource(dir + "sizes");
  CTensor<float> frame;
  // The 9-pixel-wide second frame is caught when it is read, not when the source is opened.
  EXPECT_THROW(sizes->frame(1, frame), motionseg::EFileError);
  EXPECT_THROW(motionseg::arrayFrameSource(nullptr, 1, 2, 2), motionseg::EArgumentError);
}

TEST(FrameSource, ArrayFramesBecomeColourPlanes) {
  // Two 2x3 frames (H x W), RGB interleaved.
  std::vector<std::uint8_t> data(2 * 2 * 3 * 3);
  // Each byte holds its own index, so a plane value shows which byte it came from.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  auto source = motionseg::arrayFrameSource(data.data(), 2, 2, 3, 25.0);
  EXPECT_EQ(source->frameCount(), 2);
  EXPECT_EQ(source->width(), 3);
  EXPECT_EQ(source->height(), 2);
  EXPECT_EQ(source->frameRate(), 25.0);
  CTensor<float> frame;
  source->frame(1, frame);
  // Frame 1, pixel (x 2, y 1) starts at byte 18 + (1 * 3 + 2) * 3 = 33.
  EXPECT_EQ(frame(2, 1, 0), 33.0f);
  EXPECT_EQ(frame(2, 1, 1), 34.0f);
  EXPECT_EQ(frame(2, 1, 2), 35.0f);
  data[0] = 200;  // the source holds its own copy
  source->frame(0, frame);
  EXPECT_EQ(frame(0, 0, 0), 0.0f);
  // The changed first byte changes the content hash, so the two fingerprints differ.
  EXPECT_NE(motionseg::arrayFrameSource(data.data(), 2, 2, 3)->fingerprint(), source->fingerprint());
}
