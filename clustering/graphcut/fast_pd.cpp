/*
 * Implements the primal-dual optimiser: the constructor validates the problem, builds one Graph
 * per label over shared node and arc arrays sliced by label, and indexes each node's incident
 * pairs. optimize() checks the costs, sets labels and balances in init_duals, then runs passes of
 * one c-iteration per label. Pass 0 rebuilds all capacities, pass 1 refreshes only pairs near
 * recent label changes, and later passes work from the active list and reuse the search trees.
 * Each c-iteration runs max-flow on graph c; nodes left in the source tree take label c and mAPF
 * is lowered accordingly. mTime stamps shared by nodes, pairs and graphs decide what counts as
 * recent.
 */
#include "clustering/graphcut/fast_pd.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include "core/exceptions.h"

namespace {

// Parent value that marks a node as linked directly to the source or the sink.
Graph::arc_st* const TERMINAL = Graph::terminalMarker();

// The leading line break is printed, but report strips it from the thrown message.
const char* const kNoMemory = "\nError: cannot allocate memory...aborting";

// Prints msg on standard output, where the optimiser reports, and throws it
// (without the leading line break that separates it from earlier output).
[[noreturn]] void report(const char* msg) {
  std::printf("%s\n", msg);
  std::fflush(stdout);
  while (*msg == '\n') ++msg;
  throw EFailure(msg, true);
}

// Zero-filled array of n elements (at least one); EFailure when it cannot be
// allocated.
template <class T>
T* allocate(size_t n, const char* msg = kNoMemory) {
  // calloc zero-fills, so counters such as NodeInfo::numpairs start at 0 and pointers start null;
  // asking for at least one element means a null result is always a failure.
  void* p = std::calloc(n > 0 ? n : 1, sizeof(T));
  if (!p) report(msg);
  return static_cast<T*>(p);
}

}  // namespace

// Passed to every Graph as its error callback; it prints the message as given, adding no line
// break.
void CV_Fast_PD::err_fun(char* msg) {
  std::printf("%s", msg);
  std::fflush(stdout);
}

// Lets static and member code throw through report with the same printing.
void CV_Fast_PD::fail(const char* msg) { report(msg); }

CV_Fast_PD::CV_Fast_PD(int numpoints, int numlabels, float* lcosts, int numpairs,
                       const int* pairs, const float* dist, int max_iters, const float* wcosts)
    : mNumPoints(numpoints),
      mNumPairs(numpairs),
      mNumLabels(numlabels),
      mMaxIters(max_iters),
      mH(lcosts),
      mY(nullptr),
      mDist(dist),
      mPairs(pairs),
      mWcosts(wcosts),
      mIter(-1),
      mAPF(0),
      mActiveList(-1),
      mTime(-1),
      mTimeFixed(-1) {
  // Setup time is measured to detect very slow allocation.
  const std::clock_t start = std::clock();

  // Labels are stored in 8 bits; continuing would wrap them.
  if (numlabels >= 256) fail("\nChange Graph::Label type (it is too small to hold all labels)");
  // Pair entries are stored as 2 * pair + end in an int.
  if (numpoints < 0 || numlabels < 1 || numpairs < 0 || numpairs > 0x3fffffff)
    fail("Error: invalid problem size");
  // Endpoints are checked before any array uses them as node indices.
  for (int i = 0; i < numpairs; i++) {
    if (pairs[2 * i] < 0 || pairs[2 * i] >= numpoints || pairs[2 * i + 1] < 0 ||
        pairs[2 * i + 1] >= numpoints)
      fail("Error: a node pair refers to a node that does not exist");
  }
  // All L*L distance entries are checked; with at most 255 labels, the product cannot overflow.
  for (int k = 0; k < numlabels * numlabels; k++) {
    if (!std::isfinite(dist[k])) fail("Error: the label distance is not finite");
  }

  // size_t copies keep products such as L * M and L * 2 * NP from overflowing int.
  const size_t M = (size_t)numpoints;
  const size_t L = (size_t)numlabels;
  const size_t NP = (size_t)numpairs;

  // Any failure below reaches release(), which frees only what was set; arrays not yet allocated
  // are still null.
  try {
    mNodes = allocate<Graph::node_st>(L * M);
    for (size_t k = 0; k < L * M; k++) mNodes[k].is_sink = 1;
    // Each label owns 2 * NP consecutive arcs, two per pair.
    mArcs = allocate<Graph::arc_st>(L * 2 * NP);
    mGraphs = allocate<Graph*>(L);
    for (size_t a = 0; a < L; a++) {
      // Graph a works on the node and arc slices of label a; nothrow new routes a failure through
      // fail and the catch.
      mGraphs[a] = new (std::nothrow) Graph(mNodes + a * M, mArcs + a * 2 * NP, numpoints, err_fun);
      if (!mGraphs[a]) fail(kNoMemory);
      mGraphs[a]->add_nodes();
      mGraphs[a]->add_edges(pairs, numpairs);
      // Checked after graph a exists, so release() also frees the graphs built so far.
      if (dist[a * L + a] != 0)
        fail("Error: this version assumes that PAIRWISE_POTENTIAL(a,a) = 0 for any label a");
    }

    // Incident pairs: one shared entry array, sliced in node order, filled in
    // pair order.
    mNodeInfo = allocate<NodeInfo>(M);
    // Counting sort of pair ends: count per node, cut slices, then refill. Example: pairs
    // (0,1),(1,2) give counts 1,2,1, slices starting at 0,1,3, and node 1 gets entries 1 and 2.
    mPairEntries = allocate<int>(2 * NP);
    for (size_t i = 0; i < NP; i++) {
      mNodeInfo[pairs[2 * i]].numpairs++;
      mNodeInfo[pairs[2 * i + 1]].numpairs++;
    }
    int* slice = mPairEntries;
    for (size_t p = 0; p < M; p++) {
      mNodeInfo[p].pairs = slice;
      slice += mNodeInfo[p].numpairs;
      // Reset so the next loop reuses the count as a fill cursor; it ends at the original count.
      mNodeInfo[p].numpairs = 0;
    }
    for (size_t i = 0; i < NP; i++) {
      NodeInfo& np = mNodeInfo[pairs[2 * i]];
      // Even entries mark the node as P and odd entries as Q; e >> 1 recovers the pair.
      np.pairs[np.numpairs++] = (int)(2 * i);
      NodeInfo& nq = mNodeInfo[pairs[2 * i + 1]];
      nq.pairs[nq.numpairs++] = (int)(2 * i + 1);
    }

    mPairInfo = allocate<PairInfo>(NP);
    mPairCache = allocate<PairCache>(NP);
    for (size_t i = 0; i < NP; i++) {
      mPairInfo[i].P = pairs[2 * i];
      mPairInfo[i].Q = pairs[2 * i + 1];
      mPairInfo[i].time = -1;
      mPairCache[i].Q = pairs[2 * i + 1];
      mPairCache[i].P = pairs[2 * i];
    }
    mSourceList = allocate<int>(M);
    mCollectList = allocate<int>(M);
    // -2 means not collected; within a collection list, -1 ends the chain.
    for (size_t p = 0; p < M; p++) mCollectList[p] = -2;
    mTmpNodes = allocate<Graph::node_st*>(M);
    // Kept all zero between uses; track_source_linked_nodes clears what it sets.
    mHandled = allocate<unsigned char>(M);
    mY = allocate<float>(L * NP, "Error: cannot allocate memory...aborting");
  } catch (...) {
    release();
    throw;
  }

  // The limit grows with nodes times labels (at least 5 labels) and is at least 1; example:
  // 1760000 nodes and 5 labels give 5. Exceeding it only prints a warning.
  const double t = (double)(std::clock() - start) / 1000000.0;
  double limit = (double)numpoints * (double)(numlabels > 5 ? numlabels : 5) / 1760000.0;
  if (limit < 1) limit = 1;
  if (t >= limit) {
    std::printf("========\n");
    std::printf("WARNING: algorithm may be very slow due to swapping from disk\n");
    std::printf("         (swapping will dominate the running time)\n");
    std::printf("========\n");
  }
}

CV_Fast_PD::~CV_Fast_PD() { release(); }

// Graphs are deleted before the array that holds them. The caller's arrays (costs, pairs,
// distances, weights) are not freed.
void CV_Fast_PD::release() {
  if (mGraphs)
    for (int a = 0; a < mNumLabels; a++) delete mGraphs[a];
  std::free(mGraphs);
  std::free(mNodes);
  std::free(mArcs);
  std::free(mNodeInfo);
  std::free(mPairEntries);
  std::free(mPairInfo);
  std::free(mPairCache);
  std::free(mSourceList);
  std::free(mCollectList);
  std::free(mTmpNodes);
  std::free(mHandled);
  std::free(mY);
}

// mIter is still -1 only before the first optimize(), so only then do labels start at 0 and the
// active list empty; later calls keep both.
void CV_Fast_PD::init_duals() {
  const int M = mNumPoints;
  const int NP = mNumPairs;
  if (mIter < 0) {
    for (int p = 0; p < M; p++) {
      mNodeInfo[p].label = 0;
      mNodeInfo[p].time = -1;
      mNodeInfo[p].next = -1;
      mNodeInfo[p].prev = -2;
    }
    mActiveList = -1;
  }
  // Balances restart from zero at every call.
  for (size_t k = 0; k < (size_t)mNumLabels * NP; k++) mY[k] = 0;
  // Times restart at every call: refresh stamps of an earlier call would
  // hide pairs that need a refresh now.
  for (int i = 0; i < NP; i++) mPairInfo[i].time = -1;

  // Balances that make every pair's load equal to its current pairwise cost.
  for (int i = 0; i < NP; i++) {
    const int P = mPairs[2 * i];
    const int Q = mPairs[2 * i + 1];
    const int a = mNodeInfo[P].label;
    const int b = mNodeInfo[Q].label;
    if (a != b) {
      // With zero balances, delta = w * d(b, a); example: w = 2, d = 3 gives 6, added at P and
      // removed at Q in label a's costs. Only P has label a, so with freshly filled costs mAPF
      // equals the energy of the current labels.
      const float delta =
          mWcosts[i] * mDist[b * mNumLabels + a] - (mY[(size_t)a * NP + i] - mY[(size_t)b * NP + i]);
      mY[(size_t)a * NP + i] += delta;
      mH[(size_t)a * M + P] += delta;
      mH[(size_t)a * M + Q] -= delta;
    }
    // Read back as minus yb by inner_iteration_full.
    mPairCache[i].z = -mY[(size_t)b * NP + i];
  }

  mAPF = 0;
  for (int p = 0; p < M; p++) {
    mNodeInfo[p].height = mH[(size_t)mNodeInfo[p].label * M + p];
    mAPF += mNodeInfo[p].height;
  }
  // With mTimeFixed = -1, the first begin_c_iteration (time 0) is not skipped.
  mTime = -1;
  mTimeFixed = -1;
}

void CV_Fast_PD::optimize() {
  // Checked before init_duals so that bad input aborts before any state changes.
  const size_t costs = (size_t)mNumLabels * mNumPoints;
  for (size_t k = 0; k < costs; k++) {
    if (!std::isfinite(mH[k])) fail("Error: a label cost is not finite");
  }
  for (int i = 0; i < mNumPairs; i++) {
    if (!std::isfinite(mWcosts[i])) fail("Error: a pair weight is not finite");
  }

  init_duals();

  // Node and pair times are 16-bit: keep every time of this call below 32768.
  int maxPasses = 32767 / mNumLabels;
  if (mMaxIters < maxPasses) maxPasses = mMaxIters;

  for (int pass = 0; pass < maxPasses; pass++) {
    mIter = pass;
    const double before = mAPF;
    for (int c = 0; c < mNumLabels; c++) {
      if (pass == 0) inner_iteration_full((Label)c);
      else inner_iteration_adapted((Label)c);
    }
    // A pass without a decrease ends the loop, and so does a NaN objective. mIter stays at the
    // last pass, so later calls skip the label reset.
    if (!(mAPF < before)) break;
  }
}

bool CV_Fast_PD::begin_c_iteration(Label c) {
  // Advances even when the iteration is skipped. Example L = 3: with progress at time 2, times 3
  // to 5 run and time 6 is skipped.
  mTime++;
  mGraphs[c]->set_flow(0);
  // Skip once a whole cycle of labels made no progress.
  return !(mTimeFixed < mTime - mNumLabels);
}

bool CV_Fast_PD::pair_capacities(int i, Label c, float yc, float yb, float& K) {
  const int L = mNumLabels;
  const int a = mNodeInfo[mPairs[2 * i]].label;
  const int b = mNodeInfo[mPairs[2 * i + 1]].label;
  const float w = mWcosts[i];
  Graph::arc_st* arc = mArcs + 2 * (size_t)c * mNumPairs + 2 * i;
  float* y = mY + (size_t)c * mNumPairs + i;

  // K is how far the pair's load for labels (c, b) falls short of w * d(b, c). Example: w = 1,
  // d(b, c) = 2, yc - yb = 3 gives K = -1, so the balance is corrected.
  K = w * mDist[b * L + c] - (yc - yb);
  float U = w * (mDist[c * L + a] + mDist[b * L + c] - mDist[b * L + a]);
  // Out of range [0, U]: the balance is set so the load matches exactly, the first arc gets no
  // capacity, and the caller shifts node capacities by K.
  if (K < 0 || U - K < 0) {
    *y = yc + K;
    arc[0].cap = arc[0].r_cap = 0;
    if (U < 0) {
      U = 0;
      // U < 0 means d(c,a) + d(b,c) < d(b,a); stamping Q's conflict time in graph c makes
      // conflict_repair revisit Q's pairs when Q takes c.
      mNodes[(size_t)c * mNumPoints + mPairs[2 * i + 1]].conflict_time = (short)mTime;
    }
    arc[1].r_cap = U;
    return true;
  }
  *y = yc;
  arc[0].cap = arc[0].r_cap = K;
  arc[1].r_cap = U - K;
  return false;
}

// Pairs with an end already at c carry no capacity. Terminal capacities are height minus the
// label-c height, so positive values link to the source. After max-flow, nodes left in the source
// tree take c.
void CV_Fast_PD::inner_iteration_full(Label c) {
  if (!begin_c_iteration(c)) return;
  const int M = mNumPoints;
  const int NP = mNumPairs;
  Graph::node_st* nodes = mNodes + (size_t)c * M;
  Graph::arc_st* arcs = mArcs + 2 * (size_t)c * NP;
  float* hc = mH + (size_t)c * M;
  float* yc = mY + (size_t)c * NP;

  for (int i = 0; i < NP; i++) {
    const int P = mPairs[2 * i];
    const int Q = mPairs[2 * i + 1];
    if (c == mNodeInfo[P].label || c == mNodeInfo[Q].label) {
      arcs[2 * i].cap = arcs[2 * i].r_cap = 0;
      arcs[2 * i + 1].r_cap = 0;
      continue;
    }
    float K;
    // When the balance was corrected, the label-c heights at P and Q shift by +K and -K to match.
    if (pair_capacities(i, c, yc[i], -mPairCache[i].z, K)) {
      hc[P] += K;
      hc[Q] -= K;
    }
  }

  float S = 0;
  for (int p = 0; p < M; p++) {
    const float cap = mNodeInfo[p].height - hc[p];
    nodes[p].tr_cap = cap;
    if (cap > 0) S += cap;
  }

  const float F = mGraphs[c]->run_maxflow();
  // Source capacity that max-flow could not push lowers the dual objective by the same amount; any
  // such amount counts as progress.
  mAPF -= (S - F);
  if (F < S) mTimeFixed = mTime;

  // Must run before the labelling loop, which changes the labels read here. When P already has c,
  // the pair's arcs were zeroed and carry no flow.
  for (int i = 0; i < NP; i++) {
    const int Q = mPairs[2 * i + 1];
    if (!in_source_tree(Q, c) || mNodeInfo[Q].label == c) continue;
    if (mNodeInfo[mPairs[2 * i]].label == c) mPairCache[i].z = -yc[i];
    else mPairCache[i].z = -(yc[i] + (arcs[2 * i].cap - arcs[2 * i].r_cap));
  }

  for (int p = 0; p < M; p++) {
    NodeInfo& n = mNodeInfo[p];
    if (n.label == c || !in_source_tree(p, c)) continue;
    // Runs before the label changes, because it reads the node's old label and time.
    conflict_repair(p, c, true);
    n.height -= nodes[p].tr_cap;
    nodes[p].tr_cap = 0;
    n.label = c;
    n.time = (short)mTime;
  }

  // Aligns label c's heights with the new heights; sync_height later compares them to spot
  // changes.
  for (int p = 0; p < M; p++) hc[p] = mNodeInfo[p].height;
}

void CV_Fast_PD::conflict_repair(int p, Label c, bool firstPass) {
  Graph::node_st* nodes = mNodes + (size_t)c * mNumPoints;
  NodeInfo& n = mNodeInfo[p];
  // Only nodes whose last label change predates a conflict stamp in graph c need repair.
  if (!(n.time < nodes[p].conflict_time)) return;
  const int L = mNumLabels;
  const int xp = n.label;
  float* yc = mY + (size_t)c * mNumPairs;
  float sum = 0;
  for (int k = 0; k < n.numpairs; k++) {
    const int e = n.pairs[k];
    if (!(e & 1)) continue;  // only pairs in which p is the second node
    const int i = e >> 1;
    const int P = mPairs[2 * i];
    if (in_source_tree(P, c)) continue;
    const int xP = mNodeInfo[P].label;
    const float delta = mWcosts[i] * (mDist[c * L + xP] + mDist[xp * L + c] - mDist[xp * L + xP]);
    if (delta < 0) {
      // The balance is raised by -delta for pairs where p is Q and P keeps its label, and P's
      // terminal capacity drops.
      yc[i] -= delta;
      nodes[P].tr_cap += delta;
      if (firstPass) {
        mPairCache[i].z = -yc[i];
        n.height += delta;
        mAPF += delta;
      } else {
        sum += delta;
      }
    }
  }
  // Later passes lower the height through take_label: raising tr_cap by -sum lowers height by the
  // same amount, as the first pass does directly.
  if (!firstPass) nodes[p].tr_cap -= sum;
}

void CV_Fast_PD::sync_height(int p, Label c) {
  float& hc = mH[(size_t)c * mNumPoints + p];
  const float height = mNodeInfo[p].height;
  if (hc != height) {
    Graph::node_st& node = mNodes[(size_t)c * mNumPoints + p];
    // Keeps the flow already sent; example: height 5, old height 7, tr_cap 2 gives dual height 5
    // and tr_cap 0.
    node.tr_cap = height - (hc - node.tr_cap);
    hc = height;
  }
}

bool CV_Fast_PD::refresh_pair(int i, Label c) {
  const int P = mPairs[2 * i];
  const int Q = mPairs[2 * i + 1];
  sync_height(P, c);
  sync_height(Q, c);

  Graph::arc_st* arc = mArcs + 2 * (size_t)c * mNumPairs + 2 * i;
  float& y = mY[(size_t)c * mNumPairs + i];
  const int b = mNodeInfo[Q].label;
  if (c == mNodeInfo[P].label || c == b) {
    // An end already at c: the pair's flow is folded into the balance and its arcs emptied.
    y += arc[0].cap - arc[0].r_cap;
    arc[0].cap = arc[0].r_cap = 0;
    arc[1].r_cap = 0;
    return false;
  }
  const float yc = y + (arc[0].cap - arc[0].r_cap);
  // Both balances include the flow of their graphs' last max-flow.
  const float yb = mY[(size_t)b * mNumPairs + i] + flow(i, b);
  float K;
  if (!pair_capacities(i, c, yc, yb, K)) return false;
  Graph::node_st* nodes = mNodes + (size_t)c * mNumPoints;
  // Raising the label-c height at P by K equals lowering its terminal capacity by K, and the
  // reverse at Q.
  nodes[P].tr_cap -= K;
  nodes[Q].tr_cap += K;
  return true;
}

void CV_Fast_PD::activate(int p) {
  NodeInfo& n = mNodeInfo[p];
  // prev == -2 means not listed, so adding is idempotent; nodes join at the head.
  if (n.prev != -2) return;
  n.prev = -1;
  n.next = mActiveList;
  if (mActiveList >= 0) mNodeInfo[mActiveList].prev = p;
  mActiveList = p;
}

void CV_Fast_PD::deactivate(int p) {
  NodeInfo& n = mNodeInfo[p];
  if (n.prev == -2) return;
  if (n.prev == -1) mActiveList = n.next;
  else mNodeInfo[n.prev].next = n.next;
  if (n.next >= 0) mNodeInfo[n.next].prev = n.prev;
  n.prev = -2;
  n.next = -1;
}

// Repairs conflicts before relabelling, drops the height by the remaining source capacity, and
// lists the node for later passes.
void CV_Fast_PD::take_label(int p, Label c) {
  conflict_repair(p, c, false);
  NodeInfo& n = mNodeInfo[p];
  Graph::node_st& node = mNodes[(size_t)c * mNumPoints + p];
  n.height -= node.tr_cap;
  mAPF -= node.tr_cap;
  n.time = (short)mTime;
  n.label = c;
  activate(p);
}

void CV_Fast_PD::inner_iteration_adapted(Label c) {
  if (mIter > 1) {
    track_source_linked_nodes(c);
    return;
  }
  if (!begin_c_iteration(c)) return;
  const int M = mNumPoints;
  // Example L = 4, mTime = 9: nodes changed at time 5 or later count as recent.
  const int window = mTime - mNumLabels;

  for (int i = 0; i < mNumPairs; i++) {
    if (mNodeInfo[mPairs[2 * i]].time >= window || mNodeInfo[mPairs[2 * i + 1]].time >= window)
      refresh_pair(i, c);
  }

  mGraphs[c]->apply_maxflow(1);
  const double before = mAPF;
  for (int p = 0; p < M; p++) {
    if (in_source_tree(p, c)) take_label(p, c);
  }
  if (mAPF < before) mTimeFixed = mTime;
}

// Positive capacity makes p a source root, appended to the source list (-1 ends it); negative
// makes a sink root; zero leaves it free.
void CV_Fast_PD::set_terminal_link(int p, Label c, int& srcHead, int& srcTail) {
  Graph::node_st& node = mNodes[(size_t)c * mNumPoints + p];
  if (node.tr_cap > 0) {
    node.is_sink = 0;
    node.parent = TERMINAL;
    node.DIST = 1;
    mGraphs[c]->set_active(&node);
    mSourceList[p] = -1;
    if (srcTail >= 0) mSourceList[srcTail] = p;
    else srcHead = p;
    srcTail = p;
  } else if (node.tr_cap < 0) {
    node.is_sink = 1;
    node.parent = TERMINAL;
    node.DIST = 1;
  } else {
    node.parent = nullptr;
  }
}

void CV_Fast_PD::track_source_linked_nodes(Label c) {
  if (!begin_c_iteration(c)) return;
  const int window = mTime - mNumLabels;
  Graph::node_st* nodes = mNodes + (size_t)c * mNumPoints;

  // Recently changed nodes hang at a terminal again (or are free); older
  // ones leave the active list.
  for (int p = mActiveList; p != -1;) {
    const int next = mNodeInfo[p].next;
    // Recent nodes with nonzero capacity get a provisional terminal link; set_terminal_link
    // decides the final side after their pairs are refreshed.
    if (mNodeInfo[p].time < window) {
      deactivate(p);
    } else {
      sync_height(p, c);
      Graph::node_st& node = nodes[p];
      if (node.tr_cap != 0) {
        node.parent = TERMINAL;
        node.is_sink = 1;
        node.DIST = 1;
      } else {
        node.parent = nullptr;
      }
    }
    p = next;
  }

  // Refresh the pairs around active nodes; collect the other ends of pairs
  // whose balance was corrected, as their terminal capacity changed.
  int srcHead = -1, srcTail = -1;
  int colHead = -1, colTail = -1;
  const short stamp = (short)mTime;
  for (int m = mActiveList; m != -1; m = mNodeInfo[m].next) {
    const NodeInfo& n = mNodeInfo[m];
    for (int k = 0; k < n.numpairs; k++) {
      const int e = n.pairs[k];
      const int i = e >> 1;
      // The stamp lets each pair be refreshed once per c-iteration, even when both ends are
      // active.
      if (mPairInfo[i].time == stamp) continue;
      mPairInfo[i].time = stamp;
      if (!refresh_pair(i, c)) continue;
      const int other = (e & 1) ? mPairs[2 * i] : mPairs[2 * i + 1];
      // Active nodes get their link in this loop, so only inactive, not yet collected ends are
      // collected.
      if (mNodeInfo[other].prev != -2 || mCollectList[other] != -2) continue;
      mCollectList[other] = -1;
      if (colTail >= 0) mCollectList[colTail] = other;
      else colHead = other;
      colTail = other;
    }
    set_terminal_link(m, c, srcHead, srcTail);
  }
  for (int p = colHead; p != -1;) {
    const int next = mCollectList[p];
    set_terminal_link(p, c, srcHead, srcTail);
    mCollectList[p] = -2;
    p = next;
  }

  mGraphs[c]->apply_maxflow(0);

  // Every node still in the source tree takes label c: the source-linked
  // nodes first, then breadth-first through their tree children.
  const double before = mAPF;
  int count = 0;
  for (int p = srcHead; p != -1; p = mSourceList[p]) {
    // mHandled keeps a node from being queued twice, which also keeps the queue within M entries.
    if (mHandled[p] || !in_source_tree(p, c)) continue;
    mHandled[p] = 1;
    mTmpNodes[count++] = nodes + p;
  }
  for (int k = 0; k < count; k++) {
    Graph::node_st* u = mTmpNodes[k];
    for (Graph::arc_st* a = u->first; a; a = a->next) {
      Graph::node_st* j = a->head;
      const int q = (int)(j - nodes);
      // j is a source-side child of u in the search tree when its parent arc is the sister of u's
      // arc to j.
      if (j->parent == a->sister && !j->is_sink && !mHandled[q]) {
        mHandled[q] = 1;
        mTmpNodes[count++] = j;
      }
    }
    take_label((int)(u - nodes), c);
  }
  for (int k = 0; k < count; k++) mHandled[mTmpNodes[k] - nodes] = 0;

  if (mAPF < before) mTimeFixed = mTime;
}
