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

  std::vector<std::string> options() const { return {"--iterations", "60", "--spacing", "6"}; }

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
};

// The plan of both sequences: alpha's 9 frame pairs in three flow tasks,
// beta's 5 in two, dense labels in chunks of 4 frames.
void expectPlanned(const ProcessResult& planned, const std::string& out) {
  ASSERT_EQ(planned.status, 0) << planned.err;
  EXPECT_NE(planned.out.find("5 flow 2 cluster 5 dense 2 assemble"), std::string::npos)
      << planned.out;
  EXPECT_TRUE(fs::exists(out + "/tasks/flow.tasks"));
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

// The cluster comes up and goes down within the script; if it cannot come
// up here the test fails with the reason, it does not pass.
TEST_F(slurm, JobArraysOfTwoSequencesGiveTheFilesOfSingleRuns) {
  const std::string out = mRoot + "/out";
  expectPlanned(plan({mAlpha, mBeta}, out), out);
  const ProcessResult r = run({script("with-local-slurm.sh"), "--timeout", "420", script("run-slurm.sh"),
                     out, "--wait", "--max-running", "2", "--array-limit", "4"},
                    mRoot + "/scratch");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Five flow and five dense tasks: two arrays each, as on a cluster whose
  // MaxArraySize is below the task count.
  EXPECT_NE(r.out.find("flow: job array"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tasks 4 to 4 of 5"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("assemble: job array"), std::string::npos) << r.out;
  expectSameResults(reference(mAlpha, "alpha"), out + "/alpha");
  expectSameResults(reference(mBeta, "beta"), out + "/beta");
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
