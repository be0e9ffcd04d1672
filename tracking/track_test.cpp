/*
 * Checks CTrack's defaults and deep copies, the exact text of the track file and of the full
 * record form, and the readers' round trips. It also checks how both readers stop on damaged
 * input. Helpers build labelled tracks with zero flow variation and render a track file to a
 * string. One test writes the same tracks with several OpenMP thread counts under a decimal-comma
 * locale. It compares each result with a serial writeHeader and writeTrajectory pass.
 */
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "tracking/track.h"

namespace {

// Builds a level-1 track with one zero flow variation per point, which keeps mX, mY and
// mFlowVariation the same length.
CTrack labelled(int label, int x, int y, int frame, std::vector<std::pair<float, float>> points) {
  CTrack t(x, y, frame, 1);
  t.mLabel = label;
  for (auto [px, py] : points) {
    t.mX.push_back(px);
    t.mY.push_back(py);
    t.mFlowVariation.push_back(0.0f);
  }
  return t;
}

std::string trackFile(int length, const std::vector<CTrack>& tracks) {
  std::ostringstream out;
  NTrackFile::write(out, length, tracks);
  return out.str();
}

}  // namespace

TEST(Track, NewRecordDefaults) {
  CTrack t(12, 20, 3, 16);
  EXPECT_EQ(t.mStartX, 12);
  EXPECT_EQ(t.mStartY, 20);
  EXPECT_EQ(t.mStartFrame, 3);
  EXPECT_EQ(t.mLevel, 16);
  EXPECT_EQ(t.mLabel, -1);
  EXPECT_FALSE(t.mStopped);
  EXPECT_TRUE(t.mX.empty() && t.mY.empty() && t.mFlowVariation.empty());
  EXPECT_EQ(t.mEmbedding.size(), 0);
  ASSERT_EQ(t.mNeighbors.size(), 12);
  ASSERT_EQ(t.mNeighborDX.size(), 12);
  ASSERT_EQ(t.mNeighborDY.size(), 12);
  for (int j = 0; j < 12; ++j) {
    EXPECT_EQ(t.mNeighbors(j), -1);
    EXPECT_EQ(t.mNeighborDX(j), 1e9f);
    EXPECT_EQ(t.mNeighborDY(j), 1e9f);
  }
  // Copies are deep.
  CTrack copy = t;
  copy.mNeighbors(0) = 5;
  copy.mX.push_back(1.0f);
  EXPECT_EQ(t.mNeighbors(0), -1);
  EXPECT_TRUE(t.mX.empty());
}

TEST(TrackFile, LayoutAndNumberFormat) {
  // The documented example: one trajectory of label 2 in a 3-frame run.
  EXPECT_EQ(trackFile(3, {labelled(2, 12, 20, 0, {{13.5f, 20.5f}, {15.0f, 21.0f}})}),
            "3\n1\n2 3\n12 20 0\n13.5 20.5 1\n15 21 2\n");

  // Unlabelled trajectories are left out; a trajectory ended where it began
  // has one point; later starts count frames from their start.
  std::vector<CTrack> tracks = {
      labelled(-1, 1, 1, 0, {{2, 2}}),
      labelled(0, 4, 8, 2, {}),
      labelled(7, 5, 6, 3, {{123.456789f, 0.1f}, {1234567.0f, 1e-5f}}),
      labelled(-3, 9, 9, 0, {}),
  };
  // Label 7 starting at frame 3 with two points writes "7 3", then frames 4 and 5. With 6
  // significant digits, 123.456789 becomes 123.457 and 1234567 becomes 1.23457e+06.
  EXPECT_EQ(trackFile(20, tracks),
            "20\n2\n"
            "0 1\n4 8 2\n"
            "7 3\n5 6 3\n123.457 0.1 4\n1.23457e+06 1e-05 5\n");

  // With every label negative, the header announces 0 and nothing follows.
  for (CTrack& t : tracks) t.mLabel = -1;
  EXPECT_EQ(trackFile(20, tracks), "20\n0\n");

  // The caller's stream format does not leak into the file.
  std::ostringstream out;
  // With fixed notation and precision 2 on the caller's stream, 0.125 would print as 0.13. The
  // expected text shows the default notation with 6 digits, and the fixed flag is still set
  // afterwards.
  out.setf(std::ios::fixed);
  out.precision(2);
  NTrackFile::write(out, 3, {labelled(1, 0, 0, 0, {{0.125f, 3.0f}})});
  EXPECT_EQ(out.str(), "3\n1\n1 2\n0 0 0\n0.125 3 1\n");
  EXPECT_TRUE(out.flags() & std::ios::fixed);
}

namespace {

// Decimal comma and grouped thousands: the track file follows the stream's
// locale in every part of it.
struct CommaPunct : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // Grouping "\3" puts the separator every three digits, so 1234 prints as "1.234".
  std::string do_grouping() const override { return "\3"; }
};

}  // namespace

// The trajectories are formatted in blocks side by side: the file must be the
// text of one stream, trajectory by trajectory, for every thread count, with
// rounds of blocks that end inside a block and unlabelled trajectories
// anywhere.
TEST(TrackFile, ThreadCountDoesNotChangeTheText) {
  // A fixed seed makes the same 7001 tracks on every run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> coordinate(-20.0f, 5000.0f);
  std::vector<CTrack> tracks;
  // With 5 threads a round is 5120 tracks. The second round holds 1881, so its second block ends
  // at track 7001 with 857 of 1024. Labels run from -1 to 3, so unlabelled tracks are scattered
  // throughout.
  for (int i = 0; i < 7001; ++i) {
    const int label = static_cast<int>(rng() % 5) - 1;
    std::vector<std::pair<float, float>> points(rng() % 6);
    for (auto& p : points) p = {coordinate(rng), coordinate(rng)};
    // Start frames stay below 1500, the sequence length written in the header.
    tracks.push_back(labelled(label, static_cast<int>(rng() % 2000), 3, static_cast<int>(rng() % 1500), points));
  }
  const std::locale comma(std::locale::classic(), new CommaPunct);
  std::ostringstream reference;
  reference.imbue(comma);
  int count = 0;
  for (const CTrack& t : tracks) count += t.mLabel >= 0;
  NTrackFile::writeHeader(reference, 1500, count);
  for (const CTrack& t : tracks)
    if (t.mLabel >= 0) NTrackFile::writeTrajectory(reference, t);
  // These two checks make sure the locale really shaped the reference text, so the comparison
  // below tests it.
  ASSERT_NE(reference.str().find("1.2"), std::string::npos);  // grouped thousands
  ASSERT_NE(reference.str().find(','), std::string::npos);    // decimal commas

  // The thread count is saved and restored so later tests see the usual setting.
  const int saved = omp_get_max_threads();
  for (int threads : {1, 2, 3, 5}) {
    omp_set_num_threads(threads);
    std::ostringstream out;
    out.imbue(comma);
    NTrackFile::write(out, 1500, tracks);
    EXPECT_TRUE(out.str() == reference.str()) << threads << " threads";
  }
  omp_set_num_threads(saved);
}

TEST(TrackFile, ReaderReturnsWhatTheWriterWrote) {
  std::vector<CTrack> tracks = {
      labelled(2, 12, 20, 0, {{13.5f, 20.5f}, {15.0f, 21.0f}}),
      labelled(-1, 0, 0, 0, {}),
      labelled(0, 4, 8, 2, {}),
  };
  // The unlabelled track is not in the file. The first trajectory reads back with its start point,
  // giving 3 points.
  std::istringstream in(trackFile(3, tracks));
  int length = 0;
  std::vector<NTrackFile::Trajectory> read;
  ASSERT_TRUE(NTrackFile::read(in, length, read));
  EXPECT_EQ(length, 3);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].label, 2);
  ASSERT_EQ(read[0].points.size(), 3u);
  // The integer start point reads back as the float 12.
  EXPECT_EQ(read[0].points[0].x, 12.0f);
  EXPECT_EQ(read[0].points[1].y, 20.5f);
  EXPECT_EQ(read[0].points[2].frame, 2);
  EXPECT_EQ(read[1].label, 0);
  ASSERT_EQ(read[1].points.size(), 1u);
  // A trajectory with no stored points has only its start point, in its start frame 2.
  EXPECT_EQ(read[1].points[0].frame, 2);
}

TEST(TrackFile, DamagedFilesStopCleanly) {
  struct Case {
    const char* text;
    size_t complete;  // trajectories read before the damage
  } cases[] = {
      {"", 0},
      {"3", 0},
      {"3\n-1\n", 0},
      {"x\n1\n", 0},
      {"3\n2\n1 1\n0 0 0\n", 1},              // second trajectory missing
      {"3\n1\n2 3\n12 20 0\n13.5 20.5 1\n", 0},  // point missing
      {"3\n1\n2 3\n12 20 0\n13.5 abc 1\n", 0},   // not a number
      {"3\n1\n2 -4\n", 0},                      // negative count
      {"3\n1\n2 2000000000\n1 1 0\n", 0},       // absurd count, little data
      {"3\n2000000000\n1 1\n1 1 0\n", 1},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    int length = -7;
    // The prefilled entry must disappear, which shows the reader clears the vector before reading.
    std::vector<NTrackFile::Trajectory> read = {{5, {}}};
    EXPECT_FALSE(NTrackFile::read(in, length, read)) << c.text;
    EXPECT_EQ(read.size(), c.complete) << c.text;
  }
  int length = 0;
  std::vector<NTrackFile::Trajectory> read;
  EXPECT_FALSE(NTrackFile::read(std::string("/nonexistent/Tracks3.dat"), length, read));
}

namespace {

// Only two neighbour slots, so reading back into a default record must shrink its 12 slots to 2.
CTrack fullRecord() {
  CTrack t(12, 20, 3, 8);
  t.mX = {13.5f, 15.25f};
  t.mY = {20.5f, 21.0f};
  t.mFlowVariation = {0.125f, 0.3f};
  t.mLabel = 4;
  t.mStopped = true;
  t.mEmbedding = CVector<float>(3);
  t.mEmbedding(0) = 0.5f;
  t.mEmbedding(1) = -2.0f;
  t.mEmbedding(2) = 1e-3f;
  t.mNeighbors = CVector<int>(2);
  t.mNeighborDX = CVector<float>(2);
  t.mNeighborDY = CVector<float>(2);
  t.mNeighbors(0) = 7;
  t.mNeighbors(1) = -1;
  t.mNeighborDX(0) = 1.5f;
  t.mNeighborDX(1) = 1e9f;
  t.mNeighborDY(0) = -2.0f;
  t.mNeighborDY(1) = 1e9f;
  return t;
}

}  // namespace

TEST(TrackRecord, TextFormRoundTrip) {
  const CTrack t = fullRecord();
  std::ostringstream out;
  t.writeToFile(out);
  // "4 1 8 3" is label, stopped, level and start frame. The embedding line ends with a space, and
  // the neighbour triples are interleaved.
  EXPECT_EQ(out.str(),
            "12 20\n2\n13.5 20.5 0.125\n15.25 21 0.3\n4 1 8 3\n3\n0.5 -2 0.001 \n"
            "2\n7 1.5 -2 -1 1e+09 1e+09 ");

  // back holds no points, so after appending, its points equal t's exactly.
  CTrack back(0, 0, 0, 1);
  std::istringstream in(out.str());
  ASSERT_TRUE(back.readFromFile(in));
  EXPECT_EQ(back.mStartX, 12);
  EXPECT_EQ(back.mStartY, 20);
  EXPECT_EQ(back.mX, t.mX);
  EXPECT_EQ(back.mY, t.mY);
  EXPECT_EQ(back.mFlowVariation, t.mFlowVariation);
  EXPECT_EQ(back.mLabel, 4);
  EXPECT_TRUE(back.mStopped);
  EXPECT_EQ(back.mLevel, 8);
  EXPECT_EQ(back.mStartFrame, 3);
  ASSERT_EQ(back.mEmbedding.size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(back.mEmbedding(i), t.mEmbedding(i));
  ASSERT_EQ(back.mNeighbors.size(), 2);
  ASSERT_EQ(back.mNeighborDX.size(), 2);
  ASSERT_EQ(back.mNeighborDY.size(), 2);
  for (int j = 0; j < 2; ++j) {
    EXPECT_EQ(back.mNeighbors(j), t.mNeighbors(j));
    EXPECT_EQ(back.mNeighborDX(j), t.mNeighborDX(j));
    EXPECT_EQ(back.mNeighborDY(j), t.mNeighborDY(j));
  }

  // A fresh record with its 12 default neighbours reads back fully too, and
  // floats keep 6 significant digits.
  CTrack fresh(1, 2, 0, 32);
  fresh.mX = {1.23456789f};
  fresh.mY = {2.0f};
  fresh.mFlowVariation = {0.0f};
  std::stringstream io;
  fresh.writeToFile(io);
  CTrack again;
  ASSERT_TRUE(again.readFromFile(io));
  EXPECT_EQ(again.mNeighbors.size(), 12);
  EXPECT_EQ(again.mNeighborDX(11), 1e9f);
  EXPECT_EQ(again.mNeighbors(11), -1);
  // 1.23456789 was written as 1.23457, so the read value is compared at float tolerance.
  EXPECT_FLOAT_EQ(again.mX[0], 1.23457f);
  EXPECT_EQ(again.mLevel, 32);
}

TEST(TrackRecord, TruncatedOrGarbageInputLeavesTheRecord) {
  std::ostringstream out;
  fullRecord().writeToFile(out);
  const std::string text = out.str();
  std::vector<std::string> damaged;
  // Every cut at a separator (before the final one) loses a whole value.
  for (size_t i = 0; i + 1 < text.size(); ++i)
    if (text[i] == ' ' || text[i] == '\n') damaged.push_back(text.substr(0, i));
  damaged.push_back("12 20\n-1\n");             // negative point count
  // Stopped flag 2 fails even though the rest of the record is well formed.
  damaged.push_back("12 20\n0\n4 2 8 3\n0\n\n0 ");  // stopped flag not 0/1
  damaged.push_back("12 20\n0\n4 1 8 3\n-3\n");  // negative embedding size
  // A neighbour count of 2000000000 with a single triple fails at end of input, before anything is
  // committed.
  damaged.push_back("12 20\n0\n4 1 8 3\n0\n\n2000000000\n1 2 3 ");
  damaged.push_back("12 20\nzz\n");
  for (const std::string& d : damaged) {
    // The record has one point, label -1 and 12 neighbours. Each check below shows that the failed
    // read left all of them unchanged.
    CTrack t(1, 2, 0, 4);
    t.mX = {9.0f};
    t.mY = {9.0f};
    t.mFlowVariation = {0.0f};
    std::istringstream in(d);
    EXPECT_FALSE(t.readFromFile(in)) << d;
    EXPECT_EQ(t.mStartX, 1) << d;
    EXPECT_EQ(t.mX.size(), 1u) << d;
    EXPECT_EQ(t.mLabel, -1) << d;
    EXPECT_EQ(t.mNeighbors.size(), 12) << d;
  }
}
