#include "core/utility.h"

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace utility {

void mkdir(std::string dir) {
  if (dir.empty()) return;
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(dir), ignored);
}

std::vector<std::string> getDFE(std::string path) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {directory, name, name};
  return {directory, name.substr(0, dot), name.substr(dot + 1)};
}

bool wildcardMatch(const std::string& pattern, const std::string& name) {
  // Greedy matching with backtracking to the last star.
  std::size_t p = 0, n = 0, star = std::string::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string> dir(std::string pattern) {
  const std::size_t slash = pattern.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
  const std::string filePattern = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  std::vector<std::string> result;
  DIR* d = opendir(directory.empty() ? "." : directory.c_str());
  if (!d) return result;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!wildcardMatch(filePattern, name)) continue;
    std::error_code error;
    if (std::filesystem::is_directory(directory + name, error)) continue;
    result.push_back(directory + name);
  }
  closedir(d);
  std::sort(result.begin(), result.end());
  return result;
}

}  // namespace utility
