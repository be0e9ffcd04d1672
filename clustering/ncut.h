// Spectral embedding of the trajectory graph: the eigenvectors of the
// normalised graph Laplacian with the smallest eigenvalues.
#ifndef CLUSTERING_NCUT_H
#define CLUSTERING_NCUT_H

#include <ostream>
#include <vector>

#include "clustering/edge.h"
#include "clustering/edge_graph.h"
#include "core/matrix.h"
#include "core/vector.h"

// Computes, over the nodes selected by valid (numbered densely in node order,
// M of them), the eigenvectors of I - S W S with S = diag(1 / sqrt(degree +
// 0.001)). The embedding becomes an M x t matrix (one column per selected
// node, one row per eigenvector), the eigenvector of the smallest eigenvalue
// left out and every element scaled by its node's S; t is the number of
// further eigenvalues below 0.2 among the next 99, but at least minCount
// (and at most the number of eigenvectors available). weights[k] =
// 1 / sqrt(eigenvalue of row k).
//
// More than 100 selected nodes: Lanczos iteration (ARPACK) on the graph, no
// matrix assembled. Up to 100 nodes: dense symmetric eigensolver (LAPACK).
// On a solver error a message goes to log (standard error when log is null),
// the embedding gets no rows and the result is false. Not reentrant: the
// Lanczos solver keeps internal state between its calls.
bool ncut(std::vector<std::vector<CEdge>>& graph, CVector<bool>& valid, CMatrix<float>& embedding,
          CVector<float>& weights, int minCount, std::ostream* log = nullptr);
// The same on the graph as an ordered edge list; the results are identical
// to those on graph.lists(), bit for bit.
bool ncut(const CEdgeGraph& graph, CVector<bool>& valid, CMatrix<float>& embedding,
          CVector<float>& weights, int minCount, std::ostream* log = nullptr);

namespace NSpectral {

// Selected nodes with their scales and the matrix S W S as compressed rows
// in edge-list order (the summation order of the products).
struct CNormalizedGraph {
  int nodes = 0;                // M
  std::vector<int> trackIndex;  // compact index -> node
  std::vector<float> scale;     // s per compact index
  std::vector<long> rowStart;   // M + 1 offsets into column / value
  std::vector<int> column;
  std::vector<float> value;     // weight * s[a] * s[b]
};

CNormalizedGraph normalizeGraph(const std::vector<std::vector<CEdge>>& graph, const CVector<bool>& valid);

// y = (I - S W S) x, each row summed in list order. Rows are spread over
// threads once the matrix has parallelFrom entries (smaller products do not
// pay for waking the threads between the solver's serial steps).
void multiply(const CNormalizedGraph& g, const double* x, double* y, long parallelFrom = 1L << 22);

// Selected nodes of an edge list with their scales. Its products walk the
// edge list itself: every edge once, applied to both of its nodes, which
// subtracts the terms of every row in list order, as above, and reads half
// the bytes of the compressed rows without storing a copy of the graph.
//
// The products work in the order of the nodes' first runs (rank order; a
// node without a run of its own goes between its neighbours in the runs).
// The graph builder lists every node's partners in that order (later nodes,
// then earlier ones), so the selected targets of a run of edges form a few
// runs of consecutive ranks: the node arrays are then read and written in
// order, and the terms of a run of ranks are independent of each other.
// What stays sequential is each row's own sum; consecutive rows are joined
// into groups whose sums run side by side (a group never holds a row whose
// edges reach the node of an earlier row of the group, so every sum still
// takes its terms in list order).
//
// With several threads every thread owns a range of ranks and applies all
// terms of its nodes in list order, so the sums do not depend on the thread
// count.
struct CEdgeListOperator {
  // Ranks [start, start + length) are the targets of the edges at offset
  // of its row.
  struct Run {
    int start;
    int length;
    int offset;
  };
  // A run of edges: its weights, its node's rank and its runs of ranks
  // [firstRun, next row's firstRun).
  struct Row {
    const float* weight;
    int node;
    int firstRun;
  };
  const CEdgeGraph* graph = nullptr;
  int nodes = 0;                // M
  std::vector<int> trackIndex;  // compact index -> node
  std::vector<int> compact;     // node -> compact index, -1 if not selected
  std::vector<float> scale;     // s per compact index
  bool all = false;             // every node of an edge is selected
  int threads = 1;              // threads of the products
  std::vector<int> byRank;      // rank -> compact index
  std::vector<float> rankScale; // s per rank
  std::vector<Row> rows;        // in list order, rows without a selected node left out; one more at the end
  std::vector<Run> runs;
  std::vector<int> groups;      // first row of every group, then rows.size() - 1
  std::vector<int> bound;       // ranks [bound[t], bound[t + 1]) belong to thread t
  long groupTerms = 0;          // most terms of the rows of one group

  // Where the processor has AVX-512, the rows of a group take the lanes of
  // one vector: a block of 8 ranks of the targets is one load of weights
  // per row, whose targets' terms go down the lanes in row order and whose
  // row terms, turned across, go into the 8 sums side by side. Each row's
  // edges are then its head (its edges to later rows of the group, first in
  // its list, applied one by one before the sums start) and a few spans of
  // ascending ranks that the group shares; a bit per row and rank marks the
  // edges each row has (missing ones add an exact zero). Groups that do not
  // have this shape keep the loop above.
  static const int kLanes = 8;
  struct Lanes {
    int group;           // index into groups
    int node[kLanes];    // ranks of the rows, -1 for an unused lane
    int head[kLanes];    // edges of the head of every row
    int firstSpan;       // spans [firstSpan, next Lanes' firstSpan)
  };
  struct Span {
    int start;
    int length;                   // ranks [start, start + length)
    long bits;                    // offset into laneBits: one word per 8 ranks, byte c for row c
    const float* weight[kLanes];  // row c's first weight in the span
  };
  std::vector<int> lanesOf;       // per group: index into lanes, or -1
  std::vector<Lanes> lanes;       // one more at the end
  std::vector<Span> spans;
  std::vector<unsigned long long> laneBits;
};

// threads: the number of threads of the products; 0 chooses all of them
// once the graph has parallelFrom terms (2 per edge), else one.
// lanes: plan the vector lanes above where the processor has AVX-512 (the
// products give the same bits either way).
CEdgeListOperator normalizeGraph(const CEdgeGraph& graph, const CVector<bool>& valid, int threads = 0,
                                 long parallelFrom = 1L << 22, bool lanes = true);
// The compressed rows of the selected part (for small graphs).
CNormalizedGraph compressRows(const CEdgeListOperator& op);
// y = (I - S W S) x with the same arithmetic as multiply on the compressed
// rows, on op.threads threads.
void multiply(const CEdgeListOperator& op, const double* x, double* y);

}  // namespace NSpectral

#endif  // CLUSTERING_NCUT_H
