// Reruns into a run folder: what identifies the input frames and the
// parameters of the finished parts, and which time records the summary adds
// up.
#include "motionseg/pipeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/program_runner.h"
#include "core/synthetic.h"

namespace fs = std::filesystem;
using testsupport::slurp;

namespace {

std::string scratch(const std::string& name) {
  const std::string dir = ::testing::TempDir() + "run_state_" + name + "/";
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

SyntheticSequence smallSequence(int seed, int frames) {
  SyntheticSequence s;
  s.width = 64;
  s.height = 48;
  s.frames = frames;
  s.backgroundSeed = seed;
  s.objects.push_back({10, 12, 22, 18, 3.0f, 0.0f, seed + 4});
  return s;
}

motionseg::Options quietOptions(const std::string& input, const std::string& out) {
  motionseg::Options o;
  o.input = input;
  o.outDir = out;
  o.spacing = 4;
  o.quiet = true;
  return o;
}

// The stages that did work in a run (a stage reports progress only then).
std::set<std::string> segmentWorked(motionseg::Options o) {
  std::set<std::string> worked;
  o.progress = [&](const std::string& stage, int, int total) {
    if (total > 0) worked.insert(stage);
  };
  motionseg::segment(o);
  return worked;
}

std::string frameFile(const std::string& folder, int t) {
  char name[32];
  std::snprintf(name, sizeof name, "/frame%03d.ppm", t);
  return folder + name;
}

// Sets every stage of every time record in the run folder to `seconds` of
// wall time, so that the summary shows whether a record was counted.
void plantRecordTimes(const std::string& out, double seconds) {
  int planted = 0;
  for (const auto& entry : fs::directory_iterator(out + "/.motionseg")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("time-", 0) != 0) continue;
    nlohmann::json r = nlohmann::json::parse(slurp(entry.path().string()));
    for (auto& stage : r["stages"].items()) stage.value()["wall"] = seconds;
    std::ofstream(entry.path()) << r.dump();
    ++planted;
  }
  ASSERT_GT(planted, 0);
}

double summaryWall(const std::string& out, const std::string& stage) {
  return nlohmann::json::parse(slurp(out + "/summary.json"))["stages"][stage]["wall_seconds"];
}

}  // namespace

// Tools that copy files keep their size and modification time (cp -p,
// rsync -a, tar x, touch -r): a rerun must still see other frames.
TEST(Reruns, FramesOverwrittenWithTheirTimeRestoredAreNotReused) {
  struct Case {
    const char* name;
    bool newFile;  // written beside and renamed over the frame, else rewritten in place
  } cases[] = {{"in_place", false}, {"renamed_over", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = scratch(std::string("overwritten_") + c.name);
    const SyntheticSequence a = smallSequence(1, 4), b = smallSequence(2, 4);
    a.write(dir, "a");
    b.write(dir, "b");
    motionseg::Options options = quietOptions(dir + "a", dir + "out");
    options.dense = false;
    motionseg::segment(options);
    const std::string tracksOfA = slurp(dir + "out/tracks.dat");

    for (int t = 0; t < a.frames; ++t) {
      const std::string path = frameFile(dir + "a", t);
      struct stat before {};
      ASSERT_EQ(stat(path.c_str(), &before), 0);
      const std::string content = slurp(frameFile(dir + "b", t));
      ASSERT_EQ(content.size(), static_cast<std::size_t>(before.st_size));
      if (c.newFile) {
        std::ofstream(path + ".new", std::ios::binary) << content;
        fs::rename(path + ".new", path);
      } else {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
      }
      const timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
      struct stat after {};
      stat(path.c_str(), &after);
      ASSERT_EQ(after.st_size, before.st_size);
      ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }

    const std::set<std::string> worked = segmentWorked(options);
    EXPECT_TRUE(worked.count("flow")) << "the flow of the old frames was reused";
    motionseg::Options fresh = quietOptions(dir + "b", dir + "fresh");
    fresh.dense = false;
    motionseg::segment(fresh);
    EXPECT_TRUE(slurp(dir + "fresh/tracks.dat") != tracksOfA);
    EXPECT_TRUE(slurp(dir + "out/tracks.dat") == slurp(dir + "fresh/tracks.dat"))
        << "the trajectories of the old frames were reused";
  }
}

// The smallest change of a float parameter makes the parts that depend on it
// anew, and only those.
TEST(Reruns, TheSmallestChangeOfAParameterMakesItsPartsAnew) {
  struct Case {
    const char* name;
    void (*change)(motionseg::Options&);
    bool tracking;  // the trajectories are made anew (else only the masks)
  } cases[] = {
      {"nu", [](motionseg::Options& o) { o.nu = std::nextafter(o.nu, 1000.0f); }, true},
      {"lambda", [](motionseg::Options& o) { o.lambda = std::nextafter(o.lambda, 1000.0f); }, false},
  };
  const std::string dir = scratch("parameters");
  smallSequence(3, 3).write(dir, "seq");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    motionseg::Options options = quietOptions(dir + "seq", dir + c.name);
    options.iterations = 20;
    motionseg::segment(options);
    c.change(options);
    const std::set<std::string> worked = segmentWorked(options);
    EXPECT_EQ(worked.count("tracking") == 1, c.tracking);
    EXPECT_TRUE(worked.count("dense"));
    EXPECT_FALSE(worked.count("flow"));
  }
}

// A folder clustered by an earlier build, whose stamps name no clustering
// revision, is clustered anew: the same parameters may give other labels now.
TEST(Reruns, FoldersClusteredByAnEarlierBuildAreClusteredAnew) {
  const std::string dir = scratch("earlier_build");
  smallSequence(5, 3).write(dir, "seq");
  motionseg::Options options = quietOptions(dir + "seq", dir + "out");
  options.iterations = 20;
  motionseg::segment(options);
  EXPECT_FALSE(segmentWorked(options).count("tracking")) << "an unchanged rerun reclustered";
  int rewritten = 0;
  for (const char* name : {"tracks.stamp", "dense.stamp"}) {
    const std::string path = dir + "out/.motionseg/" + name;
    std::string stamp = slurp(path);
    const std::size_t at = stamp.find(" revision ");
    ASSERT_NE(at, std::string::npos) << name;
    stamp.erase(at, stamp.find('\n', at) - at);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << stamp;
    ++rewritten;
  }
  ASSERT_EQ(rewritten, 2);
  const std::set<std::string> worked = segmentWorked(options);
  EXPECT_TRUE(worked.count("tracking"));
  EXPECT_TRUE(worked.count("dense"));
  EXPECT_FALSE(worked.count("flow"));
}

// Each planted record time either belongs to work whose results the outputs
// use (and is counted) or to work that was thrown away (and is not).
TEST(Reruns, SummaryTimesDescribeTheWorkBehindTheOutputs) {
  const double planted = 1e6;
  const std::string dir = scratch("times");
  smallSequence(4, 5).write(dir, "seq");

  // Other frames into the same folder: nothing of the first run is used.
  motionseg::Options options = quietOptions(dir + "seq", dir + "other");
  options.dense = false;
  motionseg::segment(options);
  plantRecordTimes(dir + "other", planted);
  options.frames = 4;
  motionseg::segment(options);
  for (const char* stage : {"flow", "tracking", "clustering", "dense"})
    EXPECT_LT(summaryWall(dir + "other", stage), planted) << stage;

  // A cancelled run's flow is kept and used by the rerun: its time counts.
  std::atomic<bool> cancel{false};
  motionseg::Options cancelled = quietOptions(dir + "seq", dir + "cancelled");
  cancelled.dense = false;
  cancelled.cancel = &cancel;
  cancelled.progress = [&](const std::string& stage, int done, int) {
    if (stage == "flow" && done == 2) cancel = true;
  };
  EXPECT_THROW(motionseg::segment(cancelled), motionseg::ECancelled);
  plantRecordTimes(dir + "cancelled", planted);
  cancel = false;
  cancelled.progress = nullptr;
  motionseg::segment(cancelled);
  EXPECT_GE(summaryWall(dir + "cancelled", "flow"), planted);
  EXPECT_LT(summaryWall(dir + "cancelled", "tracking"), planted);

  // A new plan over other frames empties the flow cache of the old one.
  const std::string planned = dir + "planned";
  auto plan = [&](const std::string& frames) {
    const testsupport::ProgramResult r = testsupport::runProgram(
        "motionseg", {"plan", dir + "seq", "-o", planned, "--spacing", "4", "--frames", frames, "-q"},
        ::testing::TempDir());
    ASSERT_EQ(r.status, 0) << r.err;
  };
  plan("5");
  motionseg::Options units = quietOptions(dir + "seq", planned);
  units.dense = false;
  units.frames = 5;
  motionseg::computeFlow(units, 0, 4);
  plantRecordTimes(planned, planted);
  plan("4");
  units.frames = 4;
  motionseg::computeFlow(units, 0, 3);
  motionseg::trackAndCluster(units);
  motionseg::densifyFrames(units, 0, 4);
  motionseg::assemble(units);
  EXPECT_LT(summaryWall(planned, "flow"), planted);
}
