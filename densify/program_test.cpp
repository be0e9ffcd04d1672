// Runs the densify program itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/label_colors.h"
#include "core/program_runner.h"
#include "core/synthetic.h"
#include "core/tensor.h"
#include "tracking/track.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ProgramResult;

ProgramResult densify(const std::vector<std::string>& args) {
  return testsupport::runProgram("densify", args, ::testing::TempDir());
}

// A folder with a configuration "run.cfg" whose three directories point into
// it; maxiter is left out when negative.
std::string makeRoot(const std::string& name, float lambda, int maxiter) {
  const std::string root = ::testing::TempDir() + "densify_" + name + "/";
  fs::remove_all(root);
  fs::create_directories(root + "images");
  const std::string dir = root.substr(0, root.size() - 1);
  std::ofstream cfg(root + "run.cfg");
  cfg << "s dataDir " << dir << "/images\ns tracksDir " << dir << "\ns resultDir " << dir
      << "\nf lambda " << lambda << "\n";
  if (maxiter >= 0) cfg << "i maxiter " << maxiter << "\n";
  return root;
}

void writeImage(const std::string& path, int width, int height, float value) {
  CTensor<float>(width, height, 3, value).writeToPPM(path.c_str());
}

// Colour-table entry of every pixel of a dense picture (-1 if none fits).
std::vector<int> entries(const std::string& path) {
  CTensor<float> picture;
  picture.readFromPPM(path.c_str());
  std::vector<int> result;
  for (int y = 0; y < picture.ySize(); ++y)
    for (int x = 0; x < picture.xSize(); ++x) {
      int found = -1;
      for (int k = 0; k < NLabelColors::kCount && found < 0; ++k)
        if (picture(x, y, 0) == NLabelColors::channel(k, 0) &&
            picture(x, y, 1) == NLabelColors::channel(k, 1) &&
            picture(x, y, 2) == NLabelColors::channel(k, 2))
          found = k;
      result.push_back(found);
    }
  return result;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

TEST(Densify, FewerThanFiveArgumentsPrintTheUsage) {
  const ProgramResult r = densify({"a.cfg", "img.ppm", "tracks.dat", "0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "usage:\nargument 1: filestructure\n"
            "argument 2: image_filename (relativ to data directory)\n"
            "argument 3: trackfile (relativ to tracks directory)\n"
            "argument 4: frame index (-1 process the whole folder with image_filename)\n"
            "argument 5: result directory (relative to result dir from filestructure)\n");
}

TEST(Densify, OneFrameTakesTheAcceptedPointsOfThatFrame) {
  const std::string root = makeRoot("one", 1.0f, -1);
  writeImage(root + "images/frame.ppm", 8, 6, 100.0f);
  // Labels 7 and 3 are read in that order in frame 5; a point on column 0 is
  // ignored, one at x = W - 0.5 is kept, another frame's point is not used.
  std::ofstream(root + "tracks.dat") << "10\n5\n7 2\n3 2 5\n4 2 6\n3 1\n5.5 4 5\n9 1\n0 3 5\n"
                                        "11 1\n7.5 1 5\n12 1\n2 2 4\n";
  const ProgramResult r = densify({root + "run.cfg", "frame.ppm", "tracks.dat", "5", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "processing 5th frame: " + root + "out/frame\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "number of different labels in this frame: 3\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "PDseg::run()")) << r.out;
  // No maxiter: no iteration, every pixel takes the first dense label (7).
  for (int e : entries(root + "out/frame_dense.ppm")) ASSERT_EQ(e, 7);
  EXPECT_TRUE(fs::exists(root + "out/frame_overlay.ppm"));
}

TEST(Densify, FramesWithoutPointsAndDamagedTrackFiles) {
  const std::string root = makeRoot("skips", 1.0f, 5);
  writeImage(root + "images/frame.ppm", 8, 6, 100.0f);
  std::ofstream(root + "tracks.dat") << "4\n1\n2 1\n3 3 1\n";
  // Frame index equal to the number of frames: nothing, silently.
  ProgramResult r = densify({root + "run.cfg", "frame.ppm", "tracks.dat", "4", "out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(root + "out/frame_dense.ppm"));

  // A missing track file fails the run, for one frame and for a folder alike.
  for (const char* frame : {"1", "-1"}) {
    r = densify({root + "run.cfg", "frame.ppm", "missing.dat", frame, "out"});
    EXPECT_EQ(r.status, 1) << frame;
    EXPECT_EQ(r.err, "File not found: " + root + "missing.dat\n") << frame;
    EXPECT_FALSE(fs::exists(root + "out/missing.dat")) << frame;
  }

  // Cut short inside the second track: the first track's point is used.
  std::ofstream(root + "cut.dat") << "4\n3\n123 1\n3 3 1\n5 2\n4 4 1\n4 x";
  r = densify({root + "run.cfg", "frame.ppm", "cut.dat", "1", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Warning: " + root + "cut.dat")) << r.out;
  EXPECT_TRUE(contains(r.out, "number of different labels in this frame: 2\n")) << r.out;
  // Label 123 is drawn with entry 23 of the table, label 5 with entry 5.
  const std::vector<int> e = entries(root + "out/frame_dense.ppm");
  EXPECT_EQ(e[3 * 8 + 3], 23);
  EXPECT_EQ(e[4 * 8 + 4], 5);

  // More labels than the solver takes: the frame is skipped with a message.
  writeImage(root + "images/wide.ppm", 20, 10, 100.0f);
  std::ofstream many(root + "many.dat");
  many << "1\n129\n";
  for (int k = 0; k < 129; ++k) many << k << " 1\n" << 1 + k % 19 << " " << 1 + k / 19 << " 0\n";
  many.close();
  r = densify({root + "run.cfg", "wide.ppm", "many.dat", "0", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "129 labels exceed the solver's maximum of 128")) << r.out;
  EXPECT_FALSE(fs::exists(root + "out/wide_dense.ppm"));
}

TEST(Densify, FolderModeAndTheDenseTrackFile) {
  const std::string root = makeRoot("folder", 1.0f, 0);
  writeImage(root + "images/img10.ppm", 6, 4, 50.0f);
  writeImage(root + "images/img2.ppm", 6, 4, 80.0f);
  writeImage(root + "images/other.pgm", 6, 4, 80.0f);
  // img10 is frame 0 (byte order), img2 frame 1.
  std::ofstream(root + "tracks.dat") << "2\n2\n2 1\n1 1 0\n5 1\n2 2 1\n";
  const ProgramResult r = densify({root + "run.cfg", "img2.ppm", "tracks.dat", "-1", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "processing 0th frame: " + root + "out/img10\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "write track file: " + root + "out/tracks.dat\n")) << r.out;
  for (int e : entries(root + "out/img10_dense.ppm")) ASSERT_EQ(e, 2);
  for (int e : entries(root + "out/img2_dense.ppm")) ASSERT_EQ(e, 5);

  int frames = 0;
  std::vector<NTrackFile::Trajectory> tracks;
  ASSERT_TRUE(NTrackFile::read(root + "out/tracks.dat", frames, tracks));
  EXPECT_EQ(frames, 2);
  ASSERT_EQ(tracks.size(), 2u * 6 * 4);
  // Colours keep their dense track label over the images.
  EXPECT_EQ(tracks[0].label, 0);
  EXPECT_EQ(tracks[24].label, 1);
  EXPECT_EQ(tracks[24 + 7].points[0].x, 1.0f);
  EXPECT_EQ(tracks[24 + 7].points[0].y, 1.0f);
  EXPECT_EQ(tracks[24 + 7].points[0].frame, 1);

  // An empty folder listing is refused with a message.
  const ProgramResult none = densify({root + "run.cfg", "x.jpg", "tracks.dat", "-1", "out2"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(contains(none.err, "no image with the extension .jpg")) << none.err;
}

// The whole pipeline: trajcluster labels the trajectories of a generated
// sequence, densify turns them into dense labels that match the objects.
TEST(Densify, DenseLabelsMatchTheObjectsOfAGeneratedSequence) {
  const SyntheticSequence sequence = twoObjectSequence();
  const std::string root = ::testing::TempDir() + "densify_pipeline/";
  fs::remove_all(root);
  sequence.write(root + "data", "seq");
  std::ofstream(root + "traj.cfg") << "s dataDir " << root << "data\ns resultDir " << root
                                   << "res\ns flowDirIn flow\ns trackingDirOut tracking\n"
                                   << "s sparseSegmentationDirOut sparse\n";
  const ProgramResult traj =
      testsupport::runProgram("trajcluster", {root + "traj.cfg", "seq", "0", "10", "4"}, root);
  ASSERT_EQ(traj.status, 0) << traj.err;
  const std::string run = root + "res/Lanterna4_all_0000060.00/seq/";
  std::ofstream(root + "dense.cfg") << "s dataDir " << root << "data/seq\ns tracksDir "
                                    << run.substr(0, run.size() - 1) << "\ns resultDir " << root << "dense\nf lambda 100\ni maxiter 300\n";
  const ProgramResult r =
      densify({root + "dense.cfg", "frame000.ppm", "Tracks10.dat", "-1", "out"});
  ASSERT_EQ(r.status, 0) << r.err;

  for (int t : {0, 5, 9}) {
    char name[64];
    std::snprintf(name, sizeof name, "dense/out/frame%03d_dense.ppm", t);
    const std::vector<int> e = entries(root + name);
    const CMatrix<int> mask = sequence.mask(t);
    // The main colour of each object and of the background.
    std::map<int, std::map<int, int>> votes;
    for (int i = 0; i < mask.size(); ++i) ++votes[mask.data()[i]][e[i]];
    std::map<int, int> main;
    for (const auto& [owner, colours] : votes) {
      int best = -2, count = 0;
      for (const auto& [colour, n] : colours)
        if (n > count) best = colour, count = n;
      main[owner] = best;
    }
    ASSERT_EQ(main.size(), 3u);
    EXPECT_NE(main[-1], main[0]) << "frame " << t;
    EXPECT_NE(main[-1], main[1]) << "frame " << t;
    EXPECT_NE(main[0], main[1]) << "frame " << t;
    int agree = 0;
    for (int i = 0; i < mask.size(); ++i) agree += e[i] == main[mask.data()[i]] ? 1 : 0;
    EXPECT_GE(agree, 0.9 * mask.size()) << "frame " << t;
  }
}

// The solver's outputs on a generated frame are kept bit for bit: the dense
// and overlay pictures and the dense track file for several label counts,
// each with 1, 2 and 3 threads. The frame has an odd size and the iteration
// count is odd, so that bands and blocks of rows and iterations end unevenly.
TEST(Densify, OutputsOfAGeneratedFrameKeepTheirHashes) {
  struct Case {
    int labels;
    std::uint64_t hash;
  };
  const char* previous = std::getenv("OMP_NUM_THREADS");
  const std::string saved = previous ? previous : "";
  for (const Case& c : {Case{1, 0x3298be7c0c45ba7bull}, Case{2, 0xa1fe2916d4a467d1ull}, Case{5, 0xdab386cf8ee4049dull},
                        Case{8, 0x69485a6a19f95fefull}, Case{37, 0xa40b912aaad8caceull}}) {
    const std::string root = makeRoot("hash" + std::to_string(c.labels), 20.0f, 53);
    const int W = 83, H = 67;
    CTensor<float> picture(W, H, 3);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const unsigned h = (static_cast<unsigned>(x) * 73856093u) ^ (static_cast<unsigned>(y) * 19349663u);
        const int region = (x / 13 + 2 * (y / 11)) % c.labels;
        picture(x, y, 0) = static_cast<float>((region * 53 + h % 40) % 256);
        picture(x, y, 1) = static_cast<float>((region * 97 + h % 23) % 256);
        picture(x, y, 2) = static_cast<float>(h % 256);
      }
    picture.writeToPPM((root + "images/gen.ppm").c_str());
    // Labels 3k + 1 on a grid of points, every label present.
    std::ofstream tracks(root + "tracks.dat");
    std::vector<std::string> points;
    for (int y = 2; y < H; y += 5)
      for (int x = 2; x < W; x += 5) {
        const int region = (x / 13 + 2 * (y / 11)) % c.labels;
        points.push_back(std::to_string(3 * region + 1) + " 1\n" + std::to_string(x) + " " + std::to_string(y) +
                         " 0\n");
      }
    for (int k = 0; k < c.labels; ++k)
      points.push_back(std::to_string(3 * k + 1) + " 1\n" + std::to_string(1 + k % 20) + " " +
                       std::to_string(1 + k / 20) + " 0\n");
    tracks << "1\n" << points.size() << "\n";
    for (const std::string& p : points) tracks << p;
    tracks.close();
    for (const char* threads : {"1", "2", "3"}) {
      SCOPED_TRACE(::testing::Message() << c.labels << " labels, " << threads << " threads");
      setenv("OMP_NUM_THREADS", threads, 1);
      const ProgramResult r = densify({root + "run.cfg", "gen.ppm", "tracks.dat", "-1", "out"});
      ASSERT_EQ(r.status, 0) << r.err;
      ASSERT_TRUE(contains(r.out, "number of different labels in this frame: " + std::to_string(c.labels) + "\n"))
          << r.out;
      std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
      for (const char* name : {"out/gen_dense.ppm", "out/gen_overlay.ppm", "out/tracks.dat"})
        for (unsigned char b : testsupport::slurp(root + name)) hash = (hash ^ b) * 1099511628211ull;
      EXPECT_EQ(hash, c.hash) << std::hex << "0x" << hash;
      // Every label holds ground somewhere, so every label's layer counts.
      const std::vector<int> e = entries(root + "out/gen_dense.ppm");
      EXPECT_EQ(std::set<int>(e.begin(), e.end()).size(), static_cast<std::size_t>(c.labels));
      fs::remove_all(root + "out");
    }
  }
  if (previous)
    setenv("OMP_NUM_THREADS", saved.c_str(), 1);
  else
    unsetenv("OMP_NUM_THREADS");
}
