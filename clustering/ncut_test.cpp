#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <sys/wait.h>
#include <unistd.h>

#include "clustering/ncut.h"
#include "clustering/test_tracks.h"
#include "core/vector_path.h"

namespace {

using Graph = std::vector<std::vector<CEdge>>;

void addEdge(Graph& g, int a, int b, float w) {
  g[a].push_back({b, w});
  g[b].push_back({a, w});
}

// groups cliques of size nodes each (weights 0.5 .. 1), consecutive groups
// joined by three weak edges.
Graph cliqueChain(int groups, int size) {
  Graph g(groups * size);
  for (int k = 0; k < groups; ++k) {
    const int o = k * size;
    for (int a = 0; a < size; ++a)
      for (int b = a + 1; b < size; ++b) addEdge(g, o + a, o + b, 0.5f + 0.05f * static_cast<float>((a * 7 + b * 3) % 11));
    if (k + 1 < groups)
      for (int q = 0; q < 3; ++q) addEdge(g, o + q, o + size + q, 0.06f);
  }
  return g;
}

// ARPACK's random start vector goes on from call to call within a process;
// f runs in a child of its own so that every call starts alike.
template <class F>
std::vector<float> inFreshProcess(F f) {
  int fd[2];
  if (pipe(fd) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    const std::vector<float> v = f();
    const size_t n = v.size();
    bool ok = write(fd[1], &n, sizeof n) == static_cast<ssize_t>(sizeof n);
    const char* p = reinterpret_cast<const char*>(v.data());
    for (size_t left = n * sizeof(float); ok && left > 0;) {
      const ssize_t w = write(fd[1], p, left);
      ok = w > 0;
      if (ok) p += w, left -= static_cast<size_t>(w);
    }
    _exit(ok ? 0 : 1);
  }
  close(fd[1]);
  std::vector<float> v;
  size_t n = 0;
  if (read(fd[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n) && n < (size_t(1) << 30)) {
    v.resize(n);
    char* p = reinterpret_cast<char*>(v.data());
    for (size_t left = n * sizeof(float); left > 0;) {
      const ssize_t r = read(fd[0], p, left);
      if (r <= 0) {
        v.clear();
        break;
      }
      p += r;
      left -= static_cast<size_t>(r);
    }
  }
  close(fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return v;
}

CVector<bool> selectAll(const Graph& g) { return CVector<bool>(static_cast<int>(g.size()), true); }

// Each row of the embedding, divided by the node scales, must be an
// eigenvector of I - S W S for the eigenvalue 1 / weight^2.
void expectEigenvectors(Graph& g, CVector<bool>& valid, const CMatrix<float>& emb, const CVector<float>& w,
                        double relTol) {
  const NSpectral::CNormalizedGraph ng = NSpectral::normalizeGraph(g, valid);
  ASSERT_EQ(emb.xSize(), ng.nodes);
  ASSERT_EQ(emb.ySize(), w.size());
  std::vector<double> v(ng.nodes), y(ng.nodes);
  for (int k = 0; k < emb.ySize(); ++k) {
    const double lambda = 1.0 / (static_cast<double>(w(k)) * w(k));
    double norm = 0.0;
    for (int a = 0; a < ng.nodes; ++a) {
      v[a] = emb(a, k) / static_cast<double>(ng.scale[a]);
      norm += v[a] * v[a];
    }
    norm = std::sqrt(norm);
    NSpectral::multiply(ng, v.data(), y.data());
    double r = 0.0;
    for (int a = 0; a < ng.nodes; ++a) r += (y[a] - lambda * v[a]) * (y[a] - lambda * v[a]);
    EXPECT_LE(std::sqrt(r), (relTol * std::fabs(lambda) + 1e-5) * norm) << "row " << k << " lambda " << lambda;
  }
}

// Row 0 has one sign on the first group and the other on the second.
void expectSplit(const CMatrix<float>& emb, int firstGroupSize) {
  ASSERT_GE(emb.ySize(), 1);
  const float ref = emb(0, 0);
  ASSERT_NE(ref, 0.0f);
  for (int a = 0; a < emb.xSize(); ++a) {
    const bool sameSide = (emb(a, 0) > 0.0f) == (ref > 0.0f);
    EXPECT_EQ(sameSide, a < firstGroupSize) << a;
  }
}

TEST(Ncut, SeparatesTwoWeaklyLinkedGroups) {
  // 2 x 40 nodes use the dense solver, 2 x 75 the Lanczos iteration.
  for (int size : {40, 75}) {
    Graph g = cliqueChain(2, size);
    CVector<bool> valid = selectAll(g);
    CMatrix<float> emb;
    CVector<float> w;
    ASSERT_TRUE(ncut(g, valid, emb, w, 2));
    // One eigenvalue below 0.2 besides the smallest: minCount rows.
    EXPECT_EQ(emb.ySize(), 2);
    EXPECT_GT(w(0), w(1));
    expectSplit(emb, size);
    expectEigenvectors(g, valid, emb, w, size > 50 ? 0.02 : 1e-4);
  }
}

TEST(Ncut, RowCountFollowsSmallEigenvaluesOrMinCount) {
  // Four weakly linked groups: three eigenvalues below 0.2 after the first.
  for (int size : {20, 30}) {
    for (int minCount : {2, 5}) {
      Graph g = cliqueChain(4, size);
      CVector<bool> valid = selectAll(g);
      CMatrix<float> emb;
      CVector<float> w;
      ASSERT_TRUE(ncut(g, valid, emb, w, minCount));
      ASSERT_EQ(emb.ySize(), std::max(3, minCount)) << size;
      for (int k = 0; k < w.size(); ++k) {
        const double lambda = 1.0 / (static_cast<double>(w(k)) * w(k));
        EXPECT_EQ(lambda < 0.2, k < 3) << size << " " << k << " " << lambda;
        if (k > 0) {
          EXPECT_LE(w(k), w(k - 1) * 1.0001f);
        }
      }
      expectEigenvectors(g, valid, emb, w, size > 25 ? 0.02 : 1e-4);
    }
  }
}

TEST(Ncut, SelectionAndIsolatedNodes) {
  // Node 2's only edges lead to the unselected node 5.
  Graph g = cliqueChain(2, 40);
  g.resize(84);
  addEdge(g, 80, 83, 0.7f);
  CVector<bool> valid(84, true);
  valid(83) = false;
  const NSpectral::CNormalizedGraph ng = NSpectral::normalizeGraph(g, valid);
  ASSERT_EQ(ng.nodes, 83);
  EXPECT_EQ(ng.scale[80], static_cast<float>(1.0 / std::sqrt(static_cast<double>(0.001f))));
  EXPECT_EQ(ng.rowStart[81] - ng.rowStart[80], 0);
  EXPECT_EQ(ng.rowStart[82] - ng.rowStart[81], 0);
  CMatrix<float> emb;
  CVector<float> w;
  ASSERT_TRUE(ncut(g, valid, emb, w, 2));
  EXPECT_EQ(emb.xSize(), 83);
  expectEigenvectors(g, valid, emb, w, 1e-4);
}

TEST(Ncut, TinyAndDegenerateGraphsGiveFiniteResults) {
  // Nodes joined in pairs (2i, 2i + 1) or not at all; separate pairs give
  // repeated zero eigenvalues.
  struct Case {
    int nodes;
    bool pairs;
    int maxRows;
  } cases[] = {{0, false, 0}, {1, false, 0}, {2, true, 1}, {4, true, 3}, {150, false, 100}};
  for (const Case& k : cases) {
    Graph g(k.nodes);
    if (k.pairs)
      for (int a = 0; a + 1 < k.nodes; a += 2) addEdge(g, a, a + 1, 1.0f);
    CVector<bool> valid = selectAll(g);
    CMatrix<float> emb;
    CVector<float> w;
    ncut(g, valid, emb, w, 2);
    EXPECT_EQ(emb.xSize(), k.nodes);
    EXPECT_EQ(emb.ySize(), w.size());
    EXPECT_LE(w.size(), k.maxRows);
    for (int i = 0; i < w.size(); ++i) EXPECT_TRUE(std::isfinite(w(i)));
    for (int i = 0; i < emb.size(); ++i) EXPECT_TRUE(std::isfinite(emb.data()[i]));
  }
}

TEST(Ncut, ProductIsTheSameForAnyNumberOfThreads) {
  std::mt19937 rng(3);
  const int n = 6000;
  Graph g(n);
  for (int e = 0; e < 8 * n; ++e) {
    const int a = rng() % n, b = rng() % n;
    if (a != b) addEdge(g, a, b, 0.05f + static_cast<float>(rng() % 1000) / 1000.0f);
  }
  CVector<bool> valid = selectAll(g);
  const NSpectral::CNormalizedGraph ng = NSpectral::normalizeGraph(g, valid);
  std::vector<double> x(n), y1(n), y2(n);
  for (double& v : x) v = static_cast<double>(rng() % 2001) / 1000.0 - 1.0;
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  NSpectral::multiply(ng, x.data(), y1.data(), 0);
  omp_set_num_threads(2);
  NSpectral::multiply(ng, x.data(), y2.data(), 0);
  omp_set_num_threads(saved);
  EXPECT_EQ(std::memcmp(y1.data(), y2.data(), n * sizeof(double)), 0);
}

TEST(Ncut, EdgeListGivesTheSameBitsAsTheLists) {
  // Runs of edges that share their first node (as the graph builder adds
  // them), scattered single edges, a self loop, and unselected nodes; long
  // runs cross the storage blocks. Runs of random targets are shared by all
  // threads; ordered runs (every node's partners after it, then those before
  // it, as the builder lists them) split into pieces for each thread.
  std::mt19937 rng(5);
  struct Case {
    int nodes, runs, runLength;
    bool ordered;
  } cases[] = {{90, 40, 30, false}, {700, 1000, 700, false}, {800, 800, 0, true}};
  for (const Case& k : cases) {
    CEdgeGraph list(k.nodes);
    auto weight = [&] { return 0.05f + static_cast<float>(rng() % 1000) / 997.0f; };
    for (int r = 0; r < k.runs; ++r) {
      if (k.ordered) {
        const int a = r % k.nodes;
        for (int b = a + 1; b < k.nodes; ++b)
          if (rng() % 3) list.addEdge(a, b, weight());
        for (int b = 0; b < a; ++b)
          if (rng() % 5 == 0) list.addEdge(a, b, weight());
        continue;
      }
      const int a = rng() % k.nodes;
      const int len = 1 + rng() % k.runLength;
      for (int q = 0; q < len; ++q) {
        const int b = rng() % k.nodes;
        if (b != a) list.addEdge(a, b, weight());
      }
      list.addEdge(rng() % k.nodes, rng() % k.nodes, 0.3f);
    }
    list.addEdge(3, 3, 0.5f);
    list.shrinkToFit();
    if (k.nodes > 100) {
      ASSERT_GT(list.edgeCount(), size_t(1) << 18);  // more than one block
    }
    Graph g = list.lists();
    CVector<bool> valid = selectAll(g);
    for (int i = 0; i < k.nodes; i += 7) valid(i) = false;

    const NSpectral::CNormalizedGraph ng = NSpectral::normalizeGraph(g, valid);
    const NSpectral::CEdgeListOperator op = NSpectral::normalizeGraph(list, valid);
    ASSERT_EQ(op.nodes, ng.nodes);
    EXPECT_EQ(std::memcmp(op.scale.data(), ng.scale.data(), ng.nodes * sizeof(float)), 0);
    const NSpectral::CNormalizedGraph rows = NSpectral::compressRows(op);
    EXPECT_EQ(rows.rowStart, ng.rowStart);
    EXPECT_EQ(rows.column, ng.column);
    EXPECT_EQ(rows.value, ng.value);

    std::vector<double> x(ng.nodes), y1(ng.nodes), y2(ng.nodes);
    for (double& v : x) v = static_cast<double>(rng() % 2001) / 1000.0 - 1.0;
    NSpectral::multiply(ng, x.data(), y1.data(), 0);
    for (int threads : {1, 2, 3}) {
      const NSpectral::CEdgeListOperator opt = NSpectral::normalizeGraph(list, valid, threads);
      ASSERT_EQ(opt.threads, threads);
      // Every thread owns ranks.
      for (int t = 0; t < threads; ++t) EXPECT_LT(opt.bound[t], opt.bound[t + 1]) << threads;
      if (k.ordered) {
        // Consecutive ranks: far fewer runs than edges, and rows side by side.
        EXPECT_LT(opt.runs.size() * 2, list.edgeCount()) << threads;
        EXPECT_LT(opt.groups.size() * 2, opt.rows.size()) << threads;
      }
      std::fill(y2.begin(), y2.end(), 7.0);
      NSpectral::multiply(opt, x.data(), y2.data());
      EXPECT_EQ(std::memcmp(y1.data(), y2.data(), ng.nodes * sizeof(double)), 0) << k.nodes << " " << threads;
    }

    // Weights and embedding, each path in a fresh process.
    auto embed = [&](auto& graph) {
      CMatrix<float> e;
      CVector<float> w;
      std::vector<float> out;
      if (!ncut(graph, valid, e, w, 2)) return out;
      out.assign(w.data(), w.data() + w.size());
      out.insert(out.end(), e.data(), e.data() + e.size());
      return out;
    };
    const std::vector<float> fromLists = inFreshProcess([&] { return embed(g); });
    const std::vector<float> fromList = inFreshProcess([&] { return embed(list); });
    ASSERT_GT(fromLists.size(), static_cast<size_t>(2 * ng.nodes));
    ASSERT_EQ(fromLists.size(), fromList.size());
    EXPECT_EQ(std::memcmp(fromLists.data(), fromList.data(), fromList.size() * sizeof(float)), 0) << k.nodes;
  }
}

// Edges in the graph builder's order: candidates in batches of a quarter
// of those left, every row joining the later members of its batch, then
// everything processed before, a twentieth of the pairs left out; the last
// member of the first batch has no run of its own. Node numbers are
// shuffled against that order.
CEdgeGraph builderOrderGraph(int n, std::mt19937& rng) {
  std::vector<int> candidate(n);
  for (int i = 0; i < n; ++i) candidate[i] = i;
  std::shuffle(candidate.begin(), candidate.end(), rng);
  CEdgeGraph list(n);
  std::vector<int> processed;
  for (int first = 0; first < n;) {
    const int batch = std::max(1, (n - first) / 4);
    for (int k = first; k < first + batch; ++k) {
      for (int l = k + 1; l < first + batch; ++l)
        if (rng() % 20) list.addEdge(candidate[k], candidate[l], 0.06f + static_cast<float>(rng() % 1000) / 1001.0f);
      for (int b : processed)
        if (rng() % 20) list.addEdge(candidate[k], b, 0.06f + static_cast<float>(rng() % 1000) / 1001.0f);
    }
    processed.insert(processed.end(), candidate.begin() + first, candidate.begin() + first + batch);
    first += batch;
  }
  list.shrinkToFit();
  return list;
}

TEST(Ncut, VectorLanesGiveTheSameBitsAsTheRowLoop) {
  // Edges in the graph builder's order: candidates in batches of a quarter
  // of those left, every row joining the later members of its batch, then
  // everything processed before, a twentieth of the pairs left out; the
  // last member of the first batch has no run of its own. Node numbers are
  // shuffled against that order, a few nodes are not selected, and long
  // rows cross the storage blocks. The inputs hold zeros and infinities: a
  // missing edge must leave a sum exactly as it is.
  std::mt19937 rng(9);
  const int n = 1100;
  CEdgeGraph list = builderOrderGraph(n, rng);
  ASSERT_GT(list.edgeCount(), size_t(1) << 19);
  Graph g = list.lists();
  for (const bool all : {true, false}) {
    CVector<bool> valid = selectAll(g);
    if (!all)
      for (int i = 5; i < n; i += 97) valid(i) = false;
    const NSpectral::CNormalizedGraph ng = NSpectral::normalizeGraph(g, valid);
    std::vector<double> x(ng.nodes), y1(ng.nodes), y2(ng.nodes);
    for (int signs = 0; signs < 2; ++signs) {
      for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<double>(rng() % 2001) / 1000.0 - 1.0;
        if (signs && i % 7 == 0) x[i] = -0.0;
        if (signs && i % 50 == 0) x[i] = std::numeric_limits<double>::infinity();
      }
      NSpectral::multiply(ng, x.data(), y1.data(), 0);
      for (int threads : {1, 2, 3})
        for (const bool lanes : {true, false}) {
          const NSpectral::CEdgeListOperator op = NSpectral::normalizeGraph(list, valid, threads, 1L << 22, lanes);
          long inLanes = 0;
          for (unsigned long long w : op.laneBits) inLanes += __builtin_popcountll(w);
          if (!lanes) {
            EXPECT_TRUE(op.lanes.empty());
          }
          // Where the processor has the lanes, nearly every edge goes
          // through them once every node is selected (unselected targets
          // inside the runs of weights keep most rows in the loop).
          if (all && lanes && vectorPath() == EVectorPath::Avx512 && __builtin_cpu_supports("avx512vl")) {
            EXPECT_GT(inLanes, static_cast<long>(list.edgeCount() * 9 / 10)) << all << " " << threads;
          }
          std::fill(y2.begin(), y2.end(), 7.0);
          NSpectral::multiply(op, x.data(), y2.data());
          EXPECT_EQ(std::memcmp(y1.data(), y2.data(), ng.nodes * sizeof(double)), 0)
              << all << " " << signs << " " << threads << " " << lanes;
        }
    }
  }
}

// Two plans are the same, field by field.
void expectSamePlan(const NSpectral::CEdgeListOperator& a, const NSpectral::CEdgeListOperator& b) {
  EXPECT_EQ(a.nodes, b.nodes);
  EXPECT_EQ(a.trackIndex, b.trackIndex);
  EXPECT_EQ(a.compact, b.compact);
  ASSERT_EQ(a.scale.size(), b.scale.size());
  EXPECT_EQ(std::memcmp(a.scale.data(), b.scale.data(), a.scale.size() * sizeof(float)), 0);
  EXPECT_EQ(a.all, b.all);
  EXPECT_EQ(a.threads, b.threads);
  EXPECT_EQ(a.byRank, b.byRank);
  ASSERT_EQ(a.rankScale.size(), b.rankScale.size());
  EXPECT_EQ(std::memcmp(a.rankScale.data(), b.rankScale.data(), a.rankScale.size() * sizeof(float)), 0);
  ASSERT_EQ(a.rows.size(), b.rows.size());
  for (std::size_t r = 0; r < a.rows.size(); ++r) {
    EXPECT_EQ(a.rows[r].weight, b.rows[r].weight) << r;
    EXPECT_EQ(a.rows[r].node, b.rows[r].node) << r;
    EXPECT_EQ(a.rows[r].firstRun, b.rows[r].firstRun) << r;
  }
  ASSERT_EQ(a.runs.size(), b.runs.size());
  for (std::size_t u = 0; u < a.runs.size(); ++u) {
    EXPECT_EQ(a.runs[u].start, b.runs[u].start) << u;
    EXPECT_EQ(a.runs[u].length, b.runs[u].length) << u;
    EXPECT_EQ(a.runs[u].offset, b.runs[u].offset) << u;
  }
  EXPECT_EQ(a.groups, b.groups);
  EXPECT_EQ(a.bound, b.bound);
  EXPECT_EQ(a.groupTerms, b.groupTerms);
  EXPECT_EQ(a.lanesOf, b.lanesOf);
  ASSERT_EQ(a.lanes.size(), b.lanes.size());
  for (std::size_t i = 0; i < a.lanes.size(); ++i) {
    EXPECT_EQ(a.lanes[i].group, b.lanes[i].group) << i;
    EXPECT_EQ(a.lanes[i].firstSpan, b.lanes[i].firstSpan) << i;
    for (int c = 0; c < NSpectral::CEdgeListOperator::kLanes; ++c) {
      EXPECT_EQ(a.lanes[i].node[c], b.lanes[i].node[c]) << i;
      EXPECT_EQ(a.lanes[i].head[c], b.lanes[i].head[c]) << i;
    }
  }
  ASSERT_EQ(a.spans.size(), b.spans.size());
  for (std::size_t i = 0; i < a.spans.size(); ++i) {
    EXPECT_EQ(a.spans[i].start, b.spans[i].start) << i;
    EXPECT_EQ(a.spans[i].length, b.spans[i].length) << i;
    EXPECT_EQ(a.spans[i].bits, b.spans[i].bits) << i;
    // Weights in the graph, or the placeholder of a lane without edges here.
    for (int c = 0; c < NSpectral::CEdgeListOperator::kLanes; ++c) {
      const bool none = a.spans[i].weight[c] == a.rankScale.data();
      EXPECT_EQ(none, b.spans[i].weight[c] == b.rankScale.data()) << i;
      if (!none) {
        EXPECT_EQ(a.spans[i].weight[c], b.spans[i].weight[c]) << i;
      }
    }
  }
  EXPECT_EQ(a.laneBits, b.laneBits);
}

// The plan made on all threads (the products' threshold at zero) is the one
// made on one, for graphs of several blocks: rows of random targets with a
// self loop and some nodes not selected, and rows in the graph builder's
// order (with a node without a run of its own, and groups that take the
// vector lanes).
TEST(Ncut, PlanIsTheSameForAnyNumberOfThreads) {
  std::mt19937 rng(11);
  const int n = 1500;
  for (const bool ordered : {false, true}) {
    CEdgeGraph list(n);
    if (ordered) {
      list = builderOrderGraph(n, rng);
    } else {
      for (int a = 0; a < n - 40; ++a) {
        for (int q = 0; q < 600; ++q)
          list.addEdge(a, static_cast<int>(rng() % n), 0.05f + static_cast<float>(rng() % 1000) / 997.0f);
        if (a == 700) list.addEdge(a, a, 0.5f);
      }
      list.shrinkToFit();
    }
    ASSERT_GT(list.edgeCount(), std::size_t(3) << 18);
    CVector<bool> valid(n, true);
    if (!ordered)
      for (int i = 0; i < n; i += 29) valid(i) = false;
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const NSpectral::CEdgeListOperator one = NSpectral::normalizeGraph(list, valid, 2, 0);
    for (int threads : {2, 3}) {
      omp_set_num_threads(threads);
      expectSamePlan(NSpectral::normalizeGraph(list, valid, 2, 0), one);
    }
    omp_set_num_threads(saved);
    if (ordered && vectorPath() == EVectorPath::Avx512 && __builtin_cpu_supports("avx512vl")) {
      EXPECT_GT(one.lanes.size(), 100u);  // many chunks of groups
    }
  }
}

TEST(Ncut, EmbeddingSeparatesTwoMotions) {
  // Left half moves right, right half moves down, with a little jitter.
  std::vector<CTrack> tracks;
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) {
      const bool left = x < 10;
      tracks.push_back(movingTrack(4 * x, 4 * y, 0, 11, left ? 2.0f : 0.0f, left ? 0.0f : 2.0f, 1.0f, 0.3f,
                                   static_cast<unsigned>(tracks.size())));
    }
  TestClusteringVelo c(0, 12, 4, 80, 80, -1, 60.0f);
  CVector<bool> valid(static_cast<int>(tracks.size()), true);
  c.buildGraph(tracks, valid, c.mEdges);
  std::vector<int> selected;
  for (int i = 0; i < static_cast<int>(tracks.size()); ++i) {
    valid(i) = tracks[i].mLabel == 0;
    if (valid(i)) selected.push_back(i);
  }
  ASSERT_GT(selected.size(), 150u);
  CMatrix<float> emb;
  ASSERT_TRUE(ncut(c.mEdges, valid, emb, c.mEigenWeights, 2));
  ASSERT_GE(emb.ySize(), 1);
  int agree = 0;
  const bool refSign = emb(0, 0) > 0.0f;
  const bool refLeft = (selected[0] % 20) < 10;
  for (int a = 0; a < static_cast<int>(selected.size()); ++a) {
    const bool left = (selected[a] % 20) < 10;
    if (((emb(a, 0) > 0.0f) == refSign) == (left == refLeft)) ++agree;
  }
  EXPECT_EQ(agree, static_cast<int>(selected.size()));
}

}  // namespace
