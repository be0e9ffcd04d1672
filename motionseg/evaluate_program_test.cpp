// "motionseg evaluate" as users run it: a real run's OUTDIR scored against
// the true masks of the generated sequence, and the exit codes of bad input.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/program_runner.h"
#include "core/synthetic.h"
#include "media/image_io.h"

namespace fs = std::filesystem;
using testsupport::ProgramResult;

namespace {

// Runs the program motionseg with args through runProgram; the test reads the exit status and both
// output streams from the result.
ProgramResult motionseg(const std::vector<std::string>& args) {
  return testsupport::runProgram("motionseg", args, ::testing::TempDir());
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Counts newlines; each error below must be reported on exactly one line.
int lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// The true object map of every frame as grey PNG: background 0, objects 100
// and 200.
void writeTruth(const SyntheticSequence& s, const std::string& dir) {
  fs::create_directories(dir);
  for (int t = 0; t < s.frames; ++t) {
    const CMatrix<int> truth = s.mask(t);
    std::vector<std::uint8_t> values;
    for (int y = 0; y < s.height; ++y)
      for (int x = 0; x < s.width; ++x)
        values.push_back(static_cast<std::uint8_t>(truth(x, y) < 0 ? 0 : 100 * (truth(x, y) + 1)));
    // Each name ends in the frame number, which frameNumberOf reads back as t.
    media::writeLabelPNG(dir + "/truth_" + std::to_string(t) + ".png", values, s.width, s.height);
  }
}

TEST(EvaluateProgram, ScoresARunAgainstTrueMasksAndReportsBadInput) {
  const std::string dir = ::testing::TempDir() + "evaluate_program/";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const SyntheticSequence s = twoObjectSequence();
  s.write(dir, "seq");
  writeTruth(s, dir + "gt");
  const std::string out = dir + "out";
  // A full run writes an OUTDIR holding both the trajectories and the masks that evaluate scores
  // below.
  ProgramResult r = motionseg({dir + "seq/seq.bmf", "-o", out, "--spacing", "4", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;

  // Scoring an OUTDIR scores both its trajectories and its masks, so the output has both sections.
  r = motionseg({"evaluate", out, dir + "gt", "--json", dir + "scores.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "objects extracted 2 of 2")) << r.out;
  EXPECT_TRUE(contains(r.out, "pixel accuracy")) << r.out;
  const nlohmann::json j = nlohmann::json::parse(testsupport::slurp(dir + "scores.json"));
  ASSERT_EQ(j["sequences"].size(), 1u);
  const nlohmann::json& scores = j["sequences"][0];
  // Both objects and the background are found; the dense labels follow the
  // objects' outlines within a few pixels.
  EXPECT_EQ(scores["sparse_frames"], s.frames);
  EXPECT_EQ(scores["dense_frames"], s.frames);
  EXPECT_EQ(scores["objects"], 2);
  EXPECT_EQ(scores["objects_extracted"], 2);
  // At least three clusters: one for each of the two objects and one for the background.
  EXPECT_GE(scores["clusters"].get<int>(), 3);
  EXPECT_GT(scores["f_measure"].get<double>(), 95.0);
  EXPECT_GT(scores["density"].get<double>(), 1.0);
  EXPECT_GT(scores["pixel_accuracy"].get<double>(), 90.0);
  EXPECT_GT(scores["mean_iou"].get<double>(), 70.0);
  EXPECT_GT(scores["boundary_f"].get<double>(), 50.0);
  // Three regions: background 0 and the objects 100 and 200.
  ASSERT_EQ(scores["regions"].size(), 3u);
  // With one sequence, the mean is that sequence's own score.
  EXPECT_EQ(j["mean"]["pixel_accuracy"], scores["pixel_accuracy"]);

  // The masks alone, one frame later against the GT: fewer frames scored.
  r = motionseg({"evaluate", out + "/masks", dir + "gt", "--start", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With start 1, GT frame 0 would map to result frame -1, so one frame fewer than the sequence
  // has is scored.
  EXPECT_TRUE(contains(r.out, "masks: 9 frames scored")) << r.out;
  // A masks folder alone has no track file, so no trajectories section is printed.
  EXPECT_FALSE(contains(r.out, "trajectories:")) << r.out;

  fs::create_directories(dir + "empty");
  fs::create_directories(dir + "small");
  // A 2x2 ground truth against the run's larger frames must give a size error that names "2x2".
  media::writeLabelPNG(dir + "small/0.png", std::vector<std::uint8_t>(4, 0), 2, 2);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Argument errors must exit with 2 and file errors with 3. "--start 50" lies past every GT
  // frame, and the folder for the JSON file does not exist.
  const std::vector<Case> cases = {
      {{"evaluate", out}, 2, "needs RESULT and GT"},
      {{"evaluate", out, dir + "gt", "--start", "-1"}, 2, "--start"},
      {{"evaluate", out, dir + "gt", "--start", "x"}, 2, "--start"},
      {{"evaluate", out, dir + "empty"}, 3, "no mask images"},
      {{"evaluate", out, dir + "small"}, 3, "2x2"},
      {{"evaluate", out, dir + "gt", "--start", "50"}, 3, "no ground-truth mask"},
      {{"evaluate", dir + "missing", dir + "gt"}, 3, "no such file or folder"},
      {{"evaluate", out, dir + "gt", "--json", dir + "no/folder/scores.json"}, 3, "scores.json"},
      {{"evaluate", "--list", dir + "missing.txt"}, 3, "missing.txt"},
  };
  for (const Case& c : cases) {
    r = motionseg(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_EQ(lines(r.err), 1) << r.err;
  }
  // The failed JSON write must not create the missing folders.
  EXPECT_FALSE(fs::exists(dir + "no"));
}

}  // namespace
