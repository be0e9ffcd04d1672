/*
 * Picks the widest vector instruction set the processor supports, optionally lowered by
 * MOTIONSEG_VECTOR_PATH. The result is computed once and cached for every later call.
 */
#include "core/vector_path.h"

#include <cstdlib>
#include <cstring>

namespace {

EVectorPath detectVectorPath() {
  __builtin_cpu_init();
  EVectorPath best = EVectorPath::Default;
  if (__builtin_cpu_supports("avx512f"))
    best = EVectorPath::Avx512;
  else if (__builtin_cpu_supports("avx2"))
    best = EVectorPath::Avx2;
  const char* cap = std::getenv("MOTIONSEG_VECTOR_PATH");
  if (cap == nullptr) return best;
  EVectorPath limit = best;
  // Only "default" and "avx2" lower the choice. Any other value, including "avx512f", leaves the
  // detected path, and the cap never raises it.
  if (std::strcmp(cap, "default") == 0) limit = EVectorPath::Default;
  if (std::strcmp(cap, "avx2") == 0) limit = EVectorPath::Avx2;
  return static_cast<int>(limit) < static_cast<int>(best) ? limit : best;
}

}  // namespace

EVectorPath vectorPath() {
  // A function-local static is initialised once, even with concurrent first callers.
  static const EVectorPath path = detectVectorPath();
  return path;
}
