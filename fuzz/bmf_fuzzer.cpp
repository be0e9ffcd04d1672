// Sequence list reader: any text gives a list or a refusal.
#include <cstdint>

#include "core/sequence_list.h"
#include "fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratchFile(data, size, "bmf");
  CVector<std::string> names;
  if (readSequenceList(path, "dir/", names)) {
    if (names.size() < 1) __builtin_trap();
    for (int i = 0; i < names.size(); ++i)
      if (names(i).compare(0, 4, "dir/") != 0 || names(i).size() < 5) __builtin_trap();
  } else if (names.size() != 0) {
    __builtin_trap();  // a refused list leaves the names unchanged
  }
  return 0;
}
