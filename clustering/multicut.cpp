#include "clustering/multicut.h"

#include <omp.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <queue>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace {

// Gains below this are rounding, not improvement.
const double kTiny = 1e-9;

// Parts renumbered 0 ... k-1 in order of their smallest node.
int renumber(std::vector<int>& labels) {
  std::unordered_map<int, int> rank;
  for (int& l : labels) {
    auto it = rank.emplace(l, static_cast<int>(rank.size())).first;
    l = it->second;
  }
  return static_cast<int>(rank.size());
}

// Adjacency of every node in compressed rows; parallel edges stay apart.
struct CRows {
  std::vector<std::size_t> start;
  std::vector<int> target;
  std::vector<float> cost;
  CRows(int nodes, const std::vector<CMulticutEdge>& edges) : start(nodes + 1, 0) {
    for (const CMulticutEdge& e : edges)
      if (e.a != e.b) {
        ++start[e.a + 1];
        ++start[e.b + 1];
      }
    for (int v = 0; v < nodes; ++v) start[v + 1] += start[v];
    target.resize(start[nodes]);
    cost.resize(start[nodes]);
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (const CMulticutEdge& e : edges)
      if (e.a != e.b) {
        target[fill[e.a]] = e.b;
        cost[fill[e.a]++] = e.cost;
        target[fill[e.b]] = e.a;
        cost[fill[e.b]++] = e.cost;
      }
  }
};

void checkEdges(int nodes, const std::vector<CMulticutEdge>& edges) {
  if (nodes < 0) throw std::invalid_argument("multicut: negative node count");
  for (const CMulticutEdge& e : edges)
    if (e.a < 0 || e.b < 0 || e.a >= nodes || e.b >= nodes)
      throw std::invalid_argument("multicut: edge to a node out of range");
}

// One Kernighan-Lin pass between parts a and b (b < 0: a new, empty part):
// nodes move one at a time, the most profitable unlocked one first, and the
// best prefix of the sequence is kept; joining the two parts whole is the
// alternative. Returns the nodes that change sides (empty: no gain).
std::vector<int> pairPass(const CRows& g, const std::vector<int>& labels,
                          const std::vector<int>& partA, const std::vector<int>& partB, int a, int b) {
  std::vector<int> nodes(partA);
  nodes.insert(nodes.end(), partB.begin(), partB.end());
  const int n = static_cast<int>(nodes.size());
  std::unordered_map<int, int> local;
  local.reserve(2 * n);
  for (int i = 0; i < n; ++i) local.emplace(nodes[i], i);
  std::vector<char> side(n), locked(n, 0);
  for (int i = 0; i < n; ++i) side[i] = labels[nodes[i]] == a ? 0 : 1;

  // Calls f(j, cost) for each neighbour j of node i inside the two parts, in
  // the order of i's row.
  auto forNeighbours = [&](int i, auto&& f) {
    const int v = nodes[i];
    for (std::size_t k = g.start[v]; k < g.start[v + 1]; ++k) {
      const int u = g.target[k];
      const int lu = labels[u];
      if (lu != a && (b < 0 || lu != b)) continue;
      const int j = local.at(u);
      if (j != i) f(j, g.cost[k]);
    }
  };

  // gain[i]: decrease of the cost when i changes sides.
  std::vector<double> gain(n, 0.0);
  double joinGain = 0.0;
  for (int i = 0; i < n; ++i) {
    forNeighbours(i, [&](int j, double cost) {
      if (side[j] != side[i]) {
        gain[i] += cost;
        if (side[i] == 0) joinGain += cost;
      } else {
        gain[i] -= cost;
      }
    });
  }
  // Largest gain first, the smaller node on ties; stale entries are skipped.
  using Item = std::pair<double, int>;
  auto lower = [&](const Item& x, const Item& y) {
    if (x.first != y.first) return x.first < y.first;
    return nodes[x.second] > nodes[y.second];
  };
  std::priority_queue<Item, std::vector<Item>, decltype(lower)> queue(lower);
  for (int i = 0; i < n; ++i) queue.push({gain[i], i});
  std::vector<int> order;
  double total = 0.0, best = kTiny;
  std::size_t bestLength = 0;
  while (!queue.empty()) {
    const Item top = queue.top();
    queue.pop();
    const int i = top.second;
    if (locked[i] || top.first != gain[i]) continue;
    locked[i] = 1;
    side[i] ^= 1;
    total += gain[i];
    order.push_back(i);
    if (total > best) {
      best = total;
      bestLength = order.size();
    }
    forNeighbours(i, [&](int j, double cost) {
      if (locked[j]) return;
      gain[j] += side[j] == side[i] ? -2.0 * cost : 2.0 * cost;
      queue.push({gain[j], j});
    });
  }
  std::vector<int> moved;
  if (b >= 0 && joinGain > best) {
    for (int v : partB) moved.push_back(v);
    return moved;
  }
  for (std::size_t k = 0; k < bestLength; ++k) moved.push_back(nodes[order[k]]);
  return moved;
}

}  // namespace

double multicutCost(const std::vector<CMulticutEdge>& edges, const std::vector<int>& labels) {
  double sum = 0.0;
  for (const CMulticutEdge& e : edges)
    if (labels[e.a] != labels[e.b]) sum += e.cost;
  return sum;
}

std::vector<int> greedyAdditiveContraction(int nodes, const std::vector<CMulticutEdge>& edges) {
  checkEdges(nodes, edges);
  // Adjacency as sorted vectors of (node, summed cost): 8 bytes per entry,
  // two entries per edge.
  struct Link {
    int node;
    float cost;
  };
  std::vector<std::vector<Link>> adjacent(nodes);
  {
    std::vector<std::size_t> degree(nodes, 0);
    for (const CMulticutEdge& e : edges)
      if (e.a != e.b) ++degree[e.a], ++degree[e.b];
    for (int v = 0; v < nodes; ++v) adjacent[v].reserve(degree[v]);
  }
  for (const CMulticutEdge& e : edges)
    if (e.a != e.b) {
      adjacent[e.a].push_back({e.b, e.cost});
      adjacent[e.b].push_back({e.a, e.cost});
    }
  auto byNode = [](const Link& x, const Link& y) { return x.node < y.node; };
#pragma omp parallel for schedule(dynamic, 64)
  for (int v = 0; v < nodes; ++v) {
    std::vector<Link>& list = adjacent[v];
    // Parallel edges add up, in input order.
    std::stable_sort(list.begin(), list.end(), byNode);
    std::size_t out = 0;
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (out > 0 && list[out - 1].node == list[k].node)
        list[out - 1].cost += list[k].cost;
      else
        list[out++] = list[k];
    }
    list.resize(out);
    list.shrink_to_fit();
  }
  auto find = [&](int a, int b) -> Link* {
    std::vector<Link>& list = adjacent[a];
    auto it = std::lower_bound(list.begin(), list.end(), Link{b, 0.0f}, byNode);
    return it != list.end() && it->node == b ? &*it : nullptr;
  };
  struct Item {
    float cost;
    int a, b;  // a < b
  };
  // The most attractive edge first; ties go to the smaller node pair.
  auto lower = [](const Item& x, const Item& y) {
    if (x.cost != y.cost) return x.cost < y.cost;
    if (x.a != y.a) return x.a > y.a;
    return x.b > y.b;
  };
  std::priority_queue<Item, std::vector<Item>, decltype(lower)> queue(lower);
  for (int a = 0; a < nodes; ++a)
    for (const Link& l : adjacent[a])
      if (a < l.node && l.cost > 0.0f) queue.push({l.cost, a, l.node});
  std::vector<int> parent(nodes);
  std::iota(parent.begin(), parent.end(), 0);
  std::vector<Link> merged;
  while (!queue.empty()) {
    const Item item = queue.top();
    queue.pop();
    // Entries of contracted nodes or of sums that changed since are stale.
    const Link* current = find(item.a, item.b);
    if (!current || current->cost != item.cost) continue;
    int keep = item.a, gone = item.b;
    if (adjacent[keep].size() < adjacent[gone].size()) std::swap(keep, gone);
    parent[gone] = keep;
    // The union of both lists without the two nodes themselves.
    const std::vector<Link>& k = adjacent[keep];
    const std::vector<Link>& g = adjacent[gone];
    merged.clear();
    std::size_t i = 0, j = 0;
    while (i < k.size() || j < g.size()) {
      if (j == g.size() || (i < k.size() && k[i].node < g[j].node)) {
        if (k[i].node != gone) merged.push_back(k[i]);
        ++i;
      } else if (i == k.size() || g[j].node < k[i].node) {
        if (g[j].node != keep) merged.push_back(g[j]);
        ++j;
      } else {
        merged.push_back({k[i].node, k[i].cost + g[j].cost});
        ++i;
        ++j;
      }
    }
    // The neighbours of the removed node now see the kept one instead.
    for (const Link& l : g) {
      if (l.node == keep) continue;
      std::vector<Link>& list = adjacent[l.node];
      list.erase(std::lower_bound(list.begin(), list.end(), Link{gone, 0.0f}, byNode));
      auto it = std::lower_bound(list.begin(), list.end(), Link{keep, 0.0f}, byNode);
      const Link* sum = &*std::lower_bound(merged.begin(), merged.end(), Link{l.node, 0.0f}, byNode);
      if (it != list.end() && it->node == keep)
        it->cost = sum->cost;
      else
        list.insert(it, {keep, sum->cost});
      if (sum->cost > 0.0f) queue.push({sum->cost, std::min(keep, l.node), std::max(keep, l.node)});
    }
    adjacent[keep].assign(merged.begin(), merged.end());
    std::vector<Link>().swap(adjacent[gone]);
  }
  std::vector<int> labels(nodes);
  for (int v = 0; v < nodes; ++v) {
    int r = v;
    while (parent[r] != r) r = parent[r];
    labels[v] = r;
  }
  renumber(labels);
  return labels;
}

void improveByMoves(int nodes, const std::vector<CMulticutEdge>& edges, std::vector<int>& labels) {
  checkEdges(nodes, edges);
  if (static_cast<int>(labels.size()) != nodes)
    throw std::invalid_argument("multicut: one label per node expected");
  const CRows g(nodes, edges);
  int parts = renumber(labels);
  std::vector<std::vector<int>> members(parts);
  for (int v = 0; v < nodes; ++v) members[labels[v]].push_back(v);
  std::vector<char> changed(parts, 1);

  for (int round = 0; round < 100; ++round) {
    // Tasks: neighbouring parts of which one changed, and every changed part
    // against a new empty one.
    std::vector<std::pair<int, int>> tasks;
    for (int v = 0; v < nodes; ++v)
      for (std::size_t k = g.start[v]; k < g.start[v + 1]; ++k) {
        const int la = labels[v], lb = labels[g.target[k]];
        if (la < lb && (changed[la] || changed[lb])) tasks.push_back({la, lb});
      }
    for (int p = 0; p < parts; ++p)
      if (changed[p] && members[p].size() > 1) tasks.push_back({p, -1});
    std::sort(tasks.begin(), tasks.end());
    tasks.erase(std::unique(tasks.begin(), tasks.end()), tasks.end());
    if (tasks.empty()) break;
    std::fill(changed.begin(), changed.end(), 0);
    bool improved = false;

    // Tasks on disjoint parts do not interact: each batch of them runs in
    // parallel on the labels as they were, and is applied in task order.
    std::vector<char> done(tasks.size(), 0);
    for (std::size_t first = 0; first < tasks.size();) {
      std::vector<int> batch;
      std::vector<char> busy(parts, 0);
      for (std::size_t t = first; t < tasks.size(); ++t) {
        if (done[t]) continue;
        const auto [a, b] = tasks[t];
        if (busy[a] || (b >= 0 && busy[b])) continue;
        busy[a] = 1;
        if (b >= 0) busy[b] = 1;
        done[t] = 1;
        batch.push_back(static_cast<int>(t));
      }
      std::vector<std::vector<int>> moves(batch.size());
      const std::vector<int> none;
#pragma omp parallel for schedule(dynamic)
      for (int k = 0; k < static_cast<int>(batch.size()); ++k) {
        const auto [a, b] = tasks[batch[k]];
        moves[k] = pairPass(g, labels, members[a], b >= 0 ? members[b] : none, a, b);
      }
      for (std::size_t k = 0; k < batch.size(); ++k) {
        if (moves[k].empty()) continue;
        auto [a, b] = tasks[batch[k]];
        if (b < 0) {
          b = parts++;
          members.emplace_back();
          changed.push_back(0);
        }
        for (int v : moves[k]) labels[v] = labels[v] == a ? b : a;
        for (int p : {a, b}) {
          std::vector<int> kept;
          for (int v : members[p])
            if (labels[v] == p) kept.push_back(v);
          members[p].swap(kept);
        }
        for (int v : moves[k]) members[labels[v]].push_back(v);
        for (int p : {a, b}) std::sort(members[p].begin(), members[p].end());
        changed[a] = changed[b] = 1;
        improved = true;
      }
      while (first < tasks.size() && done[first]) ++first;
    }
    if (!improved) break;
  }
  renumber(labels);
}

std::vector<int> exactMulticut(int nodes, const std::vector<CMulticutEdge>& edges) {
  checkEdges(nodes, edges);
  if (nodes > kExactMulticutNodes) throw std::invalid_argument("multicut: too many nodes for the exhaustive search");
  std::vector<double> c(static_cast<std::size_t>(nodes) * nodes, 0.0);
  for (const CMulticutEdge& e : edges)
    if (e.a != e.b) {
      c[static_cast<std::size_t>(e.a) * nodes + e.b] += e.cost;
      c[static_cast<std::size_t>(e.b) * nodes + e.a] += e.cost;
    }
  // Lower bound of what nodes i ... n-1 can still add: their negative
  // edges to earlier nodes.
  std::vector<double> rest(nodes + 1, 0.0);
  for (int i = nodes - 1; i >= 0; --i) {
    rest[i] = rest[i + 1];
    for (int j = 0; j < i; ++j) rest[i] += std::min(0.0, c[static_cast<std::size_t>(i) * nodes + j]);
  }
  std::vector<int> labels(nodes, 0), best(nodes, 0);
  double bestCost = 0.0;  // everything in one part
  std::function<void(int, int, double)> search = [&](int i, int used, double cost) {
    if (cost + rest[i] >= bestCost - kTiny) return;
    if (i == nodes) {
      bestCost = cost;
      best = labels;
      return;
    }
    for (int l = 0; l <= used && l < nodes; ++l) {
      double added = 0.0;
      for (int j = 0; j < i; ++j)
        if (labels[j] != l) added += c[static_cast<std::size_t>(i) * nodes + j];
      labels[i] = l;
      search(i + 1, std::max(used, l + 1), cost + added);
    }
  };
  if (nodes > 0) {
    labels[0] = 0;
    search(1, 1, 0.0);
  }
  renumber(best);
  return best;
}

std::vector<int> solveMulticut(int nodes, const std::vector<CMulticutEdge>& edges) {
  checkEdges(nodes, edges);
  // Connected components are independent problems.
  std::vector<int> root(nodes);
  std::iota(root.begin(), root.end(), 0);
  std::function<int(int)> find = [&](int v) {
    while (root[v] != v) v = root[v] = root[root[v]];
    return v;
  };
  for (const CMulticutEdge& e : edges) {
    const int ra = find(e.a), rb = find(e.b);
    if (ra != rb) root[std::max(ra, rb)] = std::min(ra, rb);
  }
  std::vector<int> component(nodes), index(nodes);
  std::vector<int> size;
  std::unordered_map<int, int> numbered;
  for (int v = 0; v < nodes; ++v) {
    auto it = numbered.emplace(find(v), static_cast<int>(numbered.size())).first;
    component[v] = it->second;
    if (component[v] == static_cast<int>(size.size())) size.push_back(0);
    index[v] = size[component[v]]++;
  }
  const int components = static_cast<int>(size.size());
  if (components == 1) {
    // One component: its local numbering is the node numbering (no copy).
    if (nodes <= kExactMulticutNodes) return exactMulticut(nodes, edges);
    std::vector<int> labels = greedyAdditiveContraction(nodes, edges);
    improveByMoves(nodes, edges, labels);
    return labels;
  }
  std::vector<std::vector<CMulticutEdge>> local(components);
  for (const CMulticutEdge& e : edges)
    local[component[e.a]].push_back({index[e.a], index[e.b], e.cost});
  std::vector<std::vector<int>> result(components);
  // Small components in parallel, large ones one after the other with
  // parallel moves inside.
#pragma omp parallel for schedule(dynamic)
  for (int k = 0; k < components; ++k)
    if (size[k] <= kExactMulticutNodes) result[k] = exactMulticut(size[k], local[k]);
  for (int k = 0; k < components; ++k)
    if (size[k] > kExactMulticutNodes) {
      result[k] = greedyAdditiveContraction(size[k], local[k]);
      improveByMoves(size[k], local[k], result[k]);
    }
  // Parts of different components get different labels.
  std::vector<int> offset(components + 1, 0);
  for (int k = 0; k < components; ++k)
    offset[k + 1] = offset[k] + 1 + *std::max_element(result[k].begin(), result[k].end());
  std::vector<int> labels(nodes);
  for (int v = 0; v < nodes; ++v) labels[v] = offset[component[v]] + result[component[v]][index[v]];
  renumber(labels);
  return labels;
}
