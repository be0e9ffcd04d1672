// Presets: named trade-offs between time and quality. "accurate" runs the
// flow and the dense solver as the core programs do; "fast" runs the same
// methods on a cheaper schedule (bench/preset_bench prints what each costs
// and gives up). Tracking and clustering are the same in both.
#ifndef MOTIONSEG_PRESET_H
#define MOTIONSEG_PRESET_H

#include <string>
#include <vector>

#include "flow/flow_parameters.h"
#include "motionseg/pipeline.h"

namespace motionseg {

// The presets, as the option table offers them.
const std::vector<std::string>& presetNames();
// EArgumentError ("preset must be one of accurate fast, not ...") unless the
// name is one of presetNames().
void checkPreset(const std::string& preset);
// The settings of the variational flow solves of the preset.
CFlowParameters presetFlowParameters(const std::string& preset);
// What identifies the flow of the preset in the flow cache and the stamps:
// empty for "accurate" (so caches of earlier runs stay valid), else a line
// naming the preset and its flow settings.
std::string presetFlowStamp(const std::string& preset);
// Iterations the dense solver runs: options.iterations, a third of it
// (at least 1) for "fast".
int denseIterations(const Options& options);

// How the dense stage runs the solver beyond the iteration count.
struct DenseSchedule {
  int iterations = 0;    // at most, per frame
  int checkEvery = 0;    // stopping rule (PDseg::mCheckEvery); 0: none
  float stopChange = 0;  // PDseg::mStopChange
  // Warm start: 0 solves every frame from the uniform labelling; K > 1
  // starts frame f from the solution of frame f - 1 moved along the flow,
  // except at f = 0, K, 2K, ... (counted from the first frame of the run).
  // A unit of frames that begins inside a chain solves the frames before it
  // from the chain's start first, so the masks do not depend on how the
  // frames are split into units or on what an earlier, interrupted run left.
  int warmChain = 0;
};
// accurate: options.iterations, no rule, no warm start (the dense program's
// run); fast: denseIterations(options) at most, checked every 10
// iterations, chains of 10 frames.
DenseSchedule denseSchedule(const Options& options);

}  // namespace motionseg

#endif  // MOTIONSEG_PRESET_H
