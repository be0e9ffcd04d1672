/*
 * Creates a directory and its parents, ignoring an empty name and any failure.
 */
#include "app/utility.h"

#include <system_error>
#include <filesystem>

namespace utility {

void mkdir(std::string dir) {
  if (dir.empty()) return;
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(dir), ignored);
}

}  // namespace utility
