// CEdgeGraph: the trajectory affinity graph as the ordered list of its
// undirected edges. Node a's adjacency list is every edge touching a, in the
// order the edges were added; each edge is stored once (8 bytes) instead of
// twice in per-node vectors grown by doubling, and in blocks of fixed size
// so that the graph never needs a second copy of itself while it grows.
// Targets and weights are kept in arrays of their own, so that a walk that
// knows the targets otherwise reads the weights alone.
#ifndef CLUSTERING_EDGE_GRAPH_H
#define CLUSTERING_EDGE_GRAPH_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "clustering/edge.h"

class CEdgeGraph {
 public:
  // A run of consecutive edges that share their first node: edges
  // {node, target[k], weight[k]} for k < count.
  struct Row {
    int node;
    int count;
    const int32_t* target;
    const float* weight;
  };

  explicit CEdgeGraph(int nodes = 0) : mNodes(nodes) {}

  // Removes every edge; the graph gets nodes nodes.
  void reset(int nodes);
  // Grows the node count (edges are kept); never shrinks.
  void growNodes(int nodes) {
    if (nodes > mNodes) mNodes = nodes;
  }
  int nodes() const { return mNodes; }
  // Number of undirected edges.
  std::size_t edgeCount() const { return mEdgeCount; }
  // Bytes held by the edges and their bookkeeping.
  std::size_t bytes() const;

  // Appends the edge {a, b} with weight w: b joins the end of a's list, then
  // a the end of b's. Both must be below nodes().
  void addEdge(int a, int b, float w) {
    if (mBlocks.empty() || mBlocks.back().used == mBlocks.back().capacity) newBlock();
    Block& k = mBlocks.back();
    if (k.rows.empty() || k.rows.back().node != a) k.rows.push_back({a, 0});
    k.targets[k.used] = b;
    k.weights[k.used++] = w;
    ++k.rows.back().count;
    ++mEdgeCount;
  }
  // A place in the edge arrays, from appendRun.
  struct Slot {
    std::size_t block;
    std::size_t offset;
  };
  // Appends count edges from a laid out as count calls of addEdge(a, ...)
  // would lay them out; their targets and weights are written with put.
  // Returns the slot of the first one. This lets the edges of many runs be
  // written in parallel once their counts are known; the graph must not be
  // read or grown before every slot is written.
  Slot appendRun(int a, std::size_t count);
  // Writes target b and weight w at s and moves s to the next edge of its
  // run. Puts at different slots may run at the same time.
  void put(Slot& s, int32_t b, float w) {
    if (s.offset == mBlocks[s.block].capacity) {
      ++s.block;
      s.offset = 0;
    }
    Block& k = mBlocks[s.block];
    k.targets[s.offset] = b;
    k.weights[s.offset++] = w;
  }
  // The arrays of the count edges from s on where they lie in one block;
  // false where they do not.
  bool span(const Slot& s, std::size_t count, int32_t*& target, float*& weight) {
    if (s.block >= mBlocks.size() || s.offset + count > mBlocks[s.block].capacity) return false;
    target = mBlocks[s.block].targets.get() + s.offset;
    weight = mBlocks[s.block].weights.get() + s.offset;
    return true;
  }
  // Calls f(target) for the count edges from s on.
  template <class F>
  void forEachOf(Slot s, std::size_t count, F&& f) const {
    while (count > 0) {
      if (s.offset == mBlocks[s.block].capacity) {
        ++s.block;
        s.offset = 0;
      }
      const Block& k = mBlocks[s.block];
      const std::size_t n = std::min(count, k.capacity - s.offset);
      for (std::size_t e = 0; e < n; ++e) f(k.targets[s.offset + e]);
      s.offset += n;
      count -= n;
    }
  }
  // Releases the unused tail of the last block.
  void shrinkToFit();

  // Calls f(Row) for every run of edges, in the order they were added.
  template <class F>
  void forEachRow(F&& f) const {
    for (std::size_t b = 0; b < mBlocks.size(); ++b) forEachRowOf(b, f);
  }

  // The runs of edges are kept in blocks: forEachRow is forEachRowOf every
  // block in turn, so blocks can be walked in parallel.
  std::size_t blockCount() const { return mBlocks.size(); }
  template <class F>
  void forEachRowOf(std::size_t block, F&& f) const {
    const Block& k = mBlocks[block];
    std::size_t e = 0;
    for (const RowCount& r : k.rows) {
      f(Row{r.node, r.count, k.targets.get() + e, k.weights.get() + e});
      e += static_cast<std::size_t>(r.count);
    }
  }
  // Runs of edges in block (rows of forEachRowOf).
  std::size_t rowCountOf(std::size_t block) const { return mBlocks[block].rows.size(); }

  // The adjacency lists, one per node, in list order (for small graphs and
  // for callers that want the lists themselves).
  std::vector<std::vector<CEdge>> lists() const;

 private:
  static const std::size_t kBlock = std::size_t(1) << 18;  // edges per block (2 MiB)
  struct RowCount {
    int node;
    int count;
  };
  struct Block {
    std::unique_ptr<int32_t[]> targets;
    std::unique_ptr<float[]> weights;
    std::size_t used = 0;
    std::size_t capacity = 0;
    std::vector<RowCount> rows;
  };
  void newBlock();

  int mNodes;
  std::size_t mEdgeCount = 0;
  std::vector<Block> mBlocks;
};

#endif  // CLUSTERING_EDGE_GRAPH_H
