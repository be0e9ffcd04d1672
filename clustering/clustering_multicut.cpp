/*
 * Turns the trajectory affinity graph into labels by a multicut. run clears every label and builds
 * the graph through ClusteringVelo, which labels 0 the trajectories that gained an edge. cutTracks
 * then numbers those trajectories as dense nodes and keeps each node's strongest attracting and
 * repelling edges (strongestEdges). It converts the affinities to bias-shifted log-odds costs,
 * solves, absorbs small parts (joinSmallParts) and labels the parts that pass the point limits.
 * Merging and renumbering close run; makeClustering picks the spectral or multicut clusterer by
 * name.
 */
#include "clustering/clustering_multicut.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "clustering/multicut.h"

namespace {

int storedCount(const CTrack& t) {
  return static_cast<int>(std::min(t.mX.size(), std::min(t.mY.size(), t.mFlowVariation.size())));
}

// Clamps p to [1e-6, 1 - 1e-6] so that affinities of exactly 0 or 1 give finite costs: p = 0
// becomes log(1e-6 / (1 - 1e-6)), about -13.8, instead of minus infinity.
double logOdds(double p) {
  p = std::min(std::max(p, 1e-6), 1.0 - 1e-6);
  return std::log(p / (1.0 - p));
}

// Parts with fewer points than this are left unlabelled, and at most this
// many parts are kept (the largest), so that labels stay within the colour
// table and the dense solver.
const int kMinPoints = 30;
const int kMaxParts = 100;

// A candidate edge of one node: the other end and the affinity.
struct Pick {
  float w;
  int other;
};

// Bounded selection of the k strongest picks of every node of a range, a
// heap per node with the weakest on top.
class Strongest {
 public:
  // Node v owns the k slots of mPicks from v * k on, of which mCount[v] are in use; high chooses
  // whether larger or smaller affinities count as stronger.
  Strongest(int nodes, int k, bool high)
      : mK(k), mHigh(high), mPicks(static_cast<std::size_t>(nodes) * k), mCount(nodes, 0) {}
  void offer(int v, Pick p) {
    Pick* heap = mPicks.data() + static_cast<std::size_t>(v) * mK;
    int& n = mCount[v];
    // As the heap comparator this puts the weakest pick at heap[0], and among equal weights the
    // one with the largest neighbour, so ties keep the smaller neighbour.
    auto stronger = [this](const Pick& x, const Pick& y) {
      if (x.w != y.w) return mHigh ? x.w > y.w : x.w < y.w;
      return x.other < y.other;
    };
    // Until k picks are held every offer goes in; afterwards a pick replaces the top only when
    // strictly stronger, so the final set is the k strongest under this total order whatever the
    // order of the offers.
    if (n < mK) {
      heap[n++] = p;
      std::push_heap(heap, heap + n, stronger);
    } else if (stronger(p, heap[0])) {
      std::pop_heap(heap, heap + n, stronger);
      heap[n - 1] = p;
      std::push_heap(heap, heap + n, stronger);
    }
  }
  int count(int v) const { return mCount[v]; }
  const Pick* picks(int v) const { return mPicks.data() + static_cast<std::size_t>(v) * mK; }

 private:
  int mK;
  bool mHigh;
  std::vector<Pick> mPicks;
  std::vector<int> mCount;
};

}  // namespace

std::vector<CMulticutEdge> strongestEdges(const CEdgeGraph& graph, const std::vector<int>& node, int nodes,
                                          float bias, int k) {
  // Maps a graph trajectory index to its node number, -1 for indices outside node or trajectories
  // not in the cut.
  auto local = [&](int i) { return i >= 0 && i < static_cast<int>(node.size()) ? node[i] : -1; };
  std::vector<CMulticutEdge> edges;
  // Keeps every edge between two distinct nodes except those exactly at bias; a pair stored in
  // both rows arrives twice and the unique below removes the copy.
  if (k <= 0) {
    edges.reserve(graph.edgeCount());
    graph.forEachRow([&](const CEdgeGraph::Row& row) {
      const int a = local(row.node);
      for (int j = 0; j < row.count; ++j) {
        const int b = local(row.target[j]);
        if (a >= 0 && b >= 0 && a != b && row.weight[j] != bias)
          edges.push_back({std::min(a, b), std::max(a, b), row.weight[j]});
      }
    });
  } else {
    // attract holds the highest affinities above bias, repel the lowest below it; a weight equal
    // to bias goes to neither.
    Strongest attract(nodes, k, true), repel(nodes, k, false);
    // Every thread scans all edges and selects for its own range of nodes:
    // a node's selection is a set under a strict order, so neither the
    // order of the offers nor the ranges change it.
#pragma omp parallel
    {
      const int threads = omp_get_num_threads(), t = omp_get_thread_num();
      // Contiguous node ranges per thread: with 10 nodes and 4 threads they are [0,2), [2,5),
      // [5,7), [7,10), so each node's heap is written by one thread only.
      const int lo = static_cast<int>(static_cast<long>(nodes) * t / threads);
      const int hi = static_cast<int>(static_cast<long>(nodes) * (t + 1) / threads);
      auto offer = [&](int v, int other, float w) {
        if (v < lo || v >= hi) return;
        if (w > bias)
          attract.offer(v, {w, other});
        else if (w < bias)
          repel.offer(v, {w, other});
      };
      graph.forEachRow([&](const CEdgeGraph::Row& row) {
        const int a = local(row.node);
        if (a < 0) return;
        for (int j = 0; j < row.count; ++j) {
          const int b = local(row.target[j]);
          if (b < 0 || b == a) continue;
          offer(a, b, row.weight[j]);
          // Both ends are offered the edge, so each node selects among all edges it touches,
          // whichever row holds them.
          offer(b, a, row.weight[j]);
        }
      });
    }
    for (int v = 0; v < nodes; ++v)
      for (const Strongest* s : {&attract, &repel})
        for (int j = 0; j < s->count(v); ++j) {
          const Pick& p = s->picks(v)[j];
          edges.push_back({std::min(v, p.other), std::max(v, p.other), p.w});
        }
  }
  // Sorting on the cost as well puts identical copies side by side; two entries of one pair with
  // different weights stay as separate edges.
  auto before = [](const CMulticutEdge& x, const CMulticutEdge& y) {
    if (x.a != y.a) return x.a < y.a;
    if (x.b != y.b) return x.b < y.b;
    return x.cost < y.cost;
  };
  std::sort(edges.begin(), edges.end(), before);
  // An edge both ends keep is listed twice.
  edges.erase(std::unique(edges.begin(), edges.end(),
                          [](const CMulticutEdge& x, const CMulticutEdge& y) {
                            return x.a == y.a && x.b == y.b && x.cost == y.cost;
                          }),
              edges.end());
  edges.shrink_to_fit();
  return edges;
}

std::vector<int> joinSmallParts(int nodes, const std::vector<CMulticutEdge>& edges,
                                const std::vector<int>& parts, int minNodes) {
  // Parts are taken as numbered 0 to the maximum; with no parts, or minNodes of 0 or 1, the input
  // comes back unchanged.
  const int partCount = parts.empty() ? 0 : *std::max_element(parts.begin(), parts.end()) + 1;
  if (minNodes <= 1 || partCount == 0) return parts;
  std::vector<int> size(partCount, 0);
  for (int v = 0; v < nodes; ++v) ++size[parts[v]];
  // Edges of each node, in edge order.
  std::vector<int> start(nodes + 1, 0), incident(2 * edges.size());
  for (const CMulticutEdge& e : edges) ++start[e.a + 1], ++start[e.b + 1];
  for (int v = 0; v < nodes; ++v) start[v + 1] += start[v];
  std::vector<int> fill(start.begin(), start.end() - 1);
  for (std::size_t k = 0; k < edges.size(); ++k) {
    incident[fill[edges[k].a]++] = static_cast<int>(k);
    incident[fill[edges[k].b]++] = static_cast<int>(k);
  }
  std::vector<std::vector<int>> members(partCount);
  for (int v = 0; v < nodes; ++v) members[parts[v]].push_back(v);
  std::vector<int> small;
  for (int p = 0; p < partCount; ++p)
    if (size[p] < minNodes) small.push_back(p);
  // Smallest parts go first; stable_sort keeps equal sizes in ascending part number.
  std::stable_sort(small.begin(), small.end(), [&](int a, int b) { return size[a] < size[b]; });
  std::vector<int> owner(partCount);  // the part a part has joined, itself at first
  for (int p = 0; p < partCount; ++p) owner[p] = p;
  // owner chains lead from a joined part to the part it joined; root follows them to the part now
  // holding its members.
  auto root = [&](int p) {
    while (owner[p] != p) p = owner[p];
    return p;
  };
  std::vector<double> pull(partCount, 0.0);
  std::vector<int> touched;
  for (const int p : small) {
    // Skips parts already joined elsewhere and parts that reached minNodes by absorbing smaller
    // ones.
    if (owner[p] != p || size[p] >= minNodes) continue;
    touched.clear();
    for (const int v : members[p])
      for (int j = start[v]; j < start[v + 1]; ++j) {
        const CMulticutEdge& e = edges[incident[j]];
        // The far end is resolved through root, so pull toward an absorbed part counts for its
        // holder, and edges inside p, including those to parts merged into it, are ignored.
        const int q = root(parts[e.a == v ? e.b : e.a]);
        if (q == p) continue;
        // A sum that returns to exactly 0 can be recorded twice, which the sort and unique remove.
        if (pull[q] == 0.0) touched.push_back(q);
        pull[q] += e.cost;
      }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    int best = -1;
    for (const int q : touched) {
      // Only a positive pull qualifies; touched is sorted and the comparison strict, so the lower
      // part number wins ties.
      if (pull[q] > 0.0 && (best < 0 || pull[q] > pull[best])) best = q;
    }
    for (const int q : touched) pull[q] = 0.0;
    if (best < 0) continue;
    // Moving p's members into best makes later small parts with edges to them pull toward best.
    owner[p] = best;
    size[best] += size[p];
    members[best].insert(members[best].end(), members[p].begin(), members[p].end());
    members[p].clear();
  }
  std::vector<int> result(nodes);
  for (int v = 0; v < nodes; ++v) {
    const int q = root(parts[v]);
    // Nodes whose holding part is still below minNodes get -1; the others carry the holding part's
    // number.
    result[v] = size[q] >= minNodes ? q : -1;
  }
  return result;
}

int ClusteringMulticut::cutTracks(std::vector<CTrack>& tracks) {
  const int count = static_cast<int>(tracks.size());
  // node maps trajectory index to node number and track maps back; only trajectories with mLabel
  // >= 0 take part.
  std::vector<int> node(count, -1), track;
  for (int i = 0; i < count; ++i)
    if (tracks[i].mLabel >= 0) {
      node[i] = static_cast<int>(track.size());
      track.push_back(i);
    }
  std::vector<CMulticutEdge> edges =
      strongestEdges(mEdges, node, static_cast<int>(track.size()), mBias, mNeighbours);
  // The costs hold everything the cut needs: the graph's memory goes back
  // before the solver takes its own.
  mEdges.reset(0);
  // Cost is logOdds(w) - logOdds(bias): with bias 0.5 the shift is 0, w = 0.9 costs about 2.20
  // (joining) and w = 0.1 about -2.20 (separating).
  const double shift = logOdds(mBias);
  const long m = static_cast<long>(edges.size());
#pragma omp parallel for schedule(static)
  for (long k = 0; k < m; ++k) edges[k].cost = static_cast<float>(logOdds(edges[k].cost) - shift);

  const int nodes = static_cast<int>(track.size());
  const std::vector<int> parts = joinSmallParts(nodes, edges, solveMulticut(nodes, edges), mMinTracks);
  const int partCount = parts.empty() ? 0 : *std::max_element(parts.begin(), parts.end()) + 1;
  // The size measure for both limits is the sum of the stored points of a part's trajectories, not
  // their count.
  std::vector<long> points(partCount, 0);
  for (std::size_t v = 0; v < track.size(); ++v)
    if (parts[v] >= 0) points[parts[v]] += storedCount(tracks[track[v]]);
  std::vector<int> order(partCount);
  for (int p = 0; p < partCount; ++p) order[p] = p;
  // Parts by decreasing point count, ties by part number; only the first kMaxParts are considered,
  // and of those only parts of at least kMinPoints points are kept.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return points[a] > points[b]; });
  // Kept parts are numbered in order of their first trajectory.
  std::vector<char> kept(partCount, 0);
  for (int k = 0; k < std::min(partCount, kMaxParts); ++k)
    if (points[order[k]] >= kMinPoints) kept[order[k]] = 1;
  std::vector<int> label(partCount, -1);
  int labels = 0;
  for (std::size_t v = 0; v < track.size(); ++v) {
    const int p = parts[v];
    const bool keep = p >= 0 && kept[p];
    if (keep && label[p] < 0) label[p] = labels++;
    // Trajectories of parts not kept, and nodes joinSmallParts dropped, get -1.
    tracks[track[v]].mLabel = keep ? label[p] : -1;
  }
  return labels;
}

void ClusteringMulticut::run(std::vector<CTrack>& tracks) {
  const int count = static_cast<int>(tracks.size());
  CVector<bool> valid(count);
  for (int i = 0; i < count; ++i) {
    // A trajectory without stored points shares at most one frame with any other, so it can have
    // no edge and stays out of the graph.
    valid(i) = storedCount(tracks[i]) > 0;
    tracks[i].mLabel = -1;
  }
  buildGraph(tracks, valid, mEdges);
  // At least one region is recorded even when no part is kept.
  mRegions = std::max(1, cutTracks(tracks));
  if (mStatusLog) *mStatusLog << "Multicut: " << mRegions << " parts" << std::endl;
  if (mMergeAffine && mMergeRule.kind != CMergeRule::Kind::None) mergeClustersAffine(tracks, mRegions);
  renumberLabels(tracks);
}

std::unique_ptr<ClusteringVelo> makeClustering(const std::string& name, const CMergeRule& merge,
                                               int startFrame, int sequenceLength, int spacing,
                                               int xSize, int ySize, int regions, float nu) {
  std::unique_ptr<ClusteringVelo> c;
  if (name == "spectral")
    c = std::make_unique<ClusteringVelo>(startFrame, sequenceLength, spacing, xSize, ySize, regions, nu);
  else if (name == "multicut")
    c = std::make_unique<ClusteringMulticut>(startFrame, sequenceLength, spacing, xSize, ySize, regions, nu);
  else
    throw std::invalid_argument("clustering \"" + name + "\": expected spectral or multicut");
  // Both clusterers are returned through the ClusteringVelo base and take the merge rule after
  // construction.
  c->mMergeRule = merge;
  return c;
}
