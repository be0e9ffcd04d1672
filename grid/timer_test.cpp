/*
 * Checks the named timers through their public calls, using sleeps as lower bounds on measured
 * times. The table layout is checked through printRows with fixed millisecond values, so the
 * expected text is exact. The fixture empties the process-wide table before and after each test,
 * so names never carry over between tests.
 */
#include "grid/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace timer = grid::timer;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class GridTimer : public ::testing::Test {
 protected:
  void SetUp() override { timer::clear(); }
  void TearDown() override { timer::clear(); }
};

// The second start, 30 ms in, must not restart the interval, so after 10 more ms the stop adds at
// least 40.
TEST_F(GridTimer, SecondStartDoesNotRestart) {
  timer::start("a");
  sleepMs(30);
  timer::start("a");
  EXPECT_TRUE(timer::isRunning("a"));
  sleepMs(10);
  EXPECT_EQ(timer::elapsedTime("a"), 0.0f);  // the running interval is not included
  timer::stop("a");
  EXPECT_FALSE(timer::isRunning("a"));
  EXPECT_GE(timer::elapsedTime("a"), 40.0f);
  const float first = timer::elapsedTime("a");
  timer::stop("a");  // already stopped: nothing
  EXPECT_EQ(timer::elapsedTime("a"), first);
  timer::start("a");
  sleepMs(5);
  timer::stop("a");
  EXPECT_GE(timer::elapsedTime("a"), first + 5.0f);  // intervals accumulate
}

TEST_F(GridTimer, UnknownNamesAreIgnored) {
  timer::stop("never");
  timer::reset("never");
  EXPECT_FALSE(timer::isRunning("never"));
  EXPECT_EQ(timer::elapsedTime("never"), 0.0f);
  // Neither an empty table nor an unknown name prints anything. The second capture repeats the
  // check with a timer present.
  testing::internal::CaptureStdout();
  timer::printToScreen("");
  timer::printToScreen("never");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  timer::start("x");
  testing::internal::CaptureStdout();
  timer::printToScreen("never");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(GridTimer, ResetZeroesAndKeepsState) {
  timer::start("stopped");
  sleepMs(5);
  timer::stop("stopped");
  timer::reset("stopped");
  EXPECT_EQ(timer::elapsedTime("stopped"), 0.0f);
  EXPECT_FALSE(timer::isRunning("stopped"));

  timer::start("running");
  sleepMs(60);
  // Taken before the reset, so sinceReset bounds the restarted interval from above, while the 60
  // ms before the reset must not appear.
  const auto beforeReset = std::chrono::steady_clock::now();
  timer::reset("running");
  EXPECT_TRUE(timer::isRunning("running"));
  EXPECT_EQ(timer::elapsedTime("running"), 0.0f);
  sleepMs(5);
  timer::stop("running");
  const float sinceReset =
      std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - beforeReset).count();
  EXPECT_GE(timer::elapsedTime("running"), 5.0f);
  EXPECT_LE(timer::elapsedTime("running"), sinceReset);  // only the time since the reset

  timer::clear();
  EXPECT_FALSE(timer::isRunning("running"));
  // clear also removed "stopped", whose time now reads as the unknown-name zero.
  EXPECT_EQ(timer::elapsedTime("stopped"), 0.0f);
}

// Feeds rows straight to printRows, bypassing events and the timer table.
std::string table(std::vector<std::pair<std::string, float>> rows, timer::Format f, timer::Sorting s = timer::BY_NAME,
                  bool ascending = true) {
  std::ostringstream out;
  timer::internal::printRows(out, std::move(rows), f, s, ascending);
  return out.str();
}

TEST_F(GridTimer, Formats) {
  struct Case {
    float ms;
    timer::Format format;
    const char* text;
  };
  // Units switch exactly at the unit: 999.5 stays in msec and 1000 gives sec. Numbers are 12 wide
  // with three decimals, HMS pads only the hours, and the unknown format 17 falls back to msec.
  const Case cases[] = {
      {999.5f, timer::AUTO, "     999.500 msec"},
      {1000.0f, timer::AUTO, "       1.000 sec"},
      {90000.0f, timer::AUTO, "       1.500 min"},
      {7200000.0f, timer::AUTO, "       2.000 h"},
      {1234.5f, timer::MILLISECONDS, "    1234.500 msec"},
      {1234.0f, timer::SECONDS, "       1.234 sec"},
      {30000.0f, timer::MINUTES, "       0.500 min"},
      {1800000.0f, timer::HOURS, "       0.500 h"},
      {3723000.0f, timer::HMS, "           1:2:3"},
      {12.0f, static_cast<timer::Format>(17), "      12.000 msec"},
  };
  // A one-letter name is right-aligned to width 2, hence the leading " t".
  for (const Case& c : cases) EXPECT_EQ(table({{"t", c.ms}}, c.format), std::string(" t") + c.text + "\n") << c.ms;
}

// The longest name has 17 characters, so names take width 18. 2500 ms reaches seconds, so
// COMMON_UNIT writes every row in sec.
TEST_F(GridTimer, CommonUnitAndSorting) {
  const std::vector<std::pair<std::string, float>> rows = {
      {"PDseg::run()", 250.0f}, {"PDseg::runTotal()", 2500.0f}, {"b", 250.0f}};
  EXPECT_EQ(table(rows, timer::COMMON_UNIT),
            "      PDseg::run()       0.250 sec\n"
            " PDseg::runTotal()       2.500 sec\n"
            "                 b       0.250 sec\n");
  // Descending byte order puts lowercase "b" before the uppercase names, and 'T' sorting after '('
  // puts "runTotal()" before "run()".
  EXPECT_EQ(table(rows, timer::MILLISECONDS, timer::BY_NAME, false),
            "                 b     250.000 msec\n"
            " PDseg::runTotal()    2500.000 msec\n"
            "      PDseg::run()     250.000 msec\n");
  // The two 250 ms rows tie and keep their input order, which is name order.
  EXPECT_EQ(table(rows, timer::MILLISECONDS, timer::BY_TIME, false),
            " PDseg::runTotal()    2500.000 msec\n"
            "      PDseg::run()     250.000 msec\n"
            "                 b     250.000 msec\n");
  // Sorting value 5 is not BY_NAME, so rows sort by time ascending.
  EXPECT_EQ(table(rows, timer::MILLISECONDS, static_cast<timer::Sorting>(5), true),
            "      PDseg::run()     250.000 msec\n"
            "                 b     250.000 msec\n"
            " PDseg::runTotal()    2500.000 msec\n");
}

TEST_F(GridTimer, PrintsTableToScreenAndFile) {
  timer::start("alpha");
  timer::stop("alpha");
  timer::start("be");
  testing::internal::CaptureStdout();
  timer::printToScreen("", timer::MILLISECONDS, timer::BY_NAME, true);
  const std::string all = testing::internal::GetCapturedStdout();
  // Each line is the name at width 6, the 12-wide number and " msec\n". "be" is still running, so
  // its time is 0.
  ASSERT_EQ(all.size(), 2 * (6 + 12 + 6));
  EXPECT_EQ(all.substr(0, 6), " alpha");
  EXPECT_EQ(all.substr(24, 6), "    be");
  EXPECT_EQ(all.substr(24 + 18), " msec\n");

  const std::string path = ::testing::TempDir() + "grid_timer.txt";
  {
    std::ofstream old(path);
    old << "old content that must go\n";
  }
  // The file already holds text, and the report must replace all of it.
  timer::printToFile(path, "be", timer::SECONDS, timer::BY_NAME, true);
  std::ifstream in(path);
  std::string line, rest;
  std::getline(in, line);
  // Only "be" matches, and its name is right-aligned to width 3.
  EXPECT_EQ(line, " be       0.000 sec");
  EXPECT_FALSE(std::getline(in, rest));
  std::remove(path.c_str());
  timer::printToFile("/nonexistent-dir/x.txt", "");  // silently nothing
}

}  // namespace
