/*
 * Stores an undirected edge list in fixed-size blocks of parallel target and weight arrays. Each
 * block also records rows: runs of consecutive edges that share a first node. addEdge and
 * appendRun both append to the last block and open a new one when it is full, so a long run spills
 * over several blocks. shrinkToFit trims only the last block. lists rebuilds per-node adjacency by
 * visiting the rows in order and storing each edge at both ends.
 */
#include "clustering/edge_graph.h"

#include <algorithm>
#include <cstring>

void CEdgeGraph::reset(int nodes) {
  mNodes = nodes;
  mEdgeCount = 0;
  mBlocks.clear();
  // Releases the block vector's storage as well as its blocks.
  mBlocks.shrink_to_fit();
}

void CEdgeGraph::newBlock() {
  Block k;
  k.targets.reset(new int32_t[kBlock]);
  k.weights.reset(new float[kBlock]);
  k.capacity = kBlock;
  mBlocks.push_back(std::move(k));
}

CEdgeGraph::Slot CEdgeGraph::appendRun(int a, std::size_t count) {
  // The run starts in the last block if it has room, else in a new one.
  Slot first{mBlocks.size(), 0};
  // With room in the last block, the run starts at its used offset. Otherwise first stays {size,
  // 0}, which becomes the index of the block the loop opens next.
  if (count > 0 && !mBlocks.empty() && mBlocks.back().used < mBlocks.back().capacity)
    first = {mBlocks.size() - 1, mBlocks.back().used};
  while (count > 0) {
    if (mBlocks.empty() || mBlocks.back().used == mBlocks.back().capacity) newBlock();
    Block& k = mBlocks.back();
    // Consecutive runs of one node merge into a single row, as with addEdge; a run that crosses
    // into a new block starts a fresh row there.
    if (k.rows.empty() || k.rows.back().node != a) k.rows.push_back({a, 0});
    // With 262000 used and count 300000, this block takes 144 edges, the next 262144, and a third
    // 37712.
    const std::size_t n = std::min(count, k.capacity - k.used);
    k.rows.back().count += static_cast<int>(n);
    k.used += n;
    mEdgeCount += n;
    count -= n;
  }
  return first;
}

void CEdgeGraph::shrinkToFit() {
  if (mBlocks.empty()) return;
  Block& k = mBlocks.back();
  if (k.used < k.capacity) {
    // An empty last block still gets one-element arrays. Its capacity becomes used, so the block
    // counts as full and the next append opens a new block.
    const std::size_t n = std::max<std::size_t>(1, k.used);
    std::unique_ptr<int32_t[]> targets(new int32_t[n]);
    std::unique_ptr<float[]> weights(new float[n]);
    if (k.used) {
      std::memcpy(targets.get(), k.targets.get(), k.used * sizeof(int32_t));
      std::memcpy(weights.get(), k.weights.get(), k.used * sizeof(float));
    }
    k.targets = std::move(targets);
    k.weights = std::move(weights);
    k.capacity = k.used;
  }
  for (Block& b : mBlocks) b.rows.shrink_to_fit();
}

std::size_t CEdgeGraph::bytes() const {
  std::size_t total = mBlocks.capacity() * sizeof(Block);
  // Counts allocated capacity, not the used entries.
  for (const Block& k : mBlocks) total += k.capacity * (sizeof(int32_t) + sizeof(float)) + k.rows.capacity() * sizeof(RowCount);
  return total;
}

std::vector<std::vector<CEdge>> CEdgeGraph::lists() const {
  std::vector<std::vector<CEdge>> out(static_cast<std::size_t>(std::max(0, mNodes)));
  // The first pass counts the ends at each node so that every list is reserved exactly once. Each
  // target must be below nodes().
  std::vector<std::size_t> count(out.size(), 0);
  forEachRow([&](const Row& r) {
    for (int k = 0; k < r.count; ++k) {
      ++count[r.node];
      ++count[r.target[k]];
    }
  });
  for (std::size_t i = 0; i < out.size(); ++i) out[i].reserve(count[i]);
  forEachRow([&](const Row& r) {
    for (int k = 0; k < r.count; ++k) {
      out[r.node].push_back({r.target[k], r.weight[k]});
      out[r.target[k]].push_back({r.node, r.weight[k]});
    }
  });
  return out;
}
