/*
 * Reads typed records into a map keyed by name: loadConfigINI refuses paths that are not usable
 * regular files, opens the rest and passes the stream to parseConfigINI, turning its false into
 * EConfigFormat. The parser reads a type letter, a key and a value of that type per record, and a
 * later record for a key replaces the earlier one.
 */
#include "core/config.h"

#include <fstream>
#include <iostream>
#include <limits>

#include "core/utility.h"

const char* const kConfigFormatLine = "Input Format- <i|f|c|s> <key> <value>, use # for comments";

EConfigFormat::EConfigFormat(const std::string& fileName)
    : EInvalidFileContent(fileName, "a record is not of the form <i|f|c|s> <key> <value>") {}

bool parseConfigINI(std::istream& in, const std::string& fileName,
                    std::map<std::string, keyvalue>& config) {
  char type;
  // Extraction skips white space, so a record may span lines or share a line with the next record.
  while (in >> type) {
    if (type == '#') {
      // '#' is a comment only where a type letter is expected.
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
      // An 's' value is one word; a second word is then read as the next type letter.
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
  // Only an empty problem lets the open go ahead.
  if (problem == "does not exist") throw EFileNotFound(fileName);
  if (!problem.empty())
    throw EInvalidFileContent(fileName, "cannot open the configuration file: " + problem);
  std::ifstream in(fileName);
  if (!in) throw EInvalidFileContent(fileName, "cannot open the configuration file");
  if (!parseConfigINI(in, fileName, config)) throw EConfigFormat(fileName);
  return config;
}
