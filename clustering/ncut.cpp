#include "clustering/ncut.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <string>

#include <omp.h>

#include "core/vector_path.h"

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

// Rows whose sums run side by side.
const int kGroupRows = 4;

// Hands every thread a range of ranks with about equal shares of the terms.
// terms[a]: number of terms of row a.
void planThreads(CEdgeListOperator& op, int threads, const std::vector<long>& terms) {
  op.threads = threads;
  op.bound.assign(static_cast<std::size_t>(threads) + 1, op.nodes);
  op.bound[0] = 0;
  long total = 0;
  for (long t : terms) total += t;
  long sum = 0;
  int next = 1;
  for (int q = 0; q < op.nodes; ++q) {
    const long t = terms[op.byRank[q]];
    const long owner = total > 0 ? std::min<long>(threads - 1, (2 * sum + t) * threads / (2 * total)) : 0;
    for (; next <= owner; ++next) op.bound[next] = q;
    sum += t;
  }
}

// Lists the rows of op with their runs of ranks and joins them into groups.
void planRows(CEdgeListOperator& op, const std::vector<int>& rank) {
  std::vector<int> members;  // nodes of the open group
  long groupTerms = 0;
  auto close = [&] {
    op.groups.push_back(static_cast<int>(op.rows.size()));
    members.clear();
    groupTerms = 0;
  };
  op.graph->forEachRow([&](const CEdgeGraph::Row& r) {
    const int ca = op.compact[r.node];
    if (ca < 0) return;
    const int p = rank[ca];
    const std::size_t first = op.runs.size();
    int previous = -2;
    bool self = false;
    long count = 0;
    for (int e = 0; e < r.count; ++e) {
      const int cb = op.compact[r.target[e]];
      if (cb < 0) continue;
      const int q = rank[cb];
      self |= q == p;
      ++count;
      if (op.runs.size() > first && e == previous + 1 && q == op.runs.back().start + op.runs.back().length)
        ++op.runs.back().length;
      else
        op.runs.push_back({q, 1, e});
      previous = e;
    }
    if (op.runs.size() == first) return;  // no selected target
    // A row joins the open group unless it repeats a node of the group or
    // reaches one with its edges; a self loop makes a group of its own.
    bool joins = !self && !members.empty() && static_cast<int>(members.size()) < kGroupRows;
    for (std::size_t k = 0; joins && k < members.size(); ++k) {
      const int m = members[k];
      joins = m != p;
      for (std::size_t u = first; joins && u < op.runs.size(); ++u)
        joins = m < op.runs[u].start || m >= op.runs[u].start + op.runs[u].length;
    }
    if (!joins) close();
    members.push_back(p);
    groupTerms += count;
    op.groupTerms = std::max(op.groupTerms, groupTerms);
    op.rows.push_back({r.weight, p, static_cast<int>(first)});
    if (self) close();
  });
  close();
  // The end marker row; groups[0] is the first group's start.
  op.rows.push_back({nullptr, -1, static_cast<int>(op.runs.size())});
  std::vector<int> starts;
  for (int g : op.groups)
    if (starts.empty() || starts.back() != g) starts.push_back(g);
  if (starts.empty() || starts.front() != 0) starts.insert(starts.begin(), 0);
  op.groups = std::move(starts);
  op.runs.shrink_to_fit();
  op.rows.shrink_to_fit();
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
    for (int e = 0; e < r.count; ++e) {
      const int cb = op.compact[r.target[e]];
      if (ca < 0 || cb < 0) {
        all = false;
        continue;
      }
      degree[ca] += std::fabs(r.weight[e]);
      degree[cb] += std::fabs(r.weight[e]);
      ++terms[ca];
      ++terms[cb];
      if (rank[ca] < 0) rank[ca] = ranked++;
    }
  });
  op.all = all;
  op.scale.resize(op.nodes);
  for (int a = 0; a < op.nodes; ++a)
    op.scale[a] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(degree[a] + 0.001f)));
  for (int& q : rank)
    if (q < 0) q = ranked++;
  op.byRank.resize(op.nodes);
  op.rankScale.resize(op.nodes);
  for (int a = 0; a < op.nodes; ++a) {
    op.byRank[rank[a]] = a;
    op.rankScale[rank[a]] = op.scale[a];
  }
  planRows(op, rank);

  long entries = 0;
  for (long t : terms) entries += t;
  if (threads <= 0) threads = entries >= parallelFrom ? omp_get_max_threads() : 1;
  threads = std::max(1, std::min({threads, 255, std::max(1, op.nodes)}));
  planThreads(op, threads, terms);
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
      for (int e = 0; e < r.count; ++e) {
        const int cb = op.compact[r.target[e]];
        if (cb >= 0) f(ca, cb, r.weight[e]);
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

// The terms of the product, in rank order: edge {a, b} of a's row subtracts
// (w s_a s_b) x_b from y_a and (w s_b s_a) x_a from y_b, each product
// rounded to float before it is widened.

// out[k]: row a's term of the k-th edge of a run of ranks.
MOTIONSEG_VECTOR_BODY void rowTerms(const float* __restrict w, int start, int n, float sa, const float* __restrict s,
                                    const double* __restrict x, double* __restrict out) {
  for (int k = 0; k < n; ++k) out[k] = static_cast<double>(w[k] * sa * s[start + k]) * x[start + k];
}

// The targets' terms of a run of ranks.
MOTIONSEG_VECTOR_BODY void targetTerms(const float* __restrict w, int start, int n, float sa, double xa,
                                       const float* __restrict s, double* __restrict y) {
  for (int k = 0; k < n; ++k) y[start + k] = y[start + k] - static_cast<double>(w[k] * s[start + k] * sa) * xa;
}

// acc[c] -= terms[c][k] for k < n, the sums side by side.
template <int C>
MOTIONSEG_VECTOR_BODY void sumSideBySide(double* acc, double* const* terms, long n) {
  double a[C];
  for (int c = 0; c < C; ++c) a[c] = acc[c];
  for (long k = 0; k < n; ++k)
    for (int c = 0; c < C; ++c) a[c] = a[c] - terms[c][k];
  for (int c = 0; c < C; ++c) acc[c] = a[c];
}

// The terms of the nodes of ranks [lo, hi) in rank order: x, y and the
// scales by rank; buffer holds op.groupTerms values.
MOTIONSEG_VECTOR_BODY void multiplyRangeBody(const CEdgeListOperator& op, const double* __restrict x,
                                             double* __restrict y, int lo, int hi, double* buffer) {
  using Row = CEdgeListOperator::Row;
  using Run = CEdgeListOperator::Run;
  const float* s = op.rankScale.data();
  const Row* rows = op.rows.data();
  const Run* runs = op.runs.data();
  for (std::size_t g = 0; g + 1 < op.groups.size(); ++g) {
    const int r0 = op.groups[g], r1 = op.groups[g + 1];
    if (r1 - r0 == 1) {
      // A row alone (it may hold a self loop): its sum as it goes.
      const Row& row = rows[r0];
      const int a = row.node;
      const bool owned = a >= lo && a < hi;
      const float sa = s[a];
      const double xa = x[a];
      double ya = y[a];
      for (const Run* u = runs + row.firstRun; u != runs + rows[r0 + 1].firstRun; ++u) {
        const float* e = row.weight + u->offset;
        for (int k = 0; k < u->length; ++k) {
          const int b = u->start + k;
          const float w = e[k];
          const float sb = s[b];
          if (b == a) {
            ya = ya - static_cast<double>(w * sa * sb) * xa;
            ya = ya - static_cast<double>(w * sb * sa) * xa;
            continue;
          }
          if (owned) ya = ya - static_cast<double>(w * sa * sb) * x[b];
          if (b >= lo && b < hi) y[b] = y[b] - static_cast<double>(w * sb * sa) * xa;
        }
      }
      if (owned) y[a] = ya;
      continue;
    }
    // Every row's terms of the targets, and the terms of the rows owned
    // here into the buffer; no row of the group reaches the node of an
    // earlier one, so the sums may follow.
    double* terms[kGroupRows];
    long length[kGroupRows];
    double acc[kGroupRows];
    int node[kGroupRows];
    int sums = 0;
    double* out = buffer;
    for (int i = r0; i < r1; ++i) {
      const Row& row = rows[i];
      const int a = row.node;
      const bool owned = a >= lo && a < hi;
      const float sa = s[a];
      const double xa = x[a];
      if (owned) {
        terms[sums] = out;
        node[sums] = a;
      }
      for (const Run* u = runs + row.firstRun; u != runs + rows[i + 1].firstRun; ++u) {
        const float* e = row.weight + u->offset;
        if (owned) {
          rowTerms(e, u->start, u->length, sa, s, x, out);
          out += u->length;
        }
        const int b0 = std::max(u->start, lo), b1 = std::min(u->start + u->length, hi);
        if (b0 < b1) targetTerms(e + (b0 - u->start), b0, b1 - b0, sa, xa, s, y);
      }
      if (owned) length[sums] = out - terms[sums], ++sums;
    }
    long common = sums > 0 ? length[0] : 0;
    for (int c = 0; c < sums; ++c) {
      acc[c] = y[node[c]];
      common = std::min(common, length[c]);
    }
    switch (sums) {
      case 4:
        sumSideBySide<4>(acc, terms, common);
        break;
      case 3:
        sumSideBySide<3>(acc, terms, common);
        break;
      case 2:
        sumSideBySide<2>(acc, terms, common);
        break;
      default:
        common = 0;
    }
    for (int c = 0; c < sums; ++c) {
      double v = acc[c];
      for (long k = common; k < length[c]; ++k) v = v - terms[c][k];
      y[node[c]] = v;
    }
  }
}

MOTIONSEG_VECTOR_KERNEL(multiplyRange)

}  // namespace

void multiply(const CEdgeListOperator& op, const double* x, double* y) {
  const int n = op.nodes;
  thread_local std::vector<double> xr, yr;
  xr.resize(static_cast<std::size_t>(n));
  yr.resize(static_cast<std::size_t>(n));
  for (int p = 0; p < n; ++p) yr[p] = xr[p] = x[op.byRank[p]];
  const double* xs = xr.data();
  double* ys = yr.data();
  const int threads = op.threads;
#pragma omp parallel num_threads(threads) if (threads > 1)
  {
    thread_local std::vector<double> buffer;
    buffer.resize(static_cast<std::size_t>(op.groupTerms));
    // A smaller team (nested regions) takes several threads' ranks each.
    for (int t = omp_get_thread_num(); t < threads; t += omp_get_num_threads())
      multiplyRange(op, xs, ys, op.bound[t], op.bound[t + 1], buffer.data());
  }
  for (int p = 0; p < n; ++p) y[op.byRank[p]] = yr[p];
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
