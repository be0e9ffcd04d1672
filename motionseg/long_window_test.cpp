// Windowed clustering over a scene longer than three windows: objects keep
// one label across window boundaries, through a rest, and a newcomer gets a
// label of its own; the windows score at least as well as one graph.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/synthetic.h"
#include "motionseg/evaluation.h"
#include "motionseg/pipeline.h"
#include "tracking/track.h"

namespace motionseg {
namespace {

namespace fs = std::filesystem;

// Frames where an object has fewer tracked points than this are left out:
// it is entering or leaving and its few points carry no motion evidence.
constexpr int kMinPoints = 5;

// labels[k][t]: the label most points of object k carry in frame t (absent
// when it has fewer than kMinPoints points there).
std::vector<std::map<int, int>> objectLabels(const std::string& trackFile, const SyntheticSequence& s) {
  int length = 0;
  std::vector<NTrackFile::Trajectory> tracks;
  EXPECT_TRUE(NTrackFile::read(trackFile, length, tracks));
  std::vector<std::vector<std::map<int, int>>> votes(
      s.objects.size(), std::vector<std::map<int, int>>(static_cast<std::size_t>(s.frames)));
  std::vector<CMatrix<int>> masks;
  for (int t = 0; t < s.frames; ++t) masks.push_back(s.mask(t));
  for (const NTrackFile::Trajectory& track : tracks)
    for (const NTrackFile::Point& p : track.points) {
      const int x = static_cast<int>(p.x + 0.5f), y = static_cast<int>(p.y + 0.5f);
      if (p.frame < 0 || p.frame >= s.frames || x < 0 || y < 0 || x >= s.width || y >= s.height) continue;
      const int k = masks[static_cast<std::size_t>(p.frame)](x, y);
      if (k >= 0) ++votes[k][static_cast<std::size_t>(p.frame)][track.label];
    }
  std::vector<std::map<int, int>> labels(s.objects.size());
  for (std::size_t k = 0; k < votes.size(); ++k)
    for (int t = 0; t < s.frames; ++t) {
      int best = -1, bestVotes = 0, points = 0;
      for (const auto& [label, n] : votes[k][static_cast<std::size_t>(t)]) {
        points += n;
        if (n > bestVotes) best = label, bestVotes = n;
      }
      if (points >= kMinPoints) labels[k][t] = best;
    }
  return labels;
}

TEST(LongWindows, ObjectsKeepOneLabelAndTheNewcomerGetsItsOwn) {
  const SyntheticSequence s = longWindowSequence();
  const std::string dir = ::testing::TempDir() + "long_windows/";
  fs::remove_all(dir);
  s.writeFramesAndMasks(dir + "seq");
  const int resting = 2, newcomer = 3;
  struct Case {
    const char* clustering;
    // The spectral clustering of a window does not set the resting object
    // apart while it moves slowly before its rest (nor does one graph): it
    // carries the background's label there and its own once it moves on.
    bool restingKeepsOneLabel;
  };
  for (const Case& c : {Case{"multicut", true}, Case{"spectral", false}}) {
    SCOPED_TRACE(c.clustering);
    double single = 0.0;
    // Windows shorter than the default keep the scene small: four of them.
    for (const int window : {0, 40}) {
      Options o;
      o.input = dir + "seq";
      o.outDir = dir + c.clustering + std::to_string(window);
      o.flowCache = dir + "flow";
      o.spacing = 4;
      o.dense = false;
      o.quiet = true;
      o.clustering = c.clustering;
      o.window = window;
      o.overlap = 10;
      const Result result = segment(o);
      const SequenceScores scores = evaluate(o.outDir, dir + "seq/gt");
      if (window == 0) {
        single = scores.sparse.fMeasure;
        continue;
      }
      ASSERT_EQ(nlohmann::json::parse(result.summaryJson)["windows"].size(), 4u);
      EXPECT_GE(scores.sparse.fMeasure, single);
      EXPECT_EQ(scores.sparse.objectsExtracted, 5);

      const std::vector<std::map<int, int>> labels = objectLabels(o.outDir + "/tracks.dat", s);
      std::map<int, std::set<int>> objectsOfLabel;
      for (std::size_t k = 0; k < labels.size(); ++k) {
        ASSERT_FALSE(labels[k].empty()) << k;
        std::set<int> seen;
        for (const auto& [t, label] : labels[k]) {
          seen.insert(label);
          objectsOfLabel[label].insert(static_cast<int>(k));
        }
        if (static_cast<int>(k) != resting || c.restingKeepsOneLabel) {
          EXPECT_EQ(seen.size(), 1u) << "object " << k << " has " << seen.size() << " labels";
        }
      }
      // The newcomer's label is its own: no other object (nor the
      // background, which is no object here) carried it.
      const int label = labels[newcomer].begin()->second;
      EXPECT_EQ(objectsOfLabel[label], std::set<int>{newcomer});
    }
  }
}

}  // namespace
}  // namespace motionseg
