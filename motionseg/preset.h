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

}  // namespace motionseg

#endif  // MOTIONSEG_PRESET_H
