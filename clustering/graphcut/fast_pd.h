// Primal-dual multi-label optimiser (fast primal-dual graph cuts).
//
// Minimises  E(x) = sum_p D_p(x_p) + sum_i w_i * d(x_P(i), x_Q(i))
// over M nodes with L labels, where d(a, a) = 0. Labels are improved in
// c-iterations, one per label c and pass, each solving one max-flow problem on
// the persistent graph of label c; later passes reuse the residual flows and
// search trees and only re-examine the neighbourhood of recent label changes.
//
// The caller owns the cost, pair, distance and weight arrays; they must
// outlive the object. The cost array (label-major, element a * M + p) is used
// as the height array and is overwritten: refill it before every optimize().
// The first optimize() starts every node at label 0, later calls continue
// from the previous labels.
//
// Construction errors (too many labels, invalid sizes or pairs, a distance
// with d(a, a) != 0, failed allocation) and non-finite costs print a message
// on standard output and throw EFailure with that message (the programs end
// with status 1); a failed construction releases what it had allocated.
#ifndef CLUSTERING_GRAPHCUT_FAST_PD_H
#define CLUSTERING_GRAPHCUT_FAST_PD_H

#include "clustering/graphcut/graph.h"

class CV_Fast_PD {
 public:
  typedef unsigned char Label;

  struct NodeInfo {
    Label label;   // current label x_p
    float height;  // height of the current label
    short time;    // time of the last label change, -1 initially
    int next;      // active list: next node, -1 at the end
    int prev;      // active list: previous node, -1 first, -2 not listed
    int* pairs;    // incident pairs, encoded as 2 * pair + (node is Q)
    int numpairs;
  };

  struct PairInfo {
    int P, Q;
    short time;  // last refresh in track_source_linked_nodes, -1 initially
  };

  struct PairCache {
    int Q, P;
    float z;  // minus the balance of the pair's Q node for its label
  };

  CV_Fast_PD(int numpoints, int numlabels, float* lcosts, int numpairs, const int* pairs,
             const float* dist, int max_iters, const float* wcosts);
  ~CV_Fast_PD();

  CV_Fast_PD(const CV_Fast_PD&) = delete;
  CV_Fast_PD& operator=(const CV_Fast_PD&) = delete;

  // Runs up to max_iters passes (fewer once a pass brings no decrease of the
  // dual objective; passes are also capped so that times fit 16 bits).
  void optimize();

  // The c-iterations of label c: pass 0, pass 1, passes 2 and later.
  void inner_iteration_full(Label c);
  void inner_iteration_adapted(Label c);
  void track_source_linked_nodes(Label c);

  static void err_fun(char* msg);

  int label(int p) const { return mNodeInfo[p].label; }
  const NodeInfo* nodeInfo() const { return mNodeInfo; }
  int numPoints() const { return mNumPoints; }
  int numLabels() const { return mNumLabels; }
  // Number of passes the last optimize() ran.
  int passes() const { return mIter + 1; }
  // Dual objective (sum of the current heights).
  double apf() const { return mAPF; }
  // Dual variables: height of label a at node p, and the balance of pair i
  // for label a (its first node's share; the second node holds the
  // negative), each including the flow of the last max-flow of label a.
  float dualHeight(int p, int a) const {
    return mH[(size_t)a * mNumPoints + p] - mNodes[(size_t)a * mNumPoints + p].tr_cap;
  }
  float dualBalance(int i, int a) const { return mY[(size_t)a * mNumPairs + i] + flow(i, a); }

 private:
  [[noreturn]] static void fail(const char* msg);
  // Frees every array and graph (the destructor, and a failed construction).
  void release();
  bool begin_c_iteration(Label c);
  void init_duals();
  // Pair capacities for label c from the balances yc and yb; returns true if
  // the balance of c had to be corrected by K first.
  bool pair_capacities(int i, Label c, float yc, float yb, float& K);
  // Capacities of pair i in graph c after a change near it (adapted form);
  // returns true if the balance needed correction.
  bool refresh_pair(int i, Label c);
  void sync_height(int p, Label c);
  float flow(int i, int a) const {
    const Graph::arc_st& arc = mArcs[2 * (size_t)a * mNumPairs + 2 * i];
    return arc.cap - arc.r_cap;
  }
  void conflict_repair(int p, Label c, bool firstPass);
  void take_label(int p, Label c);
  void set_terminal_link(int p, Label c, int& srcHead, int& srcTail);
  void activate(int p);
  void deactivate(int p);
  bool in_source_tree(int p, Label c) const {
    const Graph::node_st& n = mNodes[(size_t)c * mNumPoints + p];
    return n.parent && !n.is_sink;
  }

  int mNumPoints;
  int mNumPairs;
  int mNumLabels;
  int mMaxIters;
  float* mH;
  float* mY;
  const float* mDist;
  const int* mPairs;
  Graph::node_st* mNodes = nullptr;
  Graph::arc_st* mArcs = nullptr;
  Graph** mGraphs = nullptr;
  int* mSourceList = nullptr;  // source-linked list links
  int* mCollectList = nullptr;  // collection list links (-2: not collected)
  const float* mWcosts;
  int mIter;
  NodeInfo* mNodeInfo = nullptr;
  PairCache* mPairCache = nullptr;
  double mAPF;
  PairInfo* mPairInfo = nullptr;
  int mActiveList;
  int mTime;
  int mTimeFixed;
  Graph::node_st** mTmpNodes = nullptr;
  int* mPairEntries = nullptr;
  unsigned char* mHandled = nullptr;
};

#endif  // CLUSTERING_GRAPHCUT_FAST_PD_H
