#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/config.h"

namespace {

std::string writeConfig(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + "config_" + name;
  std::ofstream(path) << text;
  return path;
}

}  // namespace

TEST(Config, RecordsOfEveryTypeAndLayout) {
  const std::string path = writeConfig(
      "all.cfg",
      "# comment line\n"
      "s dataDir /data/in   # trailing comment\n"
      "f lambda 3\n"
      "c mode   x  ikey 5\n"
      "\n\n  i repeat 1 i repeat 2\n"
      "s repeat last\n"
      "i show_tracking 1");
  auto config = loadConfigINI(path);
  EXPECT_EQ(config["dataDir"].type, 's');
  EXPECT_EQ(config["dataDir"].text, "/data/in");
  EXPECT_EQ(config["dataDir"].name, "dataDir");
  EXPECT_EQ(config["lambda"].type, 'f');
  EXPECT_EQ(config["lambda"].value.f, 3.0f);
  EXPECT_EQ(config["mode"].value.c, 'x');
  EXPECT_EQ(config["key"].value.i, 5);
  EXPECT_EQ(config["repeat"].type, 's');
  EXPECT_EQ(config["repeat"].text, "last");
  EXPECT_EQ(config["show_tracking"].value.i, 1);  // last record, no final newline
  // A key the file does not set reads as the default record.
  const keyvalue& missing = config["flowDirIn"];
  EXPECT_EQ(missing.type, 0);
  EXPECT_EQ(missing.text, "");
  EXPECT_EQ(missing.value.i, 0);
}

TEST(Config, EmptyAndCommentOnlyFilesGiveEmptyMaps) {
  EXPECT_TRUE(loadConfigINI(writeConfig("empty.cfg", "")).empty());
  EXPECT_TRUE(loadConfigINI(writeConfig("comments.cfg", "  \n# one\n\n# last without newline")).empty());
}

TEST(Config, RecordCutShortIsNotStored) {
  auto config = loadConfigINI(writeConfig("short.cfg", "i a 1\ni b"));
  EXPECT_EQ(config["a"].value.i, 1);
  EXPECT_EQ(config["b"].type, 0);
}

TEST(Config, MalformedAndUnreadableFilesThrowNamingTheFile) {
  // Library code leaves ending the process to the programs: the errors are
  // exceptions that name the file.
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"fraction.cfg", "i count 3.5\n"},    // ".5" is read as the next type letter
      {"blanks.cfg", "s dir a b\n"},        // "b" is read as a type letter
      {"stray.cfg", "f lambda 3 4\n"},      // a second value
      {"letter.cfg", "x key 1\n"},
      {"notanumber.cfg", "i count abc\n"},  // value not of its type
  };
  for (const Case& c : cases) {
    const std::string path = writeConfig(c.name, c.text);
    try {
      loadConfigINI(path);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const EConfigFormat& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
  const std::string missing = ::testing::TempDir() + "no_such_config.cfg";
  try {
    loadConfigINI(missing);
    ADD_FAILURE() << "a missing file was accepted";
  } catch (const EFileNotFound& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  EXPECT_THROW(loadConfigINI(::testing::TempDir()), EInvalidFileContent);  // a folder
}
