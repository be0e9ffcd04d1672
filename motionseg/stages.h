// The stages of a run, each over a frame source and a run folder: flow into
// the cache, tracking and clustering, dense labels, and the assembly of the
// overlay video and the summary. segment() and the units of work in
// pipeline.cpp call them; each skips what is already complete.
#ifndef MOTIONSEG_STAGES_H
#define MOTIONSEG_STAGES_H

#include <cstdint>
#include <string>
#include <vector>

#include "motionseg/pipeline.h"

namespace motionseg {

class CProgress;

// flow_cache.cpp: forward and backward flow of pairs [firstPair, endPair).
void computeFlowOf(const Options& options, CFrameSource& source, int firstPair, int endPair,
                   CProgress& progress);

// tracking_stage.cpp: the track file and the point pictures (computing the
// missing flow first); masks of other trajectories or parameters are removed.
void trackAndClusterOf(const Options& options, CFrameSource& source, CProgress& progress);
// The same work of a windowed range in units that may run in separate
// processes: the trajectories (saved in the run's state folder), the
// clustering of window w (saved likewise), and the link of all windows,
// which writes what trackAndClusterOf writes, byte for byte, and removes
// the saved files. EArgumentError for a range of one graph.
void trackWindowedOf(const Options& options, CFrameSource& source, CProgress& progress);
void clusterWindowOf(const Options& options, CFrameSource& source, int w, CProgress& progress);
void linkWindowsOf(const Options& options, CFrameSource& source, CProgress& progress);

// dense_stage.cpp: the masks of frames [first, end).
void densifyFramesOf(const Options& options, CFrameSource& source, int first, int end,
                     CProgress& progress);
// Cluster label + 1 in 8 bits; labels beyond 254 share the last value.
std::uint8_t maskValue(int label);

// assembly.cpp: overlay video and summary.json; keepMasks, when given,
// receives every mask in frame order.
struct CAssembled {
  std::vector<ClusterInfo> clusters;
  std::string summary;
};
CAssembled assembleOf(const Options& options, CFrameSource& source, CProgress& progress,
                      std::vector<std::uint8_t>* keepMasks);

}  // namespace motionseg

#endif  // MOTIONSEG_STAGES_H
