// Maximum flow / minimum s-t cut on a graph whose node and arc storage
// belongs to the caller.
//
// Augmenting paths are found with two search trees grown from the terminals;
// after an augmentation the trees are kept and only the nodes cut off from
// them (orphans) are re-attached. Terminal capacities are folded into one
// value per node (tr_cap > 0: residual capacity from the source, < 0: to the
// sink). Arc pair i of add_edges() occupies arcs[2i] (p -> q) and
// arcs[2i + 1] (q -> p).
//
// apply_maxflow() grows the source tree only and can continue from the search
// state a caller left behind (apply_maxflow(0)): a caller that changed
// terminal capacities sets the changed nodes as terminal-linked (parent =
// TERMINAL, is_sink as the sign says, source-linked ones queued with
// set_active()) or free (parent = null), and must do the same for every node
// of the previous source tree, whose tree links would otherwise be stale.
#ifndef CLUSTERING_GRAPHCUT_GRAPH_H
#define CLUSTERING_GRAPHCUT_GRAPH_H

#include "clustering/graphcut/block.h"

class Graph {
 public:
  typedef float captype;
  // Flow totals are accumulated in the capacity type: fractional
  // augmentations must not be lost.
  typedef float flowtype;

  enum termtype { SOURCE = 0, SINK = 1 };

  struct arc_st;

  struct node_st {
    arc_st* first;        // first outgoing arc
    arc_st* parent;       // tree parent arc, TERMINAL, ORPHAN or null
    node_st* next;        // active queue link (last queued node: itself)
    int TS;               // time stamp of DIST
    int DIST;             // distance to the terminal
    short is_sink;        // 0: source tree, 1: sink tree
    short conflict_time;  // for the multi-label optimiser; -1 initially
    captype tr_cap;       // residual terminal capacity
  };

  struct arc_st {
    node_st* head;    // node the arc points to
    arc_st* next;     // next outgoing arc of the same tail
    arc_st* sister;   // reverse arc
    captype r_cap;    // residual capacity
    captype cap;      // capacity set by the caller; not used here
  };

  struct nodeptr_st {
    node_st* ptr;
    nodeptr_st* next;
  };

  // Markers stored in node_st::parent.
  static arc_st* terminalMarker() { return reinterpret_cast<arc_st*>(1); }
  static arc_st* orphanMarker() { return reinterpret_cast<arc_st*>(2); }

  static const int INFINITE_D = 1000000000;

  Graph(node_st* nodes, arc_st* arcs, int numNodes, void (*err)(char*) = nullptr);
  ~Graph() {}

  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // Every node: no arcs, tr_cap = 0, conflict_time = -1.
  void add_nodes();
  // Arc pairs between pairs[2i] and pairs[2i + 1], residual capacities 0.
  void add_edges(const int* pairs, int numPairs);

  void set_tweights(int node, captype capSource, captype capSink);
  void add_tweights(int node, captype capSource, captype capSink);
  termtype what_segment(int node) const;

  // Complete computation from scratch; returns the flow total.
  flowtype run_maxflow(int = 0);
  // Grows only the source tree; init != 0 restarts the search state,
  // init == 0 continues from the state the caller left.
  flowtype apply_maxflow(int init);

  void maxflow_init();
  void setup();

  // Appends a node to the active queue unless it is queued already.
  void set_active(node_st* i) {
    if (!i->next) {
      if (mQueueLast[1]) mQueueLast[1]->next = i;
      else mQueueFirst[1] = i;
      mQueueLast[1] = i;
      i->next = i;
    }
  }

  flowtype flow() const { return mFlow; }
  void set_flow(flowtype f) { mFlow = f; }
  node_st* nodes() const { return mNodes; }
  arc_st* arcs() const { return mArcs; }
  int numNodes() const { return mNumNodes; }

  void augment(arc_st* middle_arc);
  void do_augment(arc_st* middle_arc);
  // Candidate parent arc a0 (to node j) of an orphan: measures j's distance to
  // its terminal and keeps a0 in a0_min when it is the shortest so far.
  void considerParent(arc_st* a0, node_st* j, arc_st*& a0_min, int& d_min);
  void process_source_orphan(node_st* i);
  void process_sink_orphan(node_st* i);

 private:
  node_st* next_active();
  void add_orphan_front(node_st* i);
  void add_orphan_back(node_st* i);
  void adopt_orphans();
  // Bottleneck of the path through middle_arc and the push along its arcs;
  // returns the bottom node.
  node_st* push_path(arc_st* middle_arc, captype& bottleneck);
  flowtype run(bool sourceOnly);
  // setup() and maxflow_init(): queueSinkNodes tells whether sink-linked
  // nodes are queued for growing.
  void initTrees(bool queueSinkNodes);

  DBlock<nodeptr_st>* mNodeptrBlock = nullptr;
  void (*mErrorFunction)(char*);
  flowtype mFlow = 0;
  arc_st* mArcs;
  node_st* mNodes;
  int mNumNodes;
  node_st* mQueueFirst[2] = {nullptr, nullptr};
  node_st* mQueueLast[2] = {nullptr, nullptr};
  nodeptr_st* mOrphanFirst = nullptr;
  nodeptr_st* mOrphanLast = nullptr;
  int TIME = 0;
};

#endif  // CLUSTERING_GRAPHCUT_GRAPH_H
