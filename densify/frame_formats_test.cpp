// densify reads PNG frames as it reads the same frames stored as PPM.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/program_runner.h"
#include "core/synthetic.h"
#include "media/image_io.h"

namespace fs = std::filesystem;

// Folder mode over PPM and over PNG frames: the dense and overlay pictures
// and the dense track file are byte-identical; one-frame mode takes a PNG too.
TEST(FrameFormats, PNGFramesGiveTheSameDenseLabelsAsPPM) {
  SyntheticSequence sequence;
  sequence.width = 32;
  sequence.height = 24;
  sequence.frames = 3;
  sequence.objects.push_back({6, 5, 12, 10, 1.0f, 0.0f, 5});
  const std::string root = ::testing::TempDir() + "densify_frame_formats/";
  fs::remove_all(root);
  fs::create_directories(root + "ppm");
  fs::create_directories(root + "png");
  for (int t = 0; t < sequence.frames; ++t) {
    const CTensor<float> frame = sequence.frame(t);
    const std::string name = "frame" + std::to_string(t);
    frame.writeToPPM((root + "ppm/" + name + ".ppm").c_str());
    CTensor<float> stored;
    media::readImage(root + "ppm/" + name + ".ppm", stored);
    media::writePNG(root + "png/" + name + ".png", stored);
  }
  // Two labelled tracks per frame: one on the object, one on the background.
  std::ofstream tracks(root + "tracks.dat");
  tracks << sequence.frames << "\n2\n";
  tracks << "3 " << sequence.frames;
  for (int t = 0; t < sequence.frames; ++t) tracks << " " << 10 + t << " 9 " << t;
  tracks << "\n8 " << sequence.frames;
  for (int t = 0; t < sequence.frames; ++t) tracks << " 26 20 " << t;
  tracks << "\n";
  tracks.close();
  std::ofstream(root + "run.cfg") << "s dataDir " << root << "\ns tracksDir " << root
                                  << "\ns resultDir " << root << "\nf lambda 50\ni maxiter 40\n";

  for (const char* format : {"ppm", "png"}) {
    const std::string image = std::string(format) + "/frame0." + format;
    const testsupport::ProgramResult r = testsupport::runProgram(
        "densify", {root + "run.cfg", image, "tracks.dat", "-1", std::string("out_") + format},
        root);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(root + "out_ppm"))
    files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u * sequence.frames + 1) << "pictures and the track file";
  for (const std::string& f : files)
    EXPECT_EQ(testsupport::slurp(root + "out_ppm/" + f), testsupport::slurp(root + "out_png/" + f))
        << f;

  const testsupport::ProgramResult one = testsupport::runProgram(
      "densify", {root + "run.cfg", "png/frame1.png", "tracks.dat", "1", "one"}, root);
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(testsupport::slurp(root + "one/frame1_dense.ppm"),
            testsupport::slurp(root + "out_ppm/frame1_dense.ppm"));
}
