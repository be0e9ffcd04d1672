// Flow stage: forward and backward flow of frame pairs into the cache, which
// carries a fingerprint of the frames it was made from.
#include "motionseg/flow_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/utility.h"
#include "flow/optic_flow.h"
#include "motionseg/progress.h"
#include "motionseg/run_files.h"
#include "motionseg/run_state.h"
#include "motionseg/stages.h"
#include "tracking/flow_pair.h"

namespace motionseg {

namespace {

const char* const kFingerprintFile = "fingerprint.txt";
const char* const kLockFile = "fingerprint.lock";

// An exclusive lock on a file of the cache folder, held while the
// fingerprint is checked and written: runs on other frames started together
// cannot both claim one cache. flock also holds between machines on a
// shared file system (Linux NFS clients map it to a byte-range lock).
class CCacheLock {
 public:
  explicit CCacheLock(const std::string& path) {
    mFd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (mFd < 0) throw EFileError(path + ": cannot open the lock file (" + std::strerror(errno) + ")");
    while (flock(mFd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const std::string reason = std::strerror(errno);
      close(mFd);
      throw EFileError(path + ": cannot lock the flow cache (" + reason + ")");
    }
  }
  ~CCacheLock() { close(mFd); }  // releases the lock
  CCacheLock(const CCacheLock&) = delete;
  CCacheLock& operator=(const CCacheLock&) = delete;

 private:
  int mFd = -1;
};

}  // namespace

void prepareFlowCache(const CRunPaths& paths, const std::string& fingerprint, CProgress& progress) {
  makeWritableDirectory(paths.flow);
  const CCacheLock lock(paths.flow + kLockFile);
  const std::string stamp = fingerprint + "\n";
  const std::string file = paths.flow + kFingerprintFile;
  if (stampMatches(file, stamp)) return;
  const std::vector<std::string> forward = utility::dir(paths.flow + "ForwardFlow*.flo");
  const std::vector<std::string> backward = utility::dir(paths.flow + "BackwardFlow*.flo");
  const bool used = fileExists(file) || !forward.empty() || !backward.empty();
  if (used) {
    if (!paths.defaultCache)
      throw EFileError(paths.flow + ": the flow cache was made from other frames (input, start, "
                       "frames or width differ); remove it or choose another --flow-cache");
    progress.note("the flow cache " + paths.flow +
                  " was made from other frames; it is not used and its flow is computed anew");
    removeFile(file);
    for (const std::string& name : forward) removeFile(name);
    for (const std::string& name : backward) removeFile(name);
    removeRecords(paths, "flow");
  }
  writeFileAtomic(file, stamp);
}

namespace {

bool flowCached(const CRunPaths& paths, int pair) {
  return fileExists(paths.flow + flowFileName(true, pair)) &&
         fileExists(paths.flow + flowFileName(false, pair));
}

// The flow writer is atomic itself.
void writeFlowAtomic(CTensor<float>& flow, const std::string& path) {
  std::string problem;
  if (!COpticFlow::writeMiddlebury(flow, path.c_str(), problem)) throw EFileError(problem);
}

}  // namespace

void computeFlowOf(const Options& options, CFrameSource& source, int firstPair, int endPair,
                   CProgress& progress) {
  const CRunPaths paths = runPaths(options);
  const int pairs = std::max(0, source.frameCount() - 1);
  firstPair = std::max(0, firstPair);
  endPair = std::min(endPair, pairs);
  if (firstPair >= endPair) return;
  prepareFlowCache(paths, source.fingerprint(), progress);
  std::vector<int> todo;
  for (int p = firstPair; p < endPair; ++p)
    if (!flowCached(paths, p)) todo.push_back(p);
  if (todo.empty()) return;
  makeWritableDirectory(paths.state);

  const CRunStamps stamps(paths, options, source);
  CUnitClock clock("flow", firstPair, endPair, paths, stamps);
  // Consecutive pairs share a frame: its image and HOG field are kept.
  CFlowFrame frame, next;
  CTensor<float> forward, backward;
  int loaded = -1;
  progress.report("flow", 0, static_cast<int>(todo.size()));
  for (std::size_t k = 0; k < todo.size(); ++k) {
    progress.checkCancel();
    const int p = todo[k];
    if (loaded != p) {
      clock.decode(source, p, frame.mImage);
      frame.prepare();
    }
    clock.decode(source, p + 1, next.mImage);
    if (next.mImage.xSize() != frame.mImage.xSize() || next.mImage.ySize() != frame.mImage.ySize())
      throw EFileError(source.description() + ": frame " + std::to_string(p + 1) +
                       " differs in size from the first frame");
    next.prepare();
    flowBothWays(frame, next, forward, backward);
    writeFlowAtomic(forward, paths.flow + flowFileName(true, p));
    writeFlowAtomic(backward, paths.flow + flowFileName(false, p));
    clock.finishedOne();
    std::swap(frame, next);
    loaded = p + 1;
    progress.report("flow", static_cast<int>(k) + 1, static_cast<int>(todo.size()));
  }
  clock.record();
}

}  // namespace motionseg
