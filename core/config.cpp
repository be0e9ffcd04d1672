#include "core/config.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>

#include "core/utility.h"

namespace {

[[noreturn]] void formatError() {
  std::cout << "Input Format- <i|f|c|s> <key> <value>, use # for comments" << std::endl;
  std::exit(-1);
}

}  // namespace

bool parseConfigINI(std::istream& in, const std::string& fileName,
                    std::map<std::string, keyvalue>& config) {
  char type;
  while (in >> type) {
    if (type == '#') {
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
      continue;
    }
    if (type != 'i' && type != 'f' && type != 'c' && type != 's') return false;
    std::string key;
    in >> key;
    keyvalue record;
    record.type = type;
    record.name = key;
    switch (type) {
      case 'i': in >> record.value.i; break;
      case 'f': in >> record.value.f; break;
      case 'c': in >> record.value.c; break;
      default: in >> record.text; break;
    }
    if (!in) {
      if (in.eof()) {
        // The file ends inside this record: it has no value and is not stored.
        std::cerr << "Warning: configuration file " << fileName << " ends inside the record '"
                  << key << "'; the record is ignored" << std::endl;
        break;
      }
      std::cerr << "Error: configuration file " << fileName << ": the value of '" << key
                << "' cannot be read as type '" << type << "'" << std::endl;
      return false;
    }
    config[key] = record;
  }
  return true;
}

std::map<std::string, keyvalue> loadConfigINI(const std::string& fileName) {
  std::map<std::string, keyvalue> config;
  // A device or FIFO would never end (or block the open itself).
  const std::string problem = utility::regularFileProblem(fileName);
  if (!problem.empty()) {
    std::cerr << "Error: cannot open configuration file " << fileName << ": " << problem
              << std::endl;
    std::exit(1);
  }
  std::ifstream in(fileName);
  if (!in) {
    std::cerr << "Error: cannot open configuration file " << fileName << std::endl;
    std::exit(1);
  }
  if (!parseConfigINI(in, fileName, config)) formatError();
  return config;
}
