#include "motionseg/windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace motionseg {
namespace {

TEST(Windows, RangesCoverTheRangeWithTheLastWindowEndingAtTheEnd) {
  struct Case {
    int frames, window, overlap;
    std::vector<std::pair<int, int>> expected;
  };
  const Case cases[] = {
      {10, 12, 4, {{0, 10}}},                                     // shorter than one window
      {12, 12, 4, {{0, 12}}},                                     // exactly one window
      {20, 12, 4, {{0, 12}, {8, 20}}},                            // ends on the step
      {40, 12, 4, {{0, 12}, {8, 20}, {16, 28}, {24, 36}, {28, 40}}},  // last one moved back
      {7, 2, 0, {{0, 2}, {2, 4}, {4, 6}, {5, 7}}},
  };
  for (const Case& c : cases) {
    const std::vector<WindowRange> r = windowRanges(c.frames, c.window, c.overlap);
    ASSERT_EQ(r.size(), c.expected.size()) << c.frames << " " << c.window << " " << c.overlap;
    for (std::size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i].first, c.expected[i].first);
      EXPECT_EQ(r[i].end, c.expected[i].second);
    }
  }
  EXPECT_THROW(windowRanges(40, 1, 0), std::invalid_argument);
  EXPECT_THROW(windowRanges(40, 12, 12), std::invalid_argument);
  EXPECT_THROW(windowRanges(40, 12, -1), std::invalid_argument);
}

TEST(Windows, CutKeepsTheMotionExactAndRebasesFramesAndFlowVariation) {
  CTrack t(10, 20, 3, 2);  // frames 3 ... 8
  t.mX = {10.3f, 10.9f, 11.6f, 12.2f, 12.9f};
  t.mY = {20.0f, 19.4f, 18.7f, 18.1f, 17.5f};
  t.mFlowVariation = {1.0f, 2.0f, 4.0f, 7.0f, 11.0f};
  t.mStopped = true;
  CTrack c;
  ASSERT_TRUE(cutTrack(t, 5, 8, c));  // frames 5, 6, 7
  EXPECT_EQ(c.mStartFrame, 0);
  EXPECT_EQ(c.mLevel, 2);
  EXPECT_TRUE(c.mStopped);
  EXPECT_EQ(c.mStartX, 11);  // 10.9 rounded
  EXPECT_EQ(c.mStartY, 19);  // 19.4 rounded
  ASSERT_EQ(c.mX.size(), 2u);
  ASSERT_EQ(c.mFlowVariation.size(), 2u);
  // Displacements between frames are those of the whole trajectory.
  EXPECT_NEAR(c.mX[0] - c.mStartX, 11.6f - 10.9f, 1e-5f);
  EXPECT_NEAR(c.mX[1] - c.mX[0], 12.2f - 11.6f, 1e-5f);
  EXPECT_NEAR(c.mY[0] - c.mStartY, 18.7f - 19.4f, 1e-5f);
  EXPECT_NEAR(c.mY[1] - c.mY[0], 18.1f - 18.7f, 1e-5f);
  EXPECT_FLOAT_EQ(c.mFlowVariation[0], 2.0f);
  EXPECT_FLOAT_EQ(c.mFlowVariation[1], 5.0f);

  // A window around the whole trajectory keeps it as it is, shifted in time.
  ASSERT_TRUE(cutTrack(t, 1, 20, c));
  EXPECT_EQ(c.mStartFrame, 2);
  EXPECT_EQ(c.mStartX, 10);
  EXPECT_EQ(c.mX, t.mX);
  EXPECT_EQ(c.mY, t.mY);
  EXPECT_EQ(c.mFlowVariation, t.mFlowVariation);

  ASSERT_TRUE(cutTrack(t, 0, 5, c));  // frames 3, 4: its start only
  EXPECT_EQ(c.mStartFrame, 3);
  EXPECT_EQ(c.mX, std::vector<float>{10.3f});
  // One frame or none inside: nothing to cluster.
  EXPECT_FALSE(cutTrack(t, 8, 12, c));
  EXPECT_FALSE(cutTrack(t, 0, 4, c));
  EXPECT_FALSE(cutTrack(t, 9, 12, c));
}

// linkWindows on labels given for every trajectory in every window (-1 for
// those a window does not hold).
WindowedLabels link(const std::vector<WindowRange>& ranges, const std::vector<std::vector<int>>& dense,
                    const std::vector<std::pair<int, int>>& span) {
  std::vector<std::vector<int>> local(ranges.size());
  for (std::size_t w = 0; w < ranges.size(); ++w) {
    const std::vector<int> members = windowMembers(span, ranges[w]);
    for (std::size_t i = 0, k = 0; i < span.size(); ++i) {
      if (k < members.size() && members[k] == static_cast<int>(i)) {
        local[w].push_back(dense[w][i]);
        ++k;
      } else if (dense[w][i] != -1) {
        throw std::logic_error("a label for a trajectory outside the window");
      }
    }
  }
  return linkWindows(ranges, local, span);
}

// Three windows [0,10) [6,16) [12,22) with hand-made clusterings.
struct Fixture {
  std::vector<WindowRange> ranges{{0, 10}, {6, 16}, {12, 22}};
  std::vector<std::vector<int>> local{3};
  std::vector<std::pair<int, int>> span;
  int add(int first, int last, int l0, int l1, int l2) {
    span.push_back({first, last});
    local[0].push_back(l0);
    local[1].push_back(l1);
    local[2].push_back(l2);
    return static_cast<int>(span.size()) - 1;
  }
};

const WindowCluster& clusterOf(const WindowedLabels& r, int window, int local) {
  for (const WindowCluster& c : r.windows[window].clusters)
    if (c.local == local) return c;
  throw std::runtime_error("no such cluster");
}

TEST(Windows, LinkCarriesLabelsAndSeparatesLeavingEnteringAndSplitClusters) {
  Fixture f;
  std::vector<int> bg, obj, leaver, newcomer, late;
  for (int i = 0; i < 5; ++i) bg.push_back(f.add(0, 21, 0, 1, 0));   // background, first half
  for (int i = 0; i < 5; ++i) bg.push_back(f.add(0, 21, 0, 1, 4));   // ... splits off in window 2
  for (int i = 0; i < 4; ++i) obj.push_back(f.add(0, 21, 1, 0, 1));  // moves throughout
  const int fragment = f.add(0, 21, 1, 0, 3);  // the object over-split in window 2
  const int lost = f.add(0, 21, 1, -1, -1);    // unlabelled in the later windows
  for (int i = 0; i < 3; ++i) leaver.push_back(f.add(0, 5, 2, -1, -1));
  // Enters at frame 9: a single frame in window 0 cannot be clustered there.
  for (int i = 0; i < 3; ++i) newcomer.push_back(f.add(9, 21, -1, 2, 2));
  const int moved = f.add(8, 21, 0, 0, 1);  // two frames with the background, then the object
  // Enters in window 2 with one background trajectory clustered into it.
  for (int i = 0; i < 4; ++i) late.push_back(f.add(16, 21, -1, -1, 5));
  const int bleeder = f.add(0, 21, 0, 1, 5);

  const WindowedLabels r = link(f.ranges, f.local, f.span);
  ASSERT_EQ(r.windows.size(), 3u);
  // Window 0: labels in local order.
  EXPECT_EQ(clusterOf(r, 0, 0).global, 0);
  EXPECT_EQ(clusterOf(r, 0, 1).global, 1);
  EXPECT_EQ(clusterOf(r, 0, 2).global, 2);
  EXPECT_EQ(clusterOf(r, 0, 0).decision, "first");
  // Window 1: local labels swapped, both carried over; the newcomer is new
  // and does not take the label of the object that left.
  EXPECT_EQ(clusterOf(r, 1, 0).global, 1);
  EXPECT_EQ(clusterOf(r, 1, 0).decision, "continued");
  EXPECT_EQ(clusterOf(r, 1, 0).previous, 1);
  EXPECT_EQ(clusterOf(r, 1, 0).shared, 5);
  EXPECT_EQ(clusterOf(r, 1, 1).global, 0);
  EXPECT_EQ(clusterOf(r, 1, 2).global, 3);
  EXPECT_EQ(clusterOf(r, 1, 2).decision, "new");
  // Window 2: the background splits into two halves: one continues, the
  // other gets a new label; so does the one-trajectory piece split off the
  // object; the late entry with one background trajectory is new.
  const WindowCluster &h0 = clusterOf(r, 2, 0), &h4 = clusterOf(r, 2, 4);
  EXPECT_TRUE((h0.decision == "continued" && h4.decision == "split") ||
              (h0.decision == "split" && h4.decision == "continued"));
  EXPECT_EQ(std::min(h0.global, h4.global), 0);
  EXPECT_GE(std::max(h0.global, h4.global), 4);
  EXPECT_EQ(clusterOf(r, 2, 1).global, 1);
  EXPECT_EQ(clusterOf(r, 2, 2).global, 3);
  const WindowCluster& piece = clusterOf(r, 2, 3);
  EXPECT_EQ(piece.decision, "split");
  EXPECT_EQ(piece.previous, 0);
  EXPECT_GE(piece.global, 4);
  EXPECT_NE(piece.global, std::max(h0.global, h4.global));
  EXPECT_EQ(clusterOf(r, 2, 5).global, 6);
  EXPECT_EQ(clusterOf(r, 2, 5).decision, "new");

  // Final labels: the window with the most frames, the earlier on ties.
  // A split cluster's trajectories carry its label back through the windows
  // where they had the parent's.
  for (int k = 0; k < 10; ++k) {
    const int label = (k < 5 ? h0 : h4).global;
    EXPECT_EQ(r.final[bg[k]], label) << k;
    for (int w = 0; w < 3; ++w) EXPECT_EQ(r.label(w, bg[k]), label) << k << " " << w;
  }
  for (int i : obj) EXPECT_EQ(r.final[i], 1) << i;
  EXPECT_EQ(r.final[fragment], piece.global);
  EXPECT_EQ(r.label(0, fragment), piece.global);
  EXPECT_EQ(r.final[lost], 1);
  for (int i : leaver) EXPECT_EQ(r.final[i], 2) << i;
  for (int i : newcomer) EXPECT_EQ(r.final[i], 3) << i;
  EXPECT_EQ(r.final[moved], 1);  // 2 frames in window 0, 8 and 10 later
  for (int i : late) EXPECT_EQ(r.final[i], 6) << i;
  EXPECT_EQ(r.final[bleeder], 0);
}

TEST(Windows, LinkNeedsTheMinimumShareOnBothSides) {
  // Window 0: clusters A (10 trajectories) and B (10); window 1 mixes them.
  struct Case {
    int aToX, bToX;  // of A's and B's trajectories, how many go to X (the rest to Y)
    const char* xDecision;
    const char* yDecision;
  };
  const Case cases[] = {
      {10, 0, "continued", "continued"},
      // Each pair meets the share on both sides: two equal pairings.
      {6, 6, "continued", "continued"},
      // X holds 3 of A's 10 (below 0.4): no pair, but half of X comes from A.
      {3, 3, "split", "continued"},
      // Y holds 5 of A's 10 but only 5 of its own 15: A pairs with X.
      {5, 0, "continued", "continued"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.ranges = {{0, 10}, {6, 16}};
    f.local.resize(2);
    for (int i = 0; i < 10; ++i) {
      f.span.push_back({0, 15});
      f.local[0].push_back(0);
      f.local[1].push_back(i < c.aToX ? 0 : 1);
    }
    for (int i = 0; i < 10; ++i) {
      f.span.push_back({0, 15});
      f.local[0].push_back(1);
      f.local[1].push_back(i < c.bToX ? 0 : 1);
    }
    const WindowedLabels r = link(f.ranges, f.local, f.span);
    EXPECT_EQ(clusterOf(r, 1, 0).decision, c.xDecision) << c.aToX << " " << c.bToX;
    EXPECT_EQ(clusterOf(r, 1, 1).decision, c.yDecision) << c.aToX << " " << c.bToX;
  }
}

TEST(Windows, AnObjectClusteredWithItsSurroundingsForOneWindowGetsItsLabelBack) {
  for (const bool rested : {true, false}) {
    Fixture f;
    for (int i = 0; i < 10; ++i) f.add(0, 21, 0, 0, 0);  // background
    // Apart in window 0 (only when it moved there), with the background in
    // window 1, apart again in window 2.
    for (int i = 0; i < 5; ++i) f.add(0, 21, rested ? 1 : 0, 0, 1);
    const WindowedLabels r = link(f.ranges, f.local, f.span);
    const WindowCluster& c = clusterOf(r, 2, 1);
    EXPECT_EQ(c.previous, 0);
    if (rested) {
      EXPECT_EQ(c.decision, "resumed");
      EXPECT_EQ(c.global, 1);
      EXPECT_EQ(r.final[12], 1);
      EXPECT_EQ(r.label(1, 12), 1);  // window 1 is mended
      EXPECT_EQ(r.label(1, 2), 0);
    } else {
      // It was never apart: a new label, not the background's.
      EXPECT_EQ(c.decision, "split");
      EXPECT_EQ(c.global, 1);
      EXPECT_EQ(clusterOf(r, 2, 0).global, 0);
    }
  }
}

// Four windows: an object that was apart only in the first window, or
// never, is with the background in the two middle windows and apart again
// in the last. It gets back its first label (resumed three windows on), or
// a new one; either way its trajectories carry that label in every window,
// while those that stayed with the background, and one that was apart only
// in the first window, keep theirs.
TEST(Windows, ASplitClusterCarriesItsLabelBackThroughEveryEarlierWindow) {
  const std::vector<WindowRange> ranges{{0, 10}, {6, 16}, {12, 22}, {18, 28}};
  for (const bool apartFirst : {true, false}) {
    std::vector<std::vector<int>> local(4);
    std::vector<std::pair<int, int>> span;
    auto add = [&](int first, int last, std::vector<int> labels) {
      span.push_back({first, last});
      for (int w = 0; w < 4; ++w) local[w].push_back(labels[w]);
      return static_cast<int>(span.size()) - 1;
    };
    std::vector<int> bg, object;
    for (int i = 0; i < 10; ++i) bg.push_back(add(0, 27, {0, 0, 0, 0}));
    for (int i = 0; i < 5; ++i) object.push_back(add(0, 27, {apartFirst ? 1 : 0, 0, 0, 1}));
    // Apart in window 0 with the object, ends before the last window.
    const int early = add(0, 15, {apartFirst ? 1 : 0, 0, 0, -1});
    const WindowedLabels r = link(ranges, local, span);
    const WindowCluster& c = clusterOf(r, 3, 1);
    EXPECT_EQ(c.decision, apartFirst ? "resumed" : "split") << apartFirst;
    EXPECT_EQ(c.global, 1) << apartFirst;
    for (int i : object) {
      EXPECT_EQ(r.final[i], 1) << apartFirst;
      for (int w = 0; w < 4; ++w) EXPECT_EQ(r.label(w, i), 1) << apartFirst << " " << w;
    }
    for (int i : bg) EXPECT_EQ(r.final[i], 0) << apartFirst;
    EXPECT_EQ(r.label(1, early), 0);
    EXPECT_EQ(r.final[early], apartFirst ? 1 : 0);
  }
}

TEST(Windows, FramesUseTheNearestCentreAndTheStateReadsBack) {
  Fixture f;
  f.add(0, 21, 0, 0, 0);
  f.add(0, 21, 1, 1, 1);
  f.add(3, 21, 1, 0, -1);  // changes cluster in window 1, unlabelled in window 2
  f.add(0, 2, -1, -1, -1);  // never labelled: not in the track file
  const WindowedLabels r = link(f.ranges, f.local, f.span);
  // Centres 4.5, 10.5, 16.5; ties go to the earlier window.
  const std::pair<int, int> frames[] = {{0, 0}, {7, 0}, {8, 1}, {13, 1}, {14, 2}, {21, 2}, {22, -1}};
  for (const auto& fw : frames) EXPECT_EQ(windowOfFrame(r.windows, fw.first), fw.second) << fw.first;
  const std::vector<WindowInfo> tie{{{0, 10}, {}}, {{5, 15}, {}}};
  EXPECT_EQ(windowOfFrame(tie, 7), 0);

  const WindowedLabels back = parseWindowsText(windowsText(r), "w.json");
  ASSERT_EQ(back.windows.size(), 3u);
  EXPECT_EQ(back.windows[2].range.first, 12);
  EXPECT_EQ(back.windows[2].range.end, 22);
  EXPECT_EQ(windowsSummary(back), windowsSummary(r));
  ASSERT_EQ(back.final.size(), 3u);  // the never-labelled one is left out
  for (std::size_t w = 0; w < 3; ++w)
    for (int i = 0; i < 3; ++i) EXPECT_EQ(back.label(w, i), r.label(w, i)) << w << " " << i;

  // The track file holds the three labelled trajectories in order.
  std::vector<NTrackFile::Trajectory> tracks(3);
  for (int i = 0; i < 3; ++i) {
    tracks[i].label = r.final[i];
    for (int k = f.span[i].first; k <= f.span[i].second; ++k)
      tracks[i].points.push_back({1.0f * i, 2.0f * k, k});
  }
  const std::vector<NTrackFile::Trajectory> at13 = tracksForFrame(tracks, back, 13);  // window 1
  ASSERT_EQ(at13.size(), 3u);
  EXPECT_EQ(at13[2].label, back.label(1, 0));  // moved to cluster 0 there
  ASSERT_EQ(at13[2].points.size(), 1u);
  EXPECT_EQ(at13[2].points[0].frame, 13);
  EXPECT_FLOAT_EQ(at13[2].points[0].y, 26.0f);
  EXPECT_EQ(tracksForFrame(tracks, back, 20).size(), 2u);  // unlabelled in window 2

  EXPECT_THROW(parseWindowsText("{\"windows\": 3}", "w.json"), std::runtime_error);
  EXPECT_THROW(parseWindowsText("not json", "w.json"), std::runtime_error);
}

// What the window units of a planned run hand on to the link unit: tied to
// its stamp, and damage reported with the file's name.
TEST(Windows, WindowLabelsReadBackExactlyOrNameTheirFile) {
  const std::string data = "motionseg trajectories 2\nother data";
  const std::vector<int> labels{2, -1, 0, 7};
  const std::string window = windowLabelsData(labels, 3, "stamp");
  std::vector<int> read;
  ASSERT_TRUE(parseWindowLabelsData(window, "stamp", 3, 4, "w.labels", read));
  EXPECT_EQ(read, labels);
  EXPECT_FALSE(parseWindowLabelsData(window, "other stamp", 3, 4, "w.labels", read));
  std::string belowNone = window;
  belowNone[belowNone.size() - 1] = '\x80';  // the last label far below -1
  struct Case {
    std::string data;
    int w;
    std::size_t members;
  };
  for (const Case& c : {Case{window, 2, 4}, Case{window, 3, 5},
                        Case{window.substr(0, window.size() - 2), 3, 4}, Case{belowNone, 3, 4},
                        Case{data, 3, 4}}) {
    try {
      parseWindowLabelsData(c.data, "stamp", c.w, c.members, "w.labels", read);
      ADD_FAILURE() << "accepted window " << c.w << " of " << c.members << ", "
                    << c.data.size() << " bytes";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("w.labels: ", 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace motionseg
