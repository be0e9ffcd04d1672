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

void makeWritableDirectory(const std::string& path) {
  if (path.empty()) throw EArgumentError("an empty folder name");
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    throw EFileError(path + ": exists and is not a folder");
  utility::mkdir(path);
  if (!isDirectory(path)) throw EFileError(path + ": cannot create the folder");
  if (access(path.c_str(), W_OK | X_OK) != 0) throw EFileError(path + ": the folder is not writable");
}

std::string tempSuffix() {
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::string name = host;
  for (char& c : name)
    if (c == '/' || c == '.') c = '_';
  return ".part-" + name + "-" + std::to_string(getpid());
}

void writeFileAtomic(const std::string& path, const std::string& content) {
  const std::string temp = path + tempSuffix();
  {
    std::ofstream out(temp, std::ios::binary);
    out << content;
    out.close();
    if (!out) {
      std::remove(temp.c_str());
      throw EFileError(path + ": cannot write the file");
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    std::remove(temp.c_str());
    throw EFileError(path + ": cannot write the file (" + reason + ")");
  }
}

bool readFileText(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  content = s.str();
  return !in.bad();
}

std::vector<std::string> listFiles(const std::string& folder, const std::string& pattern) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && utility::wildcardMatch(pattern, name)) names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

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
