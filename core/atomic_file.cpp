#include "core/atomic_file.h"

#include <unistd.h>

#include <cstdio>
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
