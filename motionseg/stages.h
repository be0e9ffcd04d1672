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
// Mask value of a cluster label: label + 1 (0 is no label). Masks are
// 8-bit grey PNG while every label of the run is at most kMaxByteLabel, and
// 16-bit grey PNG otherwise, so that no two objects share a value; labels
// beyond kMaxMaskLabel are refused.
const int kMaxByteLabel = 254;
const int kMaxMaskLabel = 65534;
std::uint16_t maskValue(int label);

// assembly.cpp: overlay video and summary.json; keepMasks, when given,
// receives every mask in frame order.
struct CAssembled {
  std::vector<ClusterInfo> clusters;
  std::string summary;
};
CAssembled assembleOf(const Options& options, CFrameSource& source, CProgress& progress,
                      std::vector<std::uint16_t>* keepMasks);

}  // namespace motionseg

#endif  // MOTIONSEG_STAGES_H
