/*
 * Decides which results in a run folder are still current, and records what each unit of work
 * cost. Stamps are texts built from the input's fingerprint and from every parameter that shapes
 * the flow, the tracks or the masks. A result counts as current only when its stamp file in the
 * hidden state folder holds exactly the stamp of the present options. CUnitClock times the stages
 * of one unit, leaving out frame decoding, and writes a JSON record carrying that unit's stamp.
 * recordedTimes sums only the records whose stamp still matches, so times from runs with other
 * parameters drop out.
 */
#include "motionseg/run_state.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "clustering/merge_rule.h"
#include "core/utility.h"
#include "motionseg/preset.h"
#include "motionseg/run_files.h"

namespace motionseg {

using json = nlohmann::json;

namespace {

// An empty path stays empty; runPaths rejects an empty output folder before calling this.
std::string withSlash(std::string path) {
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

// The shortest text that reads back as exactly this value: a stamp must
// change with the smallest change of a parameter.
std::string exact(float value) {
  char text[32];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
  return std::string(text, r.ptr);
}

// Raised whenever a build clusters, merges or links differently with the
// same parameters (multicut's edge selection and small clusters, the
// translation merge rule, the window links) or stores the window state in
// another form, so that a folder clustered by an earlier build is clustered
// anew instead of being reused as current.
const int kClusteringRevision = 5;

// Parameters whose change invalidates the track file and the point pictures.
std::string tracksStamp(const Options& o, const CFrameSource& source) {
  // Regions below 2 are all written as -1, so they stamp alike. The merge rule is written by its
  // parsed name, so spellings that parse to the same rule give the same stamp.
  std::ostringstream s;
  // Tracks of the flow of another preset are stale too.
  s << source.fingerprint() << "\n"
    << presetFlowStamp(o.preset) << "spacing " << o.spacing << " nu " << exact(o.nu) << " regions "
    << (o.regions < 2 ? -1 : o.regions) << " clustering " << o.clustering << " merge "
    << CMergeRule::parse(o.merge).name() << " revision " << kClusteringRevision << "\n";
  // The window line appears only when windowing is active. A window not smaller than the frame
  // count therefore stamps the same as no window.
  if (activeWindow(o, source.frameCount()) > 0)
    s << "window " << o.window << " overlap " << windowOverlap(o) << "\n";
  return s.str();
}

// ... and those that also invalidate the masks.
std::string denseStamp(const Options& o, const CFrameSource& source) {
  std::ostringstream s;
  // The masks' stamp contains the tracks' stamp, so whatever invalidates the tracks invalidates
  // the masks too. Lambda and the iteration count (as denseIterations gives it for the preset)
  // count only when dense is on.
  s << tracksStamp(o, source) << "dense " << (o.dense ? 1 : 0);
  if (o.dense) s << " lambda " << exact(o.lambda) << " iterations " << denseIterations(o);
  s << "\n";
  return s.str();
}

}  // namespace

// The flow cache is flow/ under the output folder unless another is given. The state folder is
// .motionseg/ under the output folder.
CRunPaths runPaths(const Options& options) {
  if (options.outDir.empty()) throw EArgumentError("no output folder given");
  CRunPaths paths;
  paths.out = withSlash(options.outDir);
  paths.defaultCache = options.flowCache.empty();
  paths.flow = paths.defaultCache ? paths.out + "flow/" : withSlash(options.flowCache);
  paths.state = paths.out + ".motionseg/";
  return paths;
}

// A missing or unreadable stamp file counts as not current; otherwise the file must equal the
// stamp byte for byte.
bool stampMatches(const std::string& file, const std::string& stamp) {
  std::string content;
  return readFileText(file, content) && content == stamp;
}

// The flow stamp also names the flow folder, so a cache given by option and the default one stamp
// differently.
CRunStamps::CRunStamps(const CRunPaths& paths, const Options& options, const CFrameSource& source)
    : mTracksFile(paths.state + "tracks.stamp"),
      mDenseFile(paths.state + "dense.stamp"),
      mTracks(tracksStamp(options, source)),
      mDense(denseStamp(options, source)),
      mFlow(paths.flow + "\n" + source.fingerprint() + "\n" + presetFlowStamp(options.preset)) {}

bool CRunStamps::tracksCurrent() const { return stampMatches(mTracksFile, mTracks); }
bool CRunStamps::denseCurrent() const { return stampMatches(mDenseFile, mDense); }
void CRunStamps::writeTracks() const { writeFileAtomic(mTracksFile, mTracks); }
void CRunStamps::writeDense() const { writeFileAtomic(mDenseFile, mDense); }

void CRunStamps::remove() const {
  removeFile(mTracksFile);
  removeFile(mDenseFile);
}

// Names other than flow, tracking and dense get an empty stamp.
std::string CRunStamps::unit(const std::string& name) const {
  if (name == "flow") return mFlow;
  if (name == "tracking") return mTracks;
  if (name == "dense") return mDense;
  return std::string();
}

std::string tracksFile(const CRunPaths& paths) { return paths.out + "tracks.dat"; }

// The track file must exist, parse, and span exactly the input's frame count; each failure throws
// an EFileError.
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

// Windowing needs strictly more frames than the window. Example: window 100 with 250 frames gives
// 100; with 100 frames it gives 0.
int activeWindow(const Options& options, int frames) {
  return options.window > 0 && frames > options.window ? options.window : 0;
}

// A negative overlap means a quarter of the window, e.g. 25 for a window of 100.
int windowOverlap(const Options& options) {
  return options.overlap >= 0 ? options.overlap : options.window / 4;
}

std::string windowsFile(const CRunPaths& paths) { return paths.state + "windows.json"; }

std::string trajectoriesFile(const CRunPaths& paths) { return paths.state + "trajectories.bin"; }

std::string windowLabelsFile(const CRunPaths& paths, int w) {
  char name[32];
  std::snprintf(name, sizeof name, "window-%04d.labels", w);
  return paths.state + name;
}

// Returns null when windowing is off, so callers need no windows file then. Parse errors of the
// windows text come back as EFileError.
std::unique_ptr<WindowedLabels> readWindows(const CRunPaths& paths, const Options& options,
                                            int frames, std::size_t trajectories) {
  if (activeWindow(options, frames) <= 0) return nullptr;
  const std::string file = windowsFile(paths);
  std::string text;
  if (!readFileText(file, text))
    throw EFileError(file + ": missing; tracking and clustering have not run");
  std::unique_ptr<WindowedLabels> labels;
  try {
    labels = std::make_unique<WindowedLabels>(parseWindowsText(text, file));
  } catch (const std::runtime_error& e) {
    throw EFileError(e.what());
  }
  // Every trajectory of the track file, and no other, has labels there.
  if (labels->final.size() != trajectories) throw EFileError(file + ": does not fit " + tracksFile(paths));
  return labels;
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time of the whole process, all threads together.
double cpuSeconds() {
  timespec t {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// VmHWM is the peak resident size in kilobytes; getrusage serves when /proc has no such line.
long long peakMemoryBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::atoll(line.c_str() + 6) * 1024;
  rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<long long>(usage.ru_maxrss) * 1024;  // Linux reports kilobytes
}

CUnitClock::CUnitClock(std::string unit, int first, int end, const CRunPaths& paths,
                       const CRunStamps& stamps)
    : mName(unit), mFirst(first), mEnd(end), mPaths(paths), mStamps(stamps) {
  begin(std::move(unit));
}

// Records the unit when it is destroyed, unless record() already ran or mFinished is 0.
CUnitClock::~CUnitClock() {
  if (mRecorded || mFinished == 0) return;
  try {
    record();
  } catch (...) {
    // The unit's own error is what the caller sees.
  }
}

// Decoding time is summed separately, so end() can take it out of the stage that was running
// meanwhile.
void CUnitClock::decode(CFrameSource& source, int i, CTensor<float>& frame) {
  const double w = wallSeconds(), c = cpuSeconds();
  source.frame(i, frame);
  mDecode.wall += wallSeconds() - w;
  mDecode.cpu += cpuSeconds() - c;
}

void CUnitClock::switchTo(std::string stage) {
  end();
  begin(std::move(stage));
}

void CUnitClock::record() {
  // Set before the work, so a write that fails here is not tried again by the destructor.
  mRecorded = true;
  end();
  json r;
  r["unit"] = mName;
  r["stamp"] = mStamps.unit(mName);
  for (const auto& part : mParts)
    r["stages"][part.first] = {{"wall", part.second.wall},
                               {"cpu", part.second.cpu},
                               {"peak_memory_bytes", part.second.peak}};
  r["stages"]["decode"] = {{"wall", mDecode.wall}, {"cpu", mDecode.cpu}};
  // The first free name: a rerun of the same range adds to the records.
  // (Two copies of one task that race to a name did the same work.)
  char prefix[96];
  // Example: unit dense over frames 0 to 20 writes time-dense-00000-00020-0.json; a rerun of that
  // range writes time-dense-00000-00020-1.json.
  std::snprintf(prefix, sizeof prefix, "time-%s-%05d-%05d-", mName.c_str(), mFirst, mEnd);
  int n = 0;
  while (fileExists(mPaths.state + prefix + std::to_string(n) + ".json")) ++n;
  writeFileAtomic(mPaths.state + prefix + std::to_string(n) + ".json", r.dump() + "\n");
}

void CUnitClock::begin(std::string stage) {
  mStage = std::move(stage);
  mDecodeAtStart = mDecode;
  mWall = wallSeconds();
  mCpu = cpuSeconds();
}

// The stage's own time leaves out the decoding done meanwhile.
void CUnitClock::end() {
  CPart& part = mParts[mStage];
  // Example: 10 s of wall time with 3 s of decoding adds 7 s; max(0, ...) keeps the sum from going
  // below zero. The peak is the process's high-water mark at the stage's end, not the stage's own.
  part.wall += std::max(0.0, wallSeconds() - mWall - (mDecode.wall - mDecodeAtStart.wall));
  part.cpu += std::max(0.0, cpuSeconds() - mCpu - (mDecode.cpu - mDecodeAtStart.cpu));
  part.peak = std::max(part.peak, peakMemoryBytes());
}

// Removes every timing record of the unit, whatever its range or stamp.
void removeRecords(const CRunPaths& paths, const std::string& unit) {
  for (const std::string& file : utility::dir(paths.state + "time-" + unit + "-*.json"))
    removeFile(file);
}

CRecordedTimes recordedTimes(const CRunPaths& paths, const CRunStamps& stamps) {
  CRecordedTimes times;
  for (const std::string& file : utility::dir(paths.state + "time-*.json")) {
    std::string text;
    if (!readFileText(file, text)) continue;
    // Parsing runs without exceptions. A damaged record is discarded and skipped. So are records
    // that lack a unit, a stamp or a stages object, and records whose stamp differs from the
    // unit's current one.
    const json r = json::parse(text, nullptr, false);
    if (r.is_discarded() || !r.is_object() || !r.contains("stages") || !r["stages"].is_object())
      continue;
    const auto unit = r.find("unit"), stamp = r.find("stamp");
    if (unit == r.end() || stamp == r.end() || !unit->is_string() || !stamp->is_string() ||
        stamp->get<std::string>() != stamps.unit(unit->get<std::string>()))
      continue;
    for (const auto& s : r["stages"].items()) {
      if (!s.value().is_object()) continue;
      // Wall and CPU times add up over all matching records, with missing values counting as 0.
      // Peaks take the maximum; decode records no peak, so its peak stays 0.
      times.stages[s.key()].wall += s.value().value("wall", 0.0);
      times.stages[s.key()].cpu += s.value().value("cpu", 0.0);
      times.peaks[s.key()] = std::max(times.peaks[s.key()], s.value().value("peak_memory_bytes", 0LL));
    }
  }
  return times;
}

}  // namespace motionseg
