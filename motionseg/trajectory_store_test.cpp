#include "motionseg/trajectory_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "motionseg/errors.h"

namespace motionseg {
namespace {

namespace fs = std::filesystem;

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

CTrack track(int x, int y, int frame, std::vector<float> xs) {
  CTrack t(x, y, frame, 4);
  t.mX = xs;
  for (float v : xs) {
    t.mY.push_back(-v);
    t.mFlowVariation.push_back(0.5f * v);
  }
  return t;
}

// Trajectories handed over in the order they stop come back in the order
// the tracker seeded them, bit for bit; the stamp and any damage are told.
TEST(TrajectoryStore, ReadsBackInSeedingOrderBitForBitAndNamesDamage) {
  const std::string dir = ::testing::TempDir() + "trajectory_store/";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = dir + "trajectories.bin";

  CTrack odd = track(7, 9, 4, {7.25f, 1e-7f, -0.0f});
  odd.mY = {9.5f, 3.4028235e38f, std::numeric_limits<float>::quiet_NaN()};
  odd.mStopped = true;
  odd.mLabel = 5;  // not saved: the windows' clustering sets it
  odd.mLevel = 2;
  // Stop order: frame 4, then frame 0 (row 3 before row 1), a pointless one.
  const std::vector<CTrack> handed{odd, track(9, 3, 0, {9.5f}), track(1, 3, 0, {1.0f, 2.0f}),
                                   track(30, 1, 0, {}), track(2, 1, 2, {2.5f})};
  const std::vector<int> seeded{3, 2, 1, 4, 0};  // (frame, row, column) order
  {
    CTrajectoryWriter writer(path, "stamp\nwith lines\n");
    for (const CTrack& t : handed) writer.add(t);
    writer.commit();
  }
  CTrajectoryStore store;
  ASSERT_TRUE(store.open(path, "stamp\nwith lines\n"));
  ASSERT_EQ(store.size(), handed.size());
  for (std::size_t i = 0; i < seeded.size(); ++i) {
    const CTrack& t = handed[static_cast<std::size_t>(seeded[i])];
    CTrack back;
    store.read(i, back);
    EXPECT_EQ(store.span(i), std::make_pair(t.mStartFrame, t.mStartFrame + static_cast<int>(t.mX.size())));
    EXPECT_EQ(back.mStartX, t.mStartX) << i;
    EXPECT_EQ(back.mStartY, t.mStartY);
    EXPECT_EQ(back.mStartFrame, t.mStartFrame);
    EXPECT_EQ(back.mLevel, t.mLevel);
    EXPECT_EQ(back.mStopped, t.mStopped);
    EXPECT_EQ(back.mLabel, -1);
    for (const auto member : {&CTrack::mX, &CTrack::mY, &CTrack::mFlowVariation}) {
      const std::vector<float>& got = back.*member;
      const std::vector<float>& expected = t.*member;
      ASSERT_EQ(got.size(), expected.size());
      for (std::size_t k = 0; k < got.size(); ++k)
        EXPECT_EQ(std::memcmp(&got[k], &expected[k], sizeof(float)), 0) << i << " " << k;
    }
  }
  // Reading again, in another order, gives the same.
  CTrack first, last;
  store.read(4, last);
  store.read(0, first);
  EXPECT_EQ(first.mStartX, 30);
  EXPECT_EQ(last.mStartX, 7);

  EXPECT_FALSE(store.open(path, "stamp\n"));
  EXPECT_FALSE(store.open(dir + "missing.bin", "stamp\nwith lines\n"));
  {
    // Never committed: nothing under the final name.
    CTrajectoryWriter writer(dir + "unfinished.bin", "s");
    writer.add(odd);
  }
  EXPECT_FALSE(fs::exists(dir + "unfinished.bin"));

  const std::string data = bytesOf(path);
  std::string recount = data;
  recount[recount.size() - 8] ^= 1;  // the count at the end
  std::string tag = data;
  tag[data.find("stamp\nwith lines\n") + 17] = 7;  // the first record's tag
  for (const std::string& damaged :
       {std::string(), std::string("other data"), data.substr(0, 30), data.substr(0, data.size() - 1),
        data.substr(0, data.size() - 9), data + "x", recount, tag}) {
    writeBytes(dir + "damaged.bin", damaged);
    try {
      store.open(dir + "damaged.bin", "stamp\nwith lines\n");
      ADD_FAILURE() << "accepted " << damaged.size() << " bytes";
    } catch (const EFileError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(dir + "damaged.bin: ", 0), 0u) << e.what();
    }
  }
  // Cut short after it was opened: the trajectory that is gone cannot be read.
  writeBytes(dir + "damaged.bin", data);
  ASSERT_TRUE(store.open(dir + "damaged.bin", "stamp\nwith lines\n"));
  fs::resize_file(dir + "damaged.bin", data.size() / 2);
  CTrack gone;
  EXPECT_THROW(store.read(3, gone), EFileError);  // the last one handed over
}

}  // namespace
}  // namespace motionseg
