// Files of a run directory: names, atomic writes, listing and removal.
#ifndef MOTIONSEG_RUN_FILES_H
#define MOTIONSEG_RUN_FILES_H

#include <string>
#include <vector>

#include "core/atomic_file.h"

namespace motionseg {

bool fileExists(const std::string& path);
bool isDirectory(const std::string& path);
// Creates the folder and its parents; EFileError when that fails or the
// folder cannot be written.
void makeWritableDirectory(const std::string& path);
// Writes content under a temporary name in the same folder and renames it;
// EFileWriteFailed on failure (nothing is left under the final name).
using utility::writeFileAtomic;
// The whole file, or false when it cannot be read.
bool readFileText(const std::string& path, std::string& content);
void removeFile(const std::string& path);

// "00012.png"
std::string frameFileName(int frame);
// "ForwardFlow012.flo" / "BackwardFlow012.flo", as the tracker names them.
std::string flowFileName(bool forward, int pair);

}  // namespace motionseg

#endif  // MOTIONSEG_RUN_FILES_H
