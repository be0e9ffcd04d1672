/*
 * Tests of the motion-segmentation driver: how run directories are named, what its constructor
 * creates and logs, which frame lists readBMF accepts, and where construction stops for models it
 * cannot set up. Each test gets its own temporary root from SetUp, holding a generated 24x16
 * sequence of three frames under data/seq. config() then writes a configuration that points data
 * and results into that root. Every test calls config() before it builds a driver, so the
 * constructor finds the frames and their list where SetUp put them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/motion_segmentation_velo.h"
#include "core/exceptions.h"
#include "core/synthetic.h"

namespace fs = std::filesystem;

namespace {

// A data tree with one short generated sequence "seq" and a configuration.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root carries the current test's name, so tests never share a tree. remove_all clears
    // what an earlier run left, so the directory and log checks see only this run's output.
    mRoot = ::testing::TempDir() + "driver_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    fs::remove_all(mRoot);
    SyntheticSequence sequence;
    sequence.width = 24;
    sequence.height = 16;
    sequence.frames = 3;
    // The driver reads the first frame for its size, so the 24x16 set here is what xSize and ySize
    // report. The three frames are why a length of 3 is named "all" and a length of 2 is not.
    sequence.write(mRoot + "data", "seq");
  }

  // The default extra line sets the flow subdirectory. Passing an empty string leaves the
  // flowDirIn key out, and the missing-key test depends on that.
  std::string config(const std::string& extra = "s flowDirIn flow\n") {
    const std::string path = mRoot + "test.cfg";
    // std::ofstream truncates, so each call rewrites test.cfg and only the last config() of a test
    // is in effect.
    std::ofstream(path) << "s dataDir " << mRoot << "data\ns resultDir " << mRoot << "res\n"
                        << "s trackingDirOut tracking\ns sparseSegmentationDirOut sparse\n"
                        << extra;
    return path;
  }

  std::string mRoot;
};

}  // namespace

// Checks only the name builder, with no files involved. Model and spacing come first. "_NOauto"
// follows for regions 3 and 1 but not for 0 or -1. Start and length follow as four digits each,
// unless the length reaches the frame count (50 or 70 of 50 frames, while 49 keeps the numbers),
// in which case "all" replaces them. Last comes nu with two decimals, zero-padded to ten
// characters, so 5.5 becomes 0000005.50.
TEST(RunDirectoryName, FollowsTheNamingScheme) {
  struct Case {
    int spacing, regions, start, length, frames;
    float nu;
    const char* expected;
  } cases[] = {
      {8, -1, 0, 20, 50, 60.0f, "res/Lanterna8_0000_0020_0000060.00"},
      {8, -1, 0, 50, 50, 60.0f, "res/Lanterna8_all_0000060.00"},
      {8, -1, 0, 70, 50, 60.0f, "res/Lanterna8_all_0000060.00"},
      {8, -1, 0, 49, 50, 60.0f, "res/Lanterna8_0000_0049_0000060.00"},
      {8, 3, 0, 20, 50, 60.0f, "res/Lanterna8_NOauto_0000_0020_0000060.00"},
      {8, 1, 0, 20, 50, 60.0f, "res/Lanterna8_NOauto_0000_0020_0000060.00"},
      {8, 0, 0, 20, 50, 60.0f, "res/Lanterna8_0000_0020_0000060.00"},
      {16, -1, 7, 12, 50, 60.0f, "res/Lanterna16_0007_0012_0000060.00"},
      {8, -1, 0, 20, 50, 5.5f, "res/Lanterna8_0000_0020_0000005.50"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MotionSegmentationVelo::runDirectoryName("res", Lanterna, c.spacing, c.regions,
                                                        c.start, c.length, c.frames, c.nu),
              c.expected);
}

// Start 0 and length 2 of a three-frame sequence give "0000_0002" rather than "all". The image
// list still holds all three frames of the list file, not just the two requested.
TEST_F(DriverTest, ConstructionBuildsTheRunTreeAndLogs) {
  MotionSegmentationVelo driver(Lanterna, config(), "seq", 0, 2, 8, 60.0f, -1);
  const std::string run = mRoot + "res/Lanterna8_0000_0002_0000060.00/seq/";
  EXPECT_EQ(driver.resultDir(), run);
  // The flow directory lies below the input data (dataDir/sequence/flowDirIn), not below the run
  // directory.
  EXPECT_EQ(driver.flowDir(), mRoot + "data/seq/flow/");
  EXPECT_EQ(driver.trackingDir(), run + "tracking/");
  EXPECT_EQ(driver.sparseSegmentationDir(), run + "sparse/");
  EXPECT_TRUE(fs::is_directory(run + "tracking"));
  EXPECT_TRUE(fs::is_directory(run + "sparse"));
  EXPECT_TRUE(fs::is_directory(mRoot + "data/seq/flow"));
  // The log names carry the sequence length.
  EXPECT_TRUE(fs::exists(run + "Status2.txt"));
  EXPECT_TRUE(fs::exists(run + "ComputationTime2.txt"));
  EXPECT_EQ(driver.xSize(), 24);
  EXPECT_EQ(driver.ySize(), 16);
  ASSERT_EQ(driver.imageNames().size(), 3);
  EXPECT_EQ(driver.imageNames()(2), mRoot + "data/seq/frame002.ppm");
}

// Without flowDirIn the flow directory is the input directory joined to an empty name, hence the
// doubled slash. Length 3 equals the frame count, so the run name uses "all".
TEST_F(DriverTest, MissingFlowKeyGivesTheInputDirectory) {
  MotionSegmentationVelo driver(Lanterna, config(""), "seq", 0, 3, 8, 60.0f, -1);
  EXPECT_EQ(driver.flowDir(), mRoot + "data/seq//");
  EXPECT_EQ(driver.resultDir(), mRoot + "res/Lanterna8_all_0000060.00/seq/");
}

TEST_F(DriverTest, SequenceListRules) {
  MotionSegmentationVelo driver(Lanterna, config(), "seq", 0, 2, 8, 60.0f, -1);
  const std::string dir = mRoot + "data/seq/";
  // The table pins down the list format. It holds a positive frame count, a second number, then
  // that many names separated by any whitespace, including blank lines; names beyond the count are
  // ignored. The extension must be .bmf in all lower or all upper case. A count that is zero,
  // negative, not a number, larger than the names given, or as large as 2000000000 is refused.
  struct Case {
    const char* file;
    const char* text;
    bool accepted;
  } cases[] = {
      {"layout.bmf", "3\n1 a.ppm\n  b.ppm\n\nc.ppm extra.ppm", true},
      {"upper.BMF", "1 1 a.ppm", true},
      {"mixed.Bmf", "1 1 a.ppm", false},
      {"nodot", "1 1 a.ppm", false},
      {"zero.bmf", "0 1", false},
      {"negative.bmf", "-2 1 a.ppm", false},
      {"short.bmf", "3 1 a.ppm b.ppm", false},
      {"garbage.bmf", "lots of frames", false},
      {"huge.bmf", "2000000000 1 a.ppm", false},
  };
  for (const Case& c : cases) {
    std::ofstream(dir + c.file) << c.text;
    // All cases go to one driver, so an accepted case replaces the image list and a refused one
    // must leave it as it was.
    EXPECT_EQ(driver.readBMF(dir + c.file), c.accepted) << c.file;
  }
  // A missing file is refused the same way as a malformed one.
  EXPECT_FALSE(driver.readBMF(dir + "missing.bmf"));
  // The last accepted list stays in place after the rejections.
  ASSERT_EQ(driver.imageNames().size(), 1);
  EXPECT_EQ(driver.imageNames()(0), dir + "a.ppm");
  // Reading layout.bmf again shows a refusal does not block a later good list: three names, with
  // "extra.ppm" beyond the count dropped.
  ASSERT_TRUE(driver.readBMF(dir + "layout.bmf"));
  ASSERT_EQ(driver.imageNames().size(), 3);
  EXPECT_EQ(driver.imageNames()(0), dir + "a.ppm");
  EXPECT_EQ(driver.imageNames()(2), dir + "c.ppm");
}

// The value 5 cast to VeloModel is refused after the result root exists but before any run
// directory is made. SSC gets its run directory and status log first and is refused afterwards.
// The two checks therefore tell at which step construction stops.
TEST_F(DriverTest, UnknownModelsStopAtTheRightStep) {
  // The driver throws; the program's main turns it into exit status 1.
  const std::string cfg = config();
  // A normal return from construction counts as a failure. An exception other than EFailure
  // escapes the lambda and fails the test.
  auto expectRefused = [&](VeloModel model) {
    try {
      MotionSegmentationVelo(model, cfg, "seq", 0, 2, 8, 60.0f, -1);
      ADD_FAILURE() << "model " << model << " was accepted";
    } catch (const EFailure& e) {
      EXPECT_STREQ(e.what(), "Error: Could not initialize given VeloModel");
    }
  };
  expectRefused(static_cast<VeloModel>(5));
  EXPECT_TRUE(fs::is_directory(mRoot + "res"));
  EXPECT_FALSE(fs::exists(mRoot + "res/Lanterna8_0000_0002_0000060.00"));
  expectRefused(SSC);
  EXPECT_TRUE(fs::exists(mRoot + "res/SSC8_0000_0002_0000060.00/seq/Status2.txt"));
}
