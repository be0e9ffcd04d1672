// Minimum-cost multicut: a partition of a graph's nodes that minimises the
// summed cost of the edges between different parts. A positive cost asks
// for its two ends to stay together, a negative one for them to be apart;
// the number of parts follows from the costs.
//
// solveMulticut solves components of at most kExactMulticutNodes nodes
// exactly and larger ones by greedy additive edge contraction followed by
// Kernighan-Lin-style moves of nodes between neighbouring parts (and into
// new parts, and joins of whole parts). Results do not depend on the number
// of threads.
#ifndef CLUSTERING_MULTICUT_H
#define CLUSTERING_MULTICUT_H

#include <vector>

struct CMulticutEdge {
  int a, b;    // nodes, a != b
  float cost;  // paid when a and b end in different parts
};

const int kExactMulticutNodes = 10;

// Summed cost of the edges whose ends have different labels.
double multicutCost(const std::vector<CMulticutEdge>& edges, const std::vector<int>& labels);

// Labels 0 ... k-1 per node, parts numbered in order of their smallest node.
std::vector<int> solveMulticut(int nodes, const std::vector<CMulticutEdge>& edges);

// The two stages of the heuristic, for tests and benchmarks: contraction of
// the most attractive edge while one is positive (parallel edges add up),
// and the moves that improve a labelling in place until none does.
std::vector<int> greedyAdditiveContraction(int nodes, const std::vector<CMulticutEdge>& edges);
void improveByMoves(int nodes, const std::vector<CMulticutEdge>& edges, std::vector<int>& labels);
// Exhaustive search with pruning; nodes <= kExactMulticutNodes.
std::vector<int> exactMulticut(int nodes, const std::vector<CMulticutEdge>& edges);

#endif  // CLUSTERING_MULTICUT_H
