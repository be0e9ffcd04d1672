#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "clustering/edge_graph.h"

namespace {

struct EdgeRun {
  int node;
  std::size_t count;
};

// Edge q of run r: target and weight from r and q alone.
int32_t targetOf(std::size_t r, std::size_t q) { return static_cast<int32_t>((r * 131 + q * 7) % 97); }
float weightOf(std::size_t r, std::size_t q) { return 0.5f + static_cast<float>((r * 31 + q) % 1000) * 1e-4f; }

void addOneByOne(CEdgeGraph& g, const std::vector<EdgeRun>& runs, std::size_t from) {
  for (std::size_t r = from; r < runs.size(); ++r)
    for (std::size_t q = 0; q < runs[r].count; ++q) g.addEdge(runs[r].node, targetOf(r, q), weightOf(r, q));
}

// The runs placed in order, then their edges written in parallel.
void addInParallel(CEdgeGraph& g, const std::vector<EdgeRun>& runs, std::size_t from) {
  std::vector<CEdgeGraph::Slot> slot(runs.size());
  for (std::size_t r = from; r < runs.size(); ++r) slot[r] = g.appendRun(runs[r].node, runs[r].count);
  const long n = static_cast<long>(runs.size());
#pragma omp parallel for schedule(dynamic, 1)
  for (long r = static_cast<long>(from); r < n; ++r) {
    CEdgeGraph::Slot at = slot[r];
    for (std::size_t q = 0; q < runs[r].count; ++q) g.put(at, targetOf(r, q), weightOf(r, q));
  }
}

struct Flat {
  std::vector<int> node, count;
  std::vector<int32_t> target;
  std::vector<float> weight;
};

Flat flatten(const CEdgeGraph& g) {
  Flat f;
  g.forEachRow([&](const CEdgeGraph::Row& r) {
    f.node.push_back(r.node);
    f.count.push_back(r.count);
    f.target.insert(f.target.end(), r.target, r.target + r.count);
    f.weight.insert(f.weight.end(), r.weight, r.weight + r.count);
  });
  return f;
}

void expectSame(const CEdgeGraph& a, const CEdgeGraph& b) {
  EXPECT_EQ(a.edgeCount(), b.edgeCount());
  const Flat fa = flatten(a), fb = flatten(b);
  EXPECT_EQ(fa.node, fb.node);
  EXPECT_EQ(fa.count, fb.count);
  ASSERT_EQ(fa.target, fb.target);
  ASSERT_EQ(fa.weight.size(), fb.weight.size());
  EXPECT_EQ(std::memcmp(fa.weight.data(), fb.weight.data(), fa.weight.size() * sizeof(float)), 0);
}

// Runs laid out ahead and written in parallel give the graph of the same
// edges added one by one: runs across block boundaries (one longer than a
// block), empty runs, a node continuing its own run, and runs added after
// the last block was shrunk.
TEST(EdgeGraph, RunsWrittenInParallelMatchEdgesAddedOneByOne) {
  std::vector<EdgeRun> runs;
  for (int i = 0; i < 60; ++i) runs.push_back({i % 17, static_cast<std::size_t>((i * 7919) % 9000)});
  runs.push_back({3, 0});
  runs.push_back({3, 5});
  runs.push_back({3, 4});        // the same node again: one row
  runs.push_back({40, 300000});  // longer than a block
  runs.push_back({41, 1});
  const std::size_t before = runs.size();
  for (int i = 0; i < 20; ++i) runs.push_back({50 + i, static_cast<std::size_t>(1000 + 37 * i)});

  const int saved = omp_get_max_threads();
  omp_set_num_threads(3);
  CEdgeGraph one(100), many(100);
  std::vector<EdgeRun> head(runs.begin(), runs.begin() + before);
  addOneByOne(one, head, 0);
  addInParallel(many, head, 0);
  expectSame(one, many);
  EXPECT_GT(one.edgeCount(), std::size_t(2) << 18);  // three blocks at least

  one.shrinkToFit();
  many.shrinkToFit();
  addOneByOne(one, runs, before);
  addInParallel(many, runs, before);
  expectSame(one, many);
  omp_set_num_threads(saved);

  std::size_t total = 0;
  for (const EdgeRun& r : runs) total += r.count;
  EXPECT_EQ(one.edgeCount(), total);
  const std::vector<std::vector<CEdge>> lists = many.lists();
  std::size_t ends = 0;
  for (const std::vector<CEdge>& l : lists) ends += l.size();
  EXPECT_EQ(ends, 2 * total);
}

}  // namespace
