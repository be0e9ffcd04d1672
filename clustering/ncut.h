// Spectral embedding of the trajectory graph: the eigenvectors of the
// normalised graph Laplacian with the smallest eigenvalues.
#ifndef CLUSTERING_NCUT_H
#define CLUSTERING_NCUT_H

#include <ostream>
#include <vector>

#include "clustering/edge.h"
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

}  // namespace NSpectral

#endif  // CLUSTERING_NCUT_H
