/*
 * These tests exercise the ".flo" reader and writers, the colour coding and the angular error with
 * GoogleTest. The FlowFile fixture gives each test a fresh directory made by mkdtemp, and path()
 * records each name it hands out. TearDown deletes those files first, then the old.dir
 * subdirectory, then the directory itself, because a directory can only be removed once it is
 * empty. Damaged files are built byte by byte with header() and put(), and stdout is captured
 * around the calls to check exactly which messages the printing overloads emit.
 */
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "flow/optic_flow.h"

namespace {

class FlowFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "flowfileXXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the real directory name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    mDir = pattern + "/";
  }
  void TearDown() override {
    for (const std::string& f : mFiles) std::remove(f.c_str());
    std::remove((mDir + "old.dir").c_str());
    std::remove(mDir.c_str());
  }
  // Registers the full name for TearDown; handing out the same name twice only means it is removed
  // twice.
  std::string path(const std::string& name) {
    mFiles.push_back(mDir + name);
    return mDir + name;
  }
  static std::vector<char> bytes(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    // A missing file yields an empty vector.
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
  }
  static void put(const std::string& name, const std::vector<char>& data) {
    std::ofstream out(name, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }

  std::string mDir;
  std::vector<std::string> mFiles;
};

// Sizes are copied in the host's byte order, as the writer stores them, so the result can be
// compared with the first 12 bytes of a written file.
std::vector<char> header(const char* tag, std::int32_t w, std::int32_t h) {
  std::vector<char> b(tag, tag + 4);
  b.resize(12);
  std::memcpy(&b[4], &w, 4);
  std::memcpy(&b[8], &h, 4);
  return b;
}

}  // namespace

TEST_F(FlowFile, RoundTripIsBitIdentical) {
  const float inf = std::numeric_limits<float>::infinity();
  const float values[] = {-0.0f, inf, -inf, 1e10f, -3.5e9f, 1e-40f, 0.25f,
                          std::numeric_limits<float>::quiet_NaN(), 7.0f, -1.0f, 2e9f, 0.0f};
  CTensor<float> flow(3, 2, 2);
  // The values are copied straight into the tensor's storage, so the checks below use accessors
  // and do not assume a plane layout.
  std::memcpy(flow.data(), values, sizeof(values));
  const std::string name = path("a.flo");
  testing::internal::CaptureStdout();
  COpticFlow::writeMiddlebury(flow, name.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  const std::vector<char> file = bytes(name);
  // A 12-byte header plus 6 pixels × 2 floats × 4 bytes gives 60.
  ASSERT_EQ(file.size(), 60u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 12), std::string(header("PIEH", 3, 2).data(), 12));
  // Pixels row by row, u then v.
  float first[4];
  std::memcpy(first, &file[12], sizeof(first));
  // memcmp compares bits, so NaN and -0 must survive exactly, where == would fail or pass by
  // accident.
  EXPECT_EQ(std::memcmp(&first[0], &flow(0, 0, 0), 4), 0);
  EXPECT_EQ(std::memcmp(&first[1], &flow(0, 0, 1), 4), 0);
  EXPECT_EQ(std::memcmp(&first[2], &flow(1, 0, 0), 4), 0);
  EXPECT_EQ(std::memcmp(&first[3], &flow(1, 0, 1), 4), 0);

  // Starting at 5 × 5 × 1 filled with 9 shows that reading resizes the tensor to 3 × 2 × 2.
  CTensor<float> back(5, 5, 1, 9.0f);
  ASSERT_TRUE(COpticFlow::readMiddlebury(name.c_str(), back, false));
  ASSERT_EQ(back.xSize(), 3);
  ASSERT_EQ(back.ySize(), 2);
  ASSERT_EQ(back.zSize(), 2);
  EXPECT_EQ(std::memcmp(back.data(), values, sizeof(values)), 0);
}

TEST_F(FlowFile, ExtensionCheckWarnsButWrites) {
  mkdir((mDir + "old.dir").c_str(), 0755);
  // Warnings follow the last dot in the whole path: "old.dir/c" warns because its last dot starts
  // ".dir/c", while "old.dir/a.flo" is accepted.
  struct Case {
    const char* name;
    bool warns;
  } cases[] = {{"a.FLO", true}, {"a.flo.bak", true}, {"noext", true}, {"old.dir/a.flo", false},
               {"b.flo", false}, {"old.dir/c", true}};
  CTensor<float> flow(1, 1, 2, 0.5f);
  for (const Case& c : cases) {
    const std::string name = path(c.name);
    testing::internal::CaptureStdout();
    COpticFlow::writeMiddlebury(flow, name.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.warns ? name + " should have extension '.flo'\n" : "") << c.name;
    // Every case is still written in full: 12 + 8 = 20 bytes.
    EXPECT_EQ(bytes(name).size(), 20u) << c.name;
  }
}

TEST_F(FlowFile, UnopenableFilesAreReported) {
  CTensor<float> flow(2, 2, 2, 1.0f);
  // The directory does not exist, so the writer cannot open the file and prints "Could not open".
  const std::string missingDir = mDir + "nodir/x.flo";
  testing::internal::CaptureStdout();
  COpticFlow::writeMiddlebury(flow, missingDir.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not open " + missingDir + "\n");

  const std::string missing = mDir + "missing.flo";
  for (bool verbose : {false, true}) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(COpticFlow::readMiddlebury(missing.c_str(), flow, verbose));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              verbose ? "Could not open " + missing + "\n" : "");
    // A failed read keeps the 2 × 2 tensor and its values.
    EXPECT_EQ(flow.xSize(), 2);
    EXPECT_EQ(flow(1, 1, 1), 1.0f);
  }

  // Callers that report errors themselves get the reason, nothing is printed.
  std::string problem;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(COpticFlow::writeMiddlebury(flow, missingDir.c_str(), problem));
  EXPECT_EQ(problem.rfind(missingDir + ": cannot open for writing (", 0), 0u) << problem;
  EXPECT_FALSE(COpticFlow::readMiddlebury(missing.c_str(), flow, problem));
  // The exact text holds because the reader maps a missing file to ENOENT's message.
  EXPECT_EQ(problem, missing + ": cannot open (No such file or directory)");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(flow(1, 1, 1), 1.0f);
}

TEST_F(FlowFile, ReportingWriterAndReaderRoundTrip) {
  CTensor<float> flow(3, 2, 2);
  for (std::size_t i = 0; i < flow.size(); ++i)
    flow.data()[i] = 0.5f * static_cast<float>(i) - 1.0f;
  // The reporting writer checks no extension, so this name produces no output.
  const std::string name = path("no-extension");
  std::string problem;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(COpticFlow::writeMiddlebury(flow, name.c_str(), problem)) << problem;
  CTensor<float> back;
  ASSERT_TRUE(COpticFlow::readMiddlebury(name.c_str(), back, problem)) << problem;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(back.size(), flow.size());
  EXPECT_EQ(std::memcmp(back.data(), flow.data(), sizeof(float) * flow.size()), 0);

  CTensor<float> onePlane(2, 2, 1, 0.0f);
  EXPECT_FALSE(COpticFlow::writeMiddlebury(onePlane, name.c_str(), problem));
  EXPECT_EQ(problem, name + ": a flow field needs two planes");
}

TEST_F(FlowFile, DamagedFilesAreRejectedAndLeaveTheTensor) {
  // Pads the header with the given number of zero floats.
  auto withData = [](std::vector<char> h, size_t floats) {
    h.resize(h.size() + 4 * floats, 0);
    return h;
  };
  // Each case fails a different check. 6 bytes fail the header read, 2^30 by 2^30 fails the size
  // limit, 0x7fffffff squared fails the same limit without overflowing, and 3 or 5 floats for a 2
  // by 1 field miss the required 28 bytes.
  struct Case {
    const char* what;
    std::vector<char> data;
  } cases[] = {
      {"empty", {}},
      {"header only in part", std::vector<char>{'P', 'I', 'E', 'H', 2, 0}},
      {"wrong tag", withData(header("PIEX", 2, 1), 4)},
      {"zero width", withData(header("PIEH", 0, 1), 0)},
      {"negative height", withData(header("PIEH", 2, -1), 4)},
      {"absurd size", withData(header("PIEH", 1 << 30, 1 << 30), 4)},
      {"overflowing size", withData(header("PIEH", 0x7fffffff, 0x7fffffff), 4)},
      {"one float short", withData(header("PIEH", 2, 1), 3)},
      {"trailing bytes", withData(header("PIEH", 2, 1), 5)},
  };
  for (const Case& c : cases) {
    const std::string name = path("damaged.flo");
    put(name, c.data);
    // A 3 × 3 × 2 tensor filled with 4 reveals any resize or partial write.
    CTensor<float> flow(3, 3, 2, 4.0f);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(COpticFlow::readMiddlebury(name.c_str(), flow, false)) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.what;
    EXPECT_EQ(flow.xSize(), 3) << c.what;
    EXPECT_EQ(flow(2, 2, 1), 4.0f) << c.what;
    // Verbose mode names the file, and so does the reported problem.
    testing::internal::CaptureStdout();
    COpticFlow::readMiddlebury(name.c_str(), flow, true);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind(name, 0), 0u) << c.what;
    std::string problem;
    EXPECT_FALSE(COpticFlow::readMiddlebury(name.c_str(), flow, problem)) << c.what;
    // The printed line equals problem plus a newline, since both read "name: reason".
    EXPECT_EQ(problem + "\n", printed) << c.what;
    EXPECT_EQ(flow(2, 2, 1), 4.0f) << c.what;
  }
}

TEST(FlowColour, CartesianToRGB) {
  const float h = 0.5f;
  struct Case {
    float x, y, r, g, b;
  } cases[] = {
      {0, 0, 0, 0, 0},          {1, 0, 255, 0, 0},        {0, 1, 64, 64, 255},
      {-1, 0, 0, 255, 0},       {0.5f, 0, 127, 0, 0},
      {h, h, 180, 0, 180},      {3, 0, 255, 0, 0},        {10, 10, 255, 0, 255},
      {-1, -1e-20f, 0, 255, 0}, {1, -1e-30f, 255, 0, 0},
  };
  for (const Case& c : cases) {
    float r = -1, g = -1, b = -1;
    COpticFlow::cartesianToRGB(c.x, c.y, r, g, b);
    EXPECT_EQ(r, c.r) << c.x << "," << c.y;
    EXPECT_EQ(g, c.g) << c.x << "," << c.y;
    EXPECT_EQ(b, c.b) << c.x << "," << c.y;
  }
  // Midway through the green-to-yellow (theta = 5pi/4) and yellow-to-red
  // (theta = 7pi/4) sectors.
  float r, g, b;
  // theta is 5π/4, so a = 5π/8 lies halfway into green-to-yellow: t = 0.5, and red is 127.5 before
  // truncation.
  COpticFlow::cartesianToRGB(-1.0f, -1.0f, r, g, b);
  EXPECT_NEAR(r, 127.0f, 1.0f);
  EXPECT_EQ(g, 255.0f);
  EXPECT_EQ(b, 0.0f);
  COpticFlow::cartesianToRGB(1.0f, -1.0f, r, g, b);
  EXPECT_EQ(r, 255.0f);
  EXPECT_NEAR(g, 127.0f, 1.0f);
  EXPECT_EQ(b, 0.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A zero sum shows that all three channels stay black.
  for (auto [x, y] : {std::pair<float, float>{nan, 0}, {0, nan}, {inf, inf}}) {
    COpticFlow::cartesianToRGB(x, y, r, g, b);
    EXPECT_EQ(r + g + b, 0.0f);
  }
}

TEST(FlowColour, FlowToImageScalesToFullBrightness) {
  const float scale = 2.0f;
  CTensor<float> flow(2, 1, 2, 0.0f);
  flow(0, 0, 0) = 3.0f * std::sqrt(2.0f) * scale;         // beyond full brightness
  // This pixel points along +v, so a = π/4 picks (64, 64, 255); at 60% that is 38.4, 38.4 and 153,
  // truncated to 38, 38 and 153.
  flow(1, 0, 1) = 0.6f * 2.0f * std::sqrt(2.0f) * scale;  // 60% brightness downwards
  CTensor<float> image;
  COpticFlow::flowToImage(flow, image, scale);
  ASSERT_EQ(image.xSize(), 2);
  ASSERT_EQ(image.zSize(), 3);
  EXPECT_EQ(image(0, 0, 0), 255.0f);
  EXPECT_EQ(image(0, 0, 1), 0.0f);
  EXPECT_EQ(image(1, 0, 0), 38.0f);
  EXPECT_EQ(image(1, 0, 1), 38.0f);
  EXPECT_EQ(image(1, 0, 2), 153.0f);
}

TEST(FlowError, AngularErrorSkipsUnknownReference) {
  CTensor<float> flow(3, 1, 2, 0.0f);
  flow(0, 0, 0) = 1.0f;
  flow(1, 0, 0) = 3.0f;
  flow(2, 0, 1) = -2.0f;
  // For identical fields, c = (len + 1) / (len + 1) = 1, so every pixel adds zero.
  EXPECT_NEAR(COpticFlow::angularError(flow, flow), 0.0f, 1e-2f);

  CTensor<float> reference(3, 1, 2, 0.0f);
  // Pixels 1 and 2 exceed 1e9 in magnitude, so they are skipped.
  reference(1, 0, 0) = 2e9f;  // unknown
  reference(2, 0, 1) = -1e10f;  // unknown
  // Only pixel 0 counts: (1, 0) against (0, 0) is 45 degrees.
  EXPECT_NEAR(COpticFlow::angularError(flow, reference), 45.0f, 1e-4f);

  // Pixel 0 becomes unknown as well, so count stays 0 and 0/0 gives NaN.
  reference(0, 0, 1) = -1e9f * 1.5f;
  EXPECT_TRUE(std::isnan(COpticFlow::angularError(flow, reference)));

  CTensor<float> other(2, 1, 2, 0.0f);
  // The size check runs first, so 2 × 1 against 3 × 1 throws before the planes are looked at.
  EXPECT_THROW(COpticFlow::angularError(flow, other), ETensorIncompatibleSize);
}
