// Reader of the typed key/value configuration files of both programs.
//
// A file is a sequence of records "<i|f|c|s> <key> <value>"; '#' where a type
// letter is expected starts a comment that runs to the end of the line.
#ifndef CORE_CONFIG_H
#define CORE_CONFIG_H

#include <istream>
#include <map>
#include <string>

struct keyvalue {
  char type = 0;  // 'i', 'f', 'c' or 's'; 0 for a key the file does not set
  std::string name;
  union {
    int i;
    float f;
    char c;
  } value = {0};
  std::string text;  // the value of an 's' record
};

// Reads fileName into a map ordered by key; a key that occurs twice keeps its
// last record. Consumers use operator[], so a missing key yields the default
// record (empty text, 0). A malformed record ends the program with status -1
// after printing the format message; a file that cannot be opened ends it
// with status 1 and a message naming the file.
std::map<std::string, keyvalue> loadConfigINI(const std::string& fileName);

// The parser behind loadConfigINI, on text already opened: fills config and
// returns false on a malformed record (after a line naming fileName, the key
// and the type), leaving the program's fate to the caller.
bool parseConfigINI(std::istream& in, const std::string& fileName,
                    std::map<std::string, keyvalue>& config);

#endif  // CORE_CONFIG_H
