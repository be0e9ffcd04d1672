// Test support: the main of every test program. Each test gets a scratch
// folder of its own, "<TEST_TMPDIR><suite>.<test>/", emptied when the test
// starts; ::testing::TempDir() names it while the test runs. CTest runs the
// tests of one program as parallel processes, which therefore never share a
// scratch file. What a test leaves there stays until its next run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

class CScratchPerTest : public ::testing::EmptyTestEventListener {
 public:
  // A death test's child reruns its test in the parent's folder, which it
  // must not empty.
  explicit CScratchPerTest(bool emptyFolders) : mEmptyFolders(emptyFolders) {}

  void OnTestStart(const ::testing::TestInfo& info) override {
    mProgramDir = ::testing::TempDir();
    std::string name = std::string(info.test_suite_name()) + "." + info.name();
    for (char& c : name)
      if (c == '/') c = '_';  // parameterised names
    const std::filesystem::path dir = std::filesystem::path(mProgramDir) / name;
    std::error_code error;
    if (mEmptyFolders) std::filesystem::remove_all(dir, error);
    std::filesystem::create_directories(dir, error);
    setenv("TEST_TMPDIR", (dir.string() + "/").c_str(), 1);
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    setenv("TEST_TMPDIR", mProgramDir.c_str(), 1);
  }

 private:
  bool mEmptyFolders;
  std::string mProgramDir;
};

}  // namespace

int main(int argc, char** argv) {
  bool deathTestChild = false;
  for (int i = 1; i < argc; ++i)
    deathTestChild = deathTestChild || std::strstr(argv[i], "internal_run_death_test") != nullptr;
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new CScratchPerTest(!deathTestChild));
  return RUN_ALL_TESTS();
}
