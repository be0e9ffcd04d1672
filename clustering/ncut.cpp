#include "clustering/ncut.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <string>

#include <omp.h>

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

namespace {

// Hands the rows of op to threads and lists every thread's segments.
// terms[a]: number of terms of row a; rank[a]: a's place in the order of
// the nodes' first runs (nodes without a run last).
void planThreads(CEdgeListOperator& op, int threads, const std::vector<long>& terms, const std::vector<int>& rank) {
  using Segment = CEdgeListOperator::Segment;
  op.threads = threads;
  std::vector<int> byRank(op.nodes);
  for (int a = 0; a < op.nodes; ++a) byRank[rank[a]] = a;
  long total = 0;
  for (long t : terms) total += t;
  op.owner.assign(op.nodes, 0);
  long sum = 0;
  for (int q = 0; q < op.nodes; ++q) {
    const int a = byRank[q];
    // Equal shares of the terms, in rank order.
    const long t = total > 0 ? std::min<long>(threads - 1, (2 * sum + terms[a]) * threads / (2 * total)) : 0;
    op.owner[a] = static_cast<unsigned char>(t);
    sum += terms[a];
  }
  op.segments.assign(threads, {});
  const int maxPieces = 4 * threads;
  std::vector<const CEdge*> starts;
  std::vector<int> owners;
  op.graph->forEachRow([&](const CEdgeGraph::Row& r) {
    const int ca = op.compact[r.node];
    if (ca < 0) return;
    const int o = op.owner[ca];
    // Pieces: maximal ranges whose selected targets share their thread.
    starts.clear();
    owners.clear();
    for (const CEdge* e = r.begin; e != r.end; ++e) {
      const int cb = op.compact[e->target];
      if (cb < 0) continue;
      const int u = op.owner[cb];
      if (owners.empty() || owners.back() != u) {
        if (static_cast<int>(owners.size()) == maxPieces) {
          owners.push_back(-1);
          break;
        }
        starts.push_back(owners.empty() ? r.begin : e);
        owners.push_back(u);
      }
    }
    if (!owners.empty() && owners.back() < 0) {
      op.segments[o].push_back({r.begin, r.end, ca, CEdgeListOperator::kRow | CEdgeListOperator::kFilter});
      for (int t = 0; t < threads; ++t)
        if (t != o) op.segments[t].push_back({r.begin, r.end, ca, CEdgeListOperator::kFilter});
      return;
    }
    for (std::size_t p = 0; p < owners.size(); ++p) {
      const CEdge* end = p + 1 < owners.size() ? starts[p + 1] : r.end;
      const int u = owners[p];
      if (u == o) {
        op.segments[o].push_back({starts[p], end, ca, CEdgeListOperator::kRow | CEdgeListOperator::kTargets});
      } else {
        op.segments[o].push_back({starts[p], end, ca, CEdgeListOperator::kRow});
        op.segments[u].push_back({starts[p], end, ca, CEdgeListOperator::kTargets});
      }
    }
  });
  for (std::vector<Segment>& v : op.segments) v.shrink_to_fit();
}

}  // namespace

CEdgeListOperator normalizeGraph(const CEdgeGraph& graph, const CVector<bool>& valid, int threads,
                                 long parallelFrom) {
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
  // Degrees: every edge adds its weight to both nodes, in list order. The
  // same pass counts every row's terms and ranks the nodes by their first
  // run.
  std::vector<float> degree(op.nodes, 0.0f);
  std::vector<long> terms(op.nodes, 0);
  std::vector<int> rank(op.nodes, -1);
  int ranked = 0;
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
      ++terms[ca];
      ++terms[cb];
      if (rank[ca] < 0) rank[ca] = ranked++;
    }
  });
  op.all = all;
  op.scale.resize(op.nodes);
  for (int a = 0; a < op.nodes; ++a)
    op.scale[a] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(degree[a] + 0.001f)));

  long entries = 0;
  for (long t : terms) entries += t;
  if (threads <= 0) threads = entries >= parallelFrom ? omp_get_max_threads() : 1;
  threads = std::max(1, std::min({threads, 255, std::max(1, op.nodes)}));
  if (threads > 1) {
    for (int& q : rank)
      if (q < 0) q = ranked++;
    planThreads(op, threads, terms, rank);
  }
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

namespace {

// The terms of thread t's segments. The rows of the threads interleave in
// y, so they are summed in a buffer of the thread's own and copied to out
// at the end (writing y directly would share cache lines between threads
// on every term).
void multiplySegments(const CEdgeListOperator& op, int t, const double* x, double* out) {
  thread_local std::vector<double> buffer;
  buffer.resize(static_cast<std::size_t>(op.nodes));
  double* y = buffer.data();
  const int* compact = op.compact.data();
  const float* s = op.scale.data();
  const unsigned char* owner = op.owner.data();
  for (int a = 0; a < op.nodes; ++a)
    if (owner[a] == t) y[a] = x[a];
  for (const CEdgeListOperator::Segment& g : op.segments[t]) {
    const int ca = g.row;
    const float sa = s[ca];
    const double xa = x[ca];
    switch (g.mode) {
      case CEdgeListOperator::kRow | CEdgeListOperator::kTargets: {
        double ya = y[ca];
        for (const CEdge* e = g.begin; e != g.end; ++e) {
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
        break;
      }
      case CEdgeListOperator::kRow: {
        double ya = y[ca];
        for (const CEdge* e = g.begin; e != g.end; ++e) {
          const int cb = compact[e->target];
          if (cb < 0) continue;
          ya = ya - static_cast<double>(e->weight * sa * s[cb]) * x[cb];
        }
        y[ca] = ya;
        break;
      }
      case CEdgeListOperator::kTargets:
        for (const CEdge* e = g.begin; e != g.end; ++e) {
          const int cb = compact[e->target];
          if (cb < 0) continue;
          y[cb] = y[cb] - static_cast<double>(e->weight * s[cb] * sa) * xa;
        }
        break;
      case CEdgeListOperator::kRow | CEdgeListOperator::kFilter: {
        double ya = y[ca];
        for (const CEdge* e = g.begin; e != g.end; ++e) {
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
          if (owner[cb] == t) y[cb] = y[cb] - static_cast<double>(w * sb * sa) * xa;
        }
        y[ca] = ya;
        break;
      }
      default:  // kFilter
        for (const CEdge* e = g.begin; e != g.end; ++e) {
          const int cb = compact[e->target];
          if (cb < 0 || owner[cb] != t) continue;
          y[cb] = y[cb] - static_cast<double>(e->weight * s[cb] * sa) * xa;
        }
        break;
    }
  }
  for (int a = 0; a < op.nodes; ++a)
    if (owner[a] == t) out[a] = y[a];
}

}  // namespace

void multiply(const CEdgeListOperator& op, const double* x, double* y) {
  if (op.threads > 1) {
    const int threads = op.threads;
#pragma omp parallel num_threads(threads)
    {
      // A smaller team (nested regions) takes several threads' rows each.
      for (int t = omp_get_thread_num(); t < threads; t += omp_get_num_threads()) multiplySegments(op, t, x, y);
    }
    return;
  }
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
