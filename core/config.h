// Reader of the typed key/value configuration files of both programs.
//
// A file is a sequence of records "<i|f|c|s> <key> <value>"; '#' where a type
// letter is expected starts a comment that runs to the end of the line.
#ifndef CORE_CONFIG_H
#define CORE_CONFIG_H

#include <istream>
#include <map>
#include <string>

#include "core/exceptions.h"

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
// record (empty text, 0). A malformed record throws EConfigFormat; a file
// that cannot be opened throws EFileNotFound or EInvalidFileContent, both
// naming the file.
std::map<std::string, keyvalue> loadConfigINI(const std::string& fileName);

// The line the programs print on standard output before they end with
// status -1 on an EConfigFormat.
extern const char* const kConfigFormatLine;

// A configuration file with a record that does not follow the format.
class EConfigFormat : public EInvalidFileContent {
 public:
  explicit EConfigFormat(const std::string& fileName);
};

// The parser behind loadConfigINI, on text already opened: fills config and
// returns false on a malformed record (after a line naming fileName, the key
// and the type), leaving the program's fate to the caller.
bool parseConfigINI(std::istream& in, const std::string& fileName,
                    std::map<std::string, keyvalue>& config);

#endif  // CORE_CONFIG_H
