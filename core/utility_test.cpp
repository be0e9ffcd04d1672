#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

TEST(Utility, WildcardMatch) {
  EXPECT_TRUE(utility::wildcardMatch("*.ppm", "img.ppm"));
  EXPECT_TRUE(utility::wildcardMatch("*dense*.ppm", "img_dense.ppm"));
  EXPECT_TRUE(utility::wildcardMatch("*", ""));
  EXPECT_TRUE(utility::wildcardMatch("a*b*c", "aXbYbZc"));
  EXPECT_FALSE(utility::wildcardMatch("*.ppm", "img.pgm"));
  EXPECT_FALSE(utility::wildcardMatch("*dense*.ppm", "img_overlay.ppm"));
  EXPECT_FALSE(utility::wildcardMatch("a*b", "ab c"));
}

TEST(Utility, DirListsMatchingFilesInByteOrder) {
  const std::string root = ::testing::TempDir() + "utility_dir/";
  fs::remove_all(root);
  utility::mkdir(root + "sub/deeper");
  for (const char* name : {"img2.ppm", "img10.ppm", "img1.pgm", "x_dense.ppm", "weird name;rm.ppm"})
    std::ofstream(root + name) << "x";
  fs::create_directories(root + "folder.ppm");
  EXPECT_EQ(utility::dir(root + "*.ppm"),
            (std::vector<std::string>{root + "img10.ppm", root + "img2.ppm",
                                      root + "weird name;rm.ppm", root + "x_dense.ppm"}));
  EXPECT_EQ(utility::dir(root + "*dense*.ppm"), (std::vector<std::string>{root + "x_dense.ppm"}));
  EXPECT_TRUE(utility::dir(root + "*.jpg").empty());
  EXPECT_TRUE(utility::dir(root + "missing/*.ppm").empty());
  EXPECT_TRUE(fs::is_directory(root + "sub/deeper"));
}
