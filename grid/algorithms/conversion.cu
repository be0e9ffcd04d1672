#include "grid/algorithms/conversion.h"

#include "grid/algorithms/element_ops.h"
#include "grid/algorithms/host_exec.h"
#include "grid/launch.h"

namespace grid {

namespace {

// Names of the element types in signature texts.
template <class T> const char* typeName();
#define GRID_TYPE_NAME(T) \
  template <>             \
  const char* typeName<T>() { return #T; }
GRID_TYPE_NAME(unsigned char)
GRID_TYPE_NAME(int)
GRID_TYPE_NAME(float)
GRID_TYPE_NAME(double)
GRID_TYPE_NAME(uchar2)
GRID_TYPE_NAME(int2)
GRID_TYPE_NAME(float2)
GRID_TYPE_NAME(uchar4)
GRID_TYPE_NAME(int4)
GRID_TYPE_NAME(float4)
#undef GRID_TYPE_NAME

// Component converters.
template <class T>
struct SameComponent {
  typedef T source;
  GRID_HD T operator()(const T& v) const { return v; }
};
template <class T>
struct ByteToReal {
  typedef unsigned char source;
  bool normalize;
  GRID_HD T operator()(unsigned char v) const { return normalize ? T(v) / T(255) : T(v); }
};
template <class T>
struct RealToByte {
  typedef T source;
  bool normalize;
  GRID_HD unsigned char operator()(T v) const {
    return normalize ? internal::normalizedToByte(v) : internal::numeric<unsigned char, T>::cast(v);
  }
};

// Planar layers <- interleaved pixel.
template <class P, class V, class C>
struct ToPlanar {
  Array<P, 3> out;
  Array<V, 2> in;
  C cvt;
  GRID_HD void operator()(unsigned int x, unsigned int y) const {
    const V v = element(in, x, y);
    element(out, x, y, 0u) = cvt(v.x);
    element(out, x, y, 1u) = cvt(v.y);
    element(out, x, y, 2u) = cvt(v.z);
    if (out.extents.z == 4) element(out, x, y, 3u) = cvt(v.w);
  }
};

// Interleaved pixel <- planar layers, fill for a missing fourth layer.
template <class V, class P, class C, class S>
struct ToInterleaved {
  Array<V, 2> out;
  Array<P, 3> in;
  C cvt;
  S fill;
  GRID_HD void operator()(unsigned int x, unsigned int y) const {
    V r;
    r.x = cvt(element(in, x, y, 0u));
    r.y = cvt(element(in, x, y, 1u));
    r.z = cvt(element(in, x, y, 2u));
    r.w = in.extents.z == 4 ? cvt(element(in, x, y, 3u)) : fill;
    element(out, x, y) = r;
  }
};

// One thread per pixel of an X x Y image.
template <class F>
struct convert_pixels_kernel {
  F f;
  unsigned int X, Y;
  GRID_HD void operator()(const ThreadIndex& t) const {
    const unsigned int x = t.x(), y = t.y();
    if (x < X && y < Y) f(x, y);
  }
};

#ifdef GRID_CUDA

template <class Tout, class Tin>
__global__ void convert_type_kernel(Array<Tout, 4> out, Array<Tin, 4> in, unsigned int Z) {
  const unsigned int w = blockIdx.z / Z;
  const unsigned int z = (blockIdx.z % Z) * blockDim.z + threadIdx.z;
  const unsigned int x = blockIdx.x * 128 + threadIdx.x;
  const unsigned int y = blockIdx.y * 2 + threadIdx.y;
  if (x >= out.extents.x || y >= out.extents.y || z >= Z || w >= out.extents.w) return;
  element(out, x, y, z, w) = internal::convert_element<Tout, Tin>::apply(element(in, x, y, z, w));
}
#endif

// Runs f(x, y) for every pixel of an X x Y image, on the host or with one
// device thread per pixel (blocks of 32 x 4). No error check follows the
// launch.
template <class F>
void forEachPixel(int device, unsigned int X, unsigned int Y, const F& f, cudaStream_t stream) {
  if (X == 0 || Y == 0) return;
  if (internal::runsOnHost(device)) {
    (void)stream;
    internal::forEachRow(X, Y, 1, 1, [&](unsigned y, unsigned, unsigned) {
      for (unsigned x = 0; x < X; ++x) f(x, y);
    });
    return;
  }
#ifdef GRID_CUDA
  launch(dim3(ceilDiv(X, 32), ceilDiv(Y, 4)), dim3(32, 4), stream, convert_pixels_kernel<F>{f, X, Y});
#endif
}

template <class P, class V>
void checkToPlanar(const char* signature, const Array<P, 3>& out, const Array<V, 2>& in) {
  internal::check_arguments_same_device(__FILE__, __LINE__, signature, out, in, "out", "in");
  if (out.extents.x != in.extents.x || out.extents.y != in.extents.y || (out.extents.z != 3 && out.extents.z != 4)) {
    throw std::runtime_error(std::string(signature) + ":  " + " wrong 'out' array extents." + "\n" +
                             " 'in'  extents are " + internal::str_extents(in.extents) + "\n" +
                             " 'out' extents are " + internal::str_extents(out.extents) + "\n" +
                             " expected extents for 'out' are (" + std::to_string(in.extents.x) + ", " +
                             std::to_string(in.extents.y) + ", 3 or 4)" + "\n");
  }
}

template <class V, class P>
void checkToInterleaved(const char* signature, const Array<V, 2>& out, const Array<P, 3>& in) {
  internal::check_arguments_same_device(__FILE__, __LINE__, signature, out, in, "out", "in");
  if (out.extents.x != in.extents.x || out.extents.y != in.extents.y) {
    throw std::runtime_error(std::string(signature) + ":  " + " wrong 'out' array extents." + "\n" +
                             " 'in'  extents are " + internal::str_extents(in.extents) + "\n" +
                             " 'out' extents are " + internal::str_extents(out.extents) + "\n" +
                             " expected extents for 'out' are (" + std::to_string(in.extents.x) + ", " +
                             std::to_string(in.extents.y) + ")" + "\n");
  }
  if (in.extents.z != 3 && in.extents.z != 4) {
    throw std::runtime_error(std::string(signature) + ":  " + " wrong 'in' array extents." + "\n" +
                             " 'in'  extents are " + internal::str_extents(in.extents) + "\n" +
                             " expected extents.z == 3 or 4 " + "\n");
  }
}

}  // namespace

void convert(Array<float, 3>& out, const Array<float4, 2>& in, cudaStream_t stream) {
  checkToPlanar("void grid::convert(grid::Array<float, 3>&, const grid::Array<float4, 2>&, cudaStream_t)", out, in);
  forEachPixel(in.device, in.extents.x, in.extents.y,
               ToPlanar<float, float4, SameComponent<float>>{out, in, SameComponent<float>()}, stream);
}

void convert(Array<unsigned char, 3>& out, const Array<uchar4, 2>& in, cudaStream_t stream) {
  checkToPlanar("void grid::convert(grid::Array<unsigned char, 3>&, const grid::Array<uchar4, 2>&, cudaStream_t)", out, in);
  forEachPixel(in.device, in.extents.x, in.extents.y,
               ToPlanar<unsigned char, uchar4, SameComponent<unsigned char>>{out, in, SameComponent<unsigned char>()},
               stream);
}

void convert(Array<float4, 2>& out, const Array<float, 3>& in, float fill, cudaStream_t stream) {
  checkToInterleaved(
      "void grid::convert(grid::Array<float4, 2>&, const grid::Array<float, 3>&, float, cudaStream_t)", out, in);
  forEachPixel(in.device, in.extents.x, in.extents.y,
               ToInterleaved<float4, float, SameComponent<float>, float>{out, in, SameComponent<float>(), fill},
               stream);
}

void convert(Array<uchar4, 2>& out, const Array<unsigned char, 3>& in, unsigned char fill, cudaStream_t stream) {
  checkToInterleaved(
      "void grid::convert(grid::Array<uchar4, 2>&, const grid::Array<unsigned char, 3>&, unsigned char, "
      "cudaStream_t)", out, in);
  forEachPixel(in.device, in.extents.x, in.extents.y,
               ToInterleaved<uchar4, unsigned char, SameComponent<unsigned char>, unsigned char>{
                   out, in, SameComponent<unsigned char>(), fill},
               stream);
}

template <class T>
void convert(Array<T, 3>& out, const Array<uchar4, 2>& in, bool normalize, cudaStream_t stream) {
  const std::string signature =
      std::string("void grid::convert(grid::Array<T, 3>&, const grid::Array<uchar4, 2>&, bool, cudaStream_t) [with T = ") +
      typeName<T>() + "]";
  checkToPlanar(signature.c_str(), out, in);
  forEachPixel(in.device, in.extents.x, in.extents.y,
               ToPlanar<T, uchar4, ByteToReal<T>>{out, in, ByteToReal<T>{normalize}}, stream);
}

template <class T>
void convert(Array<uchar4, 2>& out, const Array<T, 3>& in, bool normalize, unsigned char fill, cudaStream_t stream) {
  const std::string signature =
      std::string(
          "void grid::convert(grid::Array<uchar4, 2>&, const grid::Array<T, 3>&, bool, unsigned char, cudaStream_t) "
          "[with T = ") +
      typeName<T>() + "]";
  checkToInterleaved(signature.c_str(), out, in);
  forEachPixel(in.device, in.extents.x, in.extents.y,
               ToInterleaved<uchar4, T, RealToByte<T>, unsigned char>{out, in, RealToByte<T>{normalize}, fill}, stream);
}

template <class Tout, class Tin>
void convert(Array<Tout, 4>& out, const Array<Tin, 4>& in, cudaStream_t stream) {
  const std::string signature =
      std::string("void grid::convert(grid::Array<Tout, 4>&, const grid::Array<Tin, 4>&, cudaStream_t) [with Tout = ") +
      typeName<Tout>() + "; Tin = " + typeName<Tin>() + "]";
  internal::check_arguments_same_device(__FILE__, __LINE__, signature.c_str(), out, in, "out", "in");
  const uint4 e = out.extents, f = in.extents;
  if (e.x != f.x || e.y != f.y || e.z != f.z || e.w != f.w) {
    throw std::runtime_error(signature + ":  " + " wrong 'out' array extents." + "\n" +
                             " 'in'  extents are " + internal::str_extents(f) + "\n" + " 'out' extents are " +
                             internal::str_extents(e) + "\n" + " expected are the same extents. " + "\n");
  }
  if (e.x == 0 || e.y == 0 || e.z == 0 || e.w == 0) return;
  if (internal::runsOnHost(out.device)) {
    (void)stream;
    const Array<Tout, 4> o = out;
    const Array<Tin, 4> i = in;
    internal::forEachRow(e.x, e.y, e.z, e.w, [&](unsigned y, unsigned z, unsigned w) {
      Tout* p = row(o, y, z, w);
      const Tin* q = row(i, y, z, w);
      for (unsigned x = 0; x < e.x; ++x) p[x] = internal::convert_element<Tout, Tin>::apply(q[x]);
    });
    return;
  }
#ifdef GRID_CUDA
  const unsigned long long zw = static_cast<unsigned long long>(e.z) * e.w;  // 65536 fails the launch
  const dim3 grid(e.x / 128 + (e.x % 128 != 0), e.y / 2 + (e.y % 2 != 0), zw > 65536ull ? 65536u : static_cast<unsigned>(zw));
  convert_type_kernel<Tout, Tin><<<grid, dim3(128, 2, 1), 0, stream>>>(out, in, e.z);
  _CHECK_CUDA_ERROR(__FILE__, __LINE__);
#endif
}

template void convert<float>(Array<float, 3>&, const Array<uchar4, 2>&, bool, cudaStream_t);
template void convert<double>(Array<double, 3>&, const Array<uchar4, 2>&, bool, cudaStream_t);
template void convert<float>(Array<uchar4, 2>&, const Array<float, 3>&, bool, unsigned char, cudaStream_t);
template void convert<double>(Array<uchar4, 2>&, const Array<double, 3>&, bool, unsigned char, cudaStream_t);

#define GRID_INSTANTIATE_TYPE_CONVERSION(TO, FROM) \
  template void convert<TO, FROM>(Array<TO, 4>&, const Array<FROM, 4>&, cudaStream_t);
#define GRID_INSTANTIATE_TYPE_CONVERSIONS(U, I, F)  \
  GRID_INSTANTIATE_TYPE_CONVERSION(U, I)            \
  GRID_INSTANTIATE_TYPE_CONVERSION(U, F)            \
  GRID_INSTANTIATE_TYPE_CONVERSION(I, U)            \
  GRID_INSTANTIATE_TYPE_CONVERSION(I, F)            \
  GRID_INSTANTIATE_TYPE_CONVERSION(F, U)            \
  GRID_INSTANTIATE_TYPE_CONVERSION(F, I)
GRID_INSTANTIATE_TYPE_CONVERSIONS(unsigned char, int, float)
GRID_INSTANTIATE_TYPE_CONVERSIONS(uchar2, int2, float2)
GRID_INSTANTIATE_TYPE_CONVERSIONS(uchar4, int4, float4)

}  // namespace grid
