/*
 * Checks the planning functions against worked cases. These cover how ranges are cut and parsed,
 * how result folders are named, and that option arguments carry back the same values. They also
 * check that plans cover each frame pair and frame once and pick the windowed or single clustering
 * path, that resource estimates grow with the input, and that task lists survive a write and read
 * and are refused when damaged. twoSequences supplies two inputs that differ in size, frame count,
 * cache setting and a blank in a path, and argumentAfter reads a flag's value out of a task. The
 * PlanFiles fixture gives the file tests a fresh per-process temporary folder.
 */
#include "motionseg/plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace motionseg {
namespace {

namespace fs = std::filesystem;

TEST(Plan, ChunkRangesCoverEveryItemOnce) {
  using Ranges = std::vector<std::pair<int, int>>;
  struct Case {
    int count, chunk;
    Ranges expected;
  };
  // Each case lists count, chunk and the exact ranges; a count of 0 yields none, and the INT_MAX
  // chunk checks the end is computed without overflow.
  const Case cases[] = {
      {10, 3, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
      {9, 3, {{0, 3}, {3, 6}, {6, 9}}},
      {1, 5, {{0, 1}}},
      {4, 1, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
      {0, 4, {}},
      {5, 2147483647, {{0, 5}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chunkRanges(c.count, c.chunk), c.expected) << c.count << " by " << c.chunk;
  }
  // A chunk of 0 must be refused rather than loop.
  EXPECT_THROW(chunkRanges(5, 0), EArgumentError);
}

TEST(Plan, ParseRangeAcceptsOnlyNonEmptyRangesWithinTheLimit) {
  EXPECT_EQ(parseRange("0:4", 9, "--pairs"), std::make_pair(0, 4));
  // An end equal to the limit is allowed.
  EXPECT_EQ(parseRange("8:9", 9, "--pairs"), std::make_pair(8, 9));
  // Each text fails for one reason: a missing part, an empty or reversed range, an end past 9, a
  // sign, letters, a second colon, blanks, or more than nine digits.
  for (const char* bad : {"", ":", "3", "3:", ":3", "4:4", "5:3", "0:10", "-1:3", "a:b", "1:2:3",
                          " 1:2", "1 :2", "99999999999:999999999999"}) {
    try {
      parseRange(bad, 9, "--pairs");
      ADD_FAILURE() << "accepted \"" << bad << "\"";
    } catch (const EArgumentError& e) {
      // rfind at position 0 only matches at the start, so this checks the message begins with what
      // and a colon.
      EXPECT_EQ(std::string(e.what()).rfind("--pairs: ", 0), 0u) << e.what();
    }
  }
}

TEST(Plan, SequenceNamesAreUniqueBaseNames) {
  // Equal bases with different extensions or folders collide and get -2; the trailing slash names
  // its parent folder, and "/" gets "sequence".
  const std::vector<std::string> names =
      sequenceNames({"/data/a.mp4", "/other/a.avi", "/data/frames/", "/data/frames", "b.bmf", "/"});
  const std::vector<std::string> expected{"a", "a-2", "frames", "frames-2", "b", "sequence"};
  EXPECT_EQ(names, expected);
}

// Returns the value after name, or an empty string when the flag is absent or last; the tests
// compare against "" to mean not passed.
std::string argumentAfter(const std::vector<std::string>& task, const std::string& name) {
  for (std::size_t i = 0; i + 1 < task.size(); ++i) {
    if (task[i] == name) return task[i + 1];
  }
  return "";
}

TEST(Plan, OptionArgumentsBringBackTheSameValues) {
  Options o;
  o.start = 3;
  o.frames = 17;
  o.width = 320;
  o.nu = 0.1f;  // not exact in binary: must come back as the same float
  o.lambda = 123.456f;
  o.dense = false;
  o.quiet = true;
  o.clustering = "multicut";
  o.merge = "translation";
  o.preset = "fast";
  // All groups are asked for, so both selection and parameter values must appear.
  const std::vector<std::string> args = optionArguments(o, false);
  auto valueOf = [&](const std::string& name) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == name) return args[i + 1];
    }
    ADD_FAILURE() << name << " missing";
    return std::string();
  };
  EXPECT_EQ(valueOf("--start"), "3");
  EXPECT_EQ(valueOf("--frames"), "17");
  EXPECT_EQ(valueOf("--width"), "320");
  // Compared as floats parsed back with strtof, not as text.
  EXPECT_EQ(std::strtof(valueOf("--nu").c_str(), nullptr), o.nu);
  EXPECT_EQ(std::strtof(valueOf("--lambda").c_str(), nullptr), o.lambda);
  EXPECT_EQ(valueOf("--clustering"), "multicut");
  EXPECT_EQ(valueOf("--merge"), "translation");
  EXPECT_EQ(valueOf("--preset"), "fast");
  // A false boolean comes out as --no-dense.
  EXPECT_NE(std::find(args.begin(), args.end(), "--no-dense"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--quiet"), args.end());
  // Flow tasks only select frames: the parameters are not theirs.
  const std::vector<std::string> selection = optionArguments(o, true);
  for (const char* name : {"--nu", "--clustering", "--merge"})
    EXPECT_EQ(std::find(selection.begin(), selection.end(), name), selection.end()) << name;
  EXPECT_NE(std::find(selection.begin(), selection.end(), "--width"), selection.end());
  // ... but the preset chooses the flow.
  EXPECT_EQ(argumentAfter(selection, "--preset"), "fast");
  // "All frames", "stored width" and "automatic" are what leaving them out means.
  const std::vector<std::string> defaults = optionArguments(Options(), false);
  for (const char* name : {"--frames", "--width", "--regions"}) {
    EXPECT_EQ(std::find(defaults.begin(), defaults.end(), name), defaults.end()) << name;
  }
  // Written even at its default, which optionArguments does only for an entry whose unset is null.
  EXPECT_NE(std::find(defaults.begin(), defaults.end(), "--spacing"), defaults.end());
}

std::vector<PlanSequence> twoSequences() {
  // a has 11 frames at 128x96 under a folder with a blank and the default cache, so it gets no
  // --flow-cache. b has 5 frames at 640x480 with its own cache, so it dominates every request.
  PlanSequence a{"/in/a dir/a.mp4", "/out/a", "/out/a/flow", true, 11, 128, 96};
  PlanSequence b{"/in/b", "/out/b", "/cache/b", false, 5, 640, 480};
  return {a, b};
}

TEST(Plan, TasksCoverEveryPairAndFrameOfEachSequence) {
  PlanOptions planOptions;
  // Small chunks, so each sequence spans several tasks, including a short last one.
  planOptions.flowChunk = 3;
  planOptions.denseChunk = 4;
  const Plan plan = makePlan(twoSequences(), Options(), planOptions);
  const std::vector<std::string> names{"flow", "cluster", "track", "window", "link", "dense",
                                       "assemble"};
  ASSERT_EQ(stageNames(), names);
  ASSERT_EQ(plan.stages.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(plan.stages[i].name, names[i]);
  // Ranges of at most one window are one cluster task each.
  for (std::size_t i : {2, 3, 4}) EXPECT_TRUE(plan.stages[i].tasks.empty()) << names[i];

  // Each sequence's pairs / frames are covered exactly once, by tasks
  // pointing at its own input, cache and result folder.
  for (const PlanSequence& s : twoSequences()) {
    // One counter per pair and per frame; each must end at exactly 1, which catches both gaps and
    // overlaps.
    std::vector<int> pairs(s.frames - 1, 0), frames(s.frames, 0);
    for (const auto& task : plan.stages[0].tasks) {
      ASSERT_EQ(task[0], "flow");
      // Tasks are matched to a sequence by the input in field 1, right after the stage name.
      if (task[1] != s.input) continue;
      EXPECT_EQ(argumentAfter(task, "-o"), s.outDir);
      // A cache is named only where a single run names it.
      EXPECT_EQ(argumentAfter(task, "--flow-cache"), s.defaultCache ? "" : s.flowCache);
      // Using the pair count as limit also checks each range lies inside its sequence.
      const auto [first, end] = parseRange(argumentAfter(task, "--pairs"), s.frames - 1, "pairs");
      EXPECT_LE(end - first, 3);
      for (int p = first; p < end; ++p) ++pairs[p];
    }
    for (const auto& task : plan.stages[5].tasks) {
      if (task[1] != s.input) continue;
      EXPECT_EQ(argumentAfter(task, "-o"), s.outDir);
      const auto [first, end] = parseRange(argumentAfter(task, "--frame-range"), s.frames, "f");
      for (int f = first; f < end; ++f) ++frames[f];
    }
    EXPECT_EQ(pairs, std::vector<int>(s.frames - 1, 1)) << s.input;
    EXPECT_EQ(frames, std::vector<int>(s.frames, 1)) << s.input;
    // Cluster and assemble must have exactly one task per sequence.
    for (int stage : {1, 6}) {
      int found = 0;
      for (const auto& task : plan.stages[stage].tasks) {
        if (task[1] != s.input) continue;
        ++found;
        EXPECT_EQ(argumentAfter(task, "-o"), s.outDir);
        EXPECT_EQ(argumentAfter(task, "--flow-cache"), s.defaultCache ? "" : s.flowCache);
      }
      EXPECT_EQ(found, 1) << plan.stages[stage].name;
    }
  }
  EXPECT_EQ(plan.stages[0].tasks.size(), 4u + 2u);  // 10 pairs by 3, 4 pairs by 3
  // Dense ranges are 0:4, 4:8, 8:11 for a and 0:4, 4:5 for b.
  EXPECT_EQ(plan.stages[5].tasks.size(), 3u + 2u);  // 11 frames by 4, 5 frames by 4

  // A stage asks for what its largest task needs: here the 640x480 one.
  const Resources large = taskResources("flow", twoSequences()[1], Options(), 3);
  // b's 3-pair task: 205.1 MiB of pixels plus 60, times 1.5, is 398 MB, and its 22.1 s estimate
  // gives 13 minutes.
  EXPECT_EQ(plan.stages[0].resources.memoryMB, large.memoryMB);
  EXPECT_EQ(plan.stages[0].resources.minutes, large.minutes);

  Options noDense;
  noDense.dense = false;
  // Without dense labels the dense tasks still write the masks of the points.
  const Plan sparse = makePlan(twoSequences(), noDense, planOptions);
  // Five dense tasks, as with dense labels: 3 for a and 2 for b.
  ASSERT_EQ(sparse.stages[5].tasks.size(), 5u);
  EXPECT_NE(std::find(sparse.stages[5].tasks[0].begin(), sparse.stages[5].tasks[0].end(),
                      "--no-dense"),
            sparse.stages[5].tasks[0].end());

  std::vector<PlanSequence> single{twoSequences()[0]};
  single[0].frames = 1;
  // One frame has no pair, so makePlan refuses it.
  EXPECT_THROW(makePlan(single, Options(), planOptions), EArgumentError);
}

// A range longer than one window: its trajectories in one track task, each
// window clustered by a task of its own, all linked by one task; ranges of
// one window, and one graph asked for, keep the single cluster task.
TEST(Plan, WindowedRangesAreClusteredByOneTaskPerWindowAndLinkedAfterThem) {
  struct Case {
    int frames, window, overlap;
    std::vector<std::pair<int, int>> windows;  // empty: one cluster task
  };
  const Case cases[] = {
      {120, 50, -1, {{0, 50}, {38, 88}, {70, 120}}},  // overlap window / 4
      {51, 50, 12, {{0, 50}, {1, 51}}},               // the last window moved back
      {100, 40, 10, {{0, 40}, {30, 70}, {60, 100}}},
      {50, 50, 12, {}},                               // one window
      {120, 0, 12, {}},                               // one graph
  };
  for (const Case& c : cases) {
    Options options;
    options.window = c.window;
    options.overlap = c.overlap;
    // A separate cache, so every task must carry --flow-cache.
    PlanSequence s{"/in/long.mp4", "/out/long", "/cache/long", false, c.frames, 96, 72};
    const Plan plan = makePlan({s}, options, PlanOptions());
    const std::string what = std::to_string(c.frames) + " frames, window " + std::to_string(c.window);
    const StageTasks &cluster = plan.stages[1], &track = plan.stages[2], &window = plan.stages[3],
                     &link = plan.stages[4];
    if (c.windows.empty()) {
      EXPECT_EQ(cluster.tasks.size(), 1u) << what;
      EXPECT_TRUE(track.tasks.empty() && window.tasks.empty() && link.tasks.empty()) << what;
      continue;
    }
    EXPECT_TRUE(cluster.tasks.empty()) << what;
    ASSERT_EQ(track.tasks.size(), 1u) << what;
    ASSERT_EQ(link.tasks.size(), 1u) << what;
    // Only the number of windows is compared; their bounds enter only through the first window's
    // length below.
    ASSERT_EQ(window.tasks.size(), c.windows.size()) << what;
    EXPECT_EQ(track.tasks[0][0], "track");
    EXPECT_EQ(link.tasks[0][0], "link");
    // Every unit is told the same options, so that all see the same stamps.
    const std::vector<std::string> all = optionArguments(options, false);
    for (const StageTasks* stage : {&track, &window, &link}) {
      for (std::size_t w = 0; w < stage->tasks.size(); ++w) {
        const std::vector<std::string>& task = stage->tasks[w];
        EXPECT_EQ(task[1], s.input);
        EXPECT_EQ(argumentAfter(task, "-o"), s.outDir);
        EXPECT_EQ(argumentAfter(task, "--flow-cache"), s.flowCache);
        EXPECT_EQ(argumentAfter(task, "--window"), std::to_string(c.window));
        // The shared options are the tail of every task, whatever per-task arguments come before.
        EXPECT_TRUE(std::equal(all.begin(), all.end(), task.end() - all.size())) << what;
        // --index appears only on window tasks and equals the task's position.
        EXPECT_EQ(argumentAfter(task, "--index"), stage == &window ? std::to_string(w) : "");
      }
    }
    // A window task asks for the time of its window, not of the range.
    const Resources whole = taskResources("link", s, options, c.frames);
    const auto [first, end] = c.windows[0];
    // In these cases every window has the full window length, so the stage maximum equals the
    // first window's request.
    EXPECT_EQ(window.resources.minutes, taskResources("window", s, options, end - first).minutes);
    EXPECT_LE(window.resources.minutes, whole.minutes);
    // Link memory depends on the range only, so it equals the whole-range request.
    EXPECT_EQ(link.resources.memoryMB, whole.memoryMB);
  }
}

TEST(Plan, RequestsCoverTheMeasuredPeaksAndGrowWithTheFrames) {
  // Peaks measured on 100 frames at 640x480 with the default options: one
  // pair's flow 215 MB, tracking and clustering 255 MB, 25 dense frames
  // 162 MB.
  PlanSequence s{"/in", "/out", "/out/flow", true, 100, 640, 480};
  // Ten pairs at 640x480 ask for 398 MB, above the measured 215.
  const Resources flow = taskResources("flow", s, Options(), 10);
  EXPECT_GE(flow.memoryMB, 215);
  EXPECT_EQ(flow.cpus, 1);
  // Each estimate must be at least the measured peak it was scaled from.
  EXPECT_GE(taskResources("cluster", s, Options(), 100).memoryMB, 255);
  EXPECT_GE(taskResources("dense", s, Options(), 25).memoryMB, 162);
  PlanSequence larger = s;
  larger.width = 1280;
  larger.height = 960;
  // Doubling width and height quadruples the pixels, so every stage must ask for more memory and
  // never less time; the base of ten in minutesFor keeps every time positive.
  for (const std::string& stage : stageNames()) {
    const Resources small = taskResources(stage, s, Options(), 10);
    const Resources big = taskResources(stage, larger, Options(), 10);
    EXPECT_GT(big.memoryMB, small.memoryMB) << stage;
    EXPECT_GE(big.minutes, small.minutes) << stage;
    EXPECT_GT(small.minutes, 0) << stage;
  }
  EXPECT_GT(taskResources("flow", s, Options(), 50).minutes, flow.minutes);
  EXPECT_THROW(taskResources("nonsense", s, Options(), 1), EArgumentError);
}

class PlanFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs of the test binary apart; a folder left from an earlier
    // run is removed first.
    mDir = (fs::temp_directory_path() / ("plan_test_" + std::to_string(getpid()))).string();
    fs::remove_all(mDir);
  }
  void TearDown() override { fs::remove_all(mDir); }
  void write(const std::string& name, const std::string& text) {
    // Writes raw bytes without creating the folder, so a test must create it first, as the damage
    // test does.
    std::ofstream(mDir + "/" + name, std::ios::binary) << text;
  }
  std::string mDir;
};

TEST_F(PlanFiles, WrittenPlanReadsBackUnchanged) {
  PlanOptions planOptions;
  planOptions.flowChunk = 4;
  Plan plan = makePlan(twoSequences(), Options(), planOptions);
  // A blank in the program checks that the program header keeps the rest of its line.
  plan.program = "/opt/motion seg/bin/motionseg";
  writePlan(plan, mDir);
  const Plan back = readPlan(mDir);
  EXPECT_EQ(back.program, plan.program);
  ASSERT_EQ(back.stages.size(), plan.stages.size());
  for (std::size_t i = 0; i < plan.stages.size(); ++i) {
    EXPECT_EQ(back.stages[i].name, plan.stages[i].name);
    EXPECT_EQ(back.stages[i].tasks, plan.stages[i].tasks);  // blanks in paths survive
    EXPECT_EQ(back.stages[i].resources.cpus, plan.stages[i].resources.cpus);
    EXPECT_EQ(back.stages[i].resources.memoryMB, plan.stages[i].resources.memoryMB);
    EXPECT_EQ(back.stages[i].resources.minutes, plan.stages[i].resources.minutes);
  }
  // No temporary is left behind.
  for (const auto& entry : fs::directory_iterator(mDir)) {
    EXPECT_EQ(entry.path().extension(), ".tasks") << entry.path();
  }
  // What the scripts rely on: the i-th line without "#" is task i, its
  // fields separated by tabs.
  std::ifstream file(mDir + "/flow.tasks");
  std::string line;
  std::vector<std::string> taskLines;
  while (std::getline(file, line)) {
    // writePlan never writes an empty line, so every line has a first character.
    if (line[0] != '#') taskLines.push_back(line);
  }
  ASSERT_EQ(taskLines.size(), plan.stages[0].tasks.size());
  // Task 1 is a's second flow chunk, 4:8. Searching from 5 skips the tab after "flow" and stops at
  // the one after the input, so the path with a blank must be one field.
  EXPECT_EQ(taskLines[1].substr(0, taskLines[1].find('\t', 5)), "flow\t/in/a dir/a.mp4");
}

TEST_F(PlanFiles, ArgumentsTheFormatCannotCarryAreRefused) {
  std::vector<PlanSequence> sequences = twoSequences();
  // makePlan accepts these inputs; only writePlan refuses them.
  sequences[0].input = "/in/tab\there";
  EXPECT_THROW(writePlan(makePlan(sequences, Options(), PlanOptions()), mDir), EArgumentError);
  sequences[0].input = "/in/line\nbreak";
  EXPECT_THROW(writePlan(makePlan(sequences, Options(), PlanOptions()), mDir), EArgumentError);
}

TEST_F(PlanFiles, DamagedTaskListsAreReportedWithTheirFile) {
  // A minimal valid head; most damaged cases append one fault to it.
  const std::string good = "# motionseg tasks 1\n# stage flow\n# cpus 1\n";
  const std::string rest[] = {"cluster", "track", "window", "link", "dense", "assemble"};
  const std::string damaged[] = {
      "",                                                // empty file
      "# other format\n# stage flow\n",                  // not ours
      "# motionseg tasks 1\n# cpus 1\n",                 // no stage
      "# motionseg tasks 1\n# stage dense\n",            // wrong stage
      good + "# cpus many\n",                            // bad number
      good + "# cpus 0\n",                               // no CPU
      good + "# memory-mb -5\n",                         // negative
      good + "flow\t\t--pairs\t0:3\n",                   // empty argument
      good + "\n",                                       // empty line
      good + "cluster\t/in\t-o\t/out\n",                 // task of another stage
      good + "# program \n",                             // empty program
  };
  fs::create_directories(mDir);
  for (const std::string& name : rest) {
    // The other six lists are valid and empty, so only flow.tasks can cause a refusal.
    write(name + ".tasks", "# motionseg tasks 1\n# stage " + name + "\n");
  }
  write("flow.tasks", good + "flow\t/in\t--pairs\t0:3\n");
  // The good list is read first, so a later refusal comes from the damage alone.
  EXPECT_EQ(readPlan(mDir).stages[0].tasks.size(), 1u);
  for (const std::string& text : damaged) {
    write("flow.tasks", text);
    try {
      readPlan(mDir);
      ADD_FAILURE() << "accepted:\n" << text;
    } catch (const EFileError& e) {
      // Every refusal must name flow.tasks at the start of its message.
      EXPECT_EQ(std::string(e.what()).rfind(mDir + "/flow.tasks: ", 0), 0u) << e.what();
    }
  }
  // A missing stage file is refused too.
  fs::remove(mDir + "/dense.tasks");
  EXPECT_THROW(readPlan(mDir), EFileError);
}

}  // namespace
}  // namespace motionseg
