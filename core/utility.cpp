/*
 * Path and text helpers for the programs: directory creation, splitting a path into directory,
 * name and extension, "*" matching, listing files that match a pattern, checking that a path is a
 * regular file, and strict parsing of command-line numbers. dir relies on wildcardMatch for each
 * entry. The other functions stand alone and keep no shared state.
 */
#include "core/utility.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace utility {

void mkdir(std::string dir) {
  if (dir.empty()) return;
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(dir), ignored);
}

// The split happens at the last "/" before any dot is looked for, so dots in the directory are
// ignored. For "a.b/c.tar.gz" the result is "a.b/", "c.tar" and "gz", because only the last dot of
// the name counts.
std::vector<std::string> getDFE(std::string path) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {directory, name, name};
  return {directory, name.substr(0, dot), name.substr(dot + 1)};
}

// When the pattern has no "*", it must equal the name character for character. Example: for
// pattern "a*b" and name "ab c", the star first matches nothing and "b" matches. The space then
// fails, so n restarts at marks 2, 3 and 4, and each restart fails. The name is used up with p at
// 2, so the result is false.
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
      // On a mismatch after a star, the star takes one more character and the pattern resumes just
      // past it.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The directory part is kept as written, so a pattern without "/" yields bare names relative to
// the working directory.
std::vector<std::string> dir(std::string pattern) {
  const std::size_t slash = pattern.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
  const std::string filePattern = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  std::vector<std::string> result;
  DIR* d = opendir(directory.empty() ? "." : directory.c_str());
  // A directory that is missing or cannot be read gives an empty list rather than an error.
  if (!d) return result;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!wildcardMatch(filePattern, name)) continue;
    std::error_code error;
    // A failed check counts as not a directory, so only entries confirmed as directories are
    // dropped.
    if (std::filesystem::is_directory(directory + name, error)) continue;
    result.push_back(directory + name);
  }
  closedir(d);
  // readdir returns entries in no fixed order, so sorting gives stable output. Sorting is
  // byte-wise, so "img10.ppm" comes before "img2.ppm".
  std::sort(result.begin(), result.end());
  return result;
}

std::string regularFileProblem(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file is accepted and a link to a device is
  // reported as not regular.
  if (::stat(path.c_str(), &st) != 0) return "does not exist";
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  return "";
}

bool parseInteger(const char* text, long long min, long long max, int& value) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  // The range is checked on the long long value before it is narrowed to int. Text like
  // "4294967297" is therefore refused when max is 100 instead of wrapping. strtoll sets ERANGE on
  // out-of-range text and leaves end at the first non-digit, so "1e2" fails.
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  // strtoll takes leading white space; a whole-text number has none.
  if (*text == ' ' || *text == '\t' || *text == '\n') return false;
  value = static_cast<int>(v);
  return true;
}

bool parseFloat(const char* text, double min, double max, float& value) {
  // White space is refused before strtod, which would otherwise skip it silently.
  if (text == nullptr || *text == '\0' || *text == ' ' || *text == '\t' || *text == '\n')
    return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // ERANGE catches overflow such as "1e400", and isfinite refuses "nan" and "inf", which strtod
  // accepts.
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v < min || v > max)
    return false;
  value = static_cast<float>(v);
  return true;
}

std::string lowerExtension(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last "/" belongs to a directory, so "a.b/noext" has no extension. For "name."
  // the substring after the dot is empty, and so is the result.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace utility
