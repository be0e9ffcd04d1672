// CEdge: one weighted edge of the trajectory affinity graph.
#ifndef CLUSTERING_EDGE_H
#define CLUSTERING_EDGE_H

#include <cstdint>

struct CEdge {
  int32_t target;  // index of the other trajectory
  float weight;    // affinity
};

#endif  // CLUSTERING_EDGE_H
