// Per-element arithmetic shared by the device kernels and the host
// execution of grid's algorithms: component-wise application of an
// operation to scalars and vector types, and the numeric conversions.
#ifndef GRID_ALGORITHMS_ELEMENT_OPS_H
#define GRID_ALGORITHMS_ELEMENT_OPS_H

#include <cmath>

#include "grid/runtime.h"

namespace grid {
namespace internal {

// vec<T>::map(f, a, b): f applied to each component pair of a and b;
// vec<T>::map(f, a): f applied to each component of a (result type R).
template <class T>
struct vec {
  // The primary template serves scalars and any type without a specialization below: scalar is T
  // itself and map hands both whole values to f once.
  typedef T scalar;
  template <class F>
  GRID_HD static T map(const F& f, const T& a, const T& b) {
    return f(a, b);
  }
};

// This generates 1-, 2- and 3-component specializations for vector family V with component type S.
// Each map applies f per component and rebuilds the vector with make_V<n>.
#define GRID_VEC_TRAITS(V, S)                                                                    \
  template <>                                                                                   \
  struct vec<V##1> {                                                                            \
    typedef S scalar;                                                                           \
    template <class F>                                                                          \
    GRID_HD static V##1 map(const F& f, const V##1& a, const V##1& b) {                         \
      return make_##V##1(f(a.x, b.x));                                                          \
    }                                                                                           \
  };                                                                                            \
  template <>                                                                                   \
  struct vec<V##2> {                                                                            \
    typedef S scalar;                                                                           \
    template <class F>                                                                          \
    GRID_HD static V##2 map(const F& f, const V##2& a, const V##2& b) {                         \
      return make_##V##2(f(a.x, b.x), f(a.y, b.y));                                             \
    }                                                                                           \
  };                                                                                            \
  template <>                                                                                   \
  struct vec<V##3> {                                                                            \
    typedef S scalar;                                                                           \
    template <class F>                                                                          \
    GRID_HD static V##3 map(const F& f, const V##3& a, const V##3& b) {                         \
      return make_##V##3(f(a.x, b.x), f(a.y, b.y), f(a.z, b.z));                                \
    }                                                                                           \
  };
// The 4-component specialization is separate, so a family can receive 1 to 3 components without 4.
#define GRID_VEC_TRAITS4(V, S) \
  template <>                                                                                   \
  struct vec<V##4> {                                                                            \
    typedef S scalar;                                                                           \
    template <class F>                                                                          \
    GRID_HD static V##4 map(const F& f, const V##4& a, const V##4& b) {                         \
      return make_##V##4(f(a.x, b.x), f(a.y, b.y), f(a.z, b.z), f(a.w, b.w));                   \
    }                                                                                           \
  };

// double is listed only for 1 to 3 components, so vec<double4> uses the primary template.
GRID_VEC_TRAITS(uchar, unsigned char)
GRID_VEC_TRAITS(int, int)
GRID_VEC_TRAITS(uint, unsigned int)
GRID_VEC_TRAITS(float, float)
GRID_VEC_TRAITS(double, double)
GRID_VEC_TRAITS4(uchar, unsigned char)
GRID_VEC_TRAITS4(int, int)
GRID_VEC_TRAITS4(uint, unsigned int)
GRID_VEC_TRAITS4(float, float)
#undef GRID_VEC_TRAITS
#undef GRID_VEC_TRAITS4

// Scalar numeric conversion as the device performs it: float to integer
// truncates toward zero and saturates (NaN gives 0); to unsigned char the
// low 8 bits of the unsigned result remain.
template <class To, class From>
struct numeric {
  // The generic case is a plain static_cast. The specializations below replace it only for float
  // or double to int, float or double to unsigned char, and int to unsigned char.
  GRID_HD static To cast(From v) { return static_cast<To>(v); }
};
template <class F>
GRID_HD inline int floatToInt(F v) {
  // NaN is the only value unequal to itself, so NaN returns 0 before any cast.
  if (!(v == v)) return 0;
  // 2147483648 is 2^31. Anything at or above it saturates to INT_MAX, for example 3e9f gives
  // 2147483647, while -2.7 truncates to -2.
  if (v >= F(2147483648.0)) return 2147483647;
  // INT_MIN is written as -2147483647 - 1 because the literal 2147483648 does not fit in int.
  if (v <= F(-2147483648.0)) return -2147483647 - 1;
  return static_cast<int>(v);
}
template <class F>
GRID_HD inline unsigned int floatToUint(F v) {
  // A single test sends NaN, zero and every negative value to 0.
  if (!(v > F(0))) return 0u;
  // Values at or above 2^32 saturate to UINT_MAX.
  if (v >= F(4294967296.0)) return 4294967295u;
  return static_cast<unsigned int>(v);
}
template <>
struct numeric<int, float> {
  GRID_HD static int cast(float v) { return floatToInt(v); }
};
template <>
struct numeric<int, double> {
  GRID_HD static int cast(double v) { return floatToInt(v); }
};
template <>
struct numeric<unsigned char, float> {
  // Only the low byte is kept after saturation: 300.7f gives 300 and then 300 & 0xFF = 44, while
  // -5.0f gives 0.
  GRID_HD static unsigned char cast(float v) { return static_cast<unsigned char>(floatToUint(v) & 0xFFu); }
};
template <>
struct numeric<unsigned char, double> {
  GRID_HD static unsigned char cast(double v) { return static_cast<unsigned char>(floatToUint(v) & 0xFFu); }
};
template <>
struct numeric<unsigned char, int> {
  // Conversion goes through unsigned, so -1 becomes 0xFFFFFFFF and keeps 255, and 256 gives 0.
  GRID_HD static unsigned char cast(int v) { return static_cast<unsigned char>(static_cast<unsigned int>(v) & 0xFFu); }
};

// Component-wise conversion between equally sized vector types.
template <class To, class From>
struct convert_element {
  // Scalars and any pair without a vector specialization go through numeric<To, From>.
  GRID_HD static To apply(const From& v) { return numeric<To, From>::cast(v); }
};
// This generates conversions for 2- and 4-component pairs only, converting each component with the
// scalar numeric rule.
#define GRID_CONVERT_VEC(TO, TS, FROM, FS)                                                         \
  template <>                                                                                     \
  struct convert_element<TO##2, FROM##2> {                                                        \
    GRID_HD static TO##2 apply(const FROM##2& v) {                                                \
      return make_##TO##2(numeric<TS, FS>::cast(v.x), numeric<TS, FS>::cast(v.y));                \
    }                                                                                             \
  };                                                                                              \
  template <>                                                                                     \
  struct convert_element<TO##4, FROM##4> {                                                        \
    GRID_HD static TO##4 apply(const FROM##4& v) {                                                \
      return make_##TO##4(numeric<TS, FS>::cast(v.x), numeric<TS, FS>::cast(v.y), numeric<TS, FS>::cast(v.z), \
                          numeric<TS, FS>::cast(v.w));                                            \
    }                                                                                             \
  };
// These are the six ordered pairs among uchar, int and float, so conversions within one family are
// not generated here.
GRID_CONVERT_VEC(uchar, unsigned char, int, int)
GRID_CONVERT_VEC(uchar, unsigned char, float, float)
GRID_CONVERT_VEC(int, int, uchar, unsigned char)
GRID_CONVERT_VEC(int, int, float, float)
GRID_CONVERT_VEC(float, float, uchar, unsigned char)
GRID_CONVERT_VEC(float, float, int, int)
#undef GRID_CONVERT_VEC

// Rounds a value clamped to [0, 1] and scaled by 255 to the nearest byte.
GRID_HD inline unsigned char normalizedToByte(float v) {
  // Clamping comes before scaling and roundf rounds halves away from zero, so 0.5f gives 127.5 and
  // then 128, and 1.3f gives 255. fmaxf returns the non-NaN operand, so NaN maps to 0.
  return static_cast<unsigned char>(roundf(fminf(fmaxf(v, 0.0f), 1.0f) * 255.0f));
}
GRID_HD inline unsigned char normalizedToByte(double v) {
  // This is the double form with the same clamp, scale and rounding.
  return static_cast<unsigned char>(round(fmin(fmax(v, 0.0), 1.0) * 255.0));
}

}  // namespace internal
}  // namespace grid

#endif  // GRID_ALGORITHMS_ELEMENT_OPS_H
