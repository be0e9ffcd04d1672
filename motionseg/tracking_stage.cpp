// Tracking and clustering stage: the track file and the point pictures from
// the cached flow, and the stamps that tell later stages and reruns which
// frames and parameters they belong to.
#include <algorithm>
#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "clustering/clustering_multicut.h"
#include "core/atomic_file.h"
#include "core/exceptions.h"
#include "core/utility.h"
#include "media/image_io.h"
#include "motionseg/progress.h"
#include "motionseg/run_files.h"
#include "motionseg/run_state.h"
#include "motionseg/stages.h"
#include "motionseg/trajectory_store.h"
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
// With `retired` set, stopped trajectories go there as soon as they stop and
// only those still running at the end are returned.
std::vector<CTrack> trackRange(const Options& options, CFrameSource& source,
                               const CRunPaths& paths, CUnitClock& clock, CProgress& progress,
                               const std::function<void(CTrack&)>& retired = {}) {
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
  tracker.mRetired = retired;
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

// Before tracking anew: the stamps, time records and files of the earlier
// tracking and clustering go.
void forgetTracking(const CRunPaths& paths, const CRunStamps& stamps) {
  stamps.remove();
  removeRecords(paths, "tracking");
  removeWindowUnitFiles(paths);
  removeFile(windowsFile(paths));
}

// The clusterer of the whole range, as the options choose it.
std::unique_ptr<ClusteringVelo> rangeClustering(const Options& options, const CFrameSource& source) {
  return makeClustering(options.clustering, CMergeRule::parse(options.merge), 0, source.frameCount(),
                        options.spacing, source.width(), source.height(), options.regions, options.nu);
}

std::string freshPointsFolder(const CRunPaths& paths, int frames) {
  const std::string points = paths.out + "points/";
  makeWritableDirectory(points);
  removePicturesFrom(points, frames);
  return points;
}

// The track file and the point pictures of a range clustered as one graph.
void writeClustered(const Options& options, const CFrameSource& source,
                    const std::vector<CTrack>& tracks, const CRunPaths& paths, CProgress& progress) {
  const int frames = source.frameCount();
  std::ostringstream text;
  NTrackFile::write(text, frames, tracks);
  writeFileAtomic(tracksFile(paths), text.str());

  const std::unique_ptr<ClusteringVelo> clustering = rangeClustering(options, source);
  const std::string points = freshPointsFolder(paths, frames);
  CTensor<float> picture;
  for (int f = 0; f < frames; ++f) {
    progress.checkCancel();
    clustering->drawSegments(tracks, f, source.width(), source.height(), picture);
    media::writePNG(points + frameFileName(f), picture);
  }
}

// The window state, the track file and the point pictures of a windowed
// range, in one pass over the frames: the trajectories are read back in
// order of their start frames, written to the track file as they come, and
// kept only while they cover the frame being drawn, so the same bytes as
// from the whole list come from the trajectories of a few frames.
void writeClustered(const Options& options, const CFrameSource& source, const CTrajectoryStore& store,
                    const WindowedLabels& windows, const CRunPaths& paths, CProgress& progress) {
  const int frames = source.frameCount();
  writeFileAtomic(windowsFile(paths), windowsText(windows));
  utility::CAtomicFile file(tracksFile(paths));
  int labelled = 0;
  for (int label : windows.final) labelled += label >= 0 ? 1 : 0;
  NTrackFile::writeHeader(file.stream(), frames, labelled);

  const std::unique_ptr<ClusteringVelo> clustering = rangeClustering(options, source);
  const std::string points = freshPointsFolder(paths, frames);
  CTensor<float> picture;
  std::vector<CTrack> covering;
  std::size_t next = 0;
  const auto take = [&]() {
    CTrack t;
    store.read(next, t);
    t.mLabel = windows.final.at(next);
    if (t.mLabel >= 0) NTrackFile::writeTrajectory(file.stream(), t);
    ++next;
    return t;
  };
  for (int f = 0; f < frames; ++f) {
    progress.checkCancel();
    covering.erase(std::remove_if(covering.begin(), covering.end(),
                                  [f](const CTrack& t) {
                                    return t.mStartFrame + static_cast<int>(t.mX.size()) < f;
                                  }),
                   covering.end());
    while (next < store.size() && store.span(next).first <= f) covering.push_back(take());
    clustering->drawSegments(covering, f, source.width(), source.height(), picture);
    media::writePNG(points + frameFileName(f), picture);
  }
  while (next < store.size()) take();
  if (!file.commit()) throw EFileWriteFailed(tracksFile(paths));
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

// Hands the heap's free pages back to the system. The tracker, and the
// graph of every window, leave freed blocks behind in the heaps of their
// threads, which would otherwise stay resident beside the next window's
// graph and add up over a long range.
void releaseFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// The saved trajectories when they belong to these parameters and frames.
bool openTrajectories(const CRunPaths& paths, const CRunStamps& stamps, CTrajectoryStore& store) {
  return store.open(trajectoriesFile(paths), stamps.unit("tracking"));
}

// Tracks the whole range into the trajectories file: the stopped ones are
// written as they stop, the running ones at the end.
void trackIntoFile(const Options& options, CFrameSource& source, const CRunPaths& paths,
                   const CRunStamps& stamps, CUnitClock& clock, CProgress& progress) {
  CTrajectoryWriter writer(trajectoriesFile(paths), stamps.unit("tracking"));
  std::vector<CTrack> running =
      trackRange(options, source, paths, clock, progress, [&](CTrack& t) { writer.add(t); });
  for (const CTrack& t : running) writer.add(t);
  writer.commit();
  std::vector<CTrack>().swap(running);
  releaseFreedMemory();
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

void openSavedTrajectories(const CRunPaths& paths, const CRunStamps& stamps, CTrajectoryStore& store) {
  if (!openTrajectories(paths, stamps, store))
    throw EFileError(trajectoriesFile(paths) +
                     ": missing or made for other frames or parameters; the track unit has not run");
}

}  // namespace

void trackAndClusterOf(const Options& options, CFrameSource& source, CProgress& progress) {
  const CTrackingUnit unit(options, source);
  const CRunPaths& paths = unit.paths;
  const int frames = unit.frames;
  const CRunStamps& stamps = unit.stamps;

  if (!tracksDone(paths, stamps, frames)) {
    forgetTracking(paths, stamps);
    CUnitClock clock("tracking", 0, frames, paths, stamps);
    if (activeWindow(options, frames) > 0) {
      // A long range: its trajectories go to disk as they stop, and each
      // window reads back only its own.
      trackIntoFile(options, source, paths, stamps, clock, progress);
      CTrajectoryStore store;
      openSavedTrajectories(paths, stamps, store);
      progress.report("clustering", 0, 1);
      clock.switchTo("clustering");
      const WindowedLabels windows = clusterWindows(
          store, windowParameters(options, source),
          [&](int done, int total) {
            releaseFreedMemory();
            progress.report("clustering", done, total);
            progress.checkCancel();
          },
          [&] { progress.checkCancel(); });
      progress.report("clustering", 1, 1);
      progress.checkCancel();
      writeClustered(options, source, store, windows, paths, progress);
      clock.record();
      stamps.writeTracks();
      removeWindowUnitFiles(paths);
    } else {
      std::vector<CTrack> tracks = trackRange(options, source, paths, clock, progress);
      progress.report("clustering", 0, 1);
      clock.switchTo("clustering");
      const std::unique_ptr<ClusteringVelo> clustering = rangeClustering(options, source);
      clustering->mCheckpoint = [&] { progress.checkCancel(); };
      clustering->run(tracks);
      progress.report("clustering", 1, 1);
      progress.checkCancel();
      writeClustered(options, source, tracks, paths, progress);
      clock.record();
      stamps.writeTracks();
    }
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
  CTrajectoryStore store;
  try {
    if (openTrajectories(paths, stamps, store)) return;
  } catch (const EFileError&) {
    // This unit's own output: made again below.
  }
  forgetTracking(paths, stamps);
  CUnitClock clock("tracking", 0, frames, paths, stamps);
  trackIntoFile(options, source, paths, stamps, clock, progress);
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
  CTrajectoryStore store;
  openSavedTrajectories(paths, stamps, store);
  const WindowClustering p = windowParameters(options, source);
  const WindowRange range = windowRanges(p.frames, p.window, p.overlap)[static_cast<std::size_t>(w)];
  const std::size_t members = windowMembers(spansOf(store), range).size();
  const std::string file = windowLabelsFile(paths, w);
  std::string data;
  std::vector<int> labels;
  if (readFileText(file, data)) {
    try {
      if (parseWindowLabelsData(data, stamps.unit("tracking"), w, members, file, labels)) return;
    } catch (const std::runtime_error&) {
      // This unit's own output: made again below.
    }
  }
  CUnitClock clock("tracking", range.first, range.end, paths, stamps);
  clock.switchTo("clustering");
  progress.report("clustering", 0, 1);
  labels = clusterWindow(store, p, w, [&] { progress.checkCancel(); });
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
    CTrajectoryStore store;
    openSavedTrajectories(paths, stamps, store);
    const WindowClustering p = windowParameters(options, source);
    const std::vector<WindowRange> ranges = windowRanges(p.frames, p.window, p.overlap);
    const std::vector<std::pair<int, int>> span = spansOf(store);
    std::vector<std::vector<int>> local(static_cast<std::size_t>(count));
    for (int w = 0; w < count; ++w) {
      const std::string file = windowLabelsFile(paths, w);
      std::string data;
      if (!readFileText(file, data))
        throw EFileError(file + ": missing; the clustering of window " + std::to_string(w) +
                         " has not run");
      const std::size_t members = windowMembers(span, ranges[static_cast<std::size_t>(w)]).size();
      try {
        if (!parseWindowLabelsData(data, stamps.unit("tracking"), w, members, file,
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
    const WindowedLabels windows = linkWindows(ranges, local, span);
    progress.checkCancel();
    writeClustered(options, source, store, windows, paths, progress);
    clock.record();
    stamps.writeTracks();
    removeWindowUnitFiles(paths);
  }
  refreshDense(paths, stamps);
}

}  // namespace motionseg
