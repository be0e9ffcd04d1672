// Element-wise arithmetic, reductions and flips on grid arrays.
//
// Element-wise operations work in place on device arrays (4-D form; promote
// with internal::increaseArrayDimension) and run asynchronously on the given
// stream. Reductions return after their result has reached the host. Flips
// work on device and host arrays.
#ifndef GRID_ALGORITHMS_BASIC_H
#define GRID_ALGORITHMS_BASIC_H

#include <cmath>
#include <string>

#include "grid/access.h"
#include "grid/algorithms/element_ops.h"

namespace grid {

namespace internal {
template <class T>
struct identity {
  typedef T type;
};
}  // namespace internal

namespace algorithms_basic_namespace {

// Operation tags: a <- a op b, per component.
struct Set {
  template <class S>
  GRID_HD S operator()(const S&, const S& b) const {
    return b;
  }
};
struct Add {
  // Integer arithmetic wraps as on the device.
  GRID_HD int operator()(int a, int b) const {
    return static_cast<int>(static_cast<unsigned int>(a) + static_cast<unsigned int>(b));
  }
  template <class S>
  GRID_HD S operator()(const S& a, const S& b) const {
    return a + b;
  }
};
struct Sub {
  GRID_HD int operator()(int a, int b) const {
    return static_cast<int>(static_cast<unsigned int>(a) - static_cast<unsigned int>(b));
  }
  template <class S>
  GRID_HD S operator()(const S& a, const S& b) const {
    return a - b;
  }
};
struct Mul {
  GRID_HD int operator()(int a, int b) const {
    return static_cast<int>(static_cast<unsigned int>(a) * static_cast<unsigned int>(b));
  }
  template <class S>
  GRID_HD S operator()(const S& a, const S& b) const {
    return a * b;
  }
};
struct Div {
  // Truncating integer division; a zero divisor gives 0 and INT_MIN / -1
  // wraps to INT_MIN, so no value traps.
  GRID_HD int operator()(int a, int b) const {
    if (b == 0) return 0;
    if (b == -1) return static_cast<int>(0u - static_cast<unsigned int>(a));
    return a / b;
  }
  template <class S>
  GRID_HD S operator()(const S& a, const S& b) const {
    return a / b;
  }
};

// Reduction tags: load turns an element into a partial result, combine
// merges two partial results.
template <class T>
GRID_HD inline T minOf(T a, T b) {
  return b < a ? b : a;
}
template <class T>
GRID_HD inline T maxOf(T a, T b) {
  return a < b ? b : a;
}
GRID_HD inline float minOf(float a, float b) { return fminf(a, b); }
GRID_HD inline float maxOf(float a, float b) { return fmaxf(a, b); }
GRID_HD inline double minOf(double a, double b) { return fmin(a, b); }
GRID_HD inline double maxOf(double a, double b) { return fmax(a, b); }

template <class T>
struct Min_Op {
  typedef T result;
  GRID_HD static T load(const T& v) { return v; }
  GRID_HD static T combine(const T& a, const T& b) { return minOf(a, b); }
};
template <class T>
struct Max_Op {
  typedef T result;
  GRID_HD static T load(const T& v) { return v; }
  GRID_HD static T combine(const T& a, const T& b) { return maxOf(a, b); }
};
template <class T>
struct MinMax_Op {
  typedef internal::make_type_t<T, 2> result;
  GRID_HD static result load(const T& v) {
    result r;
    r.x = v;
    r.y = v;
    return r;
  }
  GRID_HD static result combine(const result& a, const result& b) {
    result r;
    r.x = minOf(a.x, b.x);
    r.y = maxOf(a.y, b.y);
    return r;
  }
};

// Throws unless a and b are both device arrays on one device with equal
// extents.
template <class T>
inline void sanity_check_arguments(const Array<T, 4>& a, const Array<T, 4>& b) {
  if (a.device != b.device) throw std::runtime_error("memory of both arrays must be on the same device");
  if (a.device == -1) throw std::runtime_error("memory of both arrays must be on the device");
  const uint4 ea = a.extents, eb = b.extents;
  if (ea.x != eb.x || ea.y != eb.y || ea.z != eb.z || ea.w != eb.w) {
    throw std::runtime_error(std::string("extents mismatch") + "\n" + " extents of first operand are " +
                             internal::str_extents(ea) + " " + " extents of second operand are " +
                             internal::str_extents(eb) + "\n");
  }
}

}  // namespace algorithms_basic_namespace

// Array and scalar: every element of a <- element op value. a must be on a
// device. Types: float, float2, float3, float4, double, int; set also
// unsigned int, int2, int3, int4, unsigned char, uchar2, uchar3, uchar4, bool.
template <class T>
void set(Array<T, 4>& a, typename internal::identity<T>::type value, cudaStream_t stream = 0);
template <class T>
void add(Array<T, 4>& a, typename internal::identity<T>::type value, cudaStream_t stream = 0);
template <class T>
void sub(Array<T, 4>& a, typename internal::identity<T>::type value, cudaStream_t stream = 0);
template <class T>
void mul(Array<T, 4>& a, typename internal::identity<T>::type value, cudaStream_t stream = 0);
template <class T>
void div(Array<T, 4>& a, typename internal::identity<T>::type value, cudaStream_t stream = 0);

// Array and array: every element of a <- element of a op element of b at
// the same position (set copies b into a).
template <class T>
void set(Array<T, 4>& a, const Array<T, 4>& b, cudaStream_t stream = 0);
template <class T>
void add(Array<T, 4>& a, const Array<T, 4>& b, cudaStream_t stream = 0);
template <class T>
void sub(Array<T, 4>& a, const Array<T, 4>& b, cudaStream_t stream = 0);
template <class T>
void mul(Array<T, 4>& a, const Array<T, 4>& b, cudaStream_t stream = 0);
template <class T>
void div(Array<T, 4>& a, const Array<T, 4>& b, cudaStream_t stream = 0);

// Minimum / maximum of all elements (T = unsigned char, int, float, double;
// MinMax: unsigned char, int, float, returning (min, max)). Float and double
// ignore NaN unless every element is NaN. An array without elements throws.
template <class T>
T Min(Array<T, 2>& a, cudaStream_t stream = 0);
template <class T>
T Max(Array<T, 2>& a, cudaStream_t stream = 0);
template <class T>
internal::make_type_t<T, 2> MinMax(Array<T, 2>& a, cudaStream_t stream = 0);

// Reverse the order of elements along x, y or z in place (T = int, float,
// float2, float3, float4, double, uchar4). Default stream.
template <class T>
void flipX(Array<T, 4>& a);
template <class T>
void flipY(Array<T, 4>& a);
template <class T>
void flipZ(Array<T, 4>& a);

}  // namespace grid

#endif  // GRID_ALGORITHMS_BASIC_H
