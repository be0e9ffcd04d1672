// Runs plans through the scripts that drive GNU parallel and a throwaway
// single-node Slurm cluster, and compares every file they make with the
// files of a single motionseg run with the same options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/program_runner.h"
#include "core/synthetic.h"
#include "media/image_io.h"

namespace {

namespace fs = std::filesystem;

struct ProcessResult {
  int status = -1;  // exit status, or 1000 + signal number
  std::string out, err;
};

using testsupport::slurp;

std::string motionseg() {
  const char* bin = std::getenv("MOTIONSEG_BIN");
  return std::string(bin ? bin : "bin") + "/motionseg";
}

std::string script(const std::string& name) {
  return std::string(MOTIONSEG_SOURCE_DIR) + "/scripts/" + name;
}

// Starts argv[0] with the arguments (no shell); output goes to files in
// scratch named after tag.
pid_t start(const std::vector<std::string>& argv, const std::string& scratch,
            const std::string& tag) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = scratch + "/" + tag + ".out", err = scratch + "/" + tag + ".err";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

ProcessResult finish(pid_t pid, const std::string& scratch, const std::string& tag) {
  ProcessResult r;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  r.out = slurp(scratch + "/" + tag + ".out");
  r.err = slurp(scratch + "/" + tag + ".err");
  return r;
}

ProcessResult run(const std::vector<std::string>& argv, const std::string& scratch) {
  static int count = 0;
  const std::string tag = "run" + std::to_string(++count);
  return finish(start(argv, scratch, tag), scratch, tag);
}

// What a run leaves in its folder, by relative path. The task lists and
// logs belong to the plan, the units' time records to the summary.
std::map<std::string, std::string> resultFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (rel == "tasks") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    if (rel.rfind(".motionseg/time-", 0) == 0) continue;
    files[rel] = slurp(it->path().string());
  }
  return files;
}

// The summary without what measures the machine (times, memory).
std::string comparableSummary(const std::string& text) {
  nlohmann::json summary = nlohmann::json::parse(text, nullptr, false);
  if (summary.is_discarded()) return "unreadable: " + text;
  summary.erase("stages");
  summary.erase("peak_memory_bytes");
  return summary.dump(1);
}

void expectSameResults(const std::string& reference, const std::string& dir) {
  const auto expected = resultFiles(reference);
  const auto got = resultFiles(dir);
  ASSERT_GT(expected.size(), 10u) << reference;
  for (const auto& [name, bytes] : expected) {
    const auto found = got.find(name);
    if (found == got.end()) {
      ADD_FAILURE() << dir << ": " << name << " missing";
    } else if (name == "summary.json") {
      EXPECT_EQ(comparableSummary(found->second), comparableSummary(bytes)) << dir;
    } else {
      EXPECT_TRUE(found->second == bytes) << dir << ": " << name << " differs";
    }
  }
  for (const auto& entry : got) {
    EXPECT_TRUE(expected.count(entry.first)) << dir << ": " << entry.first << " is extra";
  }
}

class ScaleOut : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    mRoot = ::testing::TempDir() + "scale_out_" + info->test_suite_name() + "_" + info->name() +
            "_" + std::to_string(getpid());
    fs::remove_all(mRoot);
    fs::create_directories(mRoot + "/scratch");

    // Two objects moving apart over a textured background, as PPM frames...
    twoObjectSequence().write(mRoot + "/in", "alpha");
    mAlpha = mRoot + "/in/alpha";
    // ... and a shorter sequence with a moving background, as PNG frames.
    SyntheticSequence beta;
    beta.width = 128;
    beta.height = 96;
    beta.frames = 6;
    beta.backgroundVx = 1.0f;
    beta.backgroundSeed = 5;
    beta.objects = {{20.0f, 16.0f, 30, 24, -2.0f, 2.0f, 9}};
    mBeta = mRoot + "/in/beta";
    fs::create_directories(mBeta);
    for (int t = 0; t < beta.frames; ++t) {
      media::writePNG(mBeta + "/frame" + std::to_string(t) + ".png", beta.frame(t));
    }
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(mRoot);
  }

  std::vector<std::string> options() const {
    std::vector<std::string> o{"--iterations", "60", "--spacing", "6"};
    o.insert(o.end(), mMoreOptions.begin(), mMoreOptions.end());
    return o;
  }

  // A single run of motionseg: the baseline.
  std::string reference(const std::string& input, const std::string& name) {
    const std::string out = mRoot + "/ref/" + name;
    std::vector<std::string> argv{motionseg(), input, "-o", out, "--quiet"};
    for (const std::string& o : options()) argv.push_back(o);
    const ProcessResult r = run(argv, mRoot + "/scratch");
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }

  ProcessResult plan(const std::vector<std::string>& inputs, const std::string& out) {
    std::vector<std::string> argv{motionseg(), "plan"};
    argv.insert(argv.end(), inputs.begin(), inputs.end());
    for (const std::string& o :
         {std::string("-o"), out, std::string("--chunk"), std::string("3"),
          std::string("--dense-chunk"), std::string("4"), std::string("--quiet")}) {
      argv.push_back(o);
    }
    for (const std::string& o : options()) argv.push_back(o);
    return run(argv, mRoot + "/scratch");
  }

  std::string mRoot, mAlpha, mBeta;
  // Of the single runs and the plan alike.
  std::vector<std::string> mMoreOptions;
};

// The plan of both sequences: alpha's 9 frame pairs in three flow tasks,
// beta's 5 in two, dense labels in chunks of 4 frames.
void expectPlanned(const ProcessResult& planned, const std::string& out) {
  ASSERT_EQ(planned.status, 0) << planned.err;
  EXPECT_NE(planned.out.find("5 flow 2 cluster 5 dense 2 assemble"), std::string::npos)
      << planned.out;
  EXPECT_TRUE(fs::exists(out + "/tasks/flow.tasks"));
}

// Longer than one window of 50 frames: two windows, objects moving across
// the boundary, one entering from below midway.
SyntheticSequence windowedSequence() {
  SyntheticSequence s;
  s.width = 64;
  s.height = 48;
  s.frames = 56;
  s.backgroundSeed = 7;
  s.objects = {{2.0f, 4.0f, 14, 12, 0.6f, 0.0f, 91},
               {46.0f, 30.0f, 14, 12, -0.5f, 0.0f, 92},
               {26.0f, 60.0f, 12, 10, 0.0f, -0.8f, 93}};
  return s;
}

using slurm = ScaleOut;
using parallel = ScaleOut;

TEST_F(parallel, PlanOfTwoSequencesGivesTheFilesOfSingleRuns) {
  const std::string out = mRoot + "/out";
  expectPlanned(plan({mAlpha, mBeta}, out), out);
  const ProcessResult r = run({script("run-parallel.sh"), out, "-j", "2"}, mRoot + "/scratch");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectSameResults(reference(mAlpha, "alpha"), out + "/alpha");
  expectSameResults(reference(mBeta, "beta"), out + "/beta");
}

// The preset reaches every task, the flow tasks' included: their flow is the
// fast flow the plan stamped the cache with, not flow of the accurate one.
TEST_F(parallel, PlanOfTheFastPresetGivesTheFilesOfAFastSingleRun) {
  mMoreOptions = {"--preset", "fast"};
  const std::string out = mRoot + "/out";
  const ProcessResult planned = plan({mBeta}, out);
  ASSERT_EQ(planned.status, 0) << planned.err;
  const ProcessResult r = run({script("run-parallel.sh"), out, "-j", "2"}, mRoot + "/scratch");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // No unit found flow of other settings in the cache (and made it again).
  for (const auto& log : fs::directory_iterator(out + "/tasks/logs")) {
    const std::string text = slurp(log.path().string());
    EXPECT_EQ(text.find("other frames"), std::string::npos) << log.path() << ": " << text;
  }
  expectSameResults(reference(mBeta, "beta"), out);
}

// The cluster comes up and goes down within the script; if it cannot come
// up here the test fails with the reason, it does not pass. The third
// sequence is clustered in two windows, each its own job, and linked after
// them.
TEST_F(slurm, JobArraysOfThreeSequencesOneWindowedGiveTheFilesOfSingleRuns) {
  windowedSequence().write(mRoot + "/in", "long");
  const std::string input = mRoot + "/in/long";
  const std::string out = mRoot + "/out";
  const ProcessResult planned = plan({mAlpha, mBeta, input}, out);
  ASSERT_EQ(planned.status, 0) << planned.err;
  EXPECT_NE(planned.out.find("24 flow 2 cluster 1 track 2 window 1 link 19 dense 3 assemble"),
            std::string::npos)
      << planned.out;
  const ProcessResult r = run({script("with-local-slurm.sh"), "--timeout", "420", script("run-slurm.sh"),
                     out, "--wait", "--max-running", "2", "--array-limit", "4"},
                    mRoot + "/scratch");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // 24 flow and 19 dense tasks: arrays of four, as on a cluster whose
  // MaxArraySize is below the task count.
  EXPECT_NE(r.out.find("flow: job array"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tasks 20 to 23 of 24"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("window: job array"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("link: job array"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("assemble: job array"), std::string::npos) << r.out;
  expectSameResults(reference(mAlpha, "alpha"), out + "/alpha");
  expectSameResults(reference(mBeta, "beta"), out + "/beta");
  expectSameResults(reference(input, "long"), out + "/long");
}

// A controller that forgets finished jobs after a second (MinJobAge 1; it
// purges them about once a minute): --wait still judges every task by what
// it left behind, so a run that succeeded is reported as one, and a run whose
// task failed as a failure. A wrapper of squeue holds --wait for 70 s once
// all of the first run's jobs have ended, so that the controller has
// forgotten them all when --wait looks at them.
TEST_F(slurm, WaitJudgesTasksAfterTheControllerForgotThem) {
  const std::string out = mRoot + "/out";
  ASSERT_EQ(plan({mBeta}, out).status, 0);
  // The flow tasks of a second plan read an input that is gone.
  const std::string broken = mRoot + "/broken";
  fs::copy(mBeta, mRoot + "/in/gone");
  ASSERT_EQ(plan({mRoot + "/in/gone"}, broken).status, 0);
  fs::remove_all(mRoot + "/in/gone");

  const std::string bin = mRoot + "/bin";
  fs::create_directories(bin);
  std::ofstream(bin + "/squeue") << "#!/bin/sh\n"
                                    "out=\"$(\"$REAL_SQUEUE\" \"$@\")\"; status=$?\n"
                                    "if [ -z \"$out\" ] && [ ! -e \"$HELD\" ]; then : > \"$HELD\"; sleep 70; fi\n"
                                    "[ -n \"$out\" ] && printf '%s\\n' \"$out\"\n"
                                    "exit $status\n";
  fs::permissions(bin + "/squeue", fs::perms::owner_all);
  const std::string steps =
      "export REAL_SQUEUE=\"$(command -v squeue)\" HELD=\"$4/held\" PATH=\"$4:$PATH\"\n"
      "\"$1\" \"$2\" --wait || exit 10\n"
      "\"$1\" \"$3\" --wait && exit 11\n"
      "exit 0\n";
  const ProcessResult r =
      run({script("with-local-slurm.sh"), "--timeout", "600", "--min-job-age", "1", "bash", "-c",
           steps, "bash", script("run-slurm.sh"), out, broken, bin},
          mRoot + "/scratch");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(bin + "/held"));
  EXPECT_NE(r.err.find("flow tasks did not complete"), std::string::npos) << r.err;
  expectSameResults(reference(mBeta, "beta"), out);
}

struct FileIdentity {
  ino_t inode;
  std::int64_t modified;  // nanoseconds
};

std::map<std::string, FileIdentity> identities(const std::string& dir) {
  std::map<std::string, FileIdentity> ids;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat s;
    if (!entry.is_regular_file() || stat(entry.path().c_str(), &s) != 0) continue;
    ids[entry.path().string()] = {s.st_ino, s.st_mtim.tv_sec * 1000000000LL + s.st_mtim.tv_nsec};
  }
  return ids;
}

// The flow files under their final names.
std::set<std::string> completeFlowFiles(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".flo" && name.find(".part") == std::string::npos)
      names.insert(name);
  }
  return names;
}

std::set<std::string> flowFilesOfPairs(std::initializer_list<int> pairs) {
  std::set<std::string> names;
  for (int p : pairs) {
    char name[32];
    std::snprintf(name, sizeof name, "ForwardFlow%03d.flo", p);
    names.insert(name);
    std::snprintf(name, sizeof name, "BackwardFlow%03d.flo", p);
    names.insert(name);
  }
  return names;
}

// The arguments of task i of a stage's task list.
std::vector<std::string> taskArguments(const std::string& file, std::size_t i) {
  std::istringstream lines(slurp(file));
  std::string line;
  std::vector<std::string> tasks;
  while (std::getline(lines, line))
    if (!line.empty() && line[0] != '#') tasks.push_back(line);
  std::vector<std::string> argv{motionseg()};
  if (i >= tasks.size()) return argv;
  std::istringstream fields(tasks[i]);
  std::string field;
  while (std::getline(fields, field, '\t')) argv.push_back(field);
  return argv;
}

// The windows of a long range clustered by tasks of their own and linked
// after them give the files of the single windowed run. A window's result
// that is missing or damaged stops the link with one line naming the file;
// finished units are skipped when they run again.
TEST_F(parallel, WindowsClusteredApartGiveTheFilesOfTheSingleWindowedRun) {
  windowedSequence().write(mRoot + "/in", "long");
  const std::string input = mRoot + "/in/long";
  const std::string out = mRoot + "/out", scratch = mRoot + "/scratch";
  const ProcessResult planned = plan({input}, out);
  ASSERT_EQ(planned.status, 0) << planned.err;
  EXPECT_NE(planned.out.find("19 flow 1 track 2 window 1 link 14 dense 1 assemble"),
            std::string::npos)
      << planned.out;
  for (const char* stage : {"flow", "track", "window"}) {
    const ProcessResult r = run({script("run-parallel.sh"), out, "-j", "3", "--only", stage}, scratch);
    ASSERT_EQ(r.status, 0) << stage << ": " << r.out << r.err;
  }
  const std::string state = out + "/.motionseg/";
  ASSERT_TRUE(fs::exists(state + "trajectories.bin"));
  ASSERT_TRUE(fs::exists(state + "window-0000.labels"));
  ASSERT_TRUE(fs::exists(state + "window-0001.labels"));
  // Run again, the track and window units leave their results as they are.
  const auto before = identities(state);
  for (const char* stage : {"track", "window"}) {
    const ProcessResult r = run({script("run-parallel.sh"), out, "-j", "3", "--only", stage}, scratch);
    ASSERT_EQ(r.status, 0) << stage << ": " << r.out << r.err;
  }
  const auto after = identities(state);
  for (const char* name : {"trajectories.bin", "window-0000.labels", "window-0001.labels"}) {
    const std::string path = state + name;
    ASSERT_TRUE(after.count(path)) << path;
    EXPECT_EQ(after.at(path).inode, before.at(path).inode) << path << " was written again";
    EXPECT_EQ(after.at(path).modified, before.at(path).modified) << path << " was written again";
  }

  const std::string labels = state + "window-0001.labels";
  const std::string good = slurp(labels);
  const std::vector<std::string> link = taskArguments(out + "/tasks/link.tasks", 0);
  ASSERT_GT(link.size(), 3u);
  ASSERT_EQ(link[1], "link");
  const std::string damaged[] = {"", good.substr(0, good.size() - 3), "not labels",
                                 good.substr(0, good.size() - 4) + std::string(4, '\x80')};
  fs::remove(labels);
  for (int attempt = 0; attempt <= 4; ++attempt) {
    if (attempt > 0) std::ofstream(labels, std::ios::binary) << damaged[attempt - 1];
    const ProcessResult r = run(link, scratch);
    EXPECT_EQ(r.status, 3) << attempt << ": " << r.err;
    EXPECT_EQ(r.err.rfind("motionseg: error: " + labels + ": ", 0), 0u) << attempt << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << attempt << ": " << r.err;
    EXPECT_FALSE(fs::exists(out + "/tracks.dat")) << attempt;
  }
  // The whole plan run again makes the damaged window's labels anew.
  const ProcessResult r = run({script("run-parallel.sh"), out, "-j", "3"}, scratch);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // No unit files are left: the folder is the single run's.
  expectSameResults(reference(input, "long"), out);
  const std::string summary = slurp(out + "/summary.json");
  EXPECT_NE(summary.find("\"windows\""), std::string::npos) << summary;
}

// A flow task killed halfway and the plan run again: the result is a single
// run's, and nothing finished before the kill is computed or written again.
TEST_F(parallel, RerunAfterAKilledTaskKeepsFinishedWork) {
  const std::string out = mRoot + "/out";
  const ProcessResult planned = plan({mAlpha}, out);
  ASSERT_EQ(planned.status, 0) << planned.err;
  const std::string flowTasks = out + "/tasks/flow.tasks";
  const std::string scratch = mRoot + "/scratch";

  // The last flow chunk finishes; the first is killed once its first pair
  // is written, by the program's test switch (see motionseg/progress.h).
  ProcessResult r = run({script("run-task.sh"), flowTasks, "2"}, scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(completeFlowFiles(out + "/flow"), flowFilesOfPairs({6, 7, 8}));
  setenv("MOTIONSEG_TEST_SIGNAL_AFTER", "flow:1:KILL", 1);
  r = run({script("run-task.sh"), flowTasks, "0"}, scratch);
  unsetenv("MOTIONSEG_TEST_SIGNAL_AFTER");
  // The task script waits for its program, so the kill reaches the caller
  // as the shell's status for it.
  ASSERT_TRUE(r.status == 1000 + SIGKILL || r.status == 128 + SIGKILL)
      << "the task was not killed: " << r.status << " " << r.err;
  EXPECT_FALSE(fs::exists(out + "/tasks/done/flow.0")) << "a killed task was marked done";
  // What the rerun must keep as it is: the pairs finished before the kill.
  const std::set<std::string> finished = flowFilesOfPairs({0, 6, 7, 8});
  ASSERT_EQ(completeFlowFiles(out + "/flow"), finished);

  const auto before = identities(out);
  r = run({script("run-parallel.sh"), out, "-j", "2"}, scratch);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // A kill may leave a temporary behind; never a file that looks complete.
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (entry.path().filename().string().find(".part") != std::string::npos) {
      fs::remove(entry.path());
    }
  }
  expectSameResults(reference(mAlpha, "alpha"), out);
  // Every file there before the rerun, the finished flow among them, is
  // the same file, not written again.
  const auto after = identities(out);
  for (const auto& [path, id] : before) {
    if (path.find(".part") != std::string::npos || path.find("/tasks/") != std::string::npos) {
      continue;
    }
    const auto found = after.find(path);
    ASSERT_NE(found, after.end()) << path << " was removed";
    EXPECT_EQ(found->second.inode, id.inode) << path << " was written again";
    EXPECT_EQ(found->second.modified, id.modified) << path << " was written again";
  }
}

}  // namespace
