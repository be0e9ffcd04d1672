#include "clustering/ncut.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <string>

#include <immintrin.h>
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

// Rows whose sums run side by side: the lanes of one vector of doubles.
const int kGroupRows = CEdgeListOperator::kLanes;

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
// The runs of every row are found block by block on any thread; the groups
// are joined in order after.
void planRows(CEdgeListOperator& op, const std::vector<int>& rank, bool parallel) {
  // A row with a selected target: its weights, node rank, and runs
  // [first, end) of its block's runs.
  struct Found {
    const float* weight;
    int node;
    bool self;
    long count;
    std::size_t first, end;
  };
  const CEdgeGraph& graph = *op.graph;
  const long blocks = static_cast<long>(graph.blockCount());
  std::vector<std::vector<Found>> found(static_cast<std::size_t>(blocks));
  std::vector<std::vector<CEdgeListOperator::Run>> runs(static_cast<std::size_t>(blocks));
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
  for (long b = 0; b < blocks; ++b) {
    std::vector<CEdgeListOperator::Run>& out = runs[b];
    found[b].reserve(graph.rowCountOf(b));
    graph.forEachRowOf(b, [&](const CEdgeGraph::Row& r) {
      const int ca = op.compact[r.node];
      if (ca < 0) return;
      const int p = rank[ca];
      const std::size_t first = out.size();
      int previous = -2;
      bool self = false;
      long count = 0;
      for (int e = 0; e < r.count; ++e) {
        const int cb = op.compact[r.target[e]];
        if (cb < 0) continue;
        const int q = rank[cb];
        self |= q == p;
        ++count;
        if (out.size() > first && e == previous + 1 && q == out.back().start + out.back().length)
          ++out.back().length;
        else
          out.push_back({q, 1, e});
        previous = e;
      }
      if (out.size() == first) return;  // no selected target
      found[b].push_back({r.weight, p, self, count, first, out.size()});
    });
  }
  std::size_t total = 0;
  for (const auto& r : runs) total += r.size();
  op.runs.reserve(total);

  std::vector<int> members;  // nodes of the open group
  long groupTerms = 0;
  auto close = [&] {
    op.groups.push_back(static_cast<int>(op.rows.size()));
    members.clear();
    groupTerms = 0;
  };
  for (long b = 0; b < blocks; ++b) {
    for (const Found& f : found[b]) {
      const int p = f.node;
      const std::size_t first = op.runs.size();
      op.runs.insert(op.runs.end(), runs[b].begin() + static_cast<long>(f.first), runs[b].begin() + static_cast<long>(f.end));
      // A row joins the open group unless it repeats a node of the group or
      // reaches one with its edges; a self loop makes a group of its own.
      bool joins = !f.self && !members.empty() && static_cast<int>(members.size()) < kGroupRows;
      for (std::size_t k = 0; joins && k < members.size(); ++k) {
        const int m = members[k];
        joins = m != p;
        for (std::size_t u = first; joins && u < op.runs.size(); ++u)
          joins = m < op.runs[u].start || m >= op.runs[u].start + op.runs[u].length;
      }
      if (!joins) close();
      members.push_back(p);
      groupTerms += f.count;
      op.groupTerms = std::max(op.groupTerms, groupTerms);
      op.rows.push_back({f.weight, p, static_cast<int>(first)});
      if (f.self) close();
    }
    std::vector<Found>().swap(found[b]);
    std::vector<CEdgeListOperator::Run>().swap(runs[b]);
  }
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

// Ranks the selected nodes without a run of their own (rank -1; ranked
// nodes have ranks [0, ranked)) between the ranked nodes around them in the
// runs, so that they do not break the runs of consecutive ranks: each goes
// right after the latest ranked node that comes before it where the ranks
// ascend from that node to the next ranked one (and after the other such
// nodes between the two); the others go last.
void rankTargetsOnly(const CEdgeListOperator& op, const CEdgeGraph& graph, std::vector<int>& rank, bool parallel) {
  const int n = op.nodes;
  // Sort key: (rank of the node it follows, place among the nodes that
  // follow it), a ranked node coming before those. Each row gives its own
  // candidates and a node keeps the largest, so the blocks of rows go on
  // any thread, each thread with keys of its own, merged at the end.
  using Key = std::pair<long, long>;
  std::vector<std::vector<Key>> keys;
  const long blocks = static_cast<long>(graph.blockCount());
#pragma omp parallel if (parallel)
  {
#pragma omp single
    keys.assign(static_cast<std::size_t>(omp_get_num_threads()), std::vector<Key>(n, Key{-1, 0}));
    std::vector<Key>& key = keys[omp_get_thread_num()];
    std::vector<int> pending;  // unranked targets since the last ranked one
#pragma omp for schedule(dynamic, 1)
    for (long b = 0; b < blocks; ++b)
      graph.forEachRowOf(b, [&](const CEdgeGraph::Row& r) {
        const int ca = op.compact[r.node];
        if (ca < 0) return;
        long previous = rank[ca];
        auto place = [&](long next) {
          if (previous < next)
            for (std::size_t i = 0; i < pending.size(); ++i)
              key[pending[i]] = std::max(key[pending[i]], {previous, static_cast<long>(i)});
          pending.clear();
        };
        for (int e = 0; e < r.count; ++e) {
          const int cb = op.compact[r.target[e]];
          if (cb < 0) continue;
          if (rank[cb] < 0) {
            pending.push_back(cb);
            continue;
          }
          place(rank[cb]);
          previous = rank[cb];
        }
        pending.clear();  // what follows them is not known
      });
  }
  std::vector<Key>& key = keys[0];
  for (std::size_t t = 1; t < keys.size(); ++t)
    for (int a = 0; a < n; ++a) key[a] = std::max(key[a], keys[t][a]);
  for (int a = 0; a < n; ++a)
    if (rank[a] >= 0)
      key[a] = {rank[a], -1};
    else if (key[a].first < 0)
      key[a] = {n, 0};
  std::vector<int> order(n);
  for (int a = 0; a < n; ++a) order[a] = a;
  std::sort(order.begin(), order.end(), [&](int a, int b) { return key[a] < key[b] || (key[a] == key[b] && a < b); });
  for (int q = 0; q < n; ++q) rank[order[q]] = q;
}

// Plans the vector lanes of every group of two rows or more that has their
// shape (see CEdgeListOperator::Lanes); the others keep lanesOf -1.
void planLanes(CEdgeListOperator& op, bool parallel) {
  using Run = CEdgeListOperator::Run;
  const int K = CEdgeListOperator::kLanes;
  const std::size_t groupCount = op.groups.size() - 1;
  op.lanesOf.assign(groupCount, -1);
  // A row's body as pieces of consecutive ranks with consecutive weights,
  // and where each of its ascending sections starts.
  struct Piece {
    int start, length;
    const float* weight;
  };
  // The groups go in chunks to any thread, each chunk planned into arrays
  // of its own; the chunks are joined in order after.
  struct Plan {
    std::vector<CEdgeListOperator::Lanes> lanes;
    std::vector<CEdgeListOperator::Span> spans;
    std::vector<unsigned long long> bits;
  };
  const std::size_t chunkGroups = 16;
  const long chunks = static_cast<long>((groupCount + chunkGroups - 1) / chunkGroups);
  std::vector<Plan> plans(static_cast<std::size_t>(chunks));
#pragma omp parallel if (parallel && chunks > 1)
  {
    std::vector<Piece> pieces[K];
    std::vector<std::size_t> sections[K];
#pragma omp for schedule(dynamic, 1)
    for (long chunk = 0; chunk < chunks; ++chunk) {
      Plan& out = plans[chunk];
      const std::size_t chunkEnd = std::min(groupCount, static_cast<std::size_t>(chunk + 1) * chunkGroups);
      for (std::size_t g = static_cast<std::size_t>(chunk) * chunkGroups; g < chunkEnd; ++g) {
        const int r0 = op.groups[g], rowCount = op.groups[g + 1] - r0;
        if (rowCount < 2 || rowCount > K) continue;
        CEdgeListOperator::Lanes lanes;
        lanes.group = static_cast<int>(g);
        lanes.firstSpan = static_cast<int>(out.spans.size());
        for (int c = 0; c < K; ++c) {
          lanes.node[c] = c < rowCount ? op.rows[r0 + c].node : -1;
          lanes.head[c] = 0;
          pieces[c].clear();
          sections[c].clear();
        }
        auto member = [&](int q) {
          for (int c = 0; c < rowCount; ++c)
            if (lanes.node[c] == q) return c;
          return -1;
        };
        bool ok = true;
        long edges = 0;
        for (int c = 0; c < rowCount && ok; ++c) {
          const CEdgeListOperator::Row& row = op.rows[r0 + c];
          bool head = true;
          for (const Run* u = op.runs.data() + row.firstRun; ok && u != op.runs.data() + op.rows[r0 + c + 1].firstRun; ++u) {
            int k = 0;
            for (; head && k < u->length; ++k) {
              const int m = member(u->start + k);
              if (m < 0) break;
              ok = m > c;  // the head reaches later rows only
              ++lanes.head[c];
            }
            if (!ok || k == u->length) continue;
            head = false;
            const Piece p{u->start + k, u->length - k, row.weight + u->offset + k};
            for (int m = 0; m < rowCount; ++m)
              if (lanes.node[m] >= p.start && lanes.node[m] < p.start + p.length) ok = false;
            const Piece* last = pieces[c].empty() ? nullptr : &pieces[c].back();
            if (!last || last->weight + last->length != p.weight || p.start < last->start + last->length)
              sections[c].push_back(pieces[c].size());
            pieces[c].push_back(p);
            edges += p.length;
          }
        }
        if (!ok || edges == 0) continue;
        // The spans: the sections' ranges over all rows, overlapping ones
        // joined. Every row meets a span in one section at most, and the rows
        // must meet the spans in one order; the spans must be dense enough to
        // pay for the blocks of 8 ranks.
        struct Section {
          int lo, hi, row;
          std::size_t first, end;  // pieces of the row
          int span;
        };
        std::vector<Section> all;
        for (int c = 0; c < rowCount; ++c)
          for (std::size_t t = 0; t < sections[c].size(); ++t) {
            const std::size_t first = sections[c][t];
            const std::size_t end = t + 1 < sections[c].size() ? sections[c][t + 1] : pieces[c].size();
            all.push_back({pieces[c][first].start, pieces[c][end - 1].start + pieces[c][end - 1].length, c, first, end, -1});
          }
        std::vector<std::size_t> byStart(all.size());
        for (std::size_t i = 0; i < all.size(); ++i) byStart[i] = i;
        std::sort(byStart.begin(), byStart.end(), [&](std::size_t u, std::size_t v) { return all[u].lo < all[v].lo; });
        std::vector<std::pair<int, int>> range;
        for (std::size_t i : byStart) {
          if (range.empty() || all[i].lo >= range.back().second) range.push_back({all[i].lo, all[i].hi});
          range.back().second = std::max(range.back().second, all[i].hi);
          all[i].span = static_cast<int>(range.size()) - 1;
        }
        const int spanCount = static_cast<int>(range.size());
        long width = 0;
        for (const auto& r : range) width += r.second - r.first;
        if (2 * edges < width * rowCount || spanCount > 16) continue;
        // before[u] bit v: some row meets span v before span u.
        std::vector<unsigned> before(spanCount, 0);
        std::vector<int> met(static_cast<std::size_t>(rowCount) * spanCount, -1);  // section of (row, span)
        for (std::size_t i = 0; i < all.size() && ok; ++i) {
          int& m = met[static_cast<std::size_t>(all[i].row) * spanCount + all[i].span];
          ok = m < 0;
          m = static_cast<int>(i);
          for (std::size_t j = 0; j < i; ++j)
            if (all[j].row == all[i].row) before[all[i].span] |= 1u << all[j].span;
        }
        std::vector<int> order;
        unsigned placed = 0;
        while (ok && static_cast<int>(order.size()) < spanCount) {
          int next = -1;
          for (int u = 0; u < spanCount && next < 0; ++u)
            if (!(placed >> u & 1) && (before[u] & ~placed) == 0) next = u;
          ok = next >= 0;
          if (ok) {
            order.push_back(next);
            placed |= 1u << next;
          }
        }
        if (!ok) continue;
        for (int u : order) {
          CEdgeListOperator::Span span;
          span.start = range[u].first;
          span.length = range[u].second - range[u].first;
          span.bits = static_cast<long>(out.bits.size());
          out.bits.resize(out.bits.size() + static_cast<std::size_t>(span.length + 7) / 8, 0);
          unsigned long long* bits = out.bits.data() + span.bits;
          for (int c = 0; c < K; ++c) {
            span.weight[c] = op.rankScale.data();  // never read: the lane has no bits here
            const int m = c < rowCount ? met[static_cast<std::size_t>(c) * spanCount + u] : -1;
            if (m < 0) continue;
            const Section& sec = all[m];
            span.weight[c] = pieces[c][sec.first].weight;
            for (std::size_t i = sec.first; i < sec.end; ++i)
              for (int q = pieces[c][i].start - span.start; q < pieces[c][i].start + pieces[c][i].length - span.start; ++q)
                bits[q / 8] |= 1ULL << (8 * c + q % 8);
          }
          out.spans.push_back(span);
        }
        out.lanes.push_back(lanes);
      }
    }
  }
  std::size_t lanesTotal = 1, spansTotal = 0, bitsTotal = 0;
  for (const Plan& p : plans) {
    lanesTotal += p.lanes.size();
    spansTotal += p.spans.size();
    bitsTotal += p.bits.size();
  }
  op.lanes.reserve(lanesTotal);
  op.spans.reserve(spansTotal);
  op.laneBits.reserve(bitsTotal);
  for (Plan& p : plans) {
    const int spanBase = static_cast<int>(op.spans.size());
    const long bitBase = static_cast<long>(op.laneBits.size());
    for (CEdgeListOperator::Lanes lanes : p.lanes) {
      lanes.firstSpan += spanBase;
      op.lanesOf[lanes.group] = static_cast<int>(op.lanes.size());
      op.lanes.push_back(lanes);
    }
    for (CEdgeListOperator::Span span : p.spans) {
      span.bits += bitBase;
      op.spans.push_back(span);
    }
    op.laneBits.insert(op.laneBits.end(), p.bits.begin(), p.bits.end());
    p = Plan();
  }
  CEdgeListOperator::Lanes end{};
  end.group = static_cast<int>(groupCount);
  end.firstSpan = static_cast<int>(op.spans.size());
  op.lanes.push_back(end);
  op.spans.shrink_to_fit();
  op.laneBits.shrink_to_fit();
}

bool lanesAvailable() {
  __builtin_cpu_init();
  return vectorPath() == EVectorPath::Avx512 && __builtin_cpu_supports("avx512vl");
}

}  // namespace

CEdgeListOperator normalizeGraph(const CEdgeGraph& graph, const CVector<bool>& valid, int threads,
                                 long parallelFrom, bool lanes) {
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
  // The plan is made on all threads where the products will be.
  const bool parallel = 2 * static_cast<double>(graph.edgeCount()) >= static_cast<double>(parallelFrom);
  // Degrees: every edge adds its weight to both nodes, in list order. The
  // same pass counts every row's terms and ranks the nodes by their first
  // run.
  std::vector<float> degree(op.nodes, 0.0f);
  std::vector<long> terms(op.nodes, 0);
  std::vector<int> rank(op.nodes, -1);
  int ranked = 0;
  bool all = true;
  // The row's own sum stays in a register (a self loop adds twice to it).
  graph.forEachRow([&](const CEdgeGraph::Row& r) {
    const int ca = op.compact[r.node];
    if (ca < 0) {
      if (r.count > 0) all = false;
      return;
    }
    float own = degree[ca];
    long ownTerms = 0;
    for (int e = 0; e < r.count; ++e) {
      const int cb = op.compact[r.target[e]];
      if (cb < 0) {
        all = false;
        continue;
      }
      const float w = std::fabs(r.weight[e]);
      own += w;
      if (cb == ca)
        own += w;
      else
        degree[cb] += w;
      ++terms[cb];
      ++ownTerms;
    }
    degree[ca] = own;
    terms[ca] += ownTerms;
    if (ownTerms > 0 && rank[ca] < 0) rank[ca] = ranked++;
  });
  op.all = all;
  op.scale.resize(op.nodes);
  for (int a = 0; a < op.nodes; ++a)
    op.scale[a] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(degree[a] + 0.001f)));
  if (ranked < op.nodes) rankTargetsOnly(op, graph, rank, parallel);
  op.byRank.resize(op.nodes);
  op.rankScale.resize(op.nodes);
  for (int a = 0; a < op.nodes; ++a) {
    op.byRank[rank[a]] = a;
    op.rankScale[rank[a]] = op.scale[a];
  }
  // Blocks of 8 ranks may read past the last rank.
  op.rankScale.resize(static_cast<std::size_t>(op.nodes) + CEdgeListOperator::kLanes, 0.0f);
  planRows(op, rank, parallel);
  if (lanes && lanesAvailable()) planLanes(op, parallel);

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

// The terms of group g's rows that reach the nodes of ranks [lo, hi) in
// rank order: x, y and the scales by rank; buffer holds op.groupTerms
// values.
MOTIONSEG_VECTOR_BODY void groupBody(const CEdgeListOperator& op, std::size_t g, const double* __restrict x,
                                     double* __restrict y, int lo, int hi, double* buffer) {
  using Row = CEdgeListOperator::Row;
  using Run = CEdgeListOperator::Run;
  const float* s = op.rankScale.data();
  const Row* rows = op.rows.data();
  const Run* runs = op.runs.data();
  {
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
      return;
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
      case 8:
        sumSideBySide<8>(acc, terms, common);
        break;
      case 7:
        sumSideBySide<7>(acc, terms, common);
        break;
      case 6:
        sumSideBySide<6>(acc, terms, common);
        break;
      case 5:
        sumSideBySide<5>(acc, terms, common);
        break;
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

MOTIONSEG_VECTOR_BODY void multiplyRangeBody(const CEdgeListOperator& op, const double* __restrict x,
                                             double* __restrict y, int lo, int hi, double* buffer) {
  for (std::size_t g = 0; g + 1 < op.groups.size(); ++g) groupBody(op, g, x, y, lo, hi, buffer);
}

MOTIONSEG_VECTOR_KERNEL(multiplyRange)

#define MOTIONSEG_LANES __attribute__((target("avx512f,avx512vl")))

// Conversions with a full mask and shuffles as vector extensions: the plain
// intrinsics start from an undefined register, which the compiler takes for
// an uninitialised read.
typedef double Doubles8 __attribute__((vector_size(64)));

MOTIONSEG_LANES inline __m512d widen(__m256 v) { return _mm512_maskz_cvtps_pd(0xFF, v); }

// Columns of the 8 x 8 block t (t[c][k]: row c's term of the block's k-th
// rank): t[k] becomes the vector of every row's k-th term.
MOTIONSEG_LANES inline void turnAcross(__m512d* t) {
  const __m512i lower = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
  const __m512i upper = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
  __m512d p[8], u[8];
  for (int c = 0; c < 8; c += 2) {
    const Doubles8 a = reinterpret_cast<Doubles8>(t[c]), b = reinterpret_cast<Doubles8>(t[c + 1]);
    p[c] = reinterpret_cast<__m512d>(__builtin_shufflevector(a, b, 0, 8, 2, 10, 4, 12, 6, 14));      // ranks 0 2 4 6 of rows c, c + 1
    p[c + 1] = reinterpret_cast<__m512d>(__builtin_shufflevector(a, b, 1, 9, 3, 11, 5, 13, 7, 15));  // ranks 1 3 5 7
  }
  for (int h = 0; h < 8; h += 4)
    for (int j = 0; j < 2; ++j) {
      u[h + j] = _mm512_permutex2var_pd(p[h + j], lower, p[h + 2 + j]);      // ranks j, 4 + j of rows h .. h + 3
      u[h + 2 + j] = _mm512_permutex2var_pd(p[h + j], upper, p[h + 2 + j]);  // ranks 2 + j, 6 + j
    }
  for (int k = 0; k < 4; ++k) {
    const Doubles8 a = reinterpret_cast<Doubles8>(u[k]), b = reinterpret_cast<Doubles8>(u[4 + k]);
    t[k] = reinterpret_cast<__m512d>(__builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11));
    t[k + 4] = reinterpret_cast<__m512d>(__builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15));
  }
}

// One group in the vector lanes: the heads one edge at a time, then the
// spans 8 ranks at a time. Row c's term of rank q and q's term of row c are
// those of the loop above, bit for bit; a missing edge adds +0, which leaves
// every sum as it is.
template <bool kRows>
MOTIONSEG_LANES void multiplyLanes(const CEdgeListOperator& op, const CEdgeListOperator::Lanes& lanes,
                                   const double* __restrict x, double* __restrict y, int lo, int hi) {
  using Row = CEdgeListOperator::Row;
  using Run = CEdgeListOperator::Run;
  const int K = CEdgeListOperator::kLanes;
  const float* s = op.rankScale.data();
  const int r0 = op.groups[lanes.group];
  alignas(64) double sums[K];
  alignas(32) float rowScale[K];
  alignas(64) double rowX[K];
  __mmask8 owned = 0;
  for (int c = 0; c < K; ++c) {
    const int a = lanes.node[c];
    sums[c] = 0.0;
    rowScale[c] = 0.0f;
    rowX[c] = 0.0;
    if (a < 0) continue;
    const bool mine = a >= lo && a < hi;
    owned |= static_cast<__mmask8>(mine ? 1 << c : 0);
    const float sa = s[a];
    const double xa = x[a];
    rowScale[c] = sa;
    rowX[c] = xa;
    double ya = mine ? y[a] : 0.0;
    const Row& row = op.rows[r0 + c];
    int left = lanes.head[c];
    for (const Run* u = op.runs.data() + row.firstRun; left > 0; ++u) {
      const float* e = row.weight + u->offset;
      const int n = std::min(left, u->length);
      for (int k = 0; k < n; ++k) {
        const int b = u->start + k;
        const float w = e[k];
        const float sb = s[b];
        if (mine) ya = ya - static_cast<double>(w * sa * sb) * x[b];
        if (b >= lo && b < hi) y[b] = y[b] - static_cast<double>(w * sb * sa) * xa;
      }
      left -= n;
    }
    if (mine) y[a] = sums[c] = ya;
  }
  __m512d acc = _mm512_load_pd(sums);
  for (int t = lanes.firstSpan; t < (&lanes + 1)->firstSpan; ++t) {
    const CEdgeListOperator::Span& span = op.spans[t];
    const unsigned long long* bits = op.laneBits.data() + span.bits;
    const float* w[K];
    for (int c = 0; c < K; ++c) w[c] = span.weight[c];
    const int end = span.start + span.length;
    const int qa = std::max(lo, span.start), qb = std::min(hi, end);
    int k0 = 0, k1 = (span.length + 7) / 8;
    if (!kRows) {
      // Only the targets' terms: the blocks of ranks owned here.
      if (qa >= qb) continue;
      k0 = (qa - span.start) / 8;
      k1 = (qb - span.start + 7) / 8;
      for (int k = 0; k < k0; ++k)
        for (int c = 0; c < K; ++c) w[c] += __builtin_popcount(static_cast<unsigned>(bits[k] >> (8 * c)) & 0xFFu);
    }
    for (int k = k0; k < k1; ++k) {
      const int q0 = span.start + 8 * k;
      const int a = std::max(qa, q0) - q0, b = std::min(qb, q0 + 8) - q0;
      const __mmask8 mine = static_cast<__mmask8>(a < b ? ((1u << b) - 1) & ~((1u << a) - 1) : 0);
      const unsigned long long word = bits[k];
      const __m256 sq = _mm256_loadu_ps(s + q0);
      const __m512d xq = _mm512_loadu_pd(x + q0);
      __m512d yq = _mm512_maskz_loadu_pd(mine, y + q0);
      __m512d t8[K];
      for (int c = 0; c < K; ++c) {
        const __mmask8 m = static_cast<__mmask8>(word >> (8 * c));
        const __m256 wc = _mm256_maskz_expandloadu_ps(m, w[c]);
        w[c] += __builtin_popcount(static_cast<unsigned>(m));
        const __m256 sa = _mm256_set1_ps(rowScale[c]);
        if (kRows) t8[c] = _mm512_maskz_mul_pd(m, widen(_mm256_mul_ps(_mm256_mul_ps(wc, sa), sq)), xq);
        if (mine) {
          const __m512d term = _mm512_mul_pd(widen(_mm256_mul_ps(_mm256_mul_ps(wc, sq), sa)),
                                             _mm512_set1_pd(rowX[c]));
          yq = _mm512_mask_sub_pd(yq, m & mine, yq, term);
        }
      }
      if (mine) _mm512_mask_storeu_pd(y + q0, mine, yq);
      if (kRows) {
        turnAcross(t8);
        for (int c = 0; c < K; ++c) acc = _mm512_sub_pd(acc, t8[c]);
      }
    }
  }
  if (kRows) {
    _mm512_store_pd(sums, acc);
    for (int c = 0; c < K; ++c)
      if (owned & (1 << c)) y[lanes.node[c]] = sums[c];
  }
}

MOTIONSEG_LANES void multiplyRangeLanes(const CEdgeListOperator& op, const double* __restrict x, double* __restrict y,
                                        int lo, int hi, double* buffer) {
  for (std::size_t g = 0; g + 1 < op.groups.size(); ++g) {
    const int l = op.lanesOf[g];
    if (l < 0) {
      groupBody(op, g, x, y, lo, hi, buffer);
      continue;
    }
    const CEdgeListOperator::Lanes& lanes = op.lanes[l];
    bool rows = false;
    for (int c = 0; c < CEdgeListOperator::kLanes; ++c) rows |= lanes.node[c] >= lo && lanes.node[c] < hi;
    if (rows)
      multiplyLanes<true>(op, lanes, x, y, lo, hi);
    else
      multiplyLanes<false>(op, lanes, x, y, lo, hi);
  }
}

}  // namespace

void multiply(const CEdgeListOperator& op, const double* x, double* y) {
  const int n = op.nodes;
  thread_local std::vector<double> xr, yr;
  // Blocks of 8 ranks may read past the last rank.
  xr.resize(static_cast<std::size_t>(n) + CEdgeListOperator::kLanes);
  yr.resize(static_cast<std::size_t>(n) + CEdgeListOperator::kLanes);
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
      if (op.lanes.empty())
        multiplyRange(op, xs, ys, op.bound[t], op.bound[t + 1], buffer.data());
      else
        multiplyRangeLanes(op, xs, ys, op.bound[t], op.bound[t + 1], buffer.data());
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
