#include "core/atomic_file.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace utility {

CAtomicFile::CAtomicFile(std::string path)
    : mPath(std::move(path)),
      mTemporary(mPath + ".part" + std::to_string(static_cast<long>(::getpid()))) {
  mOut.open(mTemporary, std::ios::out | std::ios::binary | std::ios::trunc);
}

CAtomicFile::~CAtomicFile() {
  if (mDone) return;
  if (mOut.is_open()) mOut.close();
  std::remove(mTemporary.c_str());
}

bool CAtomicFile::commit() {
  if (mDone) return false;
  mDone = true;
  const bool opened = mOut.is_open();
  if (opened) mOut.close();
  if (const char* victim = std::getenv("MOTIONSEG_TEST_KILL_BEFORE")) {
    const std::size_t slash = mPath.rfind('/');
    if (mPath.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, victim) == 0)
      ::kill(::getpid(), SIGKILL);
  }
  if (!opened || mOut.fail() || std::rename(mTemporary.c_str(), mPath.c_str()) != 0) {
    std::remove(mTemporary.c_str());
    return false;
  }
  return true;
}

bool writeFileAtomically(const std::string& path, const std::string& bytes) {
  CAtomicFile file(path);
  file.stream().write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file.commit();
}

}  // namespace utility
