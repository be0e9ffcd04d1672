#include "clustering/ncut.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <string>

// Fortran entry points of ARPACK and LAPACK. Character arguments carry their
// lengths as hidden trailing arguments (gfortran convention).
extern "C" {
void dsaupd_(int* ido, const char* bmat, const int* n, const char* which, const int* nev,
             const double* tol, double* resid, const int* ncv, double* v, const int* ldv, int* iparam,
             int* ipntr, double* workd, double* workl, const int* lworkl, int* info,
             std::size_t bmatLen, std::size_t whichLen);
void dseupd_(const int* rvec, const char* howmny, int* select, double* d, double* z, const int* ldz,
             const double* sigma, const char* bmat, const int* n, const char* which, const int* nev,
             const double* tol, double* resid, const int* ncv, double* v, const int* ldv,
             int* iparam, int* ipntr, double* workd, double* workl, const int* lworkl, int* info,
             std::size_t howmnyLen, std::size_t bmatLen, std::size_t whichLen);
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
            double* work, const int* lwork, int* info, std::size_t jobzLen, std::size_t uploLen);
}

namespace NSpectral {

CNormalizedGraph normalizeGraph(const std::vector<std::vector<CEdge>>& graph, const CVector<bool>& valid) {
  CNormalizedGraph g;
  const int nodes = static_cast<int>(std::min<std::size_t>(graph.size(), static_cast<std::size_t>(std::max(0, valid.size()))));
  std::vector<int> compact(graph.size(), -1);
  for (int i = 0; i < nodes; ++i)
    if (valid(i)) {
      compact[i] = g.nodes++;
      g.trackIndex.push_back(i);
    }
  auto selected = [&](int b) { return b >= 0 && static_cast<std::size_t>(b) < compact.size() && compact[b] >= 0; };

  g.scale.resize(g.nodes);
  for (int a = 0; a < g.nodes; ++a) {
    float degree = 0.0f;
    for (const CEdge& e : graph[g.trackIndex[a]])
      if (selected(e.target)) degree += std::fabs(e.weight);
    g.scale[a] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(degree + 0.001f)));
  }

  g.rowStart.assign(static_cast<std::size_t>(g.nodes) + 1, 0);
  for (int a = 0; a < g.nodes; ++a) {
    const float sa = g.scale[a];
    for (const CEdge& e : graph[g.trackIndex[a]]) {
      if (!selected(e.target)) continue;
      const int b = compact[e.target];
      g.column.push_back(b);
      g.value.push_back(e.weight * sa * g.scale[b]);
    }
    g.rowStart[a + 1] = static_cast<long>(g.column.size());
  }
  return g;
}

void multiply(const CNormalizedGraph& g, const double* x, double* y, long parallelFrom) {
  const int n = g.nodes;
#pragma omp parallel for schedule(static) if (static_cast<long>(g.value.size()) >= parallelFrom)
  for (int a = 0; a < n; ++a) {
    double sum = x[a];
    for (long q = g.rowStart[a]; q < g.rowStart[a + 1]; ++q)
      sum = sum - static_cast<double>(g.value[q]) * x[g.column[q]];
    y[a] = sum;
  }
}

CEdgeListOperator normalizeGraph(const CEdgeGraph& graph, const CVector<bool>& valid) {
  CEdgeListOperator op;
  op.graph = &graph;
  const int total = std::max(0, graph.nodes());
  const int nodes = std::min(total, std::max(0, valid.size()));
  op.compact.assign(static_cast<std::size_t>(total), -1);
  for (int i = 0; i < nodes; ++i)
    if (valid(i)) {
      op.compact[i] = op.nodes++;
      op.trackIndex.push_back(i);
    }
  // Degrees: every edge adds its weight to both nodes, in list order.
  std::vector<float> degree(op.nodes, 0.0f);
  bool all = true;
  graph.forEachRow([&](const CEdgeGraph::Row& r) {
    const int ca = op.compact[r.node];
    for (const CEdge* e = r.begin; e != r.end; ++e) {
      const int cb = op.compact[e->target];
      if (ca < 0 || cb < 0) {
        all = false;
        continue;
      }
      degree[ca] += std::fabs(e->weight);
      degree[cb] += std::fabs(e->weight);
    }
  });
  op.all = all;
  op.scale.resize(op.nodes);
  for (int a = 0; a < op.nodes; ++a)
    op.scale[a] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(degree[a] + 0.001f)));
  return op;
}

CNormalizedGraph compressRows(const CEdgeListOperator& op) {
  CNormalizedGraph g;
  g.nodes = op.nodes;
  g.trackIndex = op.trackIndex;
  g.scale = op.scale;
  g.rowStart.assign(static_cast<std::size_t>(op.nodes) + 1, 0);
  auto forEachSelected = [&](auto&& f) {
    op.graph->forEachRow([&](const CEdgeGraph::Row& r) {
      const int ca = op.compact[r.node];
      if (ca < 0) return;
      for (const CEdge* e = r.begin; e != r.end; ++e) {
        const int cb = op.compact[e->target];
        if (cb >= 0) f(ca, cb, e->weight);
      }
    });
  };
  forEachSelected([&](int a, int b, float) {
    ++g.rowStart[a + 1];
    ++g.rowStart[b + 1];
  });
  for (int a = 0; a < op.nodes; ++a) g.rowStart[a + 1] += g.rowStart[a];
  g.column.resize(static_cast<std::size_t>(g.rowStart.back()));
  g.value.resize(g.column.size());
  std::vector<long> next(g.rowStart.begin(), g.rowStart.end() - 1);
  forEachSelected([&](int a, int b, float w) {
    g.column[next[a]] = b;
    g.value[next[a]++] = w * g.scale[a] * g.scale[b];
    g.column[next[b]] = a;
    g.value[next[b]++] = w * g.scale[b] * g.scale[a];
  });
  return g;
}

void multiply(const CEdgeListOperator& op, const double* x, double* y) {
  for (int a = 0; a < op.nodes; ++a) y[a] = x[a];
  const int* compact = op.compact.data();
  const float* s = op.scale.data();
  // Edge {a, b} is the next term of both rows a and b: a's is summed in a
  // register over the run of edges that share a, b's goes to memory.
  op.graph->forEachRow([&](const CEdgeGraph::Row& r) {
    const int ca = compact[r.node];
    if (ca < 0) return;
    const float sa = s[ca];
    const double xa = x[ca];
    double ya = y[ca];
    for (const CEdge* e = r.begin; e != r.end; ++e) {
      const int cb = compact[e->target];
      if (cb < 0) continue;
      const float w = e->weight;
      const float sb = s[cb];
      if (cb == ca) {
        ya = ya - static_cast<double>(w * sa * sb) * xa;
        ya = ya - static_cast<double>(w * sb * sa) * xa;
        continue;
      }
      ya = ya - static_cast<double>(w * sa * sb) * x[cb];
      y[cb] = y[cb] - static_cast<double>(w * sb * sa) * xa;
    }
    y[ca] = ya;
  });
}

}  // namespace NSpectral

namespace {

void report(std::ostream* log, const std::string& message) {
  std::ostream& out = log ? *log : std::cerr;
  out << message << std::endl;
}

// Fills weights and embedding from ascending eigenvalues d[0 .. available-1]
// and the matching eigenvectors in the columns of V (leading dimension ldv).
void storeEmbedding(const std::vector<float>& scale, const double* d, int available,
                    const double* V, long ldv, int minCount, CMatrix<float>& embedding,
                    CVector<float>& weights) {
  const int nodes = static_cast<int>(scale.size());
  const int last = std::min(99, available - 1);
  int below = 0;
  for (int k = 1; k <= last; ++k)
    if (d[k] < static_cast<double>(0.2f)) ++below;
  const int rows = std::max(0, std::min(std::max(below, minCount), available - 1));

  weights.setSize(rows);
  for (int k = 0; k < rows; ++k) {
    // The 0.001 added to every degree keeps the eigenvalues positive; should
    // solver error still give one at or near zero, it is raised to 1e-12 so
    // the weight stays finite.
    double lambda = d[k + 1];
    if (!(lambda >= 1e-12)) lambda = 1e-12;
    weights(k) = static_cast<float>(1.0 / std::sqrt(lambda));
  }
  embedding.setSize(nodes, rows);
  for (int k = 0; k < rows; ++k)
    for (int a = 0; a < nodes; ++a)
      embedding(a, k) = static_cast<float>(static_cast<double>(scale[a]) * V[a + (k + 1) * ldv]);
}

void clearEmbedding(int nodes, CMatrix<float>& embedding, CVector<float>& weights) {
  embedding.setSize(nodes, 0);
  weights.setSize(0);
}

// Small problems: the dense matrix and LAPACK's symmetric eigensolver.
bool denseEigen(const NSpectral::CNormalizedGraph& g, int minCount, CMatrix<float>& embedding,
                CVector<float>& weights, std::ostream* log) {
  const int n = g.nodes;
  std::vector<double> A(static_cast<std::size_t>(n) * n, 0.0);
  for (int a = 0; a < n; ++a) {
    A[a + static_cast<std::size_t>(a) * n] += 1.0;
    for (long q = g.rowStart[a]; q < g.rowStart[a + 1]; ++q)
      A[a + static_cast<std::size_t>(g.column[q]) * n] -= static_cast<double>(g.value[q]);
  }
  std::vector<double> w(n);
  int lwork = -1, info = 0;
  double query = 0.0;
  dsyev_("V", "L", &n, A.data(), &n, w.data(), &query, &lwork, &info, 1, 1);
  lwork = std::max(1, static_cast<int>(query));
  std::vector<double> work(lwork);
  dsyev_("V", "L", &n, A.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  if (info != 0) {
    report(log, "ncut: dense eigensolver failed (dsyev info " + std::to_string(info) + ")");
    clearEmbedding(n, embedding, weights);
    return false;
  }
  storeEmbedding(g.scale, w.data(), n, A.data(), n, minCount, embedding, weights);
  return true;
}

// Lanczos iteration (ARPACK) for n > 100 nodes with scales scale; product(x,
// y) computes y = A x.
template <class Product>
bool lanczosEmbedding(const std::vector<float>& scale, Product&& product, int minCount,
                      CMatrix<float>& embedding, CVector<float>& weights, std::ostream* log) {
  const int n = static_cast<int>(scale.size());
  const int nev = 100;
  const int ncv = std::min(2 * nev, n);
  const double tol = 0.01;
  const int lworkl = ncv * (ncv + 8);
  std::vector<double> resid(n), V(static_cast<std::size_t>(n) * ncv), workd(3 * static_cast<std::size_t>(n));
  std::vector<double> workl(lworkl), d(2 * static_cast<std::size_t>(ncv));
  std::vector<int> select(ncv);
  int iparam[11] = {0}, ipntr[11] = {0};
  iparam[0] = 1;      // exact shifts
  iparam[2] = 4 * n;  // maximum number of update iterations
  iparam[6] = 1;      // mode 1: y = A x
  int ido = 0, info = 0;
  const int ldv = n;
  for (;;) {
    dsaupd_(&ido, "I", &n, "SA", &nev, &tol, resid.data(), &ncv, V.data(), &ldv, iparam, ipntr,
            workd.data(), workl.data(), &lworkl, &info, 1, 2);
    if (ido != -1 && ido != 1) break;
    product(workd.data() + ipntr[0] - 1, workd.data() + ipntr[1] - 1);
  }
  if (info < 0) {
    report(log, "ncut: eigensolver failed (dsaupd info " + std::to_string(info) + ")");
    clearEmbedding(n, embedding, weights);
    return false;
  }
  const int converged = iparam[4];
  if (info > 0)
    report(log, "ncut: eigensolver stopped early (dsaupd info " + std::to_string(info) + "), " +
                    std::to_string(converged) + " of " + std::to_string(nev) + " eigenvalues converged");
  if (converged <= 0) {
    report(log, "ncut: eigensolver found no eigenvalue");
    clearEmbedding(n, embedding, weights);
    return false;
  }

  const int rvec = 1;
  const double sigma = 0.0;
  dseupd_(&rvec, "All", select.data(), d.data(), V.data(), &ldv, &sigma, "I", &n, "SA", &nev, &tol,
          resid.data(), &ncv, V.data(), &ldv, iparam, ipntr, workd.data(), workl.data(), &lworkl, &info,
          3, 1, 2);
  if (info != 0) {
    report(log, "ncut: eigenvector extraction failed (dseupd info " + std::to_string(info) + ")");
    clearEmbedding(n, embedding, weights);
    return false;
  }
  storeEmbedding(scale, d.data(), std::min(converged, nev), V.data(), ldv, minCount, embedding, weights);
  return true;
}

// The Lanczos solver needs nev < ncv <= n, nev = 100.
const int kDenseUpTo = 100;

}  // namespace

bool ncut(std::vector<std::vector<CEdge>>& graph, CVector<bool>& valid, CMatrix<float>& embedding,
          CVector<float>& weights, int minCount, std::ostream* log) {
  const NSpectral::CNormalizedGraph g = NSpectral::normalizeGraph(graph, valid);
  if (g.nodes == 0) {
    clearEmbedding(0, embedding, weights);
    return true;
  }
  if (g.nodes <= kDenseUpTo) return denseEigen(g, minCount, embedding, weights, log);
  return lanczosEmbedding(
      g.scale, [&g](const double* x, double* y) { NSpectral::multiply(g, x, y); }, minCount, embedding,
      weights, log);
}

bool ncut(const CEdgeGraph& graph, CVector<bool>& valid, CMatrix<float>& embedding, CVector<float>& weights,
          int minCount, std::ostream* log) {
  const NSpectral::CEdgeListOperator op = NSpectral::normalizeGraph(graph, valid);
  if (op.nodes == 0) {
    clearEmbedding(0, embedding, weights);
    return true;
  }
  if (op.nodes <= kDenseUpTo) return denseEigen(NSpectral::compressRows(op), minCount, embedding, weights, log);
  return lanczosEmbedding(
      op.scale, [&op](const double* x, double* y) { NSpectral::multiply(op, x, y); }, minCount, embedding,
      weights, log);
}
