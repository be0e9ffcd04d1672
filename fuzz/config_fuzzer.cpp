// Configuration reader: any text gives records or a refusal.
#include <cstdint>
#include <sstream>
#include <string>

#include "core/config.h"

// A configuration the parser refuses ends the run, since there is nothing to check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::map<std::string, keyvalue> config;
  if (!parseConfigINI(in, "fuzz.cfg", config)) return 0;
  for (const auto& entry : config) {
    const char t = entry.second.type;
    // Every stored record must carry one of the four type letters and be filed under its own name,
    // or the run traps.
    if ((t != 'i' && t != 'f' && t != 'c' && t != 's') || entry.first != entry.second.name)
      __builtin_trap();
  }
  return 0;
}
