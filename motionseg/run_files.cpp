/*
 * Small file-system helpers for the run folder: stat-based tests, folder creation that checks its
 * result, whole-file reads, removal, and the zero-padded names of frames and flow files.
 */
#include "motionseg/run_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/utility.h"
#include "motionseg/pipeline.h"

namespace motionseg {

bool fileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An existing non-folder is refused before mkdir is tried. Success is judged afterwards by the
// folder being there and writable, not by the mkdir call.
void makeWritableDirectory(const std::string& path) {
  if (path.empty()) throw EArgumentError("an empty folder name");
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    throw EFileError(path + ": exists and is not a folder");
  utility::mkdir(path);
  if (!isDirectory(path)) throw EFileError(path + ": cannot create the folder");
  if (access(path.c_str(), W_OK | X_OK) != 0) throw EFileError(path + ": the folder is not writable");
}

// Binary mode keeps the bytes as they are, which byte-for-byte stamp comparisons rely on.
bool readFileText(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  content = s.str();
  return !in.bad();
}

// The result is ignored, so removing a missing file is no error.
void removeFile(const std::string& path) { std::remove(path.c_str()); }

std::string frameFileName(int frame) {
  char name[32];
  std::snprintf(name, sizeof name, "%05d.png", frame);
  return name;
}

std::string flowFileName(bool forward, int pair) {
  char name[40];
  std::snprintf(name, sizeof name, forward ? "ForwardFlow%03d.flo" : "BackwardFlow%03d.flo", pair);
  return name;
}

}  // namespace motionseg
