// The ".bmf" sequence list: "<count> <unused>" and then count frame file
// names relative to the sequence folder.
#ifndef CORE_SEQUENCE_LIST_H
#define CORE_SEQUENCE_LIST_H

#include <string>

#include "core/vector.h"

// Reads the list fileName and sets names to inputDir + each listed name.
// Returns false after a message, leaving names unchanged, for a wrong
// extension and for a list that cannot be opened, is no regular file,
// announces fewer than one frame or holds fewer names than announced.
bool readSequenceList(const std::string& fileName, const std::string& inputDir,
                      CVector<std::string>& names);

#endif  // CORE_SEQUENCE_LIST_H
