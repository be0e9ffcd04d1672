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

// Extension of the last path component in lower case, without the dot; empty
// when the name has none. Formats are chosen by it in any letter case.
std::string lowerExtension(const std::string& path);

// Paths of the existing files matching pattern, whose last component may hold
// "*" wildcards (any run of characters); the directory part is literal. Each
// path is directory part + file name; the list is sorted byte-wise. Listed
// with the operating system's directory functions, never through a shell.
std::vector<std::string> dir(std::string pattern);

// True when name matches pattern, where "*" stands for any run of characters.
bool wildcardMatch(const std::string& pattern, const std::string& name);

// Empty when path names an existing regular file (symbolic links followed);
// otherwise the reason it cannot be read as one ("does not exist", "is a
// directory", "is not a regular file"). Readers ask first: a device or FIFO
// would make them block or read forever.
std::string regularFileProblem(const std::string& path);

// Whole-text numbers for command-line arguments: the text must be one
// base-10 integer (or one finite decimal number) and lie in [min, max]. No
// leading or trailing characters, no wrapping.
bool parseInteger(const char* text, long long min, long long max, int& value);
bool parseFloat(const char* text, double min, double max, float& value);

}  // namespace utility

#endif  // CORE_UTILITY_H
