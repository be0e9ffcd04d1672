// Independent maximum-flow reference for the tests: Edmonds-Karp
// (shortest augmenting paths) in double precision on adjacency lists.
#ifndef CLUSTERING_GRAPHCUT_TEST_MAXFLOW_H
#define CLUSTERING_GRAPHCUT_TEST_MAXFLOW_H

#include <algorithm>
#include <deque>
#include <vector>

class ReferenceMaxflow {
 public:
  // Nodes 0 .. n - 1 plus the source (n) and the sink (n + 1).
  explicit ReferenceMaxflow(int n) : mN(n), mAdj(n + 2) {}

  int source() const { return mN; }
  int sink() const { return mN + 1; }

  void addArc(int from, int to, double cap) {
    if (cap <= 0) return;
    mAdj[from].push_back((int)mTo.size());
    mTo.push_back(to);
    mCap.push_back(cap);
    mAdj[to].push_back((int)mTo.size());
    mTo.push_back(from);
    mCap.push_back(0.0);
  }

  // Terminal capacity in the folded form: > 0 from the source, < 0 to the sink.
  void addTerminal(int node, double trCap) {
    if (trCap > 0) addArc(source(), node, trCap);
    if (trCap < 0) addArc(node, sink(), -trCap);
  }

  double solve() {
    double total = 0;
    const int V = mN + 2;
    for (;;) {
      std::vector<int> via(V, -1);
      std::vector<bool> seen(V, false);
      seen[source()] = true;
      std::deque<int> queue{source()};
      while (!queue.empty() && !seen[sink()]) {
        const int u = queue.front();
        queue.pop_front();
        for (int e : mAdj[u]) {
          const int v = mTo[e];
          if (!seen[v] && mCap[e] > 0) {
            seen[v] = true;
            via[v] = e;
            queue.push_back(v);
          }
        }
      }
      mReached = seen;
      if (!seen[sink()]) return total;
      double f = 1e300;
      for (int v = sink(); v != source(); v = mTo[via[v] ^ 1]) f = std::min(f, mCap[via[v]]);
      for (int v = sink(); v != source(); v = mTo[via[v] ^ 1]) {
        mCap[via[v]] -= f;
        mCap[via[v] ^ 1] += f;
      }
      total += f;
    }
  }

  // After solve(): whether node k is reachable from the source in the
  // residual network (the smallest minimum-cut source set).
  bool sourceSide(int k) const { return mReached[k]; }

 private:
  int mN;
  std::vector<std::vector<int>> mAdj;
  std::vector<int> mTo;
  std::vector<double> mCap;
  std::vector<bool> mReached;
};

#endif  // CLUSTERING_GRAPHCUT_TEST_MAXFLOW_H
