/*
 * Tests Tracking through a tracker whose run does nothing. The tests cover constructor defaults
 * and log hooks, the colour table, the text listings, the track file name and write failure, and
 * the trajectory picture. File tests run in a fresh temporary directory that TearDown empties and
 * removes. The drawing test checks pixel colours against the frame-indexed colour table.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/tensor.h"
#include "tracking/tracking.h"

namespace {

// Tracking is abstract and its destructor protected, so the tests need this concrete subclass.
class TestTracker : public Tracking {
 public:
  using Tracking::Tracking;
  void run() override {}
};

CVector<std::string> names(const std::vector<std::string>& list) {
  CVector<std::string> v(static_cast<int>(list.size()));
  for (size_t i = 0; i < list.size(); ++i) v(static_cast<int>(i)) = list[i];
  return v;
}

std::string slurp(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0;
}

class TrackerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "trackingXXXXXX";
    // mkdtemp rewrites the XXXXXX suffix in place, so pattern becomes the created directory's
    // name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    mDir = pattern + "/";
  }
  void TearDown() override {
    for (const char* f : {"a.ppm", "b.ppm", "Tracks3.dat", "Tracks11.dat",
                          "tracks_in_000_010.ppm", "tracks_in_001_010.ppm"})
      std::remove((mDir + f).c_str());
    // The directory can only be removed once the files listed above are gone.
    std::remove(mDir.c_str());
  }
  std::string mDir;
};

}  // namespace

TEST(Tracking, ConstructorCopiesTheListAndSetsDefaults) {
  CVector<std::string> list = names({"f0.ppm", "f1.ppm", "f2.ppm"});
  TestTracker t(list, 1, 2);
  // Changing the caller's list after construction must not reach the tracker's own list.
  list(0) = "changed";
  EXPECT_EQ(t.mImageNames.size(), 3);
  EXPECT_EQ(t.mImageNames(0), "f0.ppm");
  EXPECT_EQ(t.mResultDir, "./");
  EXPECT_EQ(t.mTrackingDir, "./Tracking/");
  EXPECT_EQ(t.mStartFrame, 1);
  EXPECT_EQ(t.mSequenceLength, 2);
  EXPECT_FALSE(t.mShowTrackingOnline);
  EXPECT_TRUE(t.mTracks.empty());
  EXPECT_EQ(t.mStatusLog, nullptr);
  std::ofstream log;
  t.logStatus(&log);
  t.logTimerStatus(&log);
  EXPECT_EQ(t.mStatusLog, &log);
  EXPECT_EQ(t.mTimeLog, &log);
}

TEST(Tracking, ColourTableRunsFromBlueToMagenta) {
  TestTracker t(names({}), 0, 0);
  ASSERT_EQ(t.mColorCode.xSize(), 3);
  ASSERT_EQ(t.mColorCode.ySize(), 15000);
  struct Row {
    int r;
    float red, green, blue;
  } rows[] = {{0, 0, 0, 255},       {255, 0, 255, 255},   {300, 0, 255, 211},
              {511, 0, 255, 0},     {600, 88, 255, 0},    {900, 255, 123, 0},
              {1023, 255, 0, 0},    {1100, 255, 0, 76},   {1279, 255, 0, 255},
              {5000, 255, 0, 255},  {14999, 255, 0, 255}};
  for (const Row& row : rows) {
    EXPECT_EQ(t.mColorCode(0, row.r), row.red) << row.r;
    EXPECT_EQ(t.mColorCode(1, row.r), row.green) << row.r;
    EXPECT_EQ(t.mColorCode(2, row.r), row.blue) << row.r;
  }
}

TEST(Tracking, Listings) {
  TestTracker t(names({"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7"}), 5, 2);
  t.mTrackingDir = "res/Tracking/";
  testing::internal::CaptureStdout();
  t.showParameter();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Tracking: parameter setting:\n"
            "----------------------------\n"
            "   result directory: res/Tracking/\n"
            "     starting frame: 5\n"
            "    sequence length: 2\n"
            "\n");
  testing::internal::CaptureStdout();
  t.showInput();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "frame/time: 5 filename: a5\nframe/time: 6 filename: a6\n");
  // A range past the end of the list lists only the frames that exist.
  t.mSequenceLength = 10;
  testing::internal::CaptureStdout();
  t.showInput();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "frame/time: 5 filename: a5\nframe/time: 6 filename: a6\n"
            "frame/time: 7 filename: a7\n");
}

TEST_F(TrackerFiles, WriteTracksNamesTheFileAfterTheSequenceLength) {
  TestTracker t(names({"x"}), 0, 3);
  t.mResultDir = mDir;
  CTrack track(12, 20, 0, 1);
  track.mLabel = 2;
  track.mX = {13.5f, 15.0f};
  track.mY = {20.5f, 21.0f};
  track.mFlowVariation = {0.0f, 0.0f};
  t.mTracks = {CTrack(1, 1, 0, 1), track};
  ASSERT_TRUE(t.writeTracks());
  // The file is named after the sequence length 3, not after the number of tracks.
  EXPECT_EQ(slurp(mDir + "Tracks3.dat"), "3\n1\n2 3\n12 20 0\n13.5 20.5 1\n15 21 2\n");

  // The subdirectory was never created, so opening fails and the message must name the full path.
  t.mResultDir = mDir + "missing/";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(t.writeTracks());
  EXPECT_NE(testing::internal::GetCapturedStderr().find(mDir + "missing/Tracks3.dat"),
            std::string::npos);
}

TEST_F(TrackerFiles, ShowTrajectoriesDrawsOverABlendOfTwoFrames) {
  const int w = 16, h = 12;
  CTensor<float> a(w, h, 3, 100.0f);
  CTensor<float> b(w, h, 3, 200.0f);
  a.writeToPPM((mDir + "a.ppm").c_str());
  b.writeToPPM((mDir + "b.ppm").c_str());
  std::vector<std::string> list(11, mDir + "a.ppm");
  list[10] = mDir + "b.ppm";
  TestTracker t(names(list), 0, 11);
  t.mTrackingDir = mDir;

  testing::internal::CaptureStdout();
  t.showTrajectories(0, 10, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "no tracks computed yet!\n");
  EXPECT_FALSE(exists(mDir + "tracks_in_000_010.ppm"));

  // Long: 10 frames along row 2 from x = 2 to 11. Short: 6 frames on row 8.
  CTrack longTrack(2, 2, 0, 1);
  for (int k = 1; k <= 9; ++k) {
    // With the 0.75 offset truncated away, frame k is drawn at x = 2 + k, and the frame-0 start
    // point is at x = 2.
    longTrack.mX.push_back(2.0f + k + 0.75f);  // truncated when drawn
    longTrack.mY.push_back(2.25f);
    longTrack.mFlowVariation.push_back(0.0f);
  }
  CTrack shortTrack(2, 8, 0, 1);
  for (int k = 1; k <= 5; ++k) {
    shortTrack.mX.push_back(2.0f + k);
    shortTrack.mY.push_back(8.0f);
    shortTrack.mFlowVariation.push_back(0.0f);
  }
  CTrack late(6, 6, 1, 1);  // starts after the first frame: never drawn
  late.mX = {7.0f};
  late.mY = {6.0f};
  late.mFlowVariation = {0.0f};
  t.mTracks = {longTrack, shortTrack, late};

  t.showTrajectories(0, 10, true);
  CTensor<float> pic;
  pic.readFromPPM((mDir + "tracks_in_000_010.ppm").c_str());
  ASSERT_EQ(pic.xSize(), w);
  auto colour = [&](int x, int y) {
    return std::vector<float>{pic(x, y, 0), pic(x, y, 1), pic(x, y, 2)};
  };
  using C = std::vector<float>;
  // Background 0.7 * 100 + 0.3 * 200.
  EXPECT_NEAR(pic(0, 11, 0), 130.0f, 1.0f);
  // Each segment ends in the colour of its frame; the next segment starts on
  // top of it, so pixel 2 + f carries row f + 1.
  EXPECT_EQ(colour(2, 2), (C{0, 1, 255}));
  // Pixel 5 belongs to frame 3 and is overwritten by the segment toward frame 4 in row 4's colour
  // (0, 4, 255).
  EXPECT_EQ(colour(5, 2), (C{0, 4, 255}));
  EXPECT_EQ(colour(11, 2), (C{0, 9, 255}));
  // The square outline around the last point, its centre left as drawn.
  for (auto [x, y] : {std::pair<int, int>{10, 1}, {11, 1}, {12, 1}, {10, 3}, {12, 3}, {12, 2}})
    EXPECT_EQ(colour(x, y), (C{0, 9, 255})) << x << "," << y;
  // The outline spans x 10 to 12, so pixel 13 stays background.
  EXPECT_NEAR(pic(13, 2, 0), 130.0f, 1.0f);
  // The short trajectory and the late one are not drawn.
  EXPECT_NEAR(pic(4, 8, 0), 130.0f, 1.0f);
  EXPECT_NEAR(pic(6, 6, 0), 130.0f, 1.0f);

  // Without onlyComplete the short one is drawn; k = n never happens for a
  // trajectory that started before the first frame, so no square is drawn.
  t.showTrajectories(1, 9, false);
  pic.readFromPPM((mDir + "tracks_in_001_010.ppm").c_str());
  // In the window 1..9 the short trajectory draws frames 1 to 5 at x = 3 to 7. Pixel 4 (frame 2)
  // is overwritten by the segment toward frame 3.
  EXPECT_EQ(colour(4, 8), (C{0, 3, 255}));
  EXPECT_EQ(colour(7, 8), (C{0, 5, 255}));
  EXPECT_NEAR(pic(8, 9, 0), 130.0f, 1.0f);
  EXPECT_NEAR(pic(2, 8, 0), 130.0f, 1.0f);  // frame 0 lies before the range
  // A trajectory starting at the first frame gets its square at k = n.
  EXPECT_EQ(colour(8, 6), (C{0, 2, 255}));
  EXPECT_EQ(colour(6, 5), (C{0, 2, 255}));
}

TEST_F(TrackerFiles, ShowTrajectoriesRejectsFramesOutsideTheList) {
  TestTracker t(names({mDir + "a.ppm", mDir + "a.ppm"}), 0, 2);
  t.mTrackingDir = mDir;
  t.mTracks = {CTrack(1, 1, 0, 1)};
  // Cases: last = 2 equals the list size, first is negative, count is negative, and INT_MAX + 1
  // exceeds the list but is computed without wrapping.
  for (auto [first, count] : {std::pair<int, int>{0, 2}, {-1, 1}, {1, -1}, {2147483647, 1}}) {
    testing::internal::CaptureStdout();
    t.showTrajectories(first, count, false);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("not all in the frame list"),
              std::string::npos);
  }
}
