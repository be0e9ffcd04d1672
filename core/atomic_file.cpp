/*
 * Implements the rename-on-commit writers. CAtomicPath pairs a final name with a temporary named
 * from the host, the process id and a per-process atomic count. CAtomicFile writes through an
 * ofstream on that temporary and commits by closing and renaming it. writeFileAtomic wraps both
 * and throws on failure. mDone makes commit and discard act only once, so the destructor removes
 * only a temporary that neither of them handled.
 */
#include "core/atomic_file.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/exceptions.h"

namespace utility {

namespace {

// The host name with the characters that would make it a path or hide the
// count replaced; computed once.
const std::string& hostTag() {
  static const std::string tag = [] {
    char host[256] = {0};
    // Writing at most size - 1 bytes into the zeroed buffer keeps the name terminated. A failure
    // gives an empty name, which is replaced by host.
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    std::string name = host;
    for (char& c : name)
      if (c == '/' || c == '.' || c == '-') c = '_';
    return name.empty() ? std::string("host") : name;
  }();
  return tag;
}

std::atomic<unsigned long> gCount{0};

}  // namespace

std::string temporaryName(const std::string& path) {
  return path + ".part-" + hostTag() + "-" + std::to_string(static_cast<long>(::getpid())) + "-" +
         std::to_string(gCount.fetch_add(1));
}

CAtomicPath::CAtomicPath(std::string path) : mPath(std::move(path)), mTemporary(temporaryName(mPath)) {}

CAtomicPath::~CAtomicPath() {
  if (!mDone) std::remove(mTemporary.c_str());
}

bool CAtomicPath::commit() {
  if (mDone) return false;
  mDone = true;
  if (const char* victim = std::getenv("MOTIONSEG_TEST_KILL_BEFORE")) {
    const std::size_t slash = mPath.rfind('/');
    // Only the file name after the last slash is compared with the variable.
    if (mPath.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, victim) == 0)
      ::kill(::getpid(), SIGKILL);
  }
  if (std::rename(mTemporary.c_str(), mPath.c_str()) == 0) return true;
  // errno is saved across remove, which may overwrite it, so callers see the rename's error.
  const int error = errno;
  std::remove(mTemporary.c_str());
  errno = error;
  return false;
}

void CAtomicPath::discard() {
  if (mDone) return;
  mDone = true;
  std::remove(mTemporary.c_str());
}

CAtomicFile::CAtomicFile(std::string path) : mName(std::move(path)) {
  mOut.open(mName.temporaryPath(), std::ios::out | std::ios::binary | std::ios::trunc);
}

CAtomicFile::~CAtomicFile() {
  if (mOut.is_open()) mOut.close();
}

bool CAtomicFile::commit() {
  const bool opened = mOut.is_open();
  // Closing first lets a failed flush at close count as a failed write.
  if (opened) mOut.close();
  if (!opened || mOut.fail()) {
    mName.discard();
    return false;
  }
  return mName.commit();
}

void writeFileAtomic(const std::string& path, const std::string& bytes) {
  CAtomicFile file(path);
  file.stream().write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file.commit()) throw EFileWriteFailed(path);
}

}  // namespace utility
