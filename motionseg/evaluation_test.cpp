#include "motionseg/evaluation.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/exceptions.h"
#include "core/tensor.h"
#include "media/image_io.h"
#include "motionseg/evaluate_command.h"

namespace motionseg {
namespace {

namespace fs = std::filesystem;

class EvaluationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    mDir = fs::path(::testing::TempDir()) / (std::string("evaluation_") + info->name());
    fs::remove_all(mDir);
    fs::create_directories(mDir);
  }
  void TearDown() override { fs::remove_all(mDir); }

  std::string path(const std::string& name) const { return (mDir / name).string(); }
  std::string folder(const std::string& name) const {
    fs::create_directories(mDir / name);
    return path(name);
  }

  // rows of grey values, written as a binary PGM
  void pgm(const std::string& name, const std::vector<std::vector<int>>& rows) const {
    std::ofstream out(path(name), std::ios::binary);
    out << "P5\n" << rows[0].size() << " " << rows.size() << "\n255\n";
    for (const auto& row : rows)
      for (int v : row) out.put(static_cast<char>(v));
  }
  // rows of 0xRRGGBB colours, written as a binary PPM
  void ppm(const std::string& name, const std::vector<std::vector<int>>& rows) const {
    std::ofstream out(path(name), std::ios::binary);
    out << "P6\n" << rows[0].size() << " " << rows.size() << "\n255\n";
    for (const auto& row : rows)
      for (int v : row) {
        out.put(static_cast<char>(v >> 16 & 0xff));
        out.put(static_cast<char>(v >> 8 & 0xff));
        out.put(static_cast<char>(v & 0xff));
      }
  }
  void text(const std::string& name, const std::string& content) const {
    std::ofstream(path(name)) << content;
  }

  fs::path mDir;
};

// Sparse fixture: 4x3 masks of frames 0 and 2 (frame 1 unannotated) with
// regions 0, 5 and 9, and trajectories of clusters 4, 7, 9 and unlabelled
// ones. Counted overlaps (cluster x region 0, 5, 9):
//   4: 2 0 1   7: 0 1 2   9: 0 0 1   unlabelled: 0 3 0
const char* kSparseTracks =
    "3\n7\n"
    // frame 1 has no mask; (0.4, 0.4) rounds to (0, 0)
    "4 3\n0 0 0\n0 1 1\n0.4 0.4 2\n"
    // (1.5, 0.49) rounds half up to (2, 0)
    "4 1\n1.5 0.49 0\n"
    "7 3\n2 0 0\n3 1 1\n1 1 2\n"
    // x = -0.5 rounds to 0 (inside), x = 3.5 to 4 (outside)
    "7 3\n-0.5 2 0\n3.5 2 1\n3.5 2 2\n"
    // y = 2.5 rounds to 3 (outside)
    "-1 3\n0 2 0\n1 2 2\n2 2.5 2\n"
    // every negative label is the one unlabelled cluster
    "-2 1\n3 2 0\n"
    // frame 3 lies beyond the sequence
    "9 2\n1 0 2\n1 0 3\n";

class SparseTest : public EvaluationTest {
 protected:
  // GT frames firstFrame and firstFrame + 2.
  std::string sparseGt(int firstFrame) {
    const std::string gt = folder("gt" + std::to_string(firstFrame));
    pgm("gt" + std::to_string(firstFrame) + "/frame" + std::to_string(firstFrame) + ".pgm",
        {{0, 0, 9, 9}, {0, 0, 9, 9}, {5, 5, 5, 5}});
    pgm("gt" + std::to_string(firstFrame) + "/frame" + std::to_string(firstFrame + 2) + ".pgm",
        {{0, 9, 9, 9}, {0, 9, 9, 9}, {5, 5, 5, 5}});
    return gt;
  }
};

TEST_F(SparseTest, EveryFormulaOnKnownCounts) {
  const std::string gt = sparseGt(0);
  text("tracks.dat", kSparseTracks);
  const SequenceScores s = evaluate(path("tracks.dat"), gt, 0);
  ASSERT_TRUE(s.hasSparse);
  EXPECT_FALSE(s.hasDense);
  const SparseScores& sp = s.sparse;
  EXPECT_EQ(sp.frames, 2);
  EXPECT_EQ(sp.points, 10);
  EXPECT_EQ(sp.clusters, 4);
  ASSERT_EQ(sp.regions.size(), 3u);
  // More clusters than regions: 4 -> 0, unlabelled -> 5, 7 -> 9; cluster 9 unpaired.
  struct Expected {
    std::uint32_t value;
    long long points;
    int cluster;
    double p, r, f;
  };
  const Expected expected[] = {
      {0, 2, 4, 2.0 / 3, 1.0, 0.8},
      {5 * 0x010101u, 4, -1, 1.0, 0.75, 6.0 / 7},
      {9 * 0x010101u, 4, 7, 2.0 / 3, 0.5, 4.0 / 7},
  };
  for (int i = 0; i < 3; ++i) {
    const SparseRegion& r = sp.regions[i];
    EXPECT_EQ(r.value, expected[i].value);
    EXPECT_EQ(r.points, expected[i].points);
    EXPECT_TRUE(r.paired);
    EXPECT_EQ(r.cluster, expected[i].cluster) << "region " << i;
    EXPECT_DOUBLE_EQ(r.precision, expected[i].p);
    EXPECT_DOUBLE_EQ(r.recall, expected[i].r);
    EXPECT_DOUBLE_EQ(r.fMeasure, expected[i].f);
  }
  EXPECT_DOUBLE_EQ(sp.precision, 7.0 / 9);
  EXPECT_DOUBLE_EQ(sp.recall, 0.75);
  EXPECT_DOUBLE_EQ(sp.fMeasure, 42.0 / 55);
  EXPECT_DOUBLE_EQ(sp.density, 10.0 / 24);
  EXPECT_EQ(sp.objects, 2);
  EXPECT_EQ(sp.objectsExtracted, 1);  // region 5 (F 0.857), not region 9 (F 0.571)

  const nlohmann::json j = nlohmann::json::parse(evaluateJson(path("tracks.dat"), gt, 0));
  EXPECT_DOUBLE_EQ(j["precision"].get<double>(), 700.0 / 9);
  EXPECT_DOUBLE_EQ(j["density"].get<double>(), 1000.0 / 24);
  EXPECT_EQ(j["objects_extracted"], 1);
  EXPECT_EQ(j["objects"], 2);
  EXPECT_EQ(j["clusters"], 4);
  EXPECT_FALSE(j.contains("pixel_accuracy"));
  ASSERT_EQ(j["regions"].size(), 3u);
  EXPECT_EQ(j["regions"][1]["region"], 5);
  EXPECT_EQ(j["regions"][1]["cluster"], -1);
  EXPECT_EQ(j["regions"][0]["background"], true);
  EXPECT_DOUBLE_EQ(j["regions"][2]["f_measure"].get<double>(), 400.0 / 7);
}

// --start maps GT frame numbers onto result frames; the GT frames outside the
// sequence are not annotated frames of it.
TEST_F(SparseTest, StartShiftsGroundTruthFrames) {
  text("tracks.dat", kSparseTracks);
  const SequenceScores base = evaluate(path("tracks.dat"), sparseGt(0), 0);
  const SequenceScores shifted = evaluate(path("tracks.dat"), sparseGt(5), 5);
  EXPECT_EQ(toJson(shifted)["regions"], toJson(base)["regions"]);
  EXPECT_DOUBLE_EQ(shifted.sparse.density, base.sparse.density);
  // With start 3 only GT frame 5 (result frame 2) is inside the sequence.
  const SequenceScores one = evaluate(path("tracks.dat"), sparseGt(5), 3);
  EXPECT_EQ(one.sparse.frames, 1);
  EXPECT_EQ(one.sparse.points, 4);  // frame-2 points of the first GT image
}

// More regions than clusters: regions without a cluster score 0, and so do
// regions without points.
TEST_F(SparseTest, RegionsWithoutClusterOrPoints) {
  const std::string gt = folder("gt");
  pgm("gt/m0.pgm", {{0, 100, 200}});
  text("tracks.dat", "1\n1\n0 3\n0 0 0\n1 0 0\n1.2 0.3 0\n");
  const SparseScores sp = evaluate(path("tracks.dat"), gt, 0).sparse;
  ASSERT_EQ(sp.regions.size(), 3u);
  EXPECT_FALSE(sp.regions[0].paired);
  EXPECT_EQ(sp.regions[0].points, 1);
  EXPECT_TRUE(sp.regions[1].paired);
  EXPECT_DOUBLE_EQ(sp.regions[1].precision, 2.0 / 3);
  EXPECT_DOUBLE_EQ(sp.regions[1].recall, 1.0);
  EXPECT_FALSE(sp.regions[2].paired);
  EXPECT_EQ(sp.regions[2].points, 0);
  EXPECT_DOUBLE_EQ(sp.precision, 2.0 / 9);
  EXPECT_DOUBLE_EQ(sp.recall, 1.0 / 3);
  EXPECT_EQ(sp.objects, 2);
  EXPECT_EQ(sp.objectsExtracted, 1);  // region 100: F = 0.8
}

// Grey and colour masks in one folder: grey v is the colour (v, v, v), so
// black is the background of both, and regions print as colours.
TEST_F(EvaluationTest, ColourAndGreyMasks) {
  const std::string gt = folder("gt");
  ppm("gt/f0.ppm", {{0xff0000, 0x000000, 0x00ff00}});
  pgm("gt/f1.pgm", {{128, 0, 0}});
  CTensor<float> png(3, 1, 3, 0.0f);
  png(0, 0, 2) = 255.0f;  // blue, then two black pixels
  media::writePNG(path("gt/f2.png"), png);
  text("tracks.dat", "3\n2\n3 3\n0 0 0\n0 0 1\n0 0 2\n5 2\n2 0 0\n1 0 1\n");
  const SequenceScores s = evaluate(path("tracks.dat"), gt, 0);
  const nlohmann::json j = toJson(s);
  ASSERT_EQ(j["regions"].size(), 5u);
  EXPECT_EQ(j["regions"][0]["region"], "#000000");
  EXPECT_EQ(j["regions"][0]["background"], true);
  EXPECT_EQ(j["regions"][0]["points"], 1);  // (1, 0) of the grey frame
  EXPECT_EQ(j["regions"][1]["region"], "#0000ff");
  EXPECT_EQ(j["regions"][1]["points"], 1);  // (0, 0) of the PNG frame
  EXPECT_EQ(j["regions"][2]["region"], "#00ff00");
  EXPECT_EQ(j["regions"][3]["region"], "#808080");
  EXPECT_EQ(j["regions"][4]["region"], "#ff0000");
  EXPECT_EQ(j["objects"], 4);
  EXPECT_NE(sequenceTable(s).find("#ff0000"), std::string::npos);
}

// Dense fixture: 6x4 masks, GT frames 0 and 1 (and 9, without a result
// mask) with region 7 = the 2x2 block at x 2..3, y 1..2 on background 0;
// result masks of frames 0 (label 3 shifted right by two), 1 (label 3 on
// three of the block's pixels, label 5 on the fourth) and 2 (no GT).
class DenseTest : public EvaluationTest {
 protected:
  std::string denseGt() {
    const std::string gt = folder("gt");
    const std::vector<std::vector<int>> block = {
        {0, 0, 0, 0, 0, 0}, {0, 0, 7, 7, 0, 0}, {0, 0, 7, 7, 0, 0}, {0, 0, 0, 0, 0, 0}};
    pgm("gt/gt_000.pgm", block);
    pgm("gt/gt_001.pgm", block);
    pgm("gt/gt_009.pgm", block);
    return gt;
  }
  std::vector<std::vector<std::vector<int>>> resultFrames() const {
    return {{{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 3, 3}, {0, 0, 0, 0, 3, 3}, {0, 0, 0, 0, 0, 0}},
            {{0, 0, 0, 0, 0, 0}, {0, 0, 3, 3, 0, 0}, {0, 0, 3, 5, 0, 0}, {0, 0, 0, 0, 0, 0}},
            {{3, 3, 3, 3, 3, 3}, {3, 3, 3, 3, 3, 3}, {3, 3, 3, 3, 3, 3}, {3, 3, 3, 3, 3, 3}}};
  }
  // As PGM, or as grey PNG the way runs write their masks.
  std::string denseMasks(const std::string& name, bool png = false) {
    const std::string masks = folder(name);
    const auto frames = resultFrames();
    for (int f = 0; f < 3; ++f) {
      const std::string file = name + "/0000" + std::to_string(f);
      if (!png) {
        pgm(file + ".pgm", frames[f]);
        continue;
      }
      std::vector<std::uint8_t> labels;
      for (const auto& row : frames[f])
        for (int v : row) labels.push_back(static_cast<std::uint8_t>(v));
      media::writeLabelPNG(path(file + ".png"), labels, 6, 4);
    }
    return masks;
  }
};

TEST_F(DenseTest, EveryFormulaOnKnownCounts) {
  const SequenceScores s = evaluate(denseMasks("masks"), denseGt(), 0);
  ASSERT_TRUE(s.hasDense);
  EXPECT_FALSE(s.hasSparse);
  const DenseScores& d = s.dense;
  EXPECT_EQ(d.frames, 2);
  EXPECT_EQ(d.labels, 3);  // 0, 3, 5: more labels than regions
  EXPECT_EQ(d.tolerance, 1);
  // Overlaps: (0,0) 36, (0,7) 4, (3,0) 4, (3,7) 3, (5,7) 1 -> 0-0 and 3-7.
  EXPECT_DOUBLE_EQ(d.pixelAccuracy, 39.0 / 48);
  ASSERT_EQ(d.regions.size(), 2u);
  EXPECT_EQ(d.regions[0].label, 0u);
  EXPECT_EQ(d.regions[1].label, 3 * 0x010101u);
  EXPECT_EQ(d.regions[0].pixels, 40);
  EXPECT_EQ(d.regions[1].pixels, 8);
  EXPECT_DOUBLE_EQ(d.regions[0].iou, 36.0 / 44);
  EXPECT_DOUBLE_EQ(d.regions[1].iou, 3.0 / 12);
  EXPECT_DOUBLE_EQ(d.meanIoU, 47.0 / 88);
  // Boundaries within Euclidean distance 1 (a diagonal neighbour is too far):
  // background 12 of 14 label and 12 of 16 region pixels matched, block 5 of 7
  // and 6 of 8.
  EXPECT_DOUBLE_EQ(d.regions[0].boundaryF, 0.8);
  EXPECT_DOUBLE_EQ(d.regions[1].boundaryF, 30.0 / 41);
  EXPECT_DOUBLE_EQ(d.boundaryF, (0.8 + 30.0 / 41) / 2);

  const nlohmann::json j = toJson(s);
  EXPECT_DOUBLE_EQ(j["pixel_accuracy"].get<double>(), 100.0 * 39 / 48);
  EXPECT_DOUBLE_EQ(j["mean_iou"].get<double>(), 100.0 * 47 / 88);
  EXPECT_EQ(j["regions"][1]["label"], 3);
  EXPECT_FALSE(j.contains("precision"));
}

TEST_F(DenseTest, InMemoryResultScoresLikeFiles) {
  Result result;
  result.width = 6;
  result.height = 4;
  result.frames = 3;
  for (const auto& frame : resultFrames())
    for (const auto& row : frame)
      for (int v : row) result.masks.push_back(static_cast<std::uint8_t>(v));
  const std::string gt = denseGt();
  nlohmann::json fromMemory = nlohmann::json::parse(evaluateJson(result, gt, 0));
  nlohmann::json fromFiles = nlohmann::json::parse(evaluateJson(denseMasks("masks"), gt, 0));
  fromMemory.erase("result");
  fromFiles.erase("result");
  EXPECT_EQ(fromMemory, fromFiles);

  // Tracks and masks together: both scored.
  result.tracks = {{0, {{3.0f, 1.0f, 0}, {2.0f, 2.0f, 1}}}};
  const SequenceScores both = evaluate(result, gt, 0);
  EXPECT_TRUE(both.hasSparse);
  EXPECT_TRUE(both.hasDense);
  EXPECT_EQ(both.sparse.points, 2);

  result.width = 5;  // masks no longer frames x height x width
  EXPECT_THROW(evaluate(result, gt, 0), EArgumentError);
  result.width = 6;
  result.masks.clear();
  result.tracks.clear();
  EXPECT_THROW(evaluate(result, gt, 0), EArgumentError);
}

// Masks of more than 255 labels are 16-bit PNGs: values that share their
// high byte (259 and 261) stay two labels, in files and in memory, and score
// as the 8-bit masks whose values they replace.
TEST_F(DenseTest, SixteenBitMasksKeepEveryLabel) {
  const std::string gt = denseGt();
  const std::string masks = folder("wide");
  Result result;
  result.width = 6;
  result.height = 4;
  result.frames = 3;
  const auto frames = resultFrames();
  for (int f = 0; f < 3; ++f) {
    std::vector<std::uint16_t> labels;
    for (const auto& row : frames[f])
      for (int v : row) labels.push_back(static_cast<std::uint16_t>(v == 0 ? 0 : v + 256));
    media::writeLabelPNG(path("wide/0000" + std::to_string(f) + ".png"), labels, 6, 4);
    result.masks.insert(result.masks.end(), labels.begin(), labels.end());
  }
  const SequenceScores narrow = evaluate(denseMasks("masks", true), gt, 0);
  for (const SequenceScores& s : {evaluate(masks, gt, 0), evaluate(result, gt, 0)}) {
    ASSERT_TRUE(s.hasDense);
    EXPECT_EQ(s.dense.labels, 3);
    EXPECT_DOUBLE_EQ(s.dense.pixelAccuracy, narrow.dense.pixelAccuracy);
    EXPECT_DOUBLE_EQ(s.dense.meanIoU, narrow.dense.meanIoU);
    EXPECT_DOUBLE_EQ(s.dense.boundaryF, narrow.dense.boundaryF);
    EXPECT_EQ(toJson(s)["regions"][1]["label"], 259);
  }
}

// An OUTDIR: its tracks.dat and masks/ are both scored.
TEST_F(DenseTest, OutDirScoresTracksAndMasks) {
  folder("out");
  denseMasks("out/masks", true);
  text("out/tracks.dat", "3\n1\n0 2\n3 1 0\n2 2 1\n");
  text("out/summary.json", "{\"frames\": 3, \"width\": 6, \"height\": 4}");
  const SequenceScores s = evaluate(path("out"), denseGt(), 0);
  EXPECT_TRUE(s.hasSparse);
  EXPECT_TRUE(s.hasDense);
  EXPECT_EQ(s.sparse.points, 2);
  EXPECT_EQ(s.dense.frames, 2);
  const std::string table = sequenceTable(s);
  EXPECT_NE(table.find("pixel accuracy 81.25%"), std::string::npos) << table;
  EXPECT_NE(table.find("objects extracted 1 of 1"), std::string::npos) << table;
}

TEST(FrameNumber, LastNumberOfTheName) {
  const std::pair<const char*, int> cases[] = {
      {"frame000.ppm", 0},
      {"gt/img_0012_gt.png", 12},
      {"v2.mask31.pgm", 31},
      {"seq7/mask.pgm", -1},
      {"00042.png", 42},
      {"x99999999999.pgm", -1},
      {"/a/b/2147483647.pgm", 2147483647},
  };
  for (const auto& [name, frame] : cases) EXPECT_EQ(frameNumberOf(name), frame) << name;
}

TEST(BoundaryTolerance, RoundsUpExactly) {
  // 640x480: diagonal 800 -> 6.4 -> 7; 1250x0: exactly 10 (no rounding up of
  // a floating-point 10.000000000000002); 3x4: 0.04 -> 1.
  const int cases[][3] = {{640, 480, 7}, {768, 576, 8}, {1250, 0, 10}, {1251, 0, 11}, {3, 4, 1}};
  for (const auto& c : cases) EXPECT_EQ(boundaryTolerance(c[0], c[1]), c[2]) << c[0] << "x" << c[1];
}

// Bad input: one exception naming the file and the problem.
TEST_F(DenseTest, BadInputs) {
  const std::string gt = denseGt();
  const std::string masks = denseMasks("masks");
  folder("empty");
  text("empty/notes.txt", "no masks here");
  folder("nonumber");
  pgm("nonumber/mask.pgm", {{0}});
  folder("twice");
  pgm("twice/a1.pgm", {{0}});
  pgm("twice/b01.pgm", {{0}});
  folder("small");
  pgm("small/0.pgm", {{0, 0}, {0, 0}});
  folder("mixed");
  pgm("mixed/0.pgm", {{0, 0}, {0, 0}});
  pgm("mixed/1.pgm", {{0, 0, 0}, {0, 0, 0}});
  folder("late");
  pgm("late/m10.pgm", {{0, 0}, {0, 0}});
  folder("truncated");
  text("truncated/0.pgm", "P5\n6 4\n255\nabc");
  folder("photo");  // every pixel another colour: not a labelling
  std::vector<std::vector<int>> photo(30, std::vector<int>(40));
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) photo[y][x] = y * 40 + x;
  ppm("photo/0.ppm", photo);
  text("tracks.dat", "3\n1\n0 2\n1 1 0\n1 1 1\n");
  text("broken.dat", "3\n2\n0 2\n1 1 0\n");
  // A run of frames twice as large: its summary records the size.
  folder("large");
  text("large/tracks.dat", "3\n1\n0 2\n1 1 0\n1 1 1\n");
  text("large/summary.json", "{\"frames\": 3, \"width\": 12, \"height\": 8}");
  // A bare track file has no size: points far outside the masks tell.
  text("wide.dat", "3\n1\n0 2\n1 1 0\n11 7 1\n");

  struct Case {
    std::string result, gt;
    int start;
    std::string message;
  };
  const std::vector<Case> fileErrors = {
      {masks, path("missing"), 0, "no such folder"},
      {masks, path("empty"), 0, "no mask images"},
      {masks, path("nonumber"), 0, "no frame number"},
      {masks, path("twice"), 0, "two masks of frame 1"},
      {masks, path("small"), 0, "but its ground truth"},
      {path("tracks.dat"), path("mixed"), 0, "mask is 3x2 but"},
      {path("tracks.dat"), path("late"), 0, "no ground-truth mask"},
      {masks, path("late"), 0, "no frame has both"},
      {masks, gt, 20, "no frame has both"},
      {path("nothing"), gt, 0, "no such file or folder"},
      {path("broken.dat"), gt, 0, "not a track file"},
      {path("large"), gt, 0, "masks are 6x4 but the result's frames are 12x8"},
      {path("wide.dat"), gt, 0, "outside the 6x4 ground-truth masks"},
      {path("tracks.dat"), path("photo"), 0, "more than 1000 distinct values"},
      {masks, path("truncated"), 0, "truncated"},
  };
  for (const Case& c : fileErrors) {
    try {
      evaluate(c.result, c.gt, c.start);
      ADD_FAILURE() << "no error for " << c.result << " " << c.gt;
    } catch (const EFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << e.what() << " (expected " << c.message << ")";
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(evaluate(masks, gt, -1), EArgumentError);
}

// The command: list of sequences, summary table with a mean row, JSON file
// written complete, and its argument errors.
TEST_F(DenseTest, CommandScoresListAndWritesJson) {
  const std::string gt = denseGt();
  const std::string masks = denseMasks("masks");
  text("tracks.dat", kSparseTracks);
  folder("gt4x3");
  pgm("gt4x3/frame0.pgm", {{0, 0, 9, 9}, {0, 0, 9, 9}, {5, 5, 5, 5}});
  pgm("gt4x3/frame2.pgm", {{0, 9, 9, 9}, {0, 9, 9, 9}, {5, 5, 5, 5}});
  text("list.txt", "# result ground-truth\n" + masks + " " + gt + "\n\n" + path("tracks.dat") +
                       " " + path("gt4x3") + "\n" + masks + "   " + gt + "\n");

  EvaluateOptions options;
  options.list = path("list.txt");
  options.json = path("scores.json");
  std::ostringstream out;
  runEvaluate(options, out);
  const std::string table = out.str();
  EXPECT_NE(table.find("\nmean "), std::string::npos) << table;
  EXPECT_FALSE(fs::exists(path("scores.json.part")));
  std::ifstream in(path("scores.json"));
  const nlohmann::json j = nlohmann::json::parse(in);
  ASSERT_EQ(j["sequences"].size(), 3u);
  EXPECT_EQ(j["mean"]["sequences"], 3);
  // Means over the sequences that have each score.
  EXPECT_DOUBLE_EQ(j["mean"]["pixel_accuracy"].get<double>(), 100.0 * 39 / 48);
  EXPECT_DOUBLE_EQ(j["mean"]["precision"].get<double>(), 700.0 / 9);
  EXPECT_DOUBLE_EQ(j["mean"]["clusters"].get<double>(), 4.0);

  // Through the command line, positional RESULT GT.
  CLI::App app;
  addEvaluateCommand(app);
  ::testing::internal::CaptureStdout();
  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> args = {"evaluate", masks, gt, "--json", path("one.json")};
  std::reverse(args.begin(), args.end());
  app.parse(args);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("pixel accuracy 81.25%  mean IoU 53.41%  boundary F 76.59%"),
            std::string::npos)
      << printed;
  EXPECT_TRUE(fs::exists(path("one.json")));

  const std::vector<std::vector<std::string>> argumentErrors = {
      {"evaluate"},
      {"evaluate", masks},
      {"evaluate", masks, gt, "--list", path("list.txt")},
      {"evaluate", masks, gt, "--start", "-2"},
  };
  for (auto args : argumentErrors) {
    CLI::App bad;
    addEvaluateCommand(bad);
    std::reverse(args.begin(), args.end());
    EXPECT_THROW(bad.parse(args), EArgumentError) << args.back();
  }
  text("badlist.txt", masks + "\n");
  options.list = path("badlist.txt");
  EXPECT_THROW(runEvaluate(options, out), EFileError);
  options.list.clear();
  options.result = masks;
  options.gt = gt;
  options.json = path("no/such/folder/scores.json");
  EXPECT_THROW(runEvaluate(options, out), EFileWriteFailed);
}

}  // namespace
}  // namespace motionseg
