/*
 * Computes a maximum flow and minimum cut on caller-owned node and arc arrays. Build in this
 * order: add_nodes(), add_edges(), then terminal weights, then run_maxflow() or apply_maxflow().
 * run() repeatedly takes an active node, grows its tree along arcs with residual capacity until it
 * reaches the other tree, and hands the connecting arc to push_path(). push_path() saturates
 * links, which turns nodes into orphans, and adopt_orphans() re-attaches them. The active queue,
 * the orphan list (allocated from a DBlock that lives only during run()) and the TIME stamps for
 * distances are shared by all these steps.
 */
#include "clustering/graphcut/graph.h"

namespace {

// These are marker values, never dereferenced; every walk up parent links compares against them
// before it reads parent->head.
Graph::arc_st* const TERMINAL = Graph::terminalMarker();
Graph::arc_st* const ORPHAN = Graph::orphanMarker();

}  // namespace

Graph::Graph(node_st* nodes, arc_st* arcs, int numNodes, void (*err)(char*))
    : mErrorFunction(err), mArcs(arcs), mNodes(nodes), mNumNodes(numNodes) {}

// add_nodes() must run before add_edges(), because it resets each node's first pointer, which
// would drop every arc linked earlier.
void Graph::add_nodes() {
  for (int k = 0; k < mNumNodes; k++) {
    mNodes[k].first = nullptr;
    mNodes[k].tr_cap = 0;
    mNodes[k].conflict_time = -1;
  }
}

// Pair k uses arcs 2k and 2k+1, so arcs must hold 2 * numPairs entries and every index in pairs
// must lie in [0, numNodes). Each arc is pushed onto the front of its tail's list, so later pairs
// come first when a node's arcs are iterated.
void Graph::add_edges(const int* pairs, int numPairs) {
  for (int k = 0; k < numPairs; k++) {
    node_st* p = mNodes + pairs[2 * k];
    node_st* q = mNodes + pairs[2 * k + 1];
    arc_st* a = mArcs + 2 * k;
    arc_st* aRev = a + 1;
    a->sister = aRev;
    aRev->sister = a;
    a->next = p->first;
    p->first = a;
    aRev->next = q->first;
    q->first = aRev;
    a->head = q;
    aRev->head = p;
    a->r_cap = 0;
    aRev->r_cap = 0;
  }
}

// The amount common to both terminal capacities can always flow through the node, so it is counted
// as flow and only the difference is kept. This overwrites tr_cap rather than adding to it.
// Example: (3, 1) adds 1 to the flow and leaves tr_cap 2.
void Graph::set_tweights(int node, captype capSource, captype capSink) {
  mFlow += (capSource < capSink) ? capSource : capSink;
  mNodes[node].tr_cap = capSource - capSink;
}

// The existing residual is folded back into its own side first. Example: with tr_cap 1, adding (0,
// 0.75) becomes (1, 0.75), which adds 0.75 to the flow and leaves tr_cap 0.25.
void Graph::add_tweights(int node, captype capSource, captype capSink) {
  captype delta = mNodes[node].tr_cap;
  if (delta > 0) capSource += delta;
  else capSink -= delta;
  set_tweights(node, capSource, capSink);
}

// Free nodes (null parent) count as SINK, so only nodes in the source tree report SOURCE.
Graph::termtype Graph::what_segment(int node) const {
  const node_st& i = mNodes[node];
  return (i.parent && !i.is_sink) ? SOURCE : SINK;
}

// List 1 collects set_active() calls, and list 0 is consumed; when list 0 runs dry, list 1 takes
// its place. A node that lost its tree while queued is dropped here.
Graph::node_st* Graph::next_active() {
  for (;;) {
    node_st* i = mQueueFirst[0];
    if (!i) {
      mQueueFirst[0] = i = mQueueFirst[1];
      mQueueLast[0] = mQueueLast[1];
      mQueueFirst[1] = mQueueLast[1] = nullptr;
      if (!i) return nullptr;
    }
    if (i->next == i) mQueueFirst[0] = mQueueLast[0] = nullptr;
    else mQueueFirst[0] = i->next;
    i->next = nullptr;
    if (i->parent) return i;
  }
}

// Augmentation puts orphans at the front. Orphan processing appends with add_orphan_back(), so
// adopt_orphans() meets those orphans in the next generation.
void Graph::add_orphan_front(node_st* i) {
  nodeptr_st* np = mNodeptrBlock->New();
  np->ptr = i;
  np->next = mOrphanFirst;
  mOrphanFirst = np;
  if (!mOrphanLast) mOrphanLast = np;
}

void Graph::add_orphan_back(node_st* i) {
  nodeptr_st* np = mNodeptrBlock->New();
  np->ptr = i;
  np->next = nullptr;
  if (mOrphanLast) mOrphanLast->next = np;
  else mOrphanFirst = np;
  mOrphanLast = np;
}

// Both trees start from the terminal-linked nodes; only the nodes that are
// queued differ between the two computations.
void Graph::initTrees(bool queueSinkNodes) {
  // Resetting TS to 0 and TIME to 0 marks every stored DIST as stale. Nodes with tr_cap 0 start
  // outside both trees.
  mQueueFirst[0] = mQueueLast[0] = nullptr;
  mQueueFirst[1] = mQueueLast[1] = nullptr;
  mOrphanFirst = mOrphanLast = nullptr;
  for (int k = 0; k < mNumNodes; k++) {
    node_st* i = mNodes + k;
    i->next = nullptr;
    i->TS = 0;
    if (i->tr_cap > 0) {
      i->is_sink = 0;
      i->parent = TERMINAL;
      set_active(i);
      i->DIST = 1;
    } else if (i->tr_cap < 0) {
      i->is_sink = 1;
      i->parent = TERMINAL;
      if (queueSinkNodes) set_active(i);
      i->DIST = 1;
    } else {
      i->parent = nullptr;
    }
  }
  TIME = 0;
}

void Graph::setup() { initTrees(true); }

// The sink tree is not grown: sink-linked nodes are not queued.
void Graph::maxflow_init() { initTrees(false); }

// In the source tree, flow runs from parent to child, against the parent arc, so the sister's
// capacity limits it. In the sink tree, flow runs along the parent arc itself. Example: source
// root tr 5, arc 10, sink root tr -2 gives a bottleneck of 2.
Graph::node_st* Graph::push_path(arc_st* middle_arc, captype& bottleneck) {
  node_st* i;
  arc_st* a;

  // Bottleneck: middle arc, source path, source capacity, sink path, sink
  // capacity.
  bottleneck = middle_arc->r_cap;
  for (i = middle_arc->sister->head;; i = a->head) {
    a = i->parent;
    if (a == TERMINAL) break;
    if (bottleneck > a->sister->r_cap) bottleneck = a->sister->r_cap;
  }
  if (bottleneck > i->tr_cap) bottleneck = i->tr_cap;
  for (i = middle_arc->head;; i = a->head) {
    a = i->parent;
    if (a == TERMINAL) break;
    if (bottleneck > a->r_cap) bottleneck = a->r_cap;
  }
  if (bottleneck > -i->tr_cap) bottleneck = -i->tr_cap;

  middle_arc->sister->r_cap += bottleneck;
  middle_arc->r_cap -= bottleneck;

  // Any tree link left with zero residual breaks the tree there, and the node below it becomes an
  // orphan. The source root becomes one too when its tr_cap reaches zero.
  for (i = middle_arc->sister->head;; i = a->head) {
    a = i->parent;
    if (a == TERMINAL) break;
    a->r_cap += bottleneck;
    a->sister->r_cap -= bottleneck;
    if (!a->sister->r_cap) {
      i->parent = ORPHAN;
      add_orphan_front(i);
    }
  }
  i->tr_cap -= bottleneck;
  if (!i->tr_cap) {
    i->parent = ORPHAN;
    add_orphan_front(i);
  }

  for (i = middle_arc->head;; i = a->head) {
    a = i->parent;
    if (a == TERMINAL) break;
    a->sister->r_cap += bottleneck;
    a->r_cap -= bottleneck;
    if (!a->r_cap) {
      i->parent = ORPHAN;
      add_orphan_front(i);
    }
  }
  // The sink root's negative tr_cap moves toward zero, and the callers decide what a drained sink
  // root becomes.
  i->tr_cap += bottleneck;
  return i;
}

void Graph::do_augment(arc_st* middle_arc) {
  captype bottleneck;
  node_st* bottom = push_path(middle_arc, bottleneck);
  // In a full run, a drained sink root must find a new parent inside the sink tree.
  if (!bottom->tr_cap) {
    bottom->parent = ORPHAN;
    add_orphan_front(bottom);
  }
  mFlow += bottleneck;
}

void Graph::augment(arc_st* middle_arc) {
  captype bottleneck;
  node_st* bottom = push_path(middle_arc, bottleneck);
  // A drained sink-linked node becomes free, so the source tree may take it.
  if (!bottom->tr_cap) bottom->parent = nullptr;
  mFlow += bottleneck;
}

// Walks up from j, counting steps, until it reaches a node stamped in this TIME (whose DIST is
// added), the terminal, or an orphan, which rejects the candidate.
void Graph::considerParent(arc_st* a0, node_st* j, arc_st*& a0_min, int& d_min) {
  // Distance of j to its tree's terminal, or infinite if it hangs below an
  // orphan.
  int d = 0;
  for (;;) {
    if (j->TS == TIME) {
      d += j->DIST;
      break;
    }
    arc_st* a = j->parent;
    d++;
    if (a == TERMINAL) {
      j->TS = TIME;
      j->DIST = 1;
      break;
    }
    if (a == ORPHAN) {
      d = INFINITE_D;
      break;
    }
    j = a->head;
  }
  if (d < INFINITE_D) {
    if (d < d_min) {
      a0_min = a0;
      d_min = d;
    }
    // Stamp the path so later walks in this pass stop early.
    for (j = a0->head; j->TS != TIME; j = j->parent->head) {
      j->TS = TIME;
      j->DIST = d--;
    }
  }
}

// A source-tree parent must be able to push into i, so the arc from j to i (a0->sister) needs
// residual capacity. Among valid candidates, the one with the shortest distance is kept.
void Graph::process_source_orphan(node_st* i) {
  arc_st* a0_min = nullptr;
  int d_min = INFINITE_D;

  for (arc_st* a0 = i->first; a0; a0 = a0->next) {
    if (!a0->sister->r_cap) continue;
    node_st* j = a0->head;
    if (j->is_sink || !j->parent) continue;
    considerParent(a0, j, a0_min, d_min);
  }

  if ((i->parent = a0_min)) {
    i->TS = TIME;
    i->DIST = d_min + 1;
    return;
  }

  // No new parent: i leaves the tree, its children become orphans.
  i->TS = 0;
  for (arc_st* a0 = i->first; a0; a0 = a0->next) {
    node_st* j = a0->head;
    arc_st* a = j->parent;
    if (j->is_sink || !a) continue;
    // Re-queued neighbours can grow the source tree back into i's area later.
    if (a0->sister->r_cap) set_active(j);
    if (a != TERMINAL && a != ORPHAN && a->head == i) {
      j->parent = ORPHAN;
      add_orphan_back(j);
    }
  }
}

// The mirror of the source case: sink flow runs from i toward j, so a0 itself needs residual
// capacity.
void Graph::process_sink_orphan(node_st* i) {
  arc_st* a0_min = nullptr;
  int d_min = INFINITE_D;

  for (arc_st* a0 = i->first; a0; a0 = a0->next) {
    if (!a0->r_cap) continue;
    node_st* j = a0->head;
    if (!j->is_sink || !j->parent) continue;
    considerParent(a0, j, a0_min, d_min);
  }

  if ((i->parent = a0_min)) {
    i->TS = TIME;
    i->DIST = d_min + 1;
    return;
  }

  i->TS = 0;
  for (arc_st* a0 = i->first; a0; a0 = a0->next) {
    node_st* j = a0->head;
    arc_st* a = j->parent;
    if (!j->is_sink || !a) continue;
    if (a0->r_cap) set_active(j);
    if (a != TERMINAL && a != ORPHAN && a->head == i) {
      j->parent = ORPHAN;
      add_orphan_back(j);
    }
  }
}

void Graph::adopt_orphans() {
  // Generation by generation: orphans found while a list is processed form
  // the next list.
  while (mOrphanFirst) {
    nodeptr_st* np = mOrphanFirst;
    mOrphanFirst = mOrphanLast = nullptr;
    while (np) {
      nodeptr_st* next = np->next;
      node_st* i = np->ptr;
      // Each entry is freed before its node is processed, so orphans found meanwhile can reuse the
      // entry.
      mNodeptrBlock->Delete(np);
      np = next;
      if (i->is_sink) process_sink_orphan(i);
      else process_source_orphan(i);
    }
  }
}

Graph::flowtype Graph::run(bool sourceOnly) {
  DBlock<nodeptr_st> block(128, mErrorFunction);
  mNodeptrBlock = &block;

  node_st* current = nullptr;
  for (;;) {
    // The current node keeps growing after an augmentation until it finds no more arcs into the
    // other tree. If adoption removed it from the tree, the queue supplies the next node.
    node_st* i = current;
    if (i) {
      i->next = nullptr;
      if (!i->parent) i = nullptr;
    }
    if (!i) {
      i = next_active();
      if (!i) break;
    }

    // Growth; a is the arc from the source tree into the sink tree.
    arc_st* a = nullptr;
    if (!i->is_sink) {
      for (a = i->first; a; a = a->next) {
        if (!a->r_cap) continue;
        node_st* j = a->head;
        if (!j->parent) {
          j->is_sink = 0;
          j->parent = a->sister;
          j->TS = i->TS;
          j->DIST = i->DIST + 1;
          set_active(j);
        } else if (j->is_sink) {
          break;
        } else if (j->TS <= i->TS && j->DIST > i->DIST) {
          j->parent = a->sister;
          j->TS = i->TS;
          j->DIST = i->DIST + 1;
        }
      }
    } else if (!sourceOnly) {
      for (a = i->first; a; a = a->next) {
        if (!a->sister->r_cap) continue;
        node_st* j = a->head;
        if (!j->parent) {
          j->is_sink = 1;
          j->parent = a->sister;
          j->TS = i->TS;
          j->DIST = i->DIST + 1;
          set_active(j);
        } else if (!j->is_sink) {
          // The arc is swapped so that it always points from the source tree into the sink tree,
          // as push_path() expects.
          a = a->sister;
          break;
        } else if (j->TS <= i->TS && j->DIST > i->DIST) {
          j->parent = a->sister;
          j->TS = i->TS;
          j->DIST = i->DIST + 1;
        }
      }
    }

    // Advancing TIME invalidates distance stamps made before this growth step.
    TIME++;

    if (a) {
      // Keep i as the current node; marking it queued keeps it out of the
      // queue meanwhile.
      i->next = i;
      current = i;
      if (sourceOnly) augment(a);
      else do_augment(a);
      adopt_orphans();
    } else {
      current = nullptr;
    }
  }

  mNodeptrBlock = nullptr;
  return mFlow;
}

// The argument is ignored; the search state is always rebuilt from scratch.
Graph::flowtype Graph::run_maxflow(int) {
  setup();
  return run(false);
}

// With init 0, no reset is done, so the tree links and queue the caller left must be valid.
Graph::flowtype Graph::apply_maxflow(int init) {
  if (init) maxflow_init();
  return run(true);
}
