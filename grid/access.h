// grid arrays: descriptors of typed one- to four-dimensional arrays in host
// or device memory, their allocation and release, copies in every
// direction, sub-block views and changes of the number of dimensions.
//
// An Array does not own its memory: copying it copies the description.
// Whoever allocates with mallocHostArray / mallocDeviceArray releases with
// freeArray. Element (x, y, z, w) lies at the byte address
//   data + x*sizeof(T) + y*strides[1] + z*strides[2] + w*strides[3].
// All errors are thrown as std::runtime_error.
#ifndef GRID_ACCESS_H
#define GRID_ACCESS_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "grid/runtime.h"

namespace grid {

namespace internal {

// make_type<T, N>::type: the N-component vector type of T.
template <class T, int N>
struct make_type;
#define GRID_MAKE_TYPE_1_3(S, V)                   \
  template <>                                      \
  struct make_type<S, 1> { typedef S type; };      \
  template <>                                      \
  struct make_type<S, 2> { typedef V##2 type; };   \
  template <>                                      \
  struct make_type<S, 3> { typedef V##3 type; };
#define GRID_MAKE_TYPE(S, V)  \
  GRID_MAKE_TYPE_1_3(S, V)    \
  template <>                 \
  struct make_type<S, 4> { typedef V##4 type; };
GRID_MAKE_TYPE(unsigned char, uchar)
GRID_MAKE_TYPE(signed char, char)
GRID_MAKE_TYPE(short, short)
GRID_MAKE_TYPE(unsigned short, ushort)
GRID_MAKE_TYPE(int, int)
GRID_MAKE_TYPE(unsigned int, uint)
GRID_MAKE_TYPE(float, float)
GRID_MAKE_TYPE_1_3(double, double)
#undef GRID_MAKE_TYPE
#undef GRID_MAKE_TYPE_1_3
template <class T, int N>
using make_type_t = typename make_type<T, N>::type;

// Component i of a 1- to 4-component unsigned vector.
GRID_HD inline unsigned int& component(unsigned int& v, int) { return v; }
GRID_HD inline unsigned int component(const unsigned int& v, int) { return v; }
GRID_HD inline unsigned int& component(uint2& v, int i) { return i == 0 ? v.x : v.y; }
GRID_HD inline unsigned int component(const uint2& v, int i) { return i == 0 ? v.x : v.y; }
GRID_HD inline unsigned int& component(uint3& v, int i) { return i == 0 ? v.x : (i == 1 ? v.y : v.z); }
GRID_HD inline unsigned int component(const uint3& v, int i) { return i == 0 ? v.x : (i == 1 ? v.y : v.z); }
GRID_HD inline unsigned int& component(uint4& v, int i) {
  return i == 0 ? v.x : (i == 1 ? v.y : (i == 2 ? v.z : v.w));
}
GRID_HD inline unsigned int component(const uint4& v, int i) {
  return i == 0 ? v.x : (i == 1 ? v.y : (i == 2 ? v.z : v.w));
}

}  // namespace internal

// Descriptor of an N-dimensional array (N = 1 ... 4). `device` is -1 for
// host memory, otherwise the ordinal of the device that holds it.
template <class T, int N>
struct Array {
  static_assert(N >= 1 && N <= 4, "grid::Array has one to four dimensions");
  typedef internal::make_type_t<unsigned int, N> uintN;

  // Empty until allocated: every field zero.
  T* data = nullptr;
  uintN strides = {};  // bytes; strides[0] = sizeof(T)
  uintN extents = {};  // elements along x, y, z, w
  int device = 0;
};

// Any int may be passed; values other than these are rejected.
enum MemLayout : int { PITCHED = 0, LINEAR = 1 };

// Inclusive index range; end = -1 stands for the last index.
struct Range {
  int begin;
  int end;
};

// ---------------------------------------------------------------------------
// Element addressing (host and device).

template <class T>
GRID_HD inline T& element(const Array<T, 1>& a, unsigned int x) {
  return a.data[x];
}
template <class T>
GRID_HD inline T& element(const Array<T, 2>& a, unsigned int x, unsigned int y) {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(a.data) + static_cast<std::size_t>(y) * a.strides.y +
                               static_cast<std::size_t>(x) * sizeof(T));
}
template <class T>
GRID_HD inline T& element(const Array<T, 3>& a, unsigned int x, unsigned int y, unsigned int z) {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(a.data) + static_cast<std::size_t>(z) * a.strides.z +
                               static_cast<std::size_t>(y) * a.strides.y + static_cast<std::size_t>(x) * sizeof(T));
}
template <class T>
GRID_HD inline T& element(const Array<T, 4>& a, unsigned int x, unsigned int y, unsigned int z, unsigned int w) {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(a.data) + static_cast<std::size_t>(w) * a.strides.w +
                               static_cast<std::size_t>(z) * a.strides.z + static_cast<std::size_t>(y) * a.strides.y +
                               static_cast<std::size_t>(x) * sizeof(T));
}
// Start of row (y, z, w) of a 4-D array.
template <class T>
GRID_HD inline T* row(const Array<T, 4>& a, unsigned int y, unsigned int z, unsigned int w) {
  return &element(a, 0u, y, z, w);
}

// Number of elements.
template <class T, int N>
inline std::size_t elementCount(const Array<T, N>& a) {
  std::size_t n = 1;
  for (int i = 0; i < N; ++i) n *= internal::component(a.extents, i);
  return n;
}

namespace internal {

std::string str_extents(unsigned int const& e);
std::string str_extents(uint2 const& e);
std::string str_extents(uint3 const& e);
std::string str_extents(uint4 const& e);

// The same memory described with M >= N dimensions: added dimensions have
// extent 1 and the stride that follows the last present one, so the result
// keeps a copyable layout.
template <class T, int N, int M>
Array<T, M> increaseArrayDimension(const Array<T, N>& a) {
  static_assert(N <= M, "increaseArrayDimension cannot lower the dimension");
  Array<T, M> r{};
  r.data = a.data;
  r.device = a.device;
  for (int i = 0; i < N; ++i) {
    component(r.strides, i) = component(a.strides, i);
    component(r.extents, i) = component(a.extents, i);
  }
  const unsigned int stride = component(a.strides, N - 1) * component(a.extents, N - 1);
  for (int i = N; i < M; ++i) {
    component(r.strides, i) = stride;
    component(r.extents, i) = 1;
  }
  return r;
}

// The same memory described with N <= M dimensions; every dropped extent
// must be 1.
template <class T, int M, int N>
Array<T, N> decreaseArrayDimension(const Array<T, M>& a) {
  static_assert(N <= M, "decreaseArrayDimension cannot raise the dimension");
  for (int i = N; i < M; ++i) {
    if (component(a.extents, i) != 1) {
      throw std::runtime_error(std::string("decreaseArrayDimension: Cannot decrease source array dimension.") + "\n" +
                               " source dimension is " + std::to_string(M) + " " + " target dimension is " +
                               std::to_string(N) + ". " + " source array extents are " + str_extents(a.extents));
    }
  }
  Array<T, N> r{};
  r.data = a.data;
  r.device = a.device;
  for (int i = 0; i < N; ++i) {
    component(r.strides, i) = component(a.strides, i);
    component(r.extents, i) = component(a.extents, i);
  }
  return r;
}

// Both tests of a layout that arrayCopy can copy (4-D form).
template <class T>
bool compatibleLayout(const Array<T, 4>& a) {
  return static_cast<std::uint64_t>(a.strides.z) <= static_cast<std::uint64_t>(a.extents.y) * a.strides.y &&
         static_cast<std::uint64_t>(a.strides.w) <= static_cast<std::uint64_t>(a.strides.z) * a.extents.z;
}

// a * b as a byte stride; throws "<function>: array too large for 32-bit
// strides" when it does not fit 32 bits.
std::uint64_t strideProduct(const char* function, std::uint64_t a, std::uint64_t b);
[[noreturn]] void throwStrideOverflow(const char* function);

}  // namespace internal

// Reads and clears the runtime's last error; throws
// "<file>:<line>: cuda error: <text>\n" when there was one.
void _CHECK_CUDA_ERROR(const char* file, int line);

// ---------------------------------------------------------------------------
// Allocation and release.

template <class T>
Array<T, 4> mallocHostArray(uint4 extents, MemLayout layout) {
  if (extents.x == 0 || extents.y == 0 || extents.z == 0 || extents.w == 0)
    throw std::runtime_error("grid::mallocHostArray: all extents must be >= 1");
  if (layout == PITCHED) throw std::runtime_error("grid::mallocHostArray: unsupported memory layout");
  const std::uint64_t row = internal::strideProduct("grid::mallocHostArray", extents.x, sizeof(T));
  const std::uint64_t slice = internal::strideProduct("grid::mallocHostArray", row, extents.y);
  internal::strideProduct("grid::mallocHostArray", slice, extents.z);
  Array<T, 4> a{};
  a.extents = extents;
  a.strides = make_uint4(static_cast<unsigned>(sizeof(T)), static_cast<unsigned>(row), static_cast<unsigned>(slice),
                         static_cast<unsigned>(slice * extents.z));
  a.device = -1;
  a.data = static_cast<T*>(std::malloc(static_cast<std::size_t>(slice * extents.z) * extents.w));
  return a;
}

template <class T>
Array<T, 4> mallocDeviceArray(uint4 extents, MemLayout layout) {
  if (extents.x == 0 || extents.y == 0 || extents.z == 0 || extents.w == 0)
    throw std::runtime_error("grid::mallocDeviceArray: all extents must be >= 1");
  if (layout != PITCHED && layout != LINEAR)
    throw std::runtime_error("grid::mallocDeviceArray: unsupported memory layout");
  Array<T, 4> a{};
  a.extents = extents;
  cudaGetDevice(&a.device);
  const char* name = "grid::mallocDeviceArray";
  const std::uint64_t rowBytes = internal::strideProduct(name, extents.x, sizeof(T));
  if (layout == PITCHED) {
    // Strides must hold at least the packed sizes; the pitch is checked again
    // once the runtime has chosen it.
    internal::strideProduct(name, internal::strideProduct(name, rowBytes, extents.y), extents.z);
    cudaPitchedPtr p{};
    cudaMalloc3D(&p, make_cudaExtent(static_cast<std::size_t>(rowBytes), extents.y,
                                     static_cast<std::size_t>(extents.z) * extents.w));
    _CHECK_CUDA_ERROR(__FILE__, __LINE__);
    const std::uint64_t pitch = p.pitch;
    if (pitch > 0xFFFFFFFFull || pitch * extents.y > 0xFFFFFFFFull || pitch * extents.y * extents.z > 0xFFFFFFFFull) {
      cudaFree(p.ptr);
      internal::throwStrideOverflow(name);
    }
    a.data = static_cast<T*>(p.ptr);
    a.strides = make_uint4(static_cast<unsigned>(sizeof(T)), static_cast<unsigned>(pitch),
                           static_cast<unsigned>(extents.y * pitch), static_cast<unsigned>(extents.y * pitch * extents.z));
  } else {
    const std::uint64_t slice = internal::strideProduct(name, rowBytes, extents.y);
    internal::strideProduct(name, slice, extents.z);
    void* p = nullptr;
    cudaMalloc(&p, static_cast<std::size_t>(slice * extents.z) * extents.w);
    _CHECK_CUDA_ERROR(__FILE__, __LINE__);
    a.data = static_cast<T*>(p);
    a.strides = make_uint4(static_cast<unsigned>(sizeof(T)), static_cast<unsigned>(rowBytes),
                           static_cast<unsigned>(slice), static_cast<unsigned>(slice * extents.z));
  }
  return a;
}

template <class T>
Array<T, 2> mallocDeviceArray(uint2 extents, MemLayout layout) {
  return internal::decreaseArrayDimension<T, 4, 2>(
      mallocDeviceArray<T>(make_uint4(extents.x, extents.y, 1, 1), layout));
}

// Releases memory from mallocHostArray / mallocDeviceArray (or a dimension
// change of such an array) and leaves `a` empty, so releasing it again is
// harmless. A null `data` is harmless. Never pass views.
template <class T, int N>
void freeArray(Array<T, N>& a) {
  if (a.device == -1)
    std::free(a.data);
  else
    cudaFree(a.data);
  a = Array<T, N>();
}

// ---------------------------------------------------------------------------
// Arrays of fewer dimensions: the same memory described with M dimensions,
// and allocation of 1- to 3-D arrays (the 4-D form with trailing extents 1).

// Added dimensions get extent 1 and a stride that keeps the layout
// copyable; every dropped dimension must have extent 1 (std::runtime_error
// otherwise).
template <int M, class T, int N>
Array<T, M> reshape(const Array<T, N>& a) {
  if constexpr (M >= N)
    return internal::increaseArrayDimension<T, N, M>(a);
  else
    return internal::decreaseArrayDimension<T, N, M>(a);
}

template <class T>
Array<T, 1> mallocHostArray(unsigned int extent, MemLayout layout) {
  return reshape<1>(mallocHostArray<T>(make_uint4(extent, 1, 1, 1), layout));
}
template <class T>
Array<T, 2> mallocHostArray(uint2 extents, MemLayout layout) {
  return reshape<2>(mallocHostArray<T>(make_uint4(extents.x, extents.y, 1, 1), layout));
}
template <class T>
Array<T, 3> mallocHostArray(uint3 extents, MemLayout layout) {
  return reshape<3>(mallocHostArray<T>(make_uint4(extents.x, extents.y, extents.z, 1), layout));
}
template <class T>
Array<T, 1> mallocDeviceArray(unsigned int extent, MemLayout layout) {
  return reshape<1>(mallocDeviceArray<T>(make_uint4(extent, 1, 1, 1), layout));
}
template <class T>
Array<T, 3> mallocDeviceArray(uint3 extents, MemLayout layout) {
  return reshape<3>(mallocDeviceArray<T>(make_uint4(extents.x, extents.y, extents.z, 1), layout));
}

// An allocated array released with freeArray when the scope ends (never a
// view).
template <class T, int N>
struct Owned {
  Array<T, N> a;
  explicit Owned(const Array<T, N>& array) : a(array) {}
  ~Owned() { freeArray(a); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

// ---------------------------------------------------------------------------
// Descriptors of caller-owned host memory with packed rows.

template <class T>
Array<T, 3> arrayFromHostMemory(T* p, unsigned int x, unsigned int y, unsigned int z) {
  const std::uint64_t row = internal::strideProduct("grid::arrayFromHostMemory", x, sizeof(T));
  internal::strideProduct("grid::arrayFromHostMemory", row, y);
  Array<T, 3> a{};
  a.data = p;
  a.strides = make_uint3(static_cast<unsigned>(sizeof(T)), static_cast<unsigned>(row), static_cast<unsigned>(row * y));
  a.extents = make_uint3(x, y, z);
  a.device = -1;
  return a;
}

template <class T>
Array<T, 3> arrayFromHostMemory(T* p, uint3 extents) {
  return arrayFromHostMemory<T>(p, extents.x, extents.y, extents.z);
}

template <class T>
Array<T, 2> arrayFromHostMemory(T* p, uint2 extents) {
  const std::uint64_t row = internal::strideProduct("grid::arrayFromHostMemory", extents.x, sizeof(T));
  Array<T, 2> a{};
  a.data = p;
  a.strides = make_uint2(static_cast<unsigned>(sizeof(T)), static_cast<unsigned>(row));
  a.extents = extents;
  a.device = -1;
  return a;
}

// ---------------------------------------------------------------------------
// Views and copies.

// View of the sub-block rx x ry x rz x rw of `a` (inclusive ranges).
template <class T>
Array<T, 4> block(const Array<T, 4>& a, Range rx, Range ry, Range rz, Range rw) {
  const Range r[4] = {rx, ry, rz, rw};
  long long begin[4], end[4];
  bool inside = true;
  for (int i = 0; i < 4; ++i) {
    const long long extent = internal::component(a.extents, i);
    begin[i] = r[i].begin;
    end[i] = r[i].end == -1 ? extent - 1 : r[i].end;
    // A reversed range would give a wrapped extent.
    if (begin[i] < 0 || end[i] >= extent || begin[i] > end[i]) inside = false;
  }
  if (!inside) {
    std::string ranges;
    for (int i = 0; i < 4; ++i) ranges += (i ? ", " : "") + std::to_string(begin[i]) + "-" + std::to_string(end[i]);
    throw std::runtime_error(std::string("block: block range is out of bounds.") + "\n" + " array extents are " +
                             internal::str_extents(a.extents) + ", ranges are [" + ranges + "]");
  }
  Array<T, 4> v = a;
  v.extents = make_uint4(static_cast<unsigned>(end[0] - begin[0] + 1), static_cast<unsigned>(end[1] - begin[1] + 1),
                         static_cast<unsigned>(end[2] - begin[2] + 1), static_cast<unsigned>(end[3] - begin[3] + 1));
  v.data = reinterpret_cast<T*>(reinterpret_cast<char*>(a.data) + static_cast<std::size_t>(begin[0]) * sizeof(T) +
                                static_cast<std::size_t>(begin[1]) * a.strides.y +
                                static_cast<std::size_t>(begin[2]) * a.strides.z +
                                static_cast<std::size_t>(begin[3]) * a.strides.w);
  return v;
}

// Copies all elements of src into dst, between host and device as their
// `device` fields say. Synchronous. Both layouts must be compatible:
// z-slices and w-blocks directly follow each other.
template <class T, int N>
void arrayCopy(Array<T, N>& dst, const Array<T, N>& src) {
  const Array<T, 4> s = internal::increaseArrayDimension<T, N, 4>(src);
  if (!internal::compatibleLayout(s))
    throw std::runtime_error("grid::arrayCopy: memory layout of src array is incompatible");
  const Array<T, 4> d = internal::increaseArrayDimension<T, N, 4>(dst);
  if (!internal::compatibleLayout(d))
    throw std::runtime_error("grid::arrayCopy: memory layout of dst array is incompatible");
  if (src.data == nullptr) throw std::runtime_error("grid::arrayCopy: src is null");
  if (dst.data == nullptr) throw std::runtime_error("grid::arrayCopy: dst is null");
  if (src.data == dst.data) throw std::runtime_error("grid::arrayCopy: src and dst are identical");
  for (int i = 0; i < N; ++i) {
    if (internal::component(src.extents, i) != internal::component(dst.extents, i))
      throw std::runtime_error(std::string("arrayCopy: extents mismatch") + "\n" + " src extents are " +
                               internal::str_extents(src.extents) + " dst extents are " +
                               internal::str_extents(dst.extents));
  }
  cudaMemcpy3DParms p{};
  p.srcPtr = make_cudaPitchedPtr(s.data, s.strides.y, static_cast<std::size_t>(s.extents.x) * sizeof(T), s.extents.y);
  p.dstPtr = make_cudaPitchedPtr(d.data, d.strides.y, static_cast<std::size_t>(d.extents.x) * sizeof(T), d.extents.y);
  p.extent = make_cudaExtent(static_cast<std::size_t>(s.extents.x) * sizeof(T), s.extents.y,
                             static_cast<std::size_t>(s.extents.z) * s.extents.w);
  if (s.device >= 0)
    p.kind = d.device >= 0 ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost;
  else
    p.kind = d.device >= 0 ? cudaMemcpyHostToDevice : cudaMemcpyHostToHost;
  cudaMemcpy3D(&p);
  _CHECK_CUDA_ERROR(__FILE__, __LINE__);
}

}  // namespace grid

using grid::_CHECK_CUDA_ERROR;

#endif  // GRID_ACCESS_H
