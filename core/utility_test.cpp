/*
 * Google Test cases for the path, pattern and number helpers, the regular-file check and atomic
 * file writing. Each test that touches the disk works in its own subfolder of ::testing::TempDir()
 * and removes it first. The atomic-file tests check three ways of failing to commit: an abandoned
 * writer object, a child process that exits without committing, and two or more writers of one
 * path at once. In each case the final name holds either the older file or one writer's complete
 * output.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/atomic_file.h"
#include "core/exceptions.h"
#include "core/utility.h"

namespace fs = std::filesystem;

TEST(Utility, GetDFE) {
  struct Case {
    const char* path;
    std::vector<std::string> parts;
  } cases[] = {
      {"/data/seq/img01.ppm", {"/data/seq/", "img01", "ppm"}},
      {"img01.ppm", {"", "img01", "ppm"}},
      {"a.b/c.tar.gz", {"a.b/", "c.tar", "gz"}},
      {"dir/noext", {"dir/", "noext", "noext"}},
  };
  for (const Case& c : cases) EXPECT_EQ(utility::getDFE(c.path), c.parts) << c.path;
}

TEST(Utility, LowerExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"f/Frame01.PNG", "png"}, {"clip.MkV", "mkv"}, {"a.b/noext", ""},
      {"name.", ""},            {".hidden", "hidden"}, {"x.tar.JPEG", "jpeg"},
  };
  for (const auto& c : cases) EXPECT_EQ(utility::lowerExtension(c.first), c.second) << c.first;
}

TEST(Utility, WildcardMatch) {
  EXPECT_TRUE(utility::wildcardMatch("*.ppm", "img.ppm"));
  EXPECT_TRUE(utility::wildcardMatch("*dense*.ppm", "img_dense.ppm"));
  EXPECT_TRUE(utility::wildcardMatch("*", ""));
  EXPECT_TRUE(utility::wildcardMatch("a*b*c", "aXbYbZc"));
  EXPECT_FALSE(utility::wildcardMatch("*.ppm", "img.pgm"));
  EXPECT_FALSE(utility::wildcardMatch("*dense*.ppm", "img_overlay.ppm"));
  // The backtracking star can't make " c" end in "b", so this fails.
  EXPECT_FALSE(utility::wildcardMatch("a*b", "ab c"));
}

TEST(Utility, DirListsMatchingFilesInByteOrder) {
  const std::string root = ::testing::TempDir() + "utility_dir/";
  fs::remove_all(root);
  utility::mkdir(root + "sub/deeper");
  // The name with a space and a semicolon must come back unchanged, showing that the pattern never
  // reaches a shell.
  for (const char* name : {"img2.ppm", "img10.ppm", "img1.pgm", "x_dense.ppm", "weird name;rm.ppm"})
    std::ofstream(root + name) << "x";
  // A directory whose name matches "*.ppm" must not be listed.
  fs::create_directories(root + "folder.ppm");
  // The expected order is byte-wise: "img10.ppm" sorts before "img2.ppm" because '1' < '2'.
  EXPECT_EQ(utility::dir(root + "*.ppm"),
            (std::vector<std::string>{root + "img10.ppm", root + "img2.ppm",
                                      root + "weird name;rm.ppm", root + "x_dense.ppm"}));
  EXPECT_EQ(utility::dir(root + "*dense*.ppm"), (std::vector<std::string>{root + "x_dense.ppm"}));
  EXPECT_TRUE(utility::dir(root + "*.jpg").empty());
  EXPECT_TRUE(utility::dir(root + "missing/*.ppm").empty());
  EXPECT_TRUE(fs::is_directory(root + "sub/deeper"));
}

TEST(Utility, WholeNumbersInRange) {
  struct Case {
    const char* text;
    bool accepted;
    int value;
  } integers[] = {
      {"0", true, 0},      {"42", true, 42},     {"-7", true, -7},   {"+3", true, 3},
      {"100", true, 100},  {"101", false, 0},    {"-8", false, 0},   {"abc", false, 0},
      {"", false, 0},      {"4x", false, 0},     {" 4", false, 0},   {"4 ", false, 0},
      {"nan", false, 0},   {"1e2", false, 0},    {"4294967297", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const Case& c : integers) {
    // The sentinel 12345 shows that a rejected text leaves the output untouched.
    int value = 12345;
    EXPECT_EQ(utility::parseInteger(c.text, -7, 100, value), c.accepted) << c.text;
    EXPECT_EQ(value, c.accepted ? c.value : 12345) << c.text;
  }
  struct FloatCase {
    const char* text;
    bool accepted;
    float value;
  } floats[] = {
      {"60", true, 60.0f}, {"5.5", true, 5.5f}, {"0", true, 0.0f},  {"1e2", true, 100.0f},
      {"-1", false, 0},    {"1001", false, 0},  {"nan", false, 0},  {"inf", false, 0},
      {"-inf", false, 0},  {"", false, 0},      {"abc", false, 0},  {"5.5x", false, 0},
      {" 5", false, 0},    {"1e400", false, 0},
  };
  for (const FloatCase& c : floats) {
    float value = -3.0f;
    EXPECT_EQ(utility::parseFloat(c.text, 0.0, 1000.0, value), c.accepted) << c.text;
    EXPECT_EQ(value, c.accepted ? c.value : -3.0f) << c.text;
  }
}

TEST(Utility, RegularFileProblem) {
  const std::string dir = ::testing::TempDir() + "utility_regular/";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir + "file") << "x";
  fs::create_symlink(dir + "file", dir + "link");
  // stat follows this link to the character device /dev/null, which is not a regular file.
  fs::create_symlink("/dev/null", dir + "device");
  ASSERT_EQ(::mkfifo((dir + "fifo").c_str(), 0644), 0);
  EXPECT_EQ(utility::regularFileProblem(dir + "file"), "");
  EXPECT_EQ(utility::regularFileProblem(dir + "link"), "");
  EXPECT_EQ(utility::regularFileProblem(dir + "device"), "is not a regular file");
  EXPECT_EQ(utility::regularFileProblem(dir + "fifo"), "is not a regular file");
  EXPECT_EQ(utility::regularFileProblem(dir), "is a directory");
  EXPECT_EQ(utility::regularFileProblem(dir + "missing"), "does not exist");
}

namespace {

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  // Sorting makes "out.dat" come first, ahead of any temporary whose name begins with it.
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// An output is complete under its final name or absent: a writer that fails,
// gives up or dies before commit() leaves any older file of the name as it
// was.
TEST(AtomicFile, FinalNameHoldsOnlyCompleteFiles) {
  const std::string dir = ::testing::TempDir() + "atomic/";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = dir + "out.dat";

  utility::writeFileAtomic(path, "first");
  EXPECT_EQ(listing(dir), std::vector<std::string>{"out.dat"});
  {
    utility::CAtomicFile file(path);
    ASSERT_TRUE(file.ok());
    // The temporary's name starts with the final path followed by ".part".
    EXPECT_EQ(file.temporaryPath().rfind(path + ".part", 0), 0u);
    file.stream() << "half";
    // Dropped without commit: the writer gave up.
  }
  EXPECT_EQ(listing(dir), std::vector<std::string>{"out.dat"});

  // A writer process that dies in the middle: only its temporary remains.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child writes and flushes, then calls _exit. Destructors don't run and nothing is
  // committed, so the temporary stays on disk.
  if (child == 0) {
    utility::CAtomicFile file(path);
    file.stream() << "half" << std::flush;
    _exit(0);  // no destructor, no commit
  }
  int status = 0;
  waitpid(child, &status, 0);
  std::ifstream in(path);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "first");
  const std::vector<std::string> left = listing(dir);
  // Two entries remain: the untouched "first" file and the dead child's temporary.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], "out.dat");
  // The temporary carries the writer's process id.
  EXPECT_NE(left[1].find("-" + std::to_string(child) + "-"), std::string::npos) << left[1];

  utility::writeFileAtomic(path, "second");
  std::ifstream again(path);
  again >> text;
  EXPECT_EQ(text, "second");
  // Writing into a missing folder throws EFileWriteFailed and creates no folder.
  EXPECT_THROW(utility::writeFileAtomic(dir + "missing/out.dat", "x"), EFileWriteFailed);
  EXPECT_FALSE(fs::exists(dir + "missing"));
}

// Two writers of one file at once (two copies of one task, or two threads)
// never share a temporary: each completes its own file, and the final name
// holds one of them whole.
TEST(AtomicFile, ConcurrentWritersOfOneFileUseTheirOwnTemporaries) {
  const std::string dir = ::testing::TempDir() + "atomic_concurrent/";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = dir + "out.dat";
  // Each payload is 1 MiB, large enough that the writes of the two threads overlap in time.
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  {
    // Both open before either writes or commits: the moment of a collision.
    utility::CAtomicFile first(path), second(path);
    EXPECT_NE(first.temporaryPath(), second.temporaryPath());
    std::thread other([&] { second.stream() << b; });
    first.stream() << a;
    other.join();
    EXPECT_TRUE(first.commit());
    // second commits last, so its content, all 'b', is what the final name holds.
    EXPECT_TRUE(second.commit());
  }
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, b);
  EXPECT_EQ(listing(dir), std::vector<std::string>{"out.dat"});

  // Several threads writing whole files at once.
  std::vector<std::thread> writers;
  for (int k = 0; k < 4; ++k)
    writers.emplace_back([&, k] { utility::writeFileAtomic(path, std::string(1 << 16, static_cast<char>('0' + k))); });
  for (std::thread& t : writers) t.join();
  std::ifstream again(path, std::ios::binary);
  text.assign((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  ASSERT_EQ(text.size(), 1u << 16);
  // Whichever writer wins, the file holds one digit throughout, never a mix.
  EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos);
  EXPECT_EQ(listing(dir), std::vector<std::string>{"out.dat"});
}
