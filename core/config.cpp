#include "core/config.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>

namespace {

[[noreturn]] void formatError() {
  std::cout << "Input Format- <i|f|c|s> <key> <value>, use # for comments" << std::endl;
  std::exit(-1);
}

}  // namespace

std::map<std::string, keyvalue> loadConfigINI(const std::string& fileName) {
  std::map<std::string, keyvalue> config;
  std::ifstream in(fileName);
  if (!in) {
    std::cerr << "Error: cannot open configuration file " << fileName << std::endl;
    std::exit(1);
  }
  char type;
  while (in >> type) {
    if (type == '#') {
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
      continue;
    }
    if (type != 'i' && type != 'f' && type != 'c' && type != 's') formatError();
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
      formatError();
    }
    config[key] = record;
  }
  return config;
}
