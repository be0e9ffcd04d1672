// Small file-system helpers shared by both programs.
#ifndef APP_UTILITY_H
#define APP_UTILITY_H

#include <string>

namespace utility {

// Creates dir together with every missing parent. An existing directory is not
// an error; failures are not reported here (later writes into it fail). The
// name is used as a path only, never handed to a command interpreter.
void mkdir(std::string dir);

}  // namespace utility

#endif  // APP_UTILITY_H
