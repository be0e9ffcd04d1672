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

WindowClustering windowParameters(const Options& options, const CFrameSource& source) {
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
  return p;
}

// The trajectories of the whole range from the cached flow (computing the
// missing flow first).
std::vector<CTrack> trackRange(const Options& options, CFrameSource& source,
                               const CRunPaths& paths, CUnitClock& clock, CProgress& progress) {
  const int frames = source.frameCount();
  computeFlowOf(options, source, 0, frames - 1, progress);
  progress.checkCancel();
  CVector<std::string> names(frames);
  for (int f = 0; f < frames; ++f) names(f) = source.description() + " frame " + std::to_string(f);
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
  return std::move(tracker.mTracks);
}

// The files of the planned units of a windowed range, which the link unit
// removes once the track file is written.
void removeWindowUnitFiles(const CRunPaths& paths) {
  removeFile(trajectoriesFile(paths));
  for (const std::string& file : utility::dir(paths.state + "window-*.labels")) removeFile(file);
}

// The track file, the window labels (windowed runs) and the point pictures
// of the labelled trajectories.
void writeClustered(const Options& options, const CFrameSource& source,
                    const std::vector<CTrack>& tracks, const WindowedLabels* windows,
                    const CRunPaths& paths, CProgress& progress) {
  const int frames = source.frameCount();
  if (windows != nullptr) writeFileAtomic(windowsFile(paths), windowsText(*windows));
  std::ostringstream text;
  NTrackFile::write(text, frames, tracks);
  writeFileAtomic(tracksFile(paths), text.str());

  const std::unique_ptr<ClusteringVelo> clustering =
      makeClustering(options.clustering, CMergeRule::parse(options.merge), 0, frames,
                     options.spacing, source.width(), source.height(), options.regions, options.nu);
  const std::string points = paths.out + "points/";
  makeWritableDirectory(points);
  removePicturesFrom(points, frames);
  CTensor<float> picture;
  for (int f = 0; f < frames; ++f) {
    progress.checkCancel();
    clustering->drawSegments(tracks, f, source.width(), source.height(), picture);
    media::writePNG(points + frameFileName(f), picture);
  }
}

void refreshDense(const CRunPaths& paths, const CRunStamps& stamps) {
  if (stamps.denseCurrent()) return;
  // Masks of other parameters or other trajectories are stale.
  const std::string masks = paths.out + "masks/";
  makeWritableDirectory(masks);
  for (const std::string& file : utility::dir(masks + "*.png")) removeFile(file);
  removeRecords(paths, "dense");
  stamps.writeDense();
}

bool tracksDone(const CRunPaths& paths, const CRunStamps& stamps, int frames) {
  return stamps.tracksCurrent() && fileExists(tracksFile(paths)) && pointsComplete(paths, frames);
}

// The saved trajectories when they belong to these parameters and frames.
bool readTrajectories(const CRunPaths& paths, const CRunStamps& stamps, std::vector<CTrack>& tracks) {
  const std::string file = trajectoriesFile(paths);
  std::string data;
  if (!readFileText(file, data)) return false;
  try {
    return parseTrajectoriesData(data, stamps.unit("tracking"), file, tracks);
  } catch (const std::runtime_error& e) {
    throw EFileError(e.what());
  }
}

// The units of a windowed range need one.
int checkedWindows(const Options& options, const CFrameSource& source, const std::string& unit) {
  if (activeWindow(options, source.frameCount()) <= 0)
    throw EArgumentError(unit + ": " + std::to_string(source.frameCount()) +
                         " frames are clustered as one graph (no windows); the cluster unit does that");
  const WindowClustering p = windowParameters(options, source);
  return static_cast<int>(windowRanges(p.frames, p.window, p.overlap).size());
}

// What a unit that writes trajectories opens first: its folders, the frame
// count and the stamps of this run, in that order.
struct CTrackingUnit {
  CRunPaths paths;
  int frames;
  CRunStamps stamps;
  CTrackingUnit(const Options& options, CFrameSource& source)
      : paths(runPaths(options)), frames(openFolders(paths, source)), stamps(paths, options, source) {}

 private:
  static int openFolders(const CRunPaths& paths, CFrameSource& source) {
    makeWritableDirectory(paths.out);
    makeWritableDirectory(paths.state);
    return source.frameCount();
  }
};

std::vector<CTrack> savedTrajectories(const CRunPaths& paths, const CRunStamps& stamps) {
  std::vector<CTrack> tracks;
  if (!readTrajectories(paths, stamps, tracks))
    throw EFileError(trajectoriesFile(paths) +
                     ": missing or made for other frames or parameters; the track unit has not run");
  return tracks;
}

}  // namespace

void trackAndClusterOf(const Options& options, CFrameSource& source, CProgress& progress) {
  const CTrackingUnit unit(options, source);
  const CRunPaths& paths = unit.paths;
  const int frames = unit.frames;
  const CRunStamps& stamps = unit.stamps;

  if (!tracksDone(paths, stamps, frames)) {
    stamps.remove();
    removeRecords(paths, "tracking");
    removeWindowUnitFiles(paths);
    CUnitClock clock("tracking", 0, frames, paths, stamps);
    std::vector<CTrack> tracks = trackRange(options, source, paths, clock, progress);

    progress.report("clustering", 0, 1);
    clock.switchTo("clustering");
    removeFile(windowsFile(paths));
    std::unique_ptr<WindowedLabels> windows;
    if (activeWindow(options, frames) > 0) {
      windows = std::make_unique<WindowedLabels>(clusterWindows(
          tracks, windowParameters(options, source),
          [&](int done, int total) {
            progress.report("clustering", done, total);
            progress.checkCancel();
          },
          [&] { progress.checkCancel(); }));
    } else {
      const std::unique_ptr<ClusteringVelo> clustering = makeClustering(
          options.clustering, CMergeRule::parse(options.merge), 0, frames, options.spacing,
          source.width(), source.height(), options.regions, options.nu);
      clustering->mCheckpoint = [&] { progress.checkCancel(); };
      clustering->run(tracks);
    }
    progress.report("clustering", 1, 1);
    progress.checkCancel();
    writeClustered(options, source, tracks, windows.get(), paths, progress);
    clock.record();
    stamps.writeTracks();
  }
  refreshDense(paths, stamps);
}

void trackWindowedOf(const Options& options, CFrameSource& source, CProgress& progress) {
  checkedWindows(options, source, "track");
  const CTrackingUnit unit(options, source);
  const CRunPaths& paths = unit.paths;
  const int frames = unit.frames;
  const CRunStamps& stamps = unit.stamps;
  if (tracksDone(paths, stamps, frames)) return;
  std::vector<CTrack> tracks;
  try {
    if (readTrajectories(paths, stamps, tracks)) return;
  } catch (const EFileError&) {
    // This unit's own output: made again below.
  }
  stamps.remove();
  removeRecords(paths, "tracking");
  removeWindowUnitFiles(paths);
  removeFile(windowsFile(paths));
  CUnitClock clock("tracking", 0, frames, paths, stamps);
  tracks = trackRange(options, source, paths, clock, progress);
  writeFileAtomic(trajectoriesFile(paths), trajectoriesData(tracks, stamps.unit("tracking")));
  clock.record();
}

void clusterWindowOf(const Options& options, CFrameSource& source, int w, CProgress& progress) {
  const int count = checkedWindows(options, source, "window");
  if (w < 0 || w >= count)
    throw EArgumentError("window: --index " + std::to_string(w) + " is not one of the " +
                         std::to_string(count) + " windows 0:" + std::to_string(count));
  const CRunPaths paths = runPaths(options);
  makeWritableDirectory(paths.state);
  const CRunStamps stamps(paths, options, source);
  if (tracksDone(paths, stamps, source.frameCount())) return;
  const std::vector<CTrack> tracks = savedTrajectories(paths, stamps);
  const std::string file = windowLabelsFile(paths, w);
  std::string data;
  std::vector<int> labels;
  if (readFileText(file, data)) {
    try {
      if (parseWindowLabelsData(data, stamps.unit("tracking"), w, tracks.size(), file, labels))
        return;
    } catch (const std::runtime_error&) {
      // This unit's own output: made again below.
    }
  }
  const WindowClustering p = windowParameters(options, source);
  const WindowRange range = windowRanges(p.frames, p.window, p.overlap)[static_cast<std::size_t>(w)];
  CUnitClock clock("tracking", range.first, range.end, paths, stamps);
  clock.switchTo("clustering");
  progress.report("clustering", 0, 1);
  labels = clusterWindow(tracks, p, w, [&] { progress.checkCancel(); });
  progress.report("clustering", 1, 1);
  writeFileAtomic(file, windowLabelsData(labels, w, stamps.unit("tracking")));
  clock.record();
}

void linkWindowsOf(const Options& options, CFrameSource& source, CProgress& progress) {
  const int count = checkedWindows(options, source, "link");
  const CTrackingUnit unit(options, source);
  const CRunPaths& paths = unit.paths;
  const int frames = unit.frames;
  const CRunStamps& stamps = unit.stamps;
  if (!tracksDone(paths, stamps, frames)) {
    std::vector<CTrack> tracks = savedTrajectories(paths, stamps);
    std::vector<std::vector<int>> local(static_cast<std::size_t>(count));
    for (int w = 0; w < count; ++w) {
      const std::string file = windowLabelsFile(paths, w);
      std::string data;
      if (!readFileText(file, data))
        throw EFileError(file + ": missing; the clustering of window " + std::to_string(w) +
                         " has not run");
      try {
        if (!parseWindowLabelsData(data, stamps.unit("tracking"), w, tracks.size(), file,
                                   local[static_cast<std::size_t>(w)]))
          throw EFileError(file + ": made for other frames or parameters; the clustering of window " +
                           std::to_string(w) + " has not run for these");
      } catch (const EFileError&) {
        throw;
      } catch (const std::runtime_error& e) {
        throw EFileError(e.what());
      }
    }
    CUnitClock clock("tracking", 0, frames, paths, stamps);
    clock.switchTo("clustering");
    removeFile(windowsFile(paths));
    const WindowedLabels windows = linkClusters(tracks, windowParameters(options, source), local);
    progress.checkCancel();
    writeClustered(options, source, tracks, &windows, paths, progress);
    clock.record();
    stamps.writeTracks();
    removeWindowUnitFiles(paths);
  }
  refreshDense(paths, stamps);
}

}  // namespace motionseg
