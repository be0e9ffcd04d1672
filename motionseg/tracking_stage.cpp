// Tracking and clustering stage: the track file and the point pictures from
// the cached flow, and the stamps that tell later stages and reruns which
// frames and parameters they belong to.
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "clustering/clustering_multicut.h"
#include "core/utility.h"
#include "media/image_io.h"
#include "motionseg/progress.h"
#include "motionseg/run_files.h"
#include "motionseg/run_state.h"
#include "motionseg/stages.h"
#include "motionseg/windows.h"
#include "tracking/dense_tracker.h"

namespace motionseg {

namespace {

bool pointsComplete(const CRunPaths& paths, int frames) {
  for (int f = 0; f < frames; ++f)
    if (!fileExists(paths.out + "points/" + frameFileName(f))) return false;
  return true;
}

// Removes result pictures of frame numbers from `frames` on (left by a run
// over more frames).
void removePicturesFrom(const std::string& folder, int frames) {
  for (const std::string& file : utility::dir(folder + "*.png")) {
    const std::string name = file.substr(folder.size());
    const int f = std::atoi(name.c_str());
    if (f >= frames || name.size() != 9) removeFile(file);
  }
}

// Windowed clustering of the whole range with the clusterer of the single
// graph; the labels of every window go to the run folder for the dense step
// and the summary.
void clusterInWindows(const Options& options, const CFrameSource& source,
                      std::vector<CTrack>& tracks, const CRunPaths& paths, CProgress& progress) {
  WindowClustering p;
  p.frames = source.frameCount();
  p.window = options.window;
  p.overlap = windowOverlap(options);
  p.spacing = options.spacing;
  p.width = source.width();
  p.height = source.height();
  p.regions = options.regions;
  p.nu = options.nu;
  p.clustering = options.clustering;
  p.merge = options.merge;
  const WindowedLabels labels = clusterWindows(
      tracks, p,
      [&](int done, int total) {
        progress.report("clustering", done, total);
        progress.checkCancel();
      },
      [&] { progress.checkCancel(); });
  writeFileAtomic(windowsFile(paths), windowsText(labels));
}

}  // namespace

void trackAndClusterOf(const Options& options, CFrameSource& source, CProgress& progress) {
  const CRunPaths paths = runPaths(options);
  makeWritableDirectory(paths.out);
  makeWritableDirectory(paths.state);
  const int frames = source.frameCount();
  const CRunStamps stamps(paths, options, source);

  const bool tracksDone =
      stamps.tracksCurrent() && fileExists(tracksFile(paths)) && pointsComplete(paths, frames);
  if (!tracksDone) {
    stamps.remove();
    removeRecords(paths, "tracking");
    computeFlowOf(options, source, 0, frames - 1, progress);
    progress.checkCancel();

    CVector<std::string> names(frames);
    for (int f = 0; f < frames; ++f) names(f) = source.description() + " frame " + std::to_string(f);
    CUnitClock clock("tracking", 0, frames, paths, stamps);
    TrackingVelo tracker(names, 0, frames, options.spacing);
    tracker.mFlowDir = paths.flow;
    tracker.mFrameReader = [&](int index, CTensor<float>& frame) {
      progress.checkCancel();
      progress.report("tracking", index, frames);
      clock.decode(source, index, frame);
    };
    tracker.run();
    progress.report("tracking", frames, frames);
    progress.checkCancel();

    progress.report("clustering", 0, 1);
    clock.switchTo("clustering");
    const std::unique_ptr<ClusteringVelo> clustering =
        makeClustering(options.clustering, CMergeRule::parse(options.merge), 0, frames,
                       options.spacing, source.width(), source.height(), options.regions, options.nu);
    clustering->mCheckpoint = [&] { progress.checkCancel(); };
    removeFile(windowsFile(paths));
    if (activeWindow(options, frames) > 0)
      clusterInWindows(options, source, tracker.mTracks, paths, progress);
    else
      clustering->run(tracker.mTracks);
    progress.report("clustering", 1, 1);
    progress.checkCancel();

    std::ostringstream text;
    NTrackFile::write(text, frames, tracker.mTracks);
    writeFileAtomic(tracksFile(paths), text.str());

    const std::string points = paths.out + "points/";
    makeWritableDirectory(points);
    removePicturesFrom(points, frames);
    CTensor<float> picture;
    for (int f = 0; f < frames; ++f) {
      progress.checkCancel();
      clustering->drawSegments(tracker.mTracks, f, source.width(), source.height(), picture);
      media::writePNG(points + frameFileName(f), picture);
    }
    clock.record();
    stamps.writeTracks();
  }
  if (!stamps.denseCurrent()) {
    // Masks of other parameters or other trajectories are stale.
    const std::string masks = paths.out + "masks/";
    makeWritableDirectory(masks);
    for (const std::string& file : utility::dir(masks + "*.png")) removeFile(file);
    removeRecords(paths, "dense");
    stamps.writeDense();
  }
}

}  // namespace motionseg
