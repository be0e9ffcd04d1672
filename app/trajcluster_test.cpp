// Runs the trajcluster program itself.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/synthetic.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Result {
  int status = -1;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs the program with the arguments (no shell) and collects its output.
Result runProgram(const std::vector<std::string>& args) {
  const char* bin = std::getenv("MOTIONSEG_BIN");
  const std::string program = std::string(bin ? bin : "bin") + "/trajcluster";
  const std::string out = ::testing::TempDir() + "trajcluster_stdout.txt";
  const std::string err = ::testing::TempDir() + "trajcluster_stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  Result result;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = slurp(out);
  result.err = slurp(err);
  return result;
}

std::string makeTree(const std::string& name, const SyntheticSequence& sequence) {
  const std::string root = ::testing::TempDir() + "trajcluster_" + name + "/";
  fs::remove_all(root);
  sequence.write(root + "data", "seq");
  std::ofstream(root + "run.cfg") << "s dataDir " << root << "data\n"
                                  << "s resultDir " << root << "res\n"
                                  << "s flowDirIn flow\ns trackingDirOut tracking\n"
                                  << "s sparseSegmentationDirOut sparse\n";
  return root;
}

}  // namespace

TEST(Trajcluster, TooFewArgumentsPrintTheHint) {
  const Result r = runProgram({"a.cfg", "seq", "0", "10"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Please see the readme.txt for how to pass the parameter.\n");
}

TEST(Trajcluster, BadInputEndsWithAClearMessage) {
  SyntheticSequence sequence;
  sequence.width = 16;
  sequence.height = 12;
  sequence.frames = 2;
  const std::string root = makeTree("bad", sequence);

  Result r = runProgram({root + "run.cfg", "nosuchseq", "0", "2", "8"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR, cannot read BMF file"), std::string::npos) << r.err;

  r = runProgram({root + "missing.cfg", "seq", "0", "2", "8"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("missing.cfg"), std::string::npos) << r.err;

  r = runProgram({root + "run.cfg", "seq", "0", "2", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("spacing"), std::string::npos) << r.err;

  fs::remove(root + "data/seq/frame000.ppm");
  r = runProgram({root + "run.cfg", "seq", "0", "2", "8"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("File not found: " + root + "data/seq/frame000.ppm"), std::string::npos)
      << r.err;

  std::ofstream(root + "data/seq/frame000.ppm") << "P6\n16 12\n255\n" << std::string(10, 'x');
  r = runProgram({root + "run.cfg", "seq", "0", "2", "8"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("frame000.ppm"), std::string::npos) << r.err;
}

TEST(Trajcluster, RunOnAGeneratedSequence) {
  SyntheticSequence sequence;
  sequence.width = 48;
  sequence.height = 32;
  sequence.frames = 3;
  sequence.objects.push_back({8, 8, 14, 12, 1.0f, 0.0f, 5});
  const std::string root = makeTree("run", sequence);
  const Result r = runProgram({root + "run.cfg", "seq", "0", "3", "8", "5.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string run = root + "res/Lanterna8_all_0000005.50/seq/";
  EXPECT_NE(r.out.find("mInputDir = " + root + "data/seq/\n\n"), std::string::npos);
  EXPECT_NE(r.out.find("Motion Segmentation: parameter setting:\n"
                       "---------------------------------------\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("   result directory: " + run + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    sequence length: 3\n"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(run + "tracking"));
  EXPECT_TRUE(fs::is_directory(run + "sparse"));
  const std::string times = slurp(run + "ComputationTime3.txt");
  EXPECT_NE(times.find("Tracking time: "), std::string::npos) << times;
  EXPECT_NE(times.find("Clustering time: "), std::string::npos) << times;
  EXPECT_TRUE(fs::exists(run + "Status3.txt"));
}
