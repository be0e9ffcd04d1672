#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/exceptions.h"
#include "core/synthetic.h"
#include "flow/optic_flow.h"
#include "tracking/dense_tracker.h"

namespace fs = std::filesystem;

namespace {

// Writes a generated sequence and returns its frame list.
CVector<std::string> writeSequence(const SyntheticSequence& sequence, const std::string& name) {
  const std::string root = ::testing::TempDir() + "tracker_" + name;
  fs::remove_all(root);
  sequence.write(root, "seq");
  CVector<std::string> names(sequence.frames);
  for (int t = 0; t < sequence.frames; ++t) {
    char file[32];
    std::snprintf(file, sizeof file, "/seq/frame%03d.ppm", t);
    names(t) = root + file;
  }
  fs::create_directories(root + "/flow");
  return names;
}

std::string flowDirOf(const CVector<std::string>& names) {
  return fs::path(names(0)).parent_path().parent_path().string() + "/flow/";
}

void writeConstantFlow(const std::string& dir, int frame, int width, int height, float u, float v) {
  CTensor<float> forward(width, height, 2), backward(width, height, 2);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      forward(x, y, 0) = u;
      forward(x, y, 1) = v;
      backward(x, y, 0) = -u;
      backward(x, y, 1) = -v;
    }
  char name[64];
  std::snprintf(name, sizeof name, "ForwardFlow%03d.flo", frame);
  COpticFlow::writeMiddlebury(forward, (dir + name).c_str());
  std::snprintf(name, sizeof name, "BackwardFlow%03d.flo", frame);
  COpticFlow::writeMiddlebury(backward, (dir + name).c_str());
}

SyntheticSequence texturedSequence(int width, int height, int frames) {
  SyntheticSequence s;
  s.width = width;
  s.height = height;
  s.frames = frames;
  return s;
}

}  // namespace

TEST(DenseTracker, SeedLevels) {
  struct Case {
    int x, y, level;
  } cases[] = {{20, 36, 16}, {4, 4, 32}, {12, 4, 8}, {5, 4, 1}, {6, 4, 2}, {8, 4, 4}, {36, 4, 32}};
  for (const Case& c : cases) EXPECT_EQ(TrackingVelo::seedLevel(c.x, c.y), c.level) << c.x << "," << c.y;
}

TEST(DenseTracker, DistanceTransformMatchesBruteForce) {
  const int w = 13, h = 9;
  const int features[][2] = {{0, 0}, {7, 3}, {12, 8}, {3, 6}};
  CMatrix<float> m(w, h, 1e20f);
  for (const auto& f : features) m(f[0], f[1]) = 0.0f;
  TrackingVelo::euclideanDistanceTransform(m);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float best = 1e30f;
      for (const auto& f : features) {
        const float d = static_cast<float>((x - f[0]) * (x - f[0]) + (y - f[1]) * (y - f[1]));
        best = std::min(best, d);
      }
      EXPECT_EQ(m(x, y), best) << x << "," << y;
    }
  // Without any feature everything stays far.
  CMatrix<float> none(4, 3, 1e20f);
  TrackingVelo::euclideanDistanceTransform(none);
  EXPECT_GE(none(2, 1), 1e19f);
}

// On a frame-sized matrix the lines of each pass are shared among the
// threads: the distances are the brute-force ones for every thread count.
TEST(DenseTracker, DistanceTransformOfAFrameIsExactForEveryThreadCount) {
  const int w = 161, h = 117;
  std::vector<std::pair<int, int>> features;
  for (int i = 0; i < 37; ++i) features.push_back({(i * 53 + 7) % w, (i * 29 + 3) % h});
  const int saved = omp_get_max_threads();
  for (int threads : {1, 2, 3}) {
    omp_set_num_threads(threads);
    CMatrix<float> m(w, h, 1e20f);
    for (const auto& [fx, fy] : features) m(fx, fy) = 0.0f;
    TrackingVelo::euclideanDistanceTransform(m);
    int wrong = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int best = 1 << 30;
        for (const auto& [fx, fy] : features) best = std::min(best, (x - fx) * (x - fx) + (y - fy) * (y - fy));
        wrong += m(x, y) != static_cast<float>(best);
      }
    EXPECT_EQ(wrong, 0) << threads << " threads";
  }
  omp_set_num_threads(saved);
}

TEST(DenseTracker, ReliabilityMaskRules) {
  const int w = 8, h = 6;
  CTensor<float> forward(w, h, 2, 0.0f), backward(w, h, 2, 0.0f);
  CMatrix<float> gradient(w, h, 0.0f), corners(w, h, 100.0f), mask;
  TrackingVelo::reliabilityMask(forward, backward, gradient, corners, 10.0f, mask);
  // Zero flow: only the last column and row lack the pixel beyond them.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      EXPECT_EQ(mask(x, y), (x == w - 1 || y == h - 1) ? 1.0f : 0.0f) << x << "," << y;

  // Inconsistent backward flow, a motion boundary and a flat pixel.
  backward(3, 2, 0) = 1.0f;
  gradient(1, 1) = 0.01f;
  corners(4, 4) = 0.5f;
  TrackingVelo::reliabilityMask(forward, backward, gradient, corners, 10.0f, mask);
  EXPECT_EQ(mask(3, 2), 1.0f);
  EXPECT_EQ(mask(1, 1), 1.0f);
  EXPECT_EQ(mask(4, 4), 1.0f);
  EXPECT_EQ(mask(2, 3), 0.0f);
  // A flow that leaves the image, and NaN, are unreliable.
  forward(2, 2, 0) = 100.0f;
  forward(2, 3, 1) = std::nanf("");
  TrackingVelo::reliabilityMask(forward, backward, gradient, corners, 10.0f, mask);
  EXPECT_EQ(mask(2, 2), 1.0f);
  EXPECT_EQ(mask(2, 3), 1.0f);
}

TEST(DenseTracker, PropagationEndsTrajectoriesAtUnreliablePixelsAndBorders) {
  const CVector<std::string> names(2);
  CVector<std::string> list(names);
  TrackingVelo tracker(list, 0, 2, 8);
  const int w = 10, h = 8;
  CTensor<float> forward(w, h, 2, 0.0f);
  CMatrix<float> mask(w, h, 0.0f), variation(w, h, 0.5f);
  tracker.mTracks.emplace_back(2, 2, 0, 1);  // moves by (1.5, 0)
  tracker.mTracks.emplace_back(5, 5, 0, 1);  // on an unreliable pixel
  tracker.mTracks.emplace_back(8, 3, 0, 1);  // carried to x = 9.6, rounds outside
  forward(2, 2, 0) = 1.5f;
  forward(8, 3, 0) = 1.6f;
  mask(5, 5) = 1.0f;
  tracker.propagate(0, forward, mask, variation, nullptr);
  const std::vector<CTrack>& tracks = tracker.mTracks;
  ASSERT_EQ(tracks[0].mX.size(), 1u);
  EXPECT_EQ(tracks[0].mX[0], 3.5f);
  EXPECT_EQ(tracks[0].mY[0], 2.0f);
  EXPECT_EQ(tracks[0].mFlowVariation[0], 0.5f);
  EXPECT_FALSE(tracks[0].mStopped);
  EXPECT_TRUE(tracks[1].mStopped);
  EXPECT_TRUE(tracks[1].mX.empty());
  EXPECT_TRUE(tracks[2].mStopped);
  EXPECT_TRUE(tracks[2].mX.empty());
  // The next step starts at the stored point 3.5, rounded to 4, and
  // accumulates the variation.
  forward(4, 2, 1) = 1.0f;
  tracker.propagate(1, forward, mask, variation, nullptr);
  ASSERT_EQ(tracks[0].mX.size(), 2u);
  EXPECT_EQ(tracks[0].mY[1], 3.0f);
  EXPECT_EQ(tracks[0].mFlowVariation[1], 1.0f);
}

TEST(DenseTracker, CachedZeroFlowSeedsOnTheGridAndGivesOneStep) {
  const SyntheticSequence sequence = texturedSequence(64, 48, 2);
  CVector<std::string> names = writeSequence(sequence, "grid");
  writeConstantFlow(flowDirOf(names), 0, 64, 48, 0.0f, 0.0f);
  TrackingVelo tracker(names, 0, 2, 8);
  tracker.mFlowDir = flowDirOf(names);
  std::ostringstream log;
  tracker.logStatus(&log);
  tracker.run();
  EXPECT_EQ(log.str().find("Compute optical flow"), std::string::npos) << log.str();
  ASSERT_FALSE(tracker.mTracks.empty());
  for (const CTrack& track : tracker.mTracks) {
    EXPECT_EQ((track.mStartX - 4) % 8, 0);
    EXPECT_EQ((track.mStartY - 4) % 8, 0);
    EXPECT_GE(track.mStartX, 4);
    EXPECT_LT(track.mStartX, 60);
    EXPECT_GE(track.mStartY, 4);
    EXPECT_LT(track.mStartY, 44);
    EXPECT_EQ(track.mLevel, TrackingVelo::seedLevel(track.mStartX, track.mStartY));
    EXPECT_LE(track.mX.size(), 1u);  // length 2: one flow step
  }
}

// Spacings near the int limit seed the first grid point only and end the
// walk without wrapping; a spacing below 1 is refused, not looped on.
TEST(DenseTracker, ExtremeSpacingsSeedOnceOrAreRefused) {
  const SyntheticSequence sequence = texturedSequence(64, 48, 2);
  CVector<std::string> names = writeSequence(sequence, "spacing");
  // One colour: the darkened border gives the first grid point corner
  // structure (see ConstantFramesSeedOnlyAtTheImageCorners).
  for (int t = 0; t < 2; ++t) CTensor<float>(64, 48, 3, 90.0f).writeToPPM(names(t).c_str());
  writeConstantFlow(flowDirOf(names), 0, 64, 48, 0.0f, 0.0f);
  TrackingVelo wide(names, 0, 2, 2147483647);
  wide.mFlowDir = flowDirOf(names);
  wide.run();
  ASSERT_EQ(wide.mTracks.size(), 1u);
  EXPECT_EQ(wide.mTracks[0].mStartX, 4);
  EXPECT_EQ(wide.mTracks[0].mStartY, 4);
  TrackingVelo none(names, 0, 2, 0);
  none.mFlowDir = flowDirOf(names);
  EXPECT_THROW(none.run(), EInvalidArgument);
}

// A cached field is plausible while every component is finite and within
// ten times the larger frame side.
TEST(DenseTracker, PlausibleFlowBound) {
  CTensor<float> flow(64, 48, 2, 0.0f);
  EXPECT_TRUE(TrackingVelo::plausibleFlow(flow));
  flow(3, 2, 1) = -640.0f;
  EXPECT_TRUE(TrackingVelo::plausibleFlow(flow));
  for (float bad : {-640.5f, 1e30f, std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN()}) {
    flow(3, 2, 1) = bad;
    EXPECT_FALSE(TrackingVelo::plausibleFlow(flow)) << bad;
  }
  // Anywhere in the field: first and last value, either side of a block of
  // 1024 values.
  flow(3, 2, 1) = 0.0f;
  const int at[][3] = {{0, 0, 0}, {63, 47, 1}, {63, 15, 0}, {0, 16, 0}, {5, 40, 1}};
  for (const auto& p : at) {
    flow(p[0], p[1], p[2]) = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(TrackingVelo::plausibleFlow(flow)) << p[0] << "," << p[1] << "," << p[2];
    flow(p[0], p[1], p[2]) = 1e4f;
    EXPECT_FALSE(TrackingVelo::plausibleFlow(flow)) << p[0] << "," << p[1] << "," << p[2];
    flow(p[0], p[1], p[2]) = 0.0f;
  }
  EXPECT_TRUE(TrackingVelo::plausibleFlow(flow));
}

// The recursive smoothing darkens the image border, which leaves corner
// structure at the four image corners even in a constant frame; nowhere else
// may a trajectory start.
TEST(DenseTracker, ConstantFramesSeedOnlyAtTheImageCorners) {
  const SyntheticSequence sequence = texturedSequence(32, 24, 3);
  CVector<std::string> names = writeSequence(sequence, "flat");
  // Overwrite the frames with one colour.
  for (int t = 0; t < 3; ++t) CTensor<float>(32, 24, 3, 90.0f).writeToPPM(names(t).c_str());
  for (int t = 0; t < 2; ++t) writeConstantFlow(flowDirOf(names), t, 32, 24, 0.0f, 0.0f);
  TrackingVelo tracker(names, 0, 3, 4);
  tracker.mFlowDir = flowDirOf(names);
  tracker.run();
  ASSERT_FALSE(tracker.mTracks.empty());
  for (const CTrack& track : tracker.mTracks) {
    EXPECT_TRUE(track.mStartX <= 8 || track.mStartX >= 32 - 9) << track.mStartX;
    EXPECT_TRUE(track.mStartY <= 8 || track.mStartY >= 24 - 9) << track.mStartY;
  }
}

TEST(DenseTracker, RunIsLimitedToTheFramesThatExistAndRejectsOtherSizes) {
  const SyntheticSequence sequence = texturedSequence(32, 24, 3);
  CVector<std::string> names = writeSequence(sequence, "limits");
  for (int t = 0; t < 2; ++t) writeConstantFlow(flowDirOf(names), t, 32, 24, 0.0f, 0.0f);
  TrackingVelo tracker(names, 1, 10, 8);
  tracker.mFlowDir = flowDirOf(names);
  std::ostringstream log;
  tracker.logStatus(&log);
  tracker.run();
  EXPECT_EQ(tracker.mSequenceLength, 2);
  EXPECT_NE(log.str().find("the run is limited"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("frame 1 to 2"), std::string::npos);
  EXPECT_EQ(log.str().find("frame 2 to 3"), std::string::npos);

  CTensor<float>(20, 24, 3, 1.0f).writeToPPM(names(2).c_str());
  TrackingVelo other(names, 0, 3, 8);
  other.mFlowDir = flowDirOf(names);
  try {
    other.run();
    FAIL() << "no error for a frame of another size";
  } catch (const EInvalidFileContent& e) {
    EXPECT_NE(std::string(e.what()).find(names(2)), std::string::npos) << e.what();
  }
}

// Computed flow: trajectories on a textured object follow its motion, none
// starts in the flat background, and the flow files are cached.
TEST(DenseTracker, FollowsATranslatingObjectWithComputedFlow) {
  SyntheticSequence sequence = texturedSequence(64, 48, 4);
  sequence.flatBackground = true;
  sequence.objects.push_back({14, 10, 30, 24, 2.0f, 1.0f, 4});
  CVector<std::string> names = writeSequence(sequence, "motion");
  TrackingVelo tracker(names, 0, 4, 4);
  tracker.mFlowDir = flowDirOf(names);
  std::ostringstream log;
  tracker.logStatus(&log);
  tracker.run();
  EXPECT_NE(log.str().find("Compute optical flow. Frame2"), std::string::npos) << log.str();
  EXPECT_TRUE(fs::exists(tracker.mFlowDir + "ForwardFlow002.flo"));
  EXPECT_TRUE(fs::exists(tracker.mFlowDir + "BackwardFlow002.flo"));

  int followed = 0;
  for (const CTrack& track : tracker.mTracks) {
    const bool atImageCorner = (track.mStartX <= 8 || track.mStartX >= 64 - 9) &&
                               (track.mStartY <= 8 || track.mStartY >= 48 - 9);
    if (atImageCorner) continue;
    // Start points lie on the object or within the reach of its edge.
    const float left = 14 + 2.0f * track.mStartFrame, top = 10 + 1.0f * track.mStartFrame;
    EXPECT_TRUE(track.mStartX >= left - 3 && track.mStartX < left + 33 && track.mStartY >= top - 3 &&
                track.mStartY < top + 27)
        << track.mStartX << "," << track.mStartY << " frame " << track.mStartFrame;
    const bool interior = track.mStartX >= left + 4 && track.mStartX < left + 26 &&
                          track.mStartY >= top + 4 && track.mStartY < top + 20;
    if (!interior) continue;
    for (std::size_t k = 0; k < track.mX.size(); ++k) {
      EXPECT_NEAR(track.mX[k], track.mStartX + 2.0f * (k + 1), 0.3f);
      EXPECT_NEAR(track.mY[k], track.mStartY + 1.0f * (k + 1), 0.3f);
    }
    followed += track.mX.size() == 3 ? 1 : 0;
  }
  EXPECT_GE(followed, 10);

  // A second run takes the flow from the files.
  TrackingVelo again(names, 0, 4, 4);
  again.mFlowDir = tracker.mFlowDir;
  std::ostringstream log2;
  again.logStatus(&log2);
  again.run();
  EXPECT_EQ(log2.str().find("Compute optical flow"), std::string::npos);
  EXPECT_EQ(again.mTracks.size(), tracker.mTracks.size());

  // Handing stopped trajectories over as they stop leaves the running ones
  // in order; together they are the whole list, seeded in (frame, row,
  // column) order.
  TrackingVelo handing(names, 0, 4, 4);
  handing.mFlowDir = tracker.mFlowDir;
  std::vector<CTrack> all;
  handing.mRetired = [&](CTrack& t) {
    EXPECT_TRUE(t.mStopped);
    all.push_back(t);
  };
  std::ostringstream log3;
  handing.logStatus(&log3);
  handing.run();
  const int stoppedBefore = static_cast<int>(all.size());
  for (const CTrack& t : handing.mTracks) {
    EXPECT_FALSE(t.mStopped);
    all.push_back(t);
  }
  ASSERT_GT(stoppedBefore, 0);
  ASSERT_LT(stoppedBefore, static_cast<int>(all.size()));
  std::stable_sort(all.begin(), all.end(), [](const CTrack& a, const CTrack& b) {
    return std::make_tuple(a.mStartFrame, a.mStartY, a.mStartX) <
           std::make_tuple(b.mStartFrame, b.mStartY, b.mStartX);
  });
  ASSERT_EQ(all.size(), tracker.mTracks.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const CTrack &a = all[i], &b = tracker.mTracks[i];
    EXPECT_EQ(std::make_tuple(a.mStartX, a.mStartY, a.mStartFrame, a.mLevel, a.mStopped),
              std::make_tuple(b.mStartX, b.mStartY, b.mStartFrame, b.mLevel, b.mStopped))
        << i;
    EXPECT_EQ(a.mX, b.mX) << i;
    EXPECT_EQ(a.mY, b.mY) << i;
    EXPECT_EQ(a.mFlowVariation, b.mFlowVariation) << i;
  }
  const auto finished = [](const std::string& text) { return text.substr(text.find("Tracking finished")); };
  EXPECT_EQ(finished(log3.str()), finished(log2.str()));
}

// Steps are prepared several at a time, one per thread: the trajectories, the
// log and the first error must not depend on how many there are, whether the
// frames come from files or from a frame source, nor on batches that do not
// divide the steps (6 steps in batches of 4).
TEST(DenseTracker, ThreadCountChangesNeitherTrajectoriesNorLogNorErrors) {
  SyntheticSequence sequence = texturedSequence(64, 48, 7);
  sequence.objects.push_back({14, 10, 26, 20, 2.0f, 1.0f, 4});
  sequence.objects.push_back({40, 26, 16, 14, -1.0f, -1.5f, 9});
  CVector<std::string> names = writeSequence(sequence, "threads");
  const std::string flowDir = flowDirOf(names);
  struct Run {
    std::vector<CTrack> tracks;
    std::string log, error;
  };
  const int saved = omp_get_max_threads();
  auto track = [&](int threads, bool fromSource) {
    omp_set_num_threads(threads);
    TrackingVelo tracker(names, 0, 7, 4);
    tracker.mFlowDir = flowDir;
    if (fromSource)
      tracker.mFrameReader = [&](int index, CTensor<float>& frame) { frame.readFromPPM(names(index).c_str()); };
    std::ostringstream log;
    tracker.logStatus(&log);
    Run run;
    try {
      tracker.run();
    } catch (const EException& e) {
      run.error = e.what();
    }
    omp_set_num_threads(saved);
    run.tracks = tracker.mTracks;
    run.log = log.str();
    return run;
  };
  auto expectSame = [](const Run& a, const Run& b, const std::string& what) {
    EXPECT_EQ(a.log, b.log) << what;
    EXPECT_EQ(a.error, b.error) << what;
    ASSERT_EQ(a.tracks.size(), b.tracks.size()) << what;
    for (std::size_t i = 0; i < a.tracks.size(); ++i) {
      const CTrack &p = a.tracks[i], &q = b.tracks[i];
      EXPECT_EQ(std::make_tuple(p.mStartX, p.mStartY, p.mStartFrame, p.mLevel, p.mStopped),
                std::make_tuple(q.mStartX, q.mStartY, q.mStartFrame, q.mLevel, q.mStopped))
          << what << " track " << i;
      EXPECT_EQ(p.mX, q.mX) << what << " track " << i;
      EXPECT_EQ(p.mY, q.mY) << what << " track " << i;
      EXPECT_EQ(p.mFlowVariation, q.mFlowVariation) << what << " track " << i;
    }
  };

  // The first run computes the flow one step at a time, as before batches.
  const Run computed = track(1, false);
  EXPECT_NE(computed.log.find("Compute optical flow. Frame5"), std::string::npos) << computed.log;
  EXPECT_EQ(computed.error, "");
  fs::remove_all(flowDir);
  fs::create_directories(flowDir);
  expectSame(computed, track(4, false), "computed flow, 4 threads");
  const Run cached = track(1, false);
  EXPECT_EQ(cached.log.find("Compute optical flow"), std::string::npos) << cached.log;
  ASSERT_GT(cached.tracks.size(), 20u);
  int moved = 0;
  for (const CTrack& t : cached.tracks) moved += t.mX.size() >= 3 ? 1 : 0;
  EXPECT_GT(moved, 5);
  for (int threads : {2, 3, 4}) {
    expectSame(cached, track(threads, false), std::to_string(threads) + " threads");
    expectSame(cached, track(threads, true), std::to_string(threads) + " threads, frame source");
  }

  // A frame of another size in the middle: the steps before it are done, the
  // error is the one a single thread meets.
  CTensor<float>(60, 48, 3, 1.0f).writeToPPM(names(4).c_str());
  const Run broken = track(1, false);
  EXPECT_NE(broken.error.find(names(4)), std::string::npos) << broken.error;
  EXPECT_NE(broken.log.find("frame 3 to 4"), std::string::npos) << broken.log;
  EXPECT_EQ(broken.log.find("frame 4 to 5"), std::string::npos) << broken.log;
  for (int threads : {2, 3, 4}) {
    expectSame(broken, track(threads, false), "broken, " + std::to_string(threads) + " threads");
    expectSame(broken, track(threads, true), "broken, " + std::to_string(threads) + " threads, frame source");
  }
}
