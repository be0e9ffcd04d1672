#include "motionseg/pipeline.h"

#include <omp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "clustering/clustering_velo.h"
#include "core/exceptions.h"
#include "core/label_colors.h"
#include "densify/pdseg.h"
#include "densify/seg_kernels.h"
#include "flow/matching.h"
#include "flow/optic_flow.h"
#include "grid/tools.h"
#include "media/image_io.h"
#include "media/video.h"
#include "motionseg/frame_source.h"
#include "motionseg/progress.h"
#include "motionseg/run_files.h"
#include "motionseg/windows.h"
#include "tracking/dense_tracker.h"

#ifndef MOTIONSEG_VERSION
#define MOTIONSEG_VERSION "unknown"
#endif

namespace motionseg {

const char* version() { return MOTIONSEG_VERSION; }

namespace {

using json = nlohmann::json;

// The run directory: results, the flow cache and the bookkeeping of the
// units (stamps and time records) in a hidden folder.
struct CRunPaths {
  std::string out;    // with a trailing "/"
  std::string flow;   // with a trailing "/"
  std::string state;  // with a trailing "/"
  bool defaultCache = true;
};

std::string withSlash(std::string path) {
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

CRunPaths runPaths(const Options& options) {
  if (options.outDir.empty()) throw EArgumentError("no output folder given");
  CRunPaths paths;
  paths.out = withSlash(options.outDir);
  paths.defaultCache = options.flowCache.empty();
  paths.flow = paths.defaultCache ? paths.out + "flow/" : withSlash(options.flowCache);
  paths.state = paths.out + ".motionseg/";
  return paths;
}

void checkOptions(const Options& o) {
  if (o.start < 0) throw EArgumentError("--start must not be negative");
  if (o.frames == 0 || o.frames < -1) throw EArgumentError("--frames must be positive");
  if (o.width < 0) throw EArgumentError("--width must not be negative");
  if (o.spacing < 1) throw EArgumentError("--spacing must be a positive number of pixels");
  if (!(o.nu >= 0.0f)) throw EArgumentError("--nu must not be negative");
  if (!(o.lambda > 0.0f)) throw EArgumentError("--lambda must be positive");
  if (o.iterations < 1) throw EArgumentError("--iterations must be positive");
  if (o.threads < 0) throw EArgumentError("--threads must not be negative");
  if (o.window < 0 || o.window == 1)
    throw EArgumentError("--window must be 0 (one graph) or at least 2 frames");
  if (o.overlap < -1 || (o.window > 0 && o.overlap >= o.window))
    throw EArgumentError("--overlap must lie in 0 ... " + std::to_string(std::max(0, o.window - 1)));
  if (o.threads > 0) omp_set_num_threads(o.threads);
}

int windowOverlap(const Options& o) { return o.overlap >= 0 ? o.overlap : o.window / 4; }

// Parameters whose change invalidates the track file and the point pictures.
std::string tracksStamp(const Options& o, const CFrameSource& source) {
  std::ostringstream s;
  s << source.fingerprint() << "\nspacing " << o.spacing << " nu " << o.nu << " regions "
    << (o.regions < 2 ? -1 : o.regions) << "\n";
  if (o.window > 0) s << "window " << o.window << " overlap " << windowOverlap(o) << "\n";
  return s.str();
}

// ... and those that also invalidate the masks.
std::string denseStamp(const Options& o, const CFrameSource& source) {
  std::ostringstream s;
  s << tracksStamp(o, source) << "dense " << (o.dense ? 1 : 0);
  if (o.dense) s << " lambda " << o.lambda << " iterations " << o.iterations;
  s << "\n";
  return s.str();
}

bool stampMatches(const std::string& file, const std::string& stamp) {
  std::string content;
  return readFileText(file, content) && content == stamp;
}

// Times one unit of work, with the frame decoding counted apart, and records
// it in the run folder so that the summary can add up units that ran in
// other processes.
class CUnitClock {
 public:
  CUnitClock(std::string stage, int first, int end)
      : mName(stage), mFirst(first), mEnd(end) {
    begin(std::move(stage));
  }
  // Reads frame i of the source, timed as decoding.
  void decode(CFrameSource& source, int i, CTensor<float>& frame) {
    const double w = wallSeconds(), c = cpuSeconds();
    source.frame(i, frame);
    mDecode.wall += wallSeconds() - w;
    mDecode.cpu += cpuSeconds() - c;
  }
  // Ends the current stage and starts the next one of the same unit.
  void switchTo(std::string stage) {
    end();
    begin(std::move(stage));
  }
  void record(const CRunPaths& paths) {
    end();
    json r;
    for (const auto& part : mParts)
      r["stages"][part.first] = {{"wall", part.second.wall},
                                 {"cpu", part.second.cpu},
                                 {"peak_memory_bytes", part.second.peak}};
    r["stages"]["decode"] = {{"wall", mDecode.wall}, {"cpu", mDecode.cpu}};
    char name[96];
    std::snprintf(name, sizeof name, "time-%s-%05d-%05d.json", mName.c_str(), mFirst, mEnd);
    writeFileAtomic(paths.state + name, r.dump() + "\n");
  }

 private:
  struct CPart {
    double wall = 0.0, cpu = 0.0;
    long long peak = 0;
  };
  void begin(std::string stage) {
    mStage = std::move(stage);
    mDecodeAtStart = mDecode;
    mWall = wallSeconds();
    mCpu = cpuSeconds();
  }
  // The stage's own time leaves out the decoding done meanwhile.
  void end() {
    CPart& part = mParts[mStage];
    part.wall += std::max(0.0, wallSeconds() - mWall - (mDecode.wall - mDecodeAtStart.wall));
    part.cpu += std::max(0.0, cpuSeconds() - mCpu - (mDecode.cpu - mDecodeAtStart.cpu));
    part.peak = std::max(part.peak, peakMemoryBytes());
  }

  std::string mName, mStage;
  int mFirst, mEnd;
  double mWall = 0.0, mCpu = 0.0;
  CStageTime mDecode, mDecodeAtStart;
  std::map<std::string, CPart> mParts;
};

// Drops the time records of a stage whose results were thrown away.
void removeRecords(const CRunPaths& paths, const std::string& stage) {
  for (const std::string& name : listFiles(paths.state, "time-" + stage + "-*.json"))
    removeFile(paths.state + name);
}

// Frames 1 or 3 planes: three planes for the steps that need colour.
void toColour(CTensor<float>& frame) {
  if (frame.zSize() == 3) return;
  CTensor<float> colour(frame.xSize(), frame.ySize(), 3);
  CMatrix<float> plane(frame.xSize(), frame.ySize());
  frame.getMatrix(plane, 0);
  for (int z = 0; z < 3; ++z) colour.putMatrix(plane, z);
  frame = std::move(colour);
}

// ---------------------------------------------------------------------------
// Flow cache

const char* const kFingerprintFile = "fingerprint.txt";

// Makes sure the cache holds flow of these frames only. A cache made from
// other frames is never read: the default cache inside the output folder
// belongs to the run and is emptied; a cache folder the caller named may be
// shared with other runs and is refused.
void prepareFlowCache(const CRunPaths& paths, const CFrameSource& source, CProgress& progress) {
  makeWritableDirectory(paths.flow);
  const std::string stamp = source.fingerprint() + "\n";
  const std::string file = paths.flow + kFingerprintFile;
  if (stampMatches(file, stamp)) return;
  const std::vector<std::string> forward = listFiles(paths.flow, "ForwardFlow*.flo");
  const std::vector<std::string> backward = listFiles(paths.flow, "BackwardFlow*.flo");
  const bool used = fileExists(file) || !forward.empty() || !backward.empty();
  if (used) {
    if (!paths.defaultCache)
      throw EFileError(paths.flow + ": the flow cache was made from other frames (input, start, "
                       "frames or width differ); remove it or choose another --flow-cache");
    progress.note("the flow cache " + paths.flow +
                  " was made from other frames; it is not used and its flow is computed anew");
    removeFile(file);
    for (const std::string& name : forward) removeFile(paths.flow + name);
    for (const std::string& name : backward) removeFile(paths.flow + name);
    removeRecords(paths, "flow");
  }
  writeFileAtomic(file, stamp);
}

bool flowCached(const CRunPaths& paths, int pair) {
  return fileExists(paths.flow + flowFileName(true, pair)) &&
         fileExists(paths.flow + flowFileName(false, pair));
}

void writeFlowAtomic(CTensor<float>& flow, const std::string& path) {
  // The temporary name keeps the extension the writer expects.
  const std::string temp = path.substr(0, path.size() - 4) + tempSuffix() + ".flo";
  COpticFlow::writeMiddlebury(flow, temp.c_str());
  if (!fileExists(temp) || std::rename(temp.c_str(), path.c_str()) != 0) {
    removeFile(temp);
    throw EFileError(path + ": cannot write the flow file");
  }
}

void computeFlowOf(const Options& options, CFrameSource& source, int firstPair, int endPair,
                   CProgress& progress) {
  const CRunPaths paths = runPaths(options);
  const int pairs = std::max(0, source.frameCount() - 1);
  firstPair = std::max(0, firstPair);
  endPair = std::min(endPair, pairs);
  if (firstPair >= endPair) return;
  prepareFlowCache(paths, source, progress);
  std::vector<int> todo;
  for (int p = firstPair; p < endPair; ++p)
    if (!flowCached(paths, p)) todo.push_back(p);
  if (todo.empty()) return;
  makeWritableDirectory(paths.state);

  CUnitClock clock("flow", firstPair, endPair);
  // Consecutive pairs share a frame: its image and HOG field are kept.
  CTensor<float> image, next, hog, nextHog, forward, backward;
  CMatrix<float> energy, nextEnergy;
  int loaded = -1;
  progress.report("flow", 0, static_cast<int>(todo.size()));
  for (std::size_t k = 0; k < todo.size(); ++k) {
    progress.checkCancel();
    const int p = todo[k];
    if (loaded != p) {
      clock.decode(source, p, image);
      TrackingVelo::prepareImage(image);
      TrackingVelo::computeHOG(image, hog, energy);
    }
    clock.decode(source, p + 1, next);
    if (next.xSize() != image.xSize() || next.ySize() != image.ySize())
      throw EFileError(source.description() + ": frame " + std::to_string(p + 1) +
                       " differs in size from the first frame");
    TrackingVelo::prepareImage(next);
    TrackingVelo::computeHOG(next, nextHog, nextEnergy);
    CMatching::hogFlow(image, next, hog, nextHog, energy, nextEnergy, forward, backward);
    writeFlowAtomic(forward, paths.flow + flowFileName(true, p));
    writeFlowAtomic(backward, paths.flow + flowFileName(false, p));
    std::swap(image, next);
    std::swap(hog, nextHog);
    std::swap(energy, nextEnergy);
    loaded = p + 1;
    progress.report("flow", static_cast<int>(k) + 1, static_cast<int>(todo.size()));
  }
  clock.record(paths);
}

// ---------------------------------------------------------------------------
// Tracking and clustering

std::string tracksFile(const CRunPaths& paths) { return paths.out + "tracks.dat"; }

bool pointsComplete(const CRunPaths& paths, int frames) {
  for (int f = 0; f < frames; ++f)
    if (!fileExists(paths.out + "points/" + frameFileName(f))) return false;
  return true;
}

// Removes result pictures of frame numbers from `frames` on (left by a run
// over more frames).
void removePicturesFrom(const std::string& folder, int frames) {
  for (const std::string& name : listFiles(folder, "*.png")) {
    const int f = std::atoi(name.c_str());
    if (f >= frames || name.size() != 9) removeFile(folder + name);
  }
}

std::string windowsFile(const CRunPaths& paths) { return paths.state + "windows.json"; }

// Windowed clustering of the whole range; the labels of every window go to
// the run folder for the dense step and the summary.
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
  const WindowedLabels labels = clusterWindows(tracks, p, [&](int done, int total) {
    progress.report("clustering", done, total);
    progress.checkCancel();
  });
  writeFileAtomic(windowsFile(paths), windowsText(labels));
}

// The window labels of a windowed run (null for one graph), checked against
// the track file.
std::unique_ptr<WindowedLabels> readWindows(const CRunPaths& paths, const Options& options,
                                            std::size_t trajectories) {
  if (options.window <= 0) return nullptr;
  std::string text;
  if (!readFileText(windowsFile(paths), text))
    throw EFileError(windowsFile(paths) + ": missing; tracking and clustering have not run");
  std::unique_ptr<WindowedLabels> labels;
  try {
    labels = std::make_unique<WindowedLabels>(parseWindowsText(text, windowsFile(paths)));
  } catch (const std::runtime_error& e) {
    throw EFileError(e.what());
  }
  for (const std::vector<int>& w : labels->labels)
    if (w.size() != trajectories)
      throw EFileError(windowsFile(paths) + ": does not fit " + tracksFile(paths));
  return labels;
}

void trackAndClusterOf(const Options& options, CFrameSource& source, CProgress& progress) {
  const CRunPaths paths = runPaths(options);
  makeWritableDirectory(paths.out);
  makeWritableDirectory(paths.state);
  const int frames = source.frameCount();
  const std::string tStamp = tracksStamp(options, source);
  const std::string dStamp = denseStamp(options, source);
  const std::string tStampFile = paths.state + "tracks.stamp";
  const std::string dStampFile = paths.state + "dense.stamp";

  const bool tracksDone = stampMatches(tStampFile, tStamp) && fileExists(tracksFile(paths)) &&
                          pointsComplete(paths, frames);
  if (!tracksDone) {
    // The stamps go first so that a killed run leaves no outputs that pass
    // for finished ones.
    removeFile(tStampFile);
    removeFile(dStampFile);
    computeFlowOf(options, source, 0, frames - 1, progress);
    progress.checkCancel();

    CVector<std::string> names(frames);
    for (int f = 0; f < frames; ++f) names(f) = source.description() + " frame " + std::to_string(f);
    CUnitClock clock("tracking", 0, frames);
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
    ClusteringVelo clustering(0, frames, options.spacing, source.width(), source.height(),
                              options.regions, options.nu);
    removeFile(windowsFile(paths));
    if (options.window > 0)
      clusterInWindows(options, source, tracker.mTracks, paths, progress);
    else
      clustering.run(tracker.mTracks);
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
      clustering.drawSegments(tracker.mTracks, f, source.width(), source.height(), picture);
      media::writePNG(points + frameFileName(f), picture);
    }
    clock.record(paths);
    writeFileAtomic(tStampFile, tStamp);
  }
  if (!stampMatches(dStampFile, dStamp)) {
    // Masks of other parameters or other trajectories are stale.
    const std::string masks = paths.out + "masks/";
    makeWritableDirectory(masks);
    for (const std::string& name : listFiles(masks, "*.png")) removeFile(masks + name);
    removeRecords(paths, "dense");
    writeFileAtomic(dStampFile, dStamp);
  }
}

// ---------------------------------------------------------------------------
// Dense labels

void readTracks(const CRunPaths& paths, int frames, std::vector<NTrackFile::Trajectory>& tracks) {
  int length = 0;
  tracks.clear();
  if (!fileExists(tracksFile(paths)))
    throw EFileError(tracksFile(paths) + ": missing; tracking and clustering have not run");
  if (!NTrackFile::read(tracksFile(paths), length, tracks))
    throw EFileError(tracksFile(paths) + ": the track file is damaged");
  if (length != frames)
    throw EFileError(tracksFile(paths) + ": covers " + std::to_string(length) + " frames, the input " +
                     std::to_string(frames));
}

// Cluster label + 1 in 8 bits; labels beyond 254 share the last value.
std::uint8_t maskValue(int label) { return static_cast<std::uint8_t>(std::min(label, 254) + 1); }

// The points of `frame` as the dense step reads them from a track file:
// in file order, only those strictly inside the picture; returns the label
// image (-1 none, else the index into labelsInOrder).
void framePoints(const std::vector<NTrackFile::Trajectory>& tracks, int frame, int width,
                 int height, std::vector<float>& labelImage, std::vector<int>& labelsInOrder) {
  labelImage.assign(static_cast<std::size_t>(width) * height, -1.0f);
  labelsInOrder.clear();
  std::map<int, int> index;
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  for (const NTrackFile::Trajectory& t : tracks)
    for (const NTrackFile::Point& p : t.points) {
      if (p.frame != frame || !(p.x < w) || !(p.y < h) || !(p.x > 0) || !(p.y > 0)) continue;
      auto found = index.find(t.label);
      if (found == index.end()) {
        found = index.emplace(t.label, static_cast<int>(labelsInOrder.size())).first;
        labelsInOrder.push_back(t.label);
      }
      labelImage[static_cast<std::size_t>(static_cast<unsigned>(p.y)) * width +
                 static_cast<unsigned>(p.x)] = static_cast<float>(found->second);
    }
}

// Dense labels of one frame with the primal-dual solver, as the dense
// program computes them; mask gets label + 1 per pixel.
bool denseMask(const CTensor<float>& frame, const std::vector<float>& labelImage,
               const std::vector<int>& labelsInOrder, const Options& options,
               std::vector<std::uint8_t>& mask) {
  const unsigned W = static_cast<unsigned>(frame.xSize()), H = static_cast<unsigned>(frame.ySize());
  const int L = static_cast<int>(labelsInOrder.size());
  if (L == 0 || L > densify::kMaxLabels) return false;
  std::vector<float> planes(frame.data(), frame.data() + frame.size());
  const grid::Array<float, 3> samples = grid::arrayFromHostMemory<float>(planes.data(), W, H, 3);
  densify::Owned<float4, 2> host(grid::internal::decreaseArrayDimension<float4, 4, 2>(
      grid::mallocHostArray<float4>(make_uint4(W, H, 1, 1), grid::LINEAR)));
  grid::convert(host.a, samples, 1.0f);
  densify::Owned<float4, 2> image(grid::mallocDeviceArray<float4>(make_uint2(W, H), grid::PITCHED));
  grid::arrayCopy(image.a, host.a);

  std::vector<float> labelCopy(labelImage);
  const grid::Array<float, 2> hostLabels =
      grid::arrayFromHostMemory<float>(labelCopy.data(), make_uint2(W, H));
  densify::Owned<float, 2> labels(grid::mallocDeviceArray<float>(make_uint2(W, H), grid::PITCHED));
  grid::arrayCopy(labels.a, hostLabels);

  PDseg pd(image.a);
  pd.mModel = PDseg::MODEL_WEIGHTED_TV;
  pd.labelsToCostMap(labels.a, L);
  pd.mMaxIter = options.iterations;
  pd.mLambda = options.lambda;
  pd.run();

  // The binarised labelling holds one 1 per pixel.
  std::vector<float> u(static_cast<std::size_t>(W) * H * L);
  grid::Array<float, 3> hostU = grid::arrayFromHostMemory<float>(u.data(), W, H, static_cast<unsigned>(L));
  grid::arrayCopy(hostU, pd.mLabeling);
  mask.assign(static_cast<std::size_t>(W) * H, 0);
  const std::size_t plane = static_cast<std::size_t>(W) * H;
  for (std::size_t i = 0; i < plane; ++i) {
    int best = 0;
    for (int l = 1; l < L; ++l)
      if (u[i + plane * l] > u[i + plane * best]) best = l;
    mask[i] = maskValue(labelsInOrder[best]);
  }
  return true;
}

void densifyFramesOf(const Options& options, CFrameSource& source, int first, int end,
                     CProgress& progress) {
  const CRunPaths paths = runPaths(options);
  const int frames = source.frameCount();
  first = std::max(0, first);
  end = std::min(end, frames);
  if (first >= end) return;
  if (!stampMatches(paths.state + "dense.stamp", denseStamp(options, source)))
    throw EFileError(paths.out + ": the track file is missing or was made from other frames or "
                     "parameters; tracking and clustering must run first");
  const std::string masks = paths.out + "masks/";
  makeWritableDirectory(masks);
  std::vector<int> todo;
  for (int f = first; f < end; ++f)
    if (!fileExists(masks + frameFileName(f))) todo.push_back(f);
  if (todo.empty()) return;

  std::vector<NTrackFile::Trajectory> tracks, windowTracks;
  readTracks(paths, frames, tracks);
  const std::unique_ptr<WindowedLabels> windows = readWindows(paths, options, tracks.size());
  CUnitClock clock("dense", first, end);
  const int W = source.width(), H = source.height();
  CTensor<float> frame;
  std::vector<float> labelImage;
  std::vector<int> labelsInOrder;
  std::vector<std::uint8_t> mask;
  progress.report("dense", 0, static_cast<int>(todo.size()));
  for (std::size_t k = 0; k < todo.size(); ++k) {
    progress.checkCancel();
    const int f = todo[k];
    if (windows) windowTracks = tracksForFrame(tracks, *windows, f);
    framePoints(windows ? windowTracks : tracks, f, W, H, labelImage, labelsInOrder);
    bool done = false;
    if (options.dense && !labelsInOrder.empty()) {
      if (static_cast<int>(labelsInOrder.size()) > densify::kMaxLabels) {
        progress.note("frame " + std::to_string(f) + ": " + std::to_string(labelsInOrder.size()) +
                      " labels exceed the dense solver's maximum of " +
                      std::to_string(densify::kMaxLabels) + "; the mask holds the points only");
      } else {
        clock.decode(source, f, frame);
        toColour(frame);
        done = denseMask(frame, labelImage, labelsInOrder, options, mask);
      }
    }
    if (!done) {
      mask.assign(static_cast<std::size_t>(W) * H, 0);
      for (std::size_t i = 0; i < mask.size(); ++i)
        if (labelImage[i] >= 0.0f) mask[i] = maskValue(labelsInOrder[static_cast<int>(labelImage[i])]);
    }
    media::writeLabelPNG(masks + frameFileName(f), mask, W, H);
    progress.report("dense", static_cast<int>(k) + 1, static_cast<int>(todo.size()));
  }
  clock.record(paths);
}

// ---------------------------------------------------------------------------
// Overlay video and summary

void readMask(const std::string& path, int width, int height, std::vector<std::uint8_t>& mask) {
  if (!fileExists(path)) throw EFileError(path + ": missing; the dense step has not run for this frame");
  CTensor<float> image;
  media::readImage(path, image);
  if (image.xSize() != width || image.ySize() != height || image.zSize() != 1)
    throw EFileError(path + ": not a " + std::to_string(width) + "x" + std::to_string(height) +
                     " label image");
  mask.resize(static_cast<std::size_t>(width) * height);
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<std::uint8_t>(image.data()[i]);
}

struct CAssembled {
  std::vector<ClusterInfo> clusters;
  std::string summary;
};

// Blends the label colours into the frame as the dense program's overlay
// does: 0.4 colour + 0.6 frame; unlabelled pixels keep the frame.
void blendOverlay(CTensor<float>& frame, const std::vector<std::uint8_t>& mask) {
  const float alpha = 0.4f, beta = 1.0f - alpha;
  const std::size_t plane = mask.size();
  for (std::size_t i = 0; i < plane; ++i) {
    if (mask[i] == 0) continue;
    const int k = (mask[i] - 1) % NLabelColors::kCount;
    for (int c = 0; c < 3; ++c) {
      float& v = frame.data()[i + plane * c];
      v = alpha * static_cast<float>(NLabelColors::channel(k, c)) + beta * v;
    }
  }
}

CAssembled assembleOf(const Options& options, CFrameSource& source, CProgress& progress,
                      std::vector<std::uint8_t>* keepMasks) {
  const CRunPaths paths = runPaths(options);
  const double wall0 = wallSeconds(), cpu0 = cpuSeconds();
  const int frames = source.frameCount(), W = source.width(), H = source.height();
  if (!stampMatches(paths.state + "dense.stamp", denseStamp(options, source)))
    throw EFileError(paths.out + ": the results are missing or were made from other frames or "
                     "parameters");
  std::vector<NTrackFile::Trajectory> tracks;
  readTracks(paths, frames, tracks);

  std::map<int, ClusterInfo> clusters;
  for (const NTrackFile::Trajectory& t : tracks) {
    if (t.points.empty()) continue;
    ClusterInfo& c = clusters[t.label];
    if (c.trajectories == 0) {
      c.label = t.label;
      const int k = ((t.label % NLabelColors::kCount) + NLabelColors::kCount) % NLabelColors::kCount;
      c.r = static_cast<std::uint8_t>(NLabelColors::channel(k, 0));
      c.g = static_cast<std::uint8_t>(NLabelColors::channel(k, 1));
      c.b = static_cast<std::uint8_t>(NLabelColors::channel(k, 2));
      c.firstFrame = t.points.front().frame;
      c.lastFrame = t.points.back().frame;
    }
    ++c.trajectories;
    c.firstFrame = std::min(c.firstFrame, t.points.front().frame);
    c.lastFrame = std::max(c.lastFrame, t.points.back().frame);
  }

  std::map<int, long long> area;  // mask value -> pixels over all frames
  const std::vector<double> times = source.frameTimes();
  media::CVideoWriter writer(paths.out + "overlay.mp4", W, H, overlayRate(source),
                             media::VideoCodec::Auto, !times.empty());
  CStageTime decode;
  std::vector<std::uint8_t> mask;
  CTensor<float> frame;
  if (keepMasks) keepMasks->clear();
  progress.report("output", 0, frames);
  for (int f = 0; f < frames; ++f) {
    progress.checkCancel();
    readMask(paths.out + "masks/" + frameFileName(f), W, H, mask);
    for (std::uint8_t v : mask)
      if (v != 0) ++area[v];
    if (keepMasks) keepMasks->insert(keepMasks->end(), mask.begin(), mask.end());
    const double w = wallSeconds(), c = cpuSeconds();
    source.frame(f, frame);
    decode.wall += wallSeconds() - w;
    decode.cpu += cpuSeconds() - c;
    toColour(frame);
    blendOverlay(frame, mask);
    if (times.empty())
      writer.write(frame);
    else
      writer.write(frame, times[static_cast<std::size_t>(f)]);
    progress.report("output", f + 1, frames);
  }
  writer.close();

  CAssembled result;
  json clusterList = json::array();
  for (auto& entry : clusters) {
    ClusterInfo& c = entry.second;
    if (options.dense && c.label >= 0) {
      const auto found = area.find(maskValue(c.label));
      const long long pixels = found == area.end() ? 0 : found->second;
      c.meanDenseArea = static_cast<double>(pixels) / (c.lastFrame - c.firstFrame + 1);
    }
    result.clusters.push_back(c);
    clusterList.push_back({{"label", c.label},
                           {"colour", {c.r, c.g, c.b}},
                           {"trajectories", c.trajectories},
                           {"first_frame", c.firstFrame},
                           {"last_frame", c.lastFrame},
                           {"mean_dense_area", c.meanDenseArea}});
  }

  // Time records of every unit that made these results, added up per stage.
  std::map<std::string, CStageTime> stages;
  std::map<std::string, long long> peaks;
  peaks["output"] = peakMemoryBytes();
  for (const std::string& name : listFiles(paths.state, "time-*.json")) {
    std::string text;
    if (!readFileText(paths.state + name, text)) continue;
    const json r = json::parse(text, nullptr, false);
    if (r.is_discarded() || !r.contains("stages")) continue;
    for (const auto& s : r["stages"].items()) {
      stages[s.key()].wall += s.value().value("wall", 0.0);
      stages[s.key()].cpu += s.value().value("cpu", 0.0);
      peaks[s.key()] = std::max(peaks[s.key()], s.value().value("peak_memory_bytes", 0LL));
    }
  }
  long long peak = 0;
  for (const auto& p : peaks) peak = std::max(peak, p.second);
  stages["decode"].wall += decode.wall;
  stages["decode"].cpu += decode.cpu;
  stages["output"].wall += wallSeconds() - wall0 - decode.wall;
  stages["output"].cpu += cpuSeconds() - cpu0 - decode.cpu;

  json summary;
  summary["version"] = version();
  summary["input"] = source.description();
  summary["frames"] = frames;
  summary["width"] = W;
  summary["height"] = H;
  summary["frame_rate"] = source.frameRate();
  summary["parameters"] = {{"start", options.start},
                           {"frames", options.frames},
                           {"width", options.width},
                           {"spacing", options.spacing},
                           {"nu", options.nu},
                           {"regions", options.regions < 2 ? -1 : options.regions},
                           {"dense", options.dense},
                           {"lambda", options.lambda},
                           {"iterations", options.iterations},
                           {"threads", options.threads}};
  if (options.window > 0) {
    summary["parameters"]["window"] = options.window;
    summary["parameters"]["overlap"] = windowOverlap(options);
  }
  summary["trajectories"] = tracks.size();
  summary["clusters"] = clusterList;
  if (const auto windows = readWindows(paths, options, tracks.size()))
    summary["windows"] = json::parse(windowsSummary(*windows));
  json stageList = json::object();
  for (const char* name : {"decode", "flow", "tracking", "clustering", "dense", "output"}) {
    const CStageTime t = stages.count(name) ? stages[name] : CStageTime{};
    stageList[name] = {{"wall_seconds", t.wall}, {"cpu_seconds", t.cpu}};
    // Decoding happens inside the other stages and counts to their memory.
    if (std::string(name) != "decode") stageList[name]["peak_memory_bytes"] = peaks[name];
  }
  summary["stages"] = stageList;
  summary["peak_memory_bytes"] = peak;
  result.summary = summary.dump(2) + "\n";
  writeFileAtomic(paths.out + "summary.json", result.summary);
  return result;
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
  ~CTempDir() { removeTree(mPath); }
  const std::string& path() const { return mPath; }

 private:
  static void removeTree(const std::string& dir) {
    for (const std::string& name : listFiles(dir, "*")) {
      const std::string path = dir + "/" + name;
      if (isDirectory(path))
        removeTree(path);
      else
        removeFile(path);
    }
    rmdir(dir.c_str());
  }
  std::string mPath;
};

}  // namespace

void flowPair(const CTensor<float>& frame1, const CTensor<float>& frame2, CTensor<float>& forward,
              CTensor<float>& backward) {
  if (frame1.xSize() != frame2.xSize() || frame1.ySize() != frame2.ySize())
    throw EArgumentError("the two frames differ in size");
  if (frame1.xSize() < 1 || frame1.ySize() < 1) throw EArgumentError("empty frames");
  CTensor<float> image(frame1), next(frame2), hog, nextHog;
  CMatrix<float> energy, nextEnergy;
  TrackingVelo::prepareImage(image);
  TrackingVelo::prepareImage(next);
  TrackingVelo::computeHOG(image, hog, energy);
  TrackingVelo::computeHOG(next, nextHog, nextEnergy);
  CMatching::hogFlow(image, next, hog, nextHog, energy, nextEnergy, forward, backward);
}

void computeFlow(const Options& options, int firstPair, int endPair) {
  checkOptions(options);
  CProgress progress(options);
  std::unique_ptr<CFrameSource> owned;
  computeFlowOf(options, sourceOf(options, nullptr, owned), firstPair, endPair, progress);
}

void trackAndCluster(const Options& options) {
  checkOptions(options);
  CProgress progress(options);
  std::unique_ptr<CFrameSource> owned;
  trackAndClusterOf(options, sourceOf(options, nullptr, owned), progress);
}

void densifyFrames(const Options& options, int first, int end) {
  checkOptions(options);
  CProgress progress(options);
  std::unique_ptr<CFrameSource> owned;
  densifyFramesOf(options, sourceOf(options, nullptr, owned), first, end, progress);
}

void assemble(const Options& options) {
  checkOptions(options);
  CProgress progress(options);
  std::unique_ptr<CFrameSource> owned;
  assembleOf(options, sourceOf(options, nullptr, owned), progress, nullptr);
}

Result segment(const Options& options, CFrameSource* source) {
  checkOptions(options);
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
