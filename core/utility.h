// Small file-system helpers shared by both programs.
#ifndef CORE_UTILITY_H
#define CORE_UTILITY_H

#include <string>
#include <vector>

namespace utility {

// Creates dir together with every missing parent. An existing directory is not
// an error; failures are not reported here (later writes into it fail). The
// name is used as a path only, never handed to a command interpreter.
void mkdir(std::string dir);

// Splits a path into (directory up to and including the last "/", file name
// without extension, extension). A name without "." has the whole name as
// its file name and as its extension.
std::vector<std::string> getDFE(std::string path);

// Paths of the existing files matching pattern, whose last component may hold
// "*" wildcards (any run of characters); the directory part is literal. Each
// path is directory part + file name; the list is sorted byte-wise. Listed
// with the operating system's directory functions, never through a shell.
std::vector<std::string> dir(std::string pattern);

// True when name matches pattern, where "*" stands for any run of characters.
bool wildcardMatch(const std::string& pattern, const std::string& name);

}  // namespace utility

#endif  // CORE_UTILITY_H
