// Harness support: the readers take file names, so each input is written to
// a scratch file of this process first.
#ifndef FUZZ_FUZZ_FILE_H
#define FUZZ_FUZZ_FILE_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

// Removes the scratch file when the harness ends.
struct ScratchRemover {
  std::string path;
  ~ScratchRemover() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

// Writes the input to <TMPDIR>/fuzz-<pid>.<extension> and returns the path.
inline std::string scratchFile(const uint8_t* data, size_t size, const char* extension) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-" +
                           std::to_string(static_cast<long>(getpid())) + "." + extension;
  static ScratchRemover remover;
  remover.path = path;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  return path;
}

}  // namespace fuzz

#endif  // FUZZ_FUZZ_FILE_H
