// Runs the trajcluster program itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/program_runner.h"
#include "core/synthetic.h"
#include "tracking/track.h"

namespace fs = std::filesystem;

namespace {

using Result = testsupport::ProgramResult;
using testsupport::slurp;

// Each test launches the trajcluster binary as its own process. Result carries the exit status and
// the captured standard output and error.
Result runProgram(const std::vector<std::string>& args) {
  return testsupport::runProgram("trajcluster", args, ::testing::TempDir());
}

// Removing the old tree first means no cached flow or results from an earlier test run can leak
// in. The config sets no show_tracking entry, so online display stays off.
std::string makeTree(const std::string& name, const SyntheticSequence& sequence) {
  const std::string root = ::testing::TempDir() + "trajcluster_" + name + "/";
  fs::remove_all(root);
  sequence.write(root + "data", "seq");
  std::ofstream(root + "run.cfg") << "s dataDir " << root << "data\n"
                                  << "s resultDir " << root << "res\n"
                                  << "s flowDirIn flow\ns trackingDirOut tracking\n"
                                  << "s sparseSegmentationDirOut sparse\n";
  return root;
}

}  // namespace

TEST(Trajcluster, TooFewArgumentsPrintTheHint) {
  // Four arguments are too few; the program prints the hint and still exits with 0.
  const Result r = runProgram({"a.cfg", "seq", "0", "10"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Please see the readme.txt for how to pass the parameter.\n");
}

TEST(Trajcluster, BadInputEndsWithAClearMessage) {
  SyntheticSequence sequence;
  sequence.width = 16;
  sequence.height = 12;
  sequence.frames = 2;
  const std::string root = makeTree("bad", sequence);

  // An unknown sequence has no frame list, so reading the BMF fails with status 1.
  Result r = runProgram({root + "run.cfg", "nosuchseq", "0", "2", "8"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR, cannot read BMF file"), std::string::npos) << r.err;

  r = runProgram({root + "missing.cfg", "seq", "0", "2", "8"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("missing.cfg"), std::string::npos) << r.err;

  // Spacing 0 is rejected by name.
  r = runProgram({root + "run.cfg", "seq", "0", "2", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("spacing"), std::string::npos) << r.err;

  fs::remove(root + "data/seq/frame000.ppm");
  r = runProgram({root + "run.cfg", "seq", "0", "2", "8"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("File not found: " + root + "data/seq/frame000.ppm"), std::string::npos)
      << r.err;

  // The header announces 16 x 12 pixels, which is 576 bytes, but only 10 follow. The read must
  // fail and name the file.
  std::ofstream(root + "data/seq/frame000.ppm") << "P6\n16 12\n255\n" << std::string(10, 'x');
  r = runProgram({root + "run.cfg", "seq", "0", "2", "8"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("frame000.ppm"), std::string::npos) << r.err;
}

// Two textured objects moving differently over a static textured background:
// the tracker follows them, the flow is cached for the next run, and the
// clusters separate the objects from each other and from the background.
TEST(Trajcluster, SegmentsTwoMovingObjects) {
  const SyntheticSequence sequence = twoObjectSequence();
  const std::string root = makeTree("objects", sequence);
  const std::vector<std::string> args = {root + "run.cfg", "seq", "0", "10", "4"};
  const Result first = runProgram(args);
  ASSERT_EQ(first.status, 0) << first.err;
  // Spacing 4, no regions, length 10 covering the 10-frame list, and no nu argument give this
  // name, with the nu of 60 padded by runDirectoryName.
  const std::string run = root + "res/Lanterna4_all_0000060.00/seq/";
  const std::string status = slurp(run + "Status10.txt");
  // The first run has no cached flow, so it must compute the flow and log it.
  EXPECT_NE(status.find("Compute optical flow. Frame0"), std::string::npos) << status;

  int length = 0;
  std::vector<NTrackFile::Trajectory> tracks;
  ASSERT_TRUE(NTrackFile::read(run + "Tracks10.dat", length, tracks));
  EXPECT_EQ(length, 10);
  ASSERT_GT(tracks.size(), 40u);

  // Ground truth of a trajectory: the owner of its first point. Trajectories
  // near an object's outline are left out: the smooth flow field spills over
  // motion boundaries by a few pixels.
  std::map<int, std::map<int, int>> votes;  // owner -> label -> count
  std::vector<CMatrix<int>> masks;
  for (int t = 0; t < sequence.frames; ++t) masks.push_back(sequence.mask(t));
  int checked = 0;
  for (const NTrackFile::Trajectory& track : tracks) {
    const NTrackFile::Point& p = track.points.front();
    // A trajectory's owner is read from the mask of the frame where it starts. The coordinates are
    // truncated to a pixel.
    const CMatrix<int>& mask = masks[p.frame];
    const int x = static_cast<int>(p.x), y = static_cast<int>(p.y);
    const int owner = mask(x, y);
    bool interior = true;
    // A 13 x 13 window, clamped at the image border. Any pixel with another owner excludes the
    // trajectory.
    for (int dy = -6; dy <= 6; ++dy)
      for (int dx = -6; dx <= 6; ++dx) {
        const int xx = std::min(std::max(x + dx, 0), sequence.width - 1);
        const int yy = std::min(std::max(y + dy, 0), sequence.height - 1);
        interior = interior && mask(xx, yy) == owner;
      }
    if (!interior) continue;
    ++votes[owner][track.label];
    // Interior points follow the true motion within a fraction of a pixel.
    const float vx = owner < 0 ? 0.0f : sequence.objects[owner].vx;
    const float vy = owner < 0 ? 0.0f : sequence.objects[owner].vy;
    for (const NTrackFile::Point& q : track.points) {
      // The expected position is the start point plus velocity times frames elapsed, within half a
      // pixel.
      EXPECT_NEAR(q.x, p.x + vx * (q.frame - p.frame), 0.5f);
      EXPECT_NEAR(q.y, p.y + vy * (q.frame - p.frame), 0.5f);
    }
    ++checked;
  }
  ASSERT_GT(checked, 20);
  std::map<int, int> majority;  // owner -> its main label
  for (const auto& [owner, labels] : votes) {
    int best = -1, bestCount = 0, total = 0;
    for (const auto& [label, count] : labels) {
      total += count;
      if (count > bestCount) best = label, bestCount = count;
    }
    // The winning label must hold at least 80% of an owner's votes. Example: 41 of 50 passes, 39
    // of 50 fails.
    EXPECT_GE(bestCount, 0.8 * total) << "owner " << owner;
    majority[owner] = best;
  }
  // Three owners (the background and the two objects), each with its own label.
  ASSERT_EQ(majority.size(), 3u);
  EXPECT_NE(majority[-1], majority[0]);
  EXPECT_NE(majority[-1], majority[1]);
  EXPECT_NE(majority[0], majority[1]);
  EXPECT_TRUE(fs::exists(run + "sparse/Segments000.ppm"));

  // The track file as first written: faster graph or eigensolver code must
  // not move a single point or label.
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  // Hashes every byte of the file, so any change in a point or a label changes the value.
  for (unsigned char c : slurp(run + "Tracks10.dat")) hash = (hash ^ c) * 1099511628211ull;
  EXPECT_EQ(hash, 0x0aaffeb15edfd06aull);

  // The second run reads the cached flow.
  const Result second = runProgram(args);
  ASSERT_EQ(second.status, 0) << second.err;
  // The status log is reopened, and so truncated, by the second run. The absence of the flow
  // message shows that the flow came from the cache under the data tree.
  EXPECT_EQ(slurp(run + "Status10.txt").find("Compute optical flow"), std::string::npos);
}

TEST(Trajcluster, RunOnAGeneratedSequence) {
  SyntheticSequence sequence;
  sequence.width = 48;
  sequence.height = 32;
  sequence.frames = 3;
  sequence.objects.push_back({8, 8, 14, 12, 1.0f, 0.0f, 5});
  const std::string root = makeTree("run", sequence);
  // The sixth argument is nu. A nu of 5.5 becomes "0000005.50" in the run directory's name.
  const Result r = runProgram({root + "run.cfg", "seq", "0", "3", "8", "5.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string run = root + "res/Lanterna8_all_0000005.50/seq/";
  EXPECT_NE(r.out.find("mInputDir = " + root + "data/seq/\n\n"), std::string::npos);
  EXPECT_NE(r.out.find("Motion Segmentation: parameter setting:\n"
                       "---------------------------------------\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("   result directory: " + run + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    sequence length: 3\n"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(run + "tracking"));
  EXPECT_TRUE(fs::is_directory(run + "sparse"));
  // The time log is named by the length 3. It holds both stage times.
  const std::string times = slurp(run + "ComputationTime3.txt");
  EXPECT_NE(times.find("Tracking time: "), std::string::npos) << times;
  EXPECT_NE(times.find("Clustering time: "), std::string::npos) << times;
  EXPECT_TRUE(fs::exists(run + "Status3.txt"));
}
