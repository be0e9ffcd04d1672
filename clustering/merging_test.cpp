#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "clustering/clustering_velo.h"
#include "core/exceptions.h"
#include "clustering/test_tracks.h"
#include "core/label_colors.h"
#include "core/tensor.h"

namespace {

// Clusters of trajectories on a small grid (pitch 4 px) starting at (x0, y0),
// all with the translation (vx, vy) per frame plus jitter.
void addCluster(std::vector<CTrack>& tracks, int label, int x0, int y0, int cols, int rows,
                int frames, float vx, float vy, float jitter, unsigned seed) {
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      tracks.push_back(movingTrack(x0 + 4 * c, y0 + 4 * r, 0, frames - 1, vx, vy, 1.0f, jitter,
                                   seed + 31 * r + c));
      tracks.back().mLabel = label;
    }
}

struct MergeRun {
  std::vector<CTrack> tracks;
  std::string log;
  int regions;
};

MergeRun merge(std::vector<CTrack> tracks, int regions, int spacing = 4,
               const CMergeRule& rule = CMergeRule()) {
  TestClusteringVelo c(0, 6, spacing, 200, 200, -1, 60.0f);
  c.mMergeRule = rule;
  // One log per test: ctest runs the tests of this file side by side.
  const std::string path = ::testing::TempDir() + "merge_status_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
  std::ofstream log(path);
  c.logStatus(&log);
  c.mergeClustersAffine(tracks, regions);
  log.close();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return {tracks, text.str(), regions};
}

int countLabel(const std::vector<CTrack>& t, int label) {
  int n = 0;
  for (const CTrack& x : t) n += x.mLabel == label;
  return n;
}

TEST(MergeClustersAffine, MergesTouchingClustersWithOneMotion) {
  // Clusters 0 and 1 touch and share a motion; cluster 2 touches 1 but moves
  // differently.
  std::vector<CTrack> t;
  addCluster(t, 0, 10, 10, 3, 3, 6, 1.0f, 0.5f, 0.3f, 1);
  addCluster(t, 1, 22, 10, 3, 3, 6, 1.0f, 0.5f, 0.3f, 100);
  addCluster(t, 2, 34, 10, 3, 3, 6, -2.0f, 1.5f, 0.3f, 200);
  MergeRun r = merge(t, 3);
  EXPECT_EQ(countLabel(r.tracks, 0), 18);
  EXPECT_EQ(countLabel(r.tracks, 1), 0);  // b stays empty
  EXPECT_EQ(countLabel(r.tracks, 2), 9);
  EXPECT_EQ(r.regions, 3);                // the number of clusters is kept
  EXPECT_NE(r.log.find("Merging...\nMerging 0 and 1: "), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("Merging 0 and 2"), std::string::npos) << r.log;
}

// Two clusters with one motion that come close at one pair of trajectories
// only, neither of them the first of its cluster after the other: every
// later trajectory of a cluster not yet adjacent must be tried, in either
// order of the two.
TEST(MergeClustersAffine, OnePairOfNearTrajectoriesMakesClustersAdjacent) {
  for (bool nearFirst : {false, true}) {
    std::vector<CTrack> t;
    addCluster(t, 0, 10, 10, 3, 3, 6, 1.0f, 0.5f, 0.0f, 1);  // up to (18, 18)
    addCluster(t, 1, 60, 10, 3, 3, 6, 1.0f, 0.5f, 0.0f, 100);
    // Moved next to (18, 18), 7.2 px away: within twice the spacing of 4.
    CTrack near = movingTrack(24, 22, 0, 5, 1.0f, 0.5f, 1.0f);
    near.mLabel = 1;
    if (nearFirst) {
      // Cluster 1 first, led by the near trajectory; then cluster 0, whose
      // trajectory at (18, 18) is its last.
      std::vector<CTrack> swapped(t.begin() + 9, t.end());
      swapped.insert(swapped.begin(), near);
      swapped.insert(swapped.end(), t.begin(), t.begin() + 9);
      t = swapped;
    } else {
      t.push_back(near);
    }
    MergeRun r = merge(t, 2);
    EXPECT_EQ(countLabel(r.tracks, 0), 19) << nearFirst;
    EXPECT_NE(r.log.find("Merging 0 and 1: "), std::string::npos) << nearFirst << "\n" << r.log;
  }
  // Moved away, the same clusters stay apart.
  std::vector<CTrack> t;
  addCluster(t, 0, 10, 10, 3, 3, 6, 1.0f, 0.5f, 0.0f, 1);
  addCluster(t, 1, 60, 10, 3, 3, 6, 1.0f, 0.5f, 0.0f, 100);
  t.push_back(movingTrack(28, 22, 0, 5, 1.0f, 0.5f, 1.0f));
  t.back().mLabel = 1;
  EXPECT_EQ(merge(t, 2).log.find("Merging 0 and 1: "), std::string::npos);
}

TEST(MergeClustersAffine, KeepsClustersThatAreApartSmallOrDifferent) {
  struct Case {
    const char* name;
    int gapX;        // horizontal distance between the clusters
    int size;        // 2 x 2 grid, 4 trajectories or the first 3
    float vx2;       // horizontal motion of the second cluster
  };
  // A motion difference one affine stretch cannot absorb: 12 px per frame
  // between clusters 12 px apart.
  const Case cases[] = {
      {"far apart, same motion", 80, 4, 1.0f},
      {"touching, three trajectories each", 8, 3, 1.0f},
      {"touching, different motion", 8, 4, 13.0f},
  };
  for (const Case& c : cases) {
    std::vector<CTrack> t;
    addCluster(t, 0, 10, 10, 2, 2, 6, 1.0f, 0.5f, 0.3f, 1);
    t.resize(c.size);
    addCluster(t, 1, 14 + c.gapX, 10, 2, 2, 6, c.vx2, 0.5f, 0.3f, 100);
    t.resize(2 * c.size);
    MergeRun r = merge(t, 2);
    EXPECT_EQ(countLabel(r.tracks, 0), c.size) << c.name;
    EXPECT_EQ(countLabel(r.tracks, 1), c.size) << c.name;
    EXPECT_EQ(r.log, "Merging...\n") << c.name;
  }
}

TEST(MergeClustersAffine, NeighbourListsMakeClustersAdjacent) {
  // Far apart in space, but listed as neighbours.
  std::vector<CTrack> t;
  addCluster(t, 0, 10, 10, 3, 3, 6, 1.0f, 0.5f, 0.3f, 1);
  addCluster(t, 1, 120, 10, 3, 3, 6, 1.0f, 0.5f, 0.3f, 100);
  t[0].mNeighbors(0) = 9;
  MergeRun r = merge(t, 2);
  EXPECT_EQ(countLabel(r.tracks, 0), 18);
}

TEST(MergeClustersAffine, DegenerateFitsDoNotMerge) {
  // Every trajectory of both clusters starts on the line y = 0 at x = 0:
  // every fit is singular and nothing merges.
  std::vector<CTrack> t;
  for (int i = 0; i < 8; ++i) {
    t.push_back(makeTrack(0, 0, 0, {{1, 0, 1}, {2, 0, 2}}));
    t.back().mLabel = i < 4 ? 0 : 1;
  }
  testing::internal::CaptureStderr();
  MergeRun r = merge(t, 2);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(countLabel(r.tracks, 0), 4);
  EXPECT_EQ(countLabel(r.tracks, 1), 4);
}

// A rigid body turning by 0.1 rad per frame about (cx, cy), its points on a
// grid of pitch 4 in the given column range, all labelled label.
void addTurning(std::vector<CTrack>& tracks, int label, int cx, int cy, int colFrom, int colTo) {
  for (int r = -3; r <= 3; ++r)
    for (int c = colFrom; c <= colTo; ++c) {
      const float dx = 4.0f * c, dy = 4.0f * r;
      std::vector<TrackPoint> points;
      for (int k = 1; k < 6; ++k) {
        const float a = 0.1f * k;
        points.push_back({cx + std::cos(a) * dx - std::sin(a) * dy,
                          cy + std::sin(a) * dx + std::cos(a) * dy, static_cast<float>(k)});
      }
      tracks.push_back(makeTrack(cx + 4 * c, cy + 4 * r, 0, points));
      tracks.back().mLabel = label;
    }
}

TEST(MergeClustersAffine, RulesForTwoTranslationsAndOneTurningBody) {
  // Two objects 50 px apart translating by (1, 0) and (1.5, 0.3): one affine
  // field passes through both, so the affine rule merges them; one
  // translation each explains them better, so the translation rule does not.
  std::vector<CTrack> apart;
  addCluster(apart, 0, 10, 10, 3, 3, 6, 1.0f, 0.0f, 0.02f, 1);
  addCluster(apart, 1, 60, 10, 3, 3, 6, 1.5f, 0.3f, 0.02f, 100);
  // One body turning, split down the middle: no translation fits either
  // half, one affine field fits both; the affine and translation rules merge it.
  std::vector<CTrack> turning;
  addTurning(turning, 0, 100, 100, -3, 0);
  addTurning(turning, 1, 100, 100, 1, 4);
  // A cluster that already holds two objects translating differently (as an
  // earlier wrong merge leaves it) beside a third translating object: no
  // translation explains the first cluster, but one still explains the third
  // better than the joint affine field does, so the third stays apart.
  std::vector<CTrack> mixed;
  addCluster(mixed, 0, 10, 10, 3, 3, 6, 1.0f, 0.0f, 0.02f, 1);
  addCluster(mixed, 0, 60, 10, 3, 3, 6, 3.0f, 1.0f, 0.02f, 100);
  addCluster(mixed, 1, 110, 10, 3, 3, 6, 5.0f, 2.0f, 0.02f, 200);

  // Two halves of a static background, one nearly noise-free and one noisy
  // (as buildings beside grass): the joint affine fit, tilted by the noisy
  // half, explains the quiet half a trace worse than its own (zero)
  // translation, but one common translation explains both, so the
  // translation rule merges them; likewise two halves of one translating body.
  std::vector<CTrack> still;
  addCluster(still, 0, 10, 10, 6, 6, 6, 0.0f, 0.0f, 0.01f, 1);
  addCluster(still, 1, 34, 10, 6, 6, 6, 0.0f, 0.0f, 0.05f, 100);
  std::vector<CTrack> sliding;
  addCluster(sliding, 0, 10, 10, 6, 6, 6, 1.0f, 0.5f, 0.01f, 7);
  addCluster(sliding, 1, 34, 10, 6, 6, 6, 1.0f, 0.5f, 0.05f, 300);
  // A small object creeping (0.3 px per frame) beside a large noisy static
  // background: the joint fit and the common translation both follow the
  // background, but the object's motion is far beyond its own noise, so it
  // stays apart.
  std::vector<CTrack> creeping;
  addCluster(creeping, 0, 10, 10, 8, 8, 6, 0.0f, 0.0f, 0.05f, 11);
  addCluster(creeping, 1, 46, 10, 3, 3, 6, 0.3f, 0.0f, 0.01f, 400);

  struct Case {
    const char* rule;
    const std::vector<CTrack>* tracks;
    bool merged;
  };
  const Case cases[] = {
      {"affine", &apart, true},    {"translation", &apart, false},   {"affine:0", &apart, false}, {"affine", &turning, true},       {"translation", &turning, true},
      {"0", &turning, false},    {"affine", &mixed, true},     {"translation", &mixed, false},
      {"affine", &still, true},    {"translation", &still, true},    {"affine", &sliding, true},
      {"translation", &sliding, true}, {"affine", &creeping, true},  {"translation", &creeping, false},
  };
  for (const Case& c : cases) {
    const CMergeRule rule = CMergeRule::parse(c.rule);
    std::vector<CTrack> t = *c.tracks;
    const int size = static_cast<int>(t.size());
    const int before = countLabel(t, 0);
    MergeRun r = merge(t, 2, 30, rule);
    EXPECT_EQ(countLabel(r.tracks, 0), c.merged ? size : before) << c.rule << "\n" << r.log;
  }
}

// The frames' fits run side by side: labels, the merge log and the number of
// regions must not depend on the thread count, through several merges, a
// pair whose joint fit is singular, and both rules.
TEST(MergeClustersAffine, ThreadCountChangesNoMerge) {
  std::vector<CTrack> scene;
  addCluster(scene, 0, 10, 10, 3, 3, 6, 1.0f, 0.0f, 0.02f, 1);
  addCluster(scene, 1, 60, 10, 3, 3, 6, 1.5f, 0.3f, 0.02f, 100);
  addCluster(scene, 2, 10, 100, 6, 6, 6, 0.0f, 0.0f, 0.01f, 5);
  addCluster(scene, 3, 34, 100, 6, 6, 6, 0.0f, 0.0f, 0.05f, 200);
  addTurning(scene, 4, 150, 150, -3, 0);
  addTurning(scene, 5, 150, 150, 1, 4);
  addCluster(scene, 6, 130, 10, 3, 3, 6, 0.3f, 0.0f, 0.01f, 400);
  // Two clusters on one line: every joint fit with them is singular.
  for (int i = 0; i < 8; ++i) {
    scene.push_back(makeTrack(200, 60, 0, {{201, 60, 1}, {202, 60, 2}, {203, 60, 3}}));
    scene.back().mLabel = i < 4 ? 7 : 8;
  }
  const int saved = omp_get_max_threads();
  for (const char* name : {"affine", "translation"}) {
    const CMergeRule rule = CMergeRule::parse(name);
    std::vector<MergeRun> runs;
    for (int threads : {1, 2, 3}) {
      omp_set_num_threads(threads);
      testing::internal::CaptureStderr();
      runs.push_back(merge(scene, 9, 30, rule));
      testing::internal::GetCapturedStderr();
    }
    omp_set_num_threads(saved);
    int merges = 0;
    for (std::size_t at = runs[0].log.find("Merging "); at != std::string::npos;
         at = runs[0].log.find("Merging ", at + 1))
      ++merges;
    EXPECT_GE(merges, 2) << name << "\n" << runs[0].log;
    EXPECT_EQ(countLabel(runs[0].tracks, 7), 4) << name;
    for (std::size_t r = 1; r < runs.size(); ++r) {
      EXPECT_EQ(runs[r].log, runs[0].log) << name << ", run " << r;
      EXPECT_EQ(runs[r].regions, runs[0].regions) << name << ", run " << r;
      for (std::size_t i = 0; i < scene.size(); ++i)
        EXPECT_EQ(runs[r].tracks[i].mLabel, runs[0].tracks[i].mLabel) << name << ", run " << r << ", track " << i;
    }
  }
}

TEST(MergeRule, ParsesNamesAndLimitsAndRefusesTheRest) {
  struct Case {
    const char* text;
    CMergeRule::Kind kind;
    float limit;
    const char* name;
  };
  const Case good[] = {
      {"affine", CMergeRule::Kind::Affine, 2.0f, "affine"},
      {"specified", CMergeRule::Kind::Affine, 2.0f, "affine"},
      {"affine:0.5", CMergeRule::Kind::Affine, 0.5f, "affine:0.5"},
      {"8", CMergeRule::Kind::Affine, 8.0f, "affine:8"},
      {"2", CMergeRule::Kind::Affine, 2.0f, "affine"},
      {"translation", CMergeRule::Kind::Translation, 2.0f, "translation"},
      {"none", CMergeRule::Kind::None, 2.0f, "none"},
  };
  for (const Case& c : good) {
    const CMergeRule r = CMergeRule::parse(c.text);
    EXPECT_EQ(r.kind, c.kind) << c.text;
    EXPECT_EQ(r.limit, c.limit) << c.text;
    EXPECT_EQ(r.name(), c.name) << c.text;
    EXPECT_EQ(CMergeRule::parse(r.name()).name(), r.name()) << c.text;
  }
  for (const char* bad : {"", "affine:", "-1", "2x", "nan", "inf", "Affine", "affine:-0.5"}) {
    try {
      CMergeRule::parse(bad);
      ADD_FAILURE() << "accepted \"" << bad << "\"";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + bad + "\""), std::string::npos) << e.what();
    }
  }
}

TEST(RenumberLabels, ClosesGapsInOrderOfFirstAppearance) {
  TestClusteringVelo c(0, 3, 4, 20, 20, -1, 60.0f);
  const int before[] = {5, -1, 2, 5, 7, 2, -3};
  const int after[] = {0, -1, 1, 0, 2, 1, -3};
  std::vector<CTrack> t(7);
  for (int i = 0; i < 7; ++i) t[i].mLabel = before[i];
  EXPECT_EQ(c.renumberLabels(t), 3);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(t[i].mLabel, after[i]) << i;
  std::vector<CTrack> none(2);
  EXPECT_EQ(c.renumberLabels(none), 0);
}

TEST(ShowSegments, PaintsLabelColoursAndGreyForUnlabelled) {
  TestClusteringVelo c(5, 3, 8, 20, 12, -1, 60.0f);
  c.mResultDir = ::testing::TempDir();
  std::vector<CTrack> t;
  t.push_back(makeTrack(4, 4, 0, {{10.7f, 5.2f, 1}}));  // label 2
  t.back().mLabel = 2;
  t.push_back(makeTrack(0, 11, 1, {}));                 // unlabelled, only frame 1
  t.push_back(makeTrack(19, 0, 0, {{19, 0, 1}}));       // label 140: beyond the table
  t.back().mLabel = 140;
  c.show(t, 20, 12);

  CTensor<float> img;
  img.readFromPPM((c.mResultDir + "Segments006.ppm").c_str());  // frame offset 1
  ASSERT_EQ(img.xSize(), 20);
  ASSERT_EQ(img.ySize(), 12);
  auto rgb = [&](int x, int y) {
    return std::to_string(int(img(x, y, 0))) + "," + std::to_string(int(img(x, y, 1))) + "," +
           std::to_string(int(img(x, y, 2)));
  };
  const std::string label2 = std::to_string(NLabelColors::channel(2, 0)) + "," +
                             std::to_string(NLabelColors::channel(2, 1)) + "," +
                             std::to_string(NLabelColors::channel(2, 2));
  // Square of half side 8 / 4 = 2 around (10, 5).
  EXPECT_EQ(rgb(8, 3), label2);
  EXPECT_EQ(rgb(12, 7), label2);
  EXPECT_EQ(rgb(13, 5), "255,255,255");
  EXPECT_EQ(rgb(10, 8), "255,255,255");
  // The unlabelled start point, clipped at the corner.
  EXPECT_EQ(rgb(0, 11), "230,230,230");
  EXPECT_EQ(rgb(2, 9), "230,230,230");
  EXPECT_EQ(rgb(3, 11), "255,255,255");
  // A label beyond the table still gets a table colour.
  EXPECT_NE(rgb(19, 0), "255,255,255");

  // Frame offset 0: no grey square yet. Offset 3 is past the run.
  CTensor<float> first;
  first.readFromPPM((c.mResultDir + "Segments005.ppm").c_str());
  EXPECT_EQ(first(0, 11, 0), 255.0f);
  EXPECT_EQ(std::fopen((c.mResultDir + "Segments008.ppm").c_str(), "r"), nullptr);

  c.showSegments(t, 1, 20, 12, 4, true);
  CTensor<float> half;
  half.readFromPPM((c.mResultDir + "Segments_004_006.ppm").c_str());
  EXPECT_EQ(half.xSize(), 10);
  EXPECT_EQ(half.ySize(), 6);
}

// The pictures of the frames are painted side by side and written in order:
// the files must not depend on the thread count, and the first failing
// write ends the run, reported once.
TEST(ShowSegments, ThreadCountChangesNeitherPicturesNorTheReportedFailure) {
  std::vector<CTrack> t;
  for (int i = 0; i < 60; ++i) {
    t.push_back(movingTrack(3 + (i % 10) * 6, 2 + (i / 10) * 7, i % 4, 6, 1.5f, -0.5f, 1.0f, 0.3f, i));
    t.back().mLabel = i % 7 - 1;
  }
  const int saved = omp_get_max_threads();
  auto pictures = [&](int threads, const std::string& dir) {
    omp_set_num_threads(threads);
    TestClusteringVelo c(2, 9, 8, 64, 48, -1, 60.0f);
    c.mResultDir = dir;
    std::string error;
    try {
      c.show(t, 64, 48);
    } catch (const EFileWriteFailed& e) {
      error = e.what();
    }
    omp_set_num_threads(saved);
    std::vector<std::string> files;
    for (int f = 2; f < 11; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "Segments%03d.ppm", f);
      std::ifstream in(dir + name, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      files.push_back(bytes.str());
    }
    return std::make_pair(files, error);
  };
  const std::string root = ::testing::TempDir() + "show_threads_";
  std::vector<std::string> reference;
  for (int threads : {1, 2, 3, 5}) {
    // No such folder: the first write fails, and nothing after it is tried.
    const std::string missing = root + "missing" + std::to_string(threads) + "/";
    testing::internal::CaptureStderr();
    const auto failed = pictures(threads, missing);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(failed.second.find(missing + "Segments002.ppm"), std::string::npos) << failed.second;
    EXPECT_EQ(said.find("Segments003.ppm"), std::string::npos) << said;

    const std::string dir = root + std::to_string(threads) + "/";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto written = pictures(threads, dir);
    EXPECT_EQ(written.second, "") << threads << " threads";
    if (reference.empty()) reference = written.first;
    for (std::size_t f = 0; f < reference.size(); ++f) {
      EXPECT_FALSE(written.first[f].empty()) << threads << " threads, frame " << f;
      EXPECT_TRUE(written.first[f] == reference[f]) << threads << " threads, frame " << f;
    }
  }
  std::set<std::string> distinct;
  for (const std::string& p : reference) distinct.insert(p);
  EXPECT_EQ(distinct.size(), reference.size());  // the points move: every picture differs
}

}  // namespace

namespace {

// A 20 x 14 grid of trajectories (pitch 4) moving right by 0.5 px per
// frame, except an 8 x 6 block inside that moves by (-1, 0.5); 8 frames.
// object[i] tells whether trajectory i is inside the block; the last
// trajectory has no stored point.
std::vector<CTrack> objectScene(std::vector<int>& object) {
  std::vector<CTrack> t;
  for (int r = 0; r < 14; ++r)
    for (int c = 0; c < 20; ++c) {
      const bool inside = c >= 6 && c < 14 && r >= 4 && r < 10;
      t.push_back(movingTrack(4 + 4 * c, 4 + 4 * r, 0, 7, inside ? -1.0f : 0.5f,
                              inside ? 0.5f : 0.0f, 0.5f, 0.2f, 1 + r * 20 + c));
      object.push_back(inside);
    }
  t.push_back(CTrack(2, 2, 3, 1));  // no stored point: never labelled
  return t;
}

TEST(ClusteringRun, SeparatesAnObjectFromItsBackground) {
  std::vector<int> object;
  std::vector<CTrack> t = objectScene(object);
  ClusteringVelo c(0, 8, 4, 100, 70, -1, 60.0f);
  const std::string dir = ::testing::TempDir();
  std::ofstream status(dir + "run_status.txt"), times(dir + "run_times.txt");
  c.logStatus(&status);
  c.logTimerStatus(&times);
  c.run(t);
  times.close();
  // Every labelled trajectory of a region in its region's cluster, and most
  // of them labelled: the graph leaves a few per cent out, and so do
  // embedding dimensions that only single out the band the object sweeps
  // over.
  std::map<int, int> count[2];
  int total[2] = {0, 0};
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    ++total[object[i]];
    if (t[i].mLabel >= 0) ++count[object[i]][t[i].mLabel];
  }
  ASSERT_EQ(count[0].size(), 1u);
  ASSERT_EQ(count[1].size(), 1u);
  EXPECT_NE(count[0].begin()->first, count[1].begin()->first);
  EXPECT_LT(std::max(count[0].begin()->first, count[1].begin()->first), 2);  // renumbered
  EXPECT_GT(count[0].begin()->second, 0.8 * total[0]);
  EXPECT_GT(count[1].begin()->second, 0.67 * total[1]);
  EXPECT_EQ(t.back().mLabel, -1);

  std::ifstream in(dir + "run_times.txt");
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  size_t at = 0;
  for (const char* line : {"Clustering\n", "  - Building graph time: ", "  - Split tracks time: ",
                           "  - Merge clusters time: "}) {
    at = s.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << " in\n" << s;
  }
}

// The checkpoint is called between the steps of a clustering and changes
// nothing; a caller stops the clustering at any of them by throwing.
TEST(ClusteringRun, CheckpointsCanStopItAnywhereAndChangeNothing) {
  std::vector<int> object;
  std::vector<CTrack> plain = objectScene(object), watched = plain;
  ClusteringVelo reference(0, 8, 4, 100, 70, -1, 60.0f);
  reference.run(plain);
  ClusteringVelo c(0, 8, 4, 100, 70, -1, 60.0f);
  c.mBlockPairs = 4096;  // several blocks of the graph construction
  int calls = 0;
  c.mCheckpoint = [&] { ++calls; };
  c.run(watched);
  for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(watched[i].mLabel, plain[i].mLabel) << i;
  // Graph blocks, both sides of the eigenvector solve, the graph-cut rounds
  // of every candidate number of clusters, the merge passes.
  ASSERT_GT(calls, 10);

  struct Stop {};
  for (int at : {1, calls / 2, calls}) {
    std::vector<CTrack> t = objectScene(object);
    ClusteringVelo stopped(0, 8, 4, 100, 70, -1, 60.0f);
    stopped.mBlockPairs = 4096;
    int seen = 0;
    stopped.mCheckpoint = [&] {
      if (++seen == at) throw Stop();
    };
    EXPECT_THROW(stopped.run(t), Stop) << at;
    EXPECT_EQ(seen, at);
  }
}

}  // namespace
