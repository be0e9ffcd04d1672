#include "clustering/edge_graph.h"

#include <algorithm>
#include <cstring>

void CEdgeGraph::reset(int nodes) {
  mNodes = nodes;
  mEdgeCount = 0;
  mBlocks.clear();
  mBlocks.shrink_to_fit();
}

void CEdgeGraph::newBlock() {
  Block k;
  k.edges.reset(new CEdge[kBlock]);
  k.capacity = kBlock;
  mBlocks.push_back(std::move(k));
}

void CEdgeGraph::shrinkToFit() {
  if (mBlocks.empty()) return;
  Block& k = mBlocks.back();
  if (k.used < k.capacity) {
    std::unique_ptr<CEdge[]> edges(new CEdge[std::max<std::size_t>(1, k.used)]);
    if (k.used) std::memcpy(edges.get(), k.edges.get(), k.used * sizeof(CEdge));
    k.edges = std::move(edges);
    k.capacity = k.used;
  }
  for (Block& b : mBlocks) b.rows.shrink_to_fit();
}

std::size_t CEdgeGraph::bytes() const {
  std::size_t total = mBlocks.capacity() * sizeof(Block);
  for (const Block& k : mBlocks) total += k.capacity * sizeof(CEdge) + k.rows.capacity() * sizeof(RowCount);
  return total;
}

std::vector<std::vector<CEdge>> CEdgeGraph::lists() const {
  std::vector<std::vector<CEdge>> out(static_cast<std::size_t>(std::max(0, mNodes)));
  std::vector<std::size_t> count(out.size(), 0);
  forEachRow([&](const Row& r) {
    for (const CEdge* e = r.begin; e != r.end; ++e) {
      ++count[r.node];
      ++count[e->target];
    }
  });
  for (std::size_t i = 0; i < out.size(); ++i) out[i].reserve(count[i]);
  forEachRow([&](const Row& r) {
    for (const CEdge* e = r.begin; e != r.end; ++e) {
      out[r.node].push_back({e->target, e->weight});
      out[e->target].push_back({r.node, e->weight});
    }
  });
  return out;
}
