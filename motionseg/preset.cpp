#include "motionseg/preset.h"

#include <algorithm>
#include <sstream>

namespace motionseg {

namespace {
// Mean L1 change of a pixel's label weights over 10 iterations below which
// the fast preset's dense solver stops: warm-started frames settle near
// 0.004 and frames from the uniform start stay far above it (README).
const float kFastStopChange = 0.004f;
}  // namespace

const std::vector<std::string>& presetNames() {
  static const std::vector<std::string> names = {"accurate", "fast"};
  return names;
}

void checkPreset(const std::string& preset) {
  const std::vector<std::string>& names = presetNames();
  if (std::find(names.begin(), names.end(), preset) != names.end()) return;
  std::string problem = "must be one of";
  for (const std::string& name : names) problem += " " + name;
  throw EArgumentError("preset", problem + ", not \"" + preset + "\"");
}

CFlowParameters presetFlowParameters(const std::string& preset) {
  checkPreset(preset);
  CFlowParameters p;
  if (preset == "fast") {
    // Fewer pyramid levels cost almost no flow accuracy; fewer iterations
    // and full-resolution solves do (bench/preset_bench).
    p.eta = 0.75f;
  }
  return p;
}

std::string presetFlowStamp(const std::string& preset) {
  checkPreset(preset);
  if (preset == "accurate") return std::string();
  const CFlowParameters p = presetFlowParameters(preset);
  std::ostringstream s;
  s << "flow preset " << preset << " eta " << p.eta << " outer " << p.outerIterations << " inner "
    << p.innerIterations << " full " << p.fullResolutionSolves << "\n";
  return s.str();
}

int denseIterations(const Options& options) {
  checkPreset(options.preset);
  if (options.preset == "fast") return std::max(1, options.iterations / 3);
  return options.iterations;
}

DenseSchedule denseSchedule(const Options& options) {
  DenseSchedule s;
  s.iterations = denseIterations(options);
  if (options.preset == "fast") {
    s.checkEvery = 10;
    s.stopChange = kFastStopChange;
    s.warmChain = 10;
  }
  return s;
}

}  // namespace motionseg
