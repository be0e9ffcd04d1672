/*
 * Reads a ".bmf" list: checks the extension and the file, reads a count and a second number that
 * is discarded, then exactly count whitespace-separated names, and only on success replaces names
 * with inputDir prefixed to each.
 */
#include "core/sequence_list.h"

#include <fstream>
#include <iostream>
#include <utility>
#include <vector>

#include "core/utility.h"

bool readSequenceList(const std::string& fileName, const std::string& inputDir,
                      CVector<std::string>& names) {
  const std::size_t dot = fileName.rfind('.');
  // The extension runs from the last dot, so "list.bmf" passes while "list.Bmf" or a name without
  // a dot fails.
  const std::string extension = dot == std::string::npos ? "" : fileName.substr(dot);
  if (extension != ".bmf" && extension != ".BMF") {
    std::cout << "Must pass a bmf file as input" << std::endl;
    return false;
  }
  const std::string problem = utility::regularFileProblem(fileName);
  // A missing file passes this check and is reported by the failed open below.
  if (!problem.empty() && problem != "does not exist") {
    std::cerr << "Cannot read the sequence list " << fileName << ": it " << problem << std::endl;
    return false;
  }
  std::ifstream in(fileName);
  if (!in) {
    std::cerr << "Cannot open the sequence list " << fileName << std::endl;
    return false;
  }
  int count = 0;
  int unused = 0;
  if (!(in >> count >> unused) || count < 1) {
    std::cerr << "The sequence list " << fileName << " does not announce at least one frame"
              << std::endl;
    return false;
  }
  // Collect the names first so a damaged count cannot cause a huge allocation.
  std::vector<std::string> tokens;
  std::string token;
  while (static_cast<int>(tokens.size()) < count && in >> token) tokens.push_back(token);
  if (static_cast<int>(tokens.size()) < count) {
    std::cerr << "The sequence list " << fileName << " announces " << count
              << " frames but names only " << tokens.size() << std::endl;
    return false;
  }
  CVector<std::string> result(count);
  // inputDir is joined without a separator, so it needs its own trailing slash; names beyond count
  // are ignored.
  for (int i = 0; i < count; ++i) result(i) = inputDir + tokens[i];
  names = std::move(result);
  return true;
}
