// The pipeline's entry points: segment() and the units of work over the
// stages (stages.h), with the checks and the frame source they share.
#include "motionseg/pipeline.h"

#include <omp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "clustering/merge_rule.h"
#include "motionseg/frame_source.h"
#include "motionseg/options.h"
#include "motionseg/progress.h"
#include "motionseg/run_files.h"
#include "motionseg/run_state.h"
#include "motionseg/stages.h"
#include "tracking/flow_pair.h"

#ifndef MOTIONSEG_VERSION
#define MOTIONSEG_VERSION "unknown"
#endif

namespace motionseg {

const char* version() { return MOTIONSEG_VERSION; }

namespace {

// The checks of the option table, and the thread count set for the run.
void prepareRun(const Options& o) {
  checkOptions(o);
  if (o.threads > 0) omp_set_num_threads(o.threads);
}

// The source of a unit: the caller's, or opened from the options.
CFrameSource& sourceOf(const Options& options, CFrameSource* given,
                       std::unique_ptr<CFrameSource>& owned) {
  if (given != nullptr) return *given;
  owned = openFrameSource(options.input, options.start, options.frames, options.width);
  return *owned;
}

// A private folder for runs that keep their results in memory only.
class CTempDir {
 public:
  CTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/motionseg-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) throw EFileError(pattern + ": cannot create a temporary folder");
    mPath = name.data();
  }
  ~CTempDir() {
    std::error_code error;
    std::filesystem::remove_all(mPath, error);
  }
  const std::string& path() const { return mPath; }

 private:
  std::string mPath;
};

// One unit of work: the options checked, progress set up and the frames
// opened from the options, then the stage.
template <class Stage>
void runUnit(const Options& options, Stage stage) {
  prepareRun(options);
  CProgress progress(options);
  std::unique_ptr<CFrameSource> owned;
  stage(sourceOf(options, nullptr, owned), progress);
}

}  // namespace

void flowPair(const CTensor<float>& frame1, const CTensor<float>& frame2, CTensor<float>& forward,
              CTensor<float>& backward) {
  if (frame1.xSize() != frame2.xSize() || frame1.ySize() != frame2.ySize())
    throw EArgumentError("the two frames differ in size");
  if (frame1.xSize() < 1 || frame1.ySize() < 1) throw EArgumentError("empty frames");
  CFlowFrame first, second;
  first.mImage = frame1;
  second.mImage = frame2;
  first.prepare();
  second.prepare();
  flowBothWays(first, second, forward, backward);
}

void computeFlow(const Options& options, int firstPair, int endPair) {
  runUnit(options, [&](CFrameSource& source, CProgress& progress) {
    computeFlowOf(options, source, firstPair, endPair, progress);
  });
}

void trackAndCluster(const Options& options) {
  runUnit(options, [&](CFrameSource& source, CProgress& progress) {
    trackAndClusterOf(options, source, progress);
  });
}

void trackForWindows(const Options& options) {
  runUnit(options, [&](CFrameSource& source, CProgress& progress) {
    trackWindowedOf(options, source, progress);
  });
}

void clusterOneWindow(const Options& options, int w) {
  runUnit(options, [&](CFrameSource& source, CProgress& progress) {
    clusterWindowOf(options, source, w, progress);
  });
}

void linkWindowClusters(const Options& options) {
  runUnit(options, [&](CFrameSource& source, CProgress& progress) {
    linkWindowsOf(options, source, progress);
  });
}

void densifyFrames(const Options& options, int first, int end) {
  runUnit(options, [&](CFrameSource& source, CProgress& progress) {
    densifyFramesOf(options, source, first, end, progress);
  });
}

void assemble(const Options& options) {
  runUnit(options, [&](CFrameSource& source, CProgress& progress) {
    assembleOf(options, source, progress, nullptr);
  });
}

Result segment(const Options& options, CFrameSource* source) {
  prepareRun(options);
  CProgress progress(options);
  std::unique_ptr<CFrameSource> owned;
  CFrameSource& frames = sourceOf(options, source, owned);

  // Without an output folder the run works in a private temporary one.
  std::unique_ptr<CTempDir> temp;
  Options run = options;
  if (run.outDir.empty()) {
    temp = std::make_unique<CTempDir>();
    run.outDir = temp->path();
  }
  makeWritableDirectory(run.outDir);
  checkOverlay(frames, run.outDir);

  const int n = frames.frameCount();
  // The flow is computed (or found in the cache) by the tracking unit, and
  // only when the trajectories are not already there.
  trackAndClusterOf(run, frames, progress);
  densifyFramesOf(run, frames, 0, n, progress);
  Result result;
  CAssembled assembled = assembleOf(run, frames, progress, run.keepMasks ? &result.masks : nullptr);

  result.width = frames.width();
  result.height = frames.height();
  result.frames = n;
  result.frameRate = frames.frameRate();
  readTracks(runPaths(run), n, result.tracks);
  std::set<int> labels;
  for (const NTrackFile::Trajectory& t : result.tracks) labels.insert(t.label);
  result.labels.assign(labels.begin(), labels.end());
  result.clusters = std::move(assembled.clusters);
  result.summaryJson = std::move(assembled.summary);
  return result;
}

}  // namespace motionseg
