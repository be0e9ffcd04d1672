// A flow cache folder shared by runs on other frames: exactly one of them
// claims it, however close together they start; the others are refused.
#include "motionseg/flow_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/program_runner.h"
#include "motionseg/progress.h"

namespace fs = std::filesystem;

// Many rounds of two runs (the cores of a small machine) released at once:
// without the lock some round lets both claim the cache.
TEST(FlowCache, RunsOnOtherFramesStartedTogetherNeverShareANamedCache) {
  const std::string dir = ::testing::TempDir() + "flow_cache_race/";
  fs::remove_all(dir);
  const int runs = 2, rounds = 400;
  for (int round = 0; round < rounds; ++round) {
    const std::string cache = dir + std::to_string(round) + "/cache";
    std::atomic<int> ready{0};
    std::vector<int> claimed(runs, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i)
      threads.emplace_back([&, i] {
        motionseg::Options o;
        o.outDir = dir + std::to_string(round) + "/run" + std::to_string(i);
        o.flowCache = cache;
        o.quiet = true;
        motionseg::CProgress progress(o);
        const motionseg::CRunPaths paths = motionseg::runPaths(o);
        ++ready;
        while (ready < runs) std::this_thread::yield();
        try {
          motionseg::prepareFlowCache(paths, "frames " + std::to_string(i), progress);
          claimed[i] = 1;
        } catch (const motionseg::EFileError&) {
        }
      });
    for (std::thread& t : threads) t.join();
    int winners = 0, winner = -1;
    for (int i = 0; i < runs; ++i)
      if (claimed[i]) {
        ++winners;
        winner = i;
      }
    ASSERT_EQ(winners, 1) << "round " << round;
    EXPECT_EQ(testsupport::slurp(cache + "/fingerprint.txt"), "frames " + std::to_string(winner) + "\n");
  }
}
