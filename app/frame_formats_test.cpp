// trajcluster reads PNG frames as it reads the same frames stored as PPM.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/program_runner.h"
#include "core/synthetic.h"
#include "media/image_io.h"

namespace fs = std::filesystem;

namespace {

// Every file below dir, as paths relative to it.
std::vector<std::string> filesBelow(const std::string& dir) {
  // Relative paths are sorted so two trees can be compared as vectors, whatever order the
  // directory iterator yields.
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), dir).string());
  std::sort(files.begin(), files.end());
  return files;
}

std::string writeConfig(const std::string& root) {
  // Both trees get the same configuration apart from the root, so their outputs land at the same
  // relative paths.
  std::ofstream(root + "run.cfg") << "s dataDir " << root << "data\n"
                                  << "s resultDir " << root << "res\n"
                                  << "s flowDirIn flow\ns trackingDirOut tracking\n"
                                  << "s sparseSegmentationDirOut sparse\n";
  return root + "run.cfg";
}

}  // namespace

// The track file, the pictures and the cached flow are byte-identical; the
// list names the PNG files in mixed letter case.
TEST(FrameFormats, PNGFramesGiveTheSameResultsAsPPM) {
  SyntheticSequence sequence;
  sequence.width = 48;
  sequence.height = 32;
  sequence.frames = 4;
  sequence.objects.push_back({8, 8, 14, 12, 1.0f, 0.5f, 5});
  const std::string ppm = ::testing::TempDir() + "frame_formats_ppm/";
  const std::string png = ::testing::TempDir() + "frame_formats_png/";
  fs::remove_all(ppm);
  fs::remove_all(png);
  // The PPM tree is the generator's own output. The PNG tree is built by reading each PPM frame
  // and writing it back as PNG, so both trees hold the same pixels.
  sequence.write(ppm + "data", "seq");
  fs::create_directories(png + "data/seq");
  std::ofstream list(png + "data/seq/seq.bmf");
  // The list header is the frame count followed by 1, then one name per line.
  list << sequence.frames << " 1\n";
  for (int t = 0; t < sequence.frames; ++t) {
    char in[32], out[32];
    std::snprintf(in, sizeof in, "frame%03d.ppm", t);
    // Frame 1 gets an upper-case ".PNG" extension, so the run also checks that the reader matches
    // the extension whatever its letter case.
    std::snprintf(out, sizeof out, t == 1 ? "frame%03d.PNG" : "frame%03d.png", t);
    CTensor<float> frame;
    media::readImage(ppm + "data/seq/" + in, frame);
    media::writePNG(png + "data/seq/" + out, frame);
    list << out << "\n";
  }
  // close() flushes the list before trajcluster reads it.
  list.close();

  for (const std::string& root : {ppm, png}) {
    const testsupport::ProgramResult r =
        testsupport::runProgram("trajcluster", {writeConfig(root), "seq", "0", "4", "4"}, root);
    ASSERT_EQ(r.status, 0) << root << "\n" << r.err;
  }
  const std::vector<std::string> files = filesBelow(ppm + "res");
  // Both trees must produce the same set of file names before their contents are compared.
  ASSERT_EQ(files, filesBelow(png + "res"));
  int compared = 0;
  for (const std::string& f : files) {
    // ComputationTime logs hold clock readings that differ between runs. The Status logs are still
    // compared.
    if (f.find("ComputationTime") != std::string::npos) continue;  // clock readings
    EXPECT_EQ(testsupport::slurp(ppm + "res/" + f), testsupport::slurp(png + "res/" + f)) << f;
    ++compared;
  }
  // More than five files must be compared, so an almost empty result tree cannot pass.
  EXPECT_GT(compared, 5);
  EXPECT_TRUE(fs::exists(png + "res/Lanterna4_all_0000060.00/seq/Tracks4.dat"));
  for (const std::string& f : filesBelow(ppm + "data/seq/flow"))
    EXPECT_EQ(testsupport::slurp(ppm + "data/seq/flow/" + f),
              testsupport::slurp(png + "data/seq/flow/" + f))
        << f;
}

// A damaged frame ends the run with one line naming it.
TEST(FrameFormats, DamagedPNGFrameEndsTheRun) {
  SyntheticSequence sequence;
  sequence.width = 24;
  sequence.height = 16;
  sequence.frames = 2;
  const std::string root = ::testing::TempDir() + "frame_formats_bad/";
  fs::remove_all(root);
  fs::create_directories(root + "data/seq");
  media::writePNG(root + "data/seq/a.png", sequence.frame(0));
  const std::string png = testsupport::slurp(root + "data/seq/a.png");
  // b.png is a.png with its last 30 bytes cut off: the start of the file is intact but the data
  // ends early.
  std::ofstream(root + "data/seq/b.png", std::ios::binary) << png.substr(0, png.size() - 30);
  std::ofstream(root + "data/seq/seq.bmf") << "2 1\na.png\nb.png\n";
  const testsupport::ProgramResult r =
      testsupport::runProgram("trajcluster", {writeConfig(root), "seq", "0", "2", "4"}, root);
  EXPECT_EQ(r.status, 1);
  // The error line names the damaged file by the path built from dataDir.
  const std::string line = "Error: " + root + "data/seq/b.png: corrupt or truncated PNG";
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
}
