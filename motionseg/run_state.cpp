#include "motionseg/run_state.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "motionseg/run_files.h"

namespace motionseg {

using json = nlohmann::json;

namespace {

std::string withSlash(std::string path) {
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

// Parameters whose change invalidates the track file and the point pictures.
std::string tracksStamp(const Options& o, const CFrameSource& source) {
  std::ostringstream s;
  s << source.fingerprint() << "\nspacing " << o.spacing << " nu " << o.nu << " regions "
    << (o.regions < 2 ? -1 : o.regions) << "\n";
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

}  // namespace

CRunPaths runPaths(const Options& options) {
  if (options.outDir.empty()) throw EArgumentError("no output folder given");
  CRunPaths paths;
  paths.out = withSlash(options.outDir);
  paths.defaultCache = options.flowCache.empty();
  paths.flow = paths.defaultCache ? paths.out + "flow/" : withSlash(options.flowCache);
  paths.state = paths.out + ".motionseg/";
  return paths;
}

bool stampMatches(const std::string& file, const std::string& stamp) {
  std::string content;
  return readFileText(file, content) && content == stamp;
}

CRunStamps::CRunStamps(const CRunPaths& paths, const Options& options, const CFrameSource& source)
    : mTracksFile(paths.state + "tracks.stamp"),
      mDenseFile(paths.state + "dense.stamp"),
      mTracks(tracksStamp(options, source)),
      mDense(denseStamp(options, source)) {}

bool CRunStamps::tracksCurrent() const { return stampMatches(mTracksFile, mTracks); }
bool CRunStamps::denseCurrent() const { return stampMatches(mDenseFile, mDense); }
void CRunStamps::writeTracks() const { writeFileAtomic(mTracksFile, mTracks); }
void CRunStamps::writeDense() const { writeFileAtomic(mDenseFile, mDense); }

void CRunStamps::remove() const {
  removeFile(mTracksFile);
  removeFile(mDenseFile);
}

std::string tracksFile(const CRunPaths& paths) { return paths.out + "tracks.dat"; }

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

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpuSeconds() {
  timespec t {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

long long peakMemoryBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::atoll(line.c_str() + 6) * 1024;
  rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<long long>(usage.ru_maxrss) * 1024;  // Linux reports kilobytes
}

CUnitClock::CUnitClock(std::string stage, int first, int end)
    : mName(stage), mFirst(first), mEnd(end) {
  begin(std::move(stage));
}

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

void CUnitClock::record(const CRunPaths& paths) {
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

void CUnitClock::begin(std::string stage) {
  mStage = std::move(stage);
  mDecodeAtStart = mDecode;
  mWall = wallSeconds();
  mCpu = cpuSeconds();
}

// The stage's own time leaves out the decoding done meanwhile.
void CUnitClock::end() {
  CPart& part = mParts[mStage];
  part.wall += std::max(0.0, wallSeconds() - mWall - (mDecode.wall - mDecodeAtStart.wall));
  part.cpu += std::max(0.0, cpuSeconds() - mCpu - (mDecode.cpu - mDecodeAtStart.cpu));
  part.peak = std::max(part.peak, peakMemoryBytes());
}

void removeRecords(const CRunPaths& paths, const std::string& stage) {
  for (const std::string& name : listFiles(paths.state, "time-" + stage + "-*.json"))
    removeFile(paths.state + name);
}

CRecordedTimes recordedTimes(const CRunPaths& paths) {
  CRecordedTimes times;
  for (const std::string& name : listFiles(paths.state, "time-*.json")) {
    std::string text;
    if (!readFileText(paths.state + name, text)) continue;
    const json r = json::parse(text, nullptr, false);
    if (r.is_discarded() || !r.contains("stages")) continue;
    for (const auto& s : r["stages"].items()) {
      times.stages[s.key()].wall += s.value().value("wall", 0.0);
      times.stages[s.key()].cpu += s.value().value("cpu", 0.0);
      times.peaks[s.key()] = std::max(times.peaks[s.key()], s.value().value("peak_memory_bytes", 0LL));
    }
  }
  return times;
}

}  // namespace motionseg
