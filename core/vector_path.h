// Run-time choice of the instruction set for vector kernels.
//
// A kernel is written once as an always-inline function `nameBody`;
// MOTIONSEG_VECTOR_KERNEL(name) compiles it for AVX-512, AVX2 and the base
// x86-64 instruction set and defines `name`, which calls the widest variant
// the processor supports. Kernels must give the same bits on every path
// (no contraction of multiply-adds, IEEE square roots and divisions), so
// the choice only changes the speed. The environment variable
// MOTIONSEG_VECTOR_PATH (default, avx2 or avx512f) caps the choice, which
// lets tests run every path on one machine.
#ifndef CORE_VECTOR_PATH_H
#define CORE_VECTOR_PATH_H

#include <utility>

enum class EVectorPath { Default = 0, Avx2 = 1, Avx512 = 2 };

// The path in use, fixed at the first call.
EVectorPath vectorPath();

#define MOTIONSEG_VECTOR_KERNEL(name)                                                     \
  template <class... A>                                                                   \
  __attribute__((target("avx512f"))) void name##Avx512(A&&... a) {                        \
    name##Body(std::forward<A>(a)...);                                                    \
  }                                                                                       \
  template <class... A>                                                                   \
  __attribute__((target("avx2"))) void name##Avx2(A&&... a) {                            \
    name##Body(std::forward<A>(a)...);                                                    \
  }                                                                                       \
  template <class... A>                                                                   \
  void name##Default(A&&... a) {                                                          \
    name##Body(std::forward<A>(a)...);                                                    \
  }                                                                                       \
  template <class... A>                                                                   \
  void name(A&&... a) {                                                                   \
    switch (vectorPath()) {                                                               \
      case EVectorPath::Avx512:                                                           \
        name##Avx512(std::forward<A>(a)...);                                              \
        break;                                                                            \
      case EVectorPath::Avx2:                                                             \
        name##Avx2(std::forward<A>(a)...);                                                \
        break;                                                                            \
      default:                                                                            \
        name##Default(std::forward<A>(a)...);                                             \
    }                                                                                     \
  }

#define MOTIONSEG_VECTOR_BODY inline __attribute__((always_inline))

#endif  // CORE_VECTOR_PATH_H
