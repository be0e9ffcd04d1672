#include "grid/algorithms/basic.h"

#include <string>
#include <utility>
#include <vector>

#include "grid/algorithms/host_exec.h"

namespace grid {

namespace algorithms_basic_namespace {

namespace {

bool empty(const uint4& e) { return e.x == 0 || e.y == 0 || e.z == 0 || e.w == 0; }

#ifdef GRID_CUDA

template <class Op, class T>
__global__ void scalar_op_kernel(Array<T, 4> a, T value, unsigned int Z) {
  const unsigned int w = blockIdx.z / Z;
  const unsigned int z = (blockIdx.z % Z) * blockDim.z + threadIdx.z;
  const unsigned int x = blockIdx.x * 128 + threadIdx.x;
  const unsigned int y = blockIdx.y * 2 + threadIdx.y;
  if (x >= a.extents.x || y >= a.extents.y || z >= Z || w >= a.extents.w) return;
  T& e = element(a, x, y, z, w);
  e = internal::vec<T>::map(Op(), e, value);
}

template <class Op, class T>
__global__ void array_op_kernel(Array<T, 4> a, Array<T, 4> b, unsigned int Z) {
  const unsigned int w = blockIdx.z / Z;
  const unsigned int z = (blockIdx.z % Z) * blockDim.z + threadIdx.z;
  const unsigned int x = blockIdx.x * 128 + threadIdx.x;
  const unsigned int y = blockIdx.y * 2 + threadIdx.y;
  if (x >= a.extents.x || y >= a.extents.y || z >= Z || w >= a.extents.w) return;
  T& e = element(a, x, y, z, w);
  e = internal::vec<T>::map(Op(), e, element(b, x, y, z, w));
}

// Blocks of 128 x 2 threads; z and w folded into the grid's z. A product
// beyond the device's limit is passed as 65536, which the launch rejects,
// rather than wrapped to a small count that would silently skip elements.
inline void elementwiseGeometry(const uint4& e, dim3* grid, dim3* block) {
  const unsigned long long zw = static_cast<unsigned long long>(e.z) * e.w;
  *block = dim3(128, 2, 1);
  *grid = dim3(e.x / 128 + (e.x % 128 != 0), e.y / 2 + (e.y % 2 != 0), zw > 65536ull ? 65536u : static_cast<unsigned>(zw));
}

#endif

template <class Op, class T>
void scalarOp(Array<T, 4>& a, const T& value, cudaStream_t stream) {
  if (a.device == -1) throw std::runtime_error("memory of the array must be on the device");
  const uint4 e = a.extents;
  if (empty(e)) return;
#ifdef GRID_CUDA
  dim3 grid, block;
  elementwiseGeometry(e, &grid, &block);
  scalar_op_kernel<Op, T><<<grid, block, 0, stream>>>(a, value, e.z);
  _CHECK_CUDA_ERROR(__FILE__, __LINE__);
#else
  (void)stream;
  const Array<T, 4> arr = a;
  const T v = value;
  internal::forEachRow(e.x, e.y, e.z, e.w, [arr, v](unsigned y, unsigned z, unsigned w) {
    T* p = row(arr, y, z, w);
    const T s = v;  // a local copy cannot alias the row
    const unsigned n = arr.extents.x;
    for (unsigned x = 0; x < n; ++x) p[x] = internal::vec<T>::map(Op(), p[x], s);
  });
#endif
}

template <class Op, class T>
void arrayOp(Array<T, 4>& a, const Array<T, 4>& b, cudaStream_t stream) {
  sanity_check_arguments(a, b);
  const uint4 e = a.extents;
  if (empty(e)) return;
#ifdef GRID_CUDA
  dim3 grid, block;
  elementwiseGeometry(e, &grid, &block);
  array_op_kernel<Op, T><<<grid, block, 0, stream>>>(a, b, e.z);
  _CHECK_CUDA_ERROR(__FILE__, __LINE__);
#else
  (void)stream;
  const Array<T, 4> arr = a, brr = b;
  internal::forEachRow(e.x, e.y, e.z, e.w, [&](unsigned y, unsigned z, unsigned w) {
    T* p = row(arr, y, z, w);
    const T* q = row(brr, y, z, w);
    const unsigned n = arr.extents.x;
    for (unsigned x = 0; x < n; ++x) p[x] = internal::vec<T>::map(Op(), p[x], q[x]);
  });
#endif
}

// ---------------------------------------------------------------------------
// Reductions: 32 x 32 tiles, each reduced along x (widths 16 ... 1) and then
// along column 0 in y; the tile results are folded on the host in order.

constexpr unsigned int kTile = 32;

#ifdef GRID_CUDA
template <class Op, class T>
__global__ void reduce_kernel(Array<T, 2> in, Array<typename Op::result, 2> partial) {
  typedef typename Op::result R;
  __shared__ R tile[kTile][kTile];
  const unsigned int tx = threadIdx.x, ty = threadIdx.y;
  const unsigned int x = blockIdx.x * kTile + tx, y = blockIdx.y * kTile + ty;
  const unsigned int X = in.extents.x, Y = in.extents.y;
  if (x < X && y < Y) tile[ty][tx] = Op::load(element(in, x, y));
  __syncthreads();
  for (unsigned int s = kTile / 2; s > 0; s >>= 1) {
    if (tx < s && y < Y && x + s < X) tile[ty][tx] = Op::combine(tile[ty][tx], tile[ty][tx + s]);
    __syncthreads();
  }
  for (unsigned int s = kTile / 2; s > 0; s >>= 1) {
    if (tx == 0 && ty < s && y + s < Y) tile[ty][0] = Op::combine(tile[ty][0], tile[ty + s][0]);
    __syncthreads();
  }
  if (tx == 0 && ty == 0) element(partial, blockIdx.x, blockIdx.y) = tile[0][0];
}
#endif

// The same tile reduction, one tile at a time; the steps of one level are
// independent, so running them in order gives the block's result.
template <class Op, class T>
typename Op::result reduceTileOnHost(const Array<T, 2>& in, unsigned int bx, unsigned int by) {
  typedef typename Op::result R;
  R tile[kTile][kTile];
  const unsigned int X = in.extents.x, Y = in.extents.y;
  const unsigned int x0 = bx * kTile, y0 = by * kTile;
  const unsigned int w = X - x0 < kTile ? X - x0 : kTile;
  const unsigned int h = Y - y0 < kTile ? Y - y0 : kTile;
  for (unsigned int ty = 0; ty < h; ++ty)
    for (unsigned int tx = 0; tx < w; ++tx) tile[ty][tx] = Op::load(element(in, x0 + tx, y0 + ty));
  for (unsigned int ty = 0; ty < h; ++ty)
    for (unsigned int s = kTile / 2; s > 0; s >>= 1)
      for (unsigned int tx = 0; tx < s && tx + s < w; ++tx) tile[ty][tx] = Op::combine(tile[ty][tx], tile[ty][tx + s]);
  for (unsigned int s = kTile / 2; s > 0; s >>= 1)
    for (unsigned int ty = 0; ty < s && ty + s < h; ++ty) tile[ty][0] = Op::combine(tile[ty][0], tile[ty + s][0]);
  return tile[0][0];
}

template <class Op, class T>
typename Op::result reduce(const char* name, Array<T, 2>& a, cudaStream_t stream) {
  typedef typename Op::result R;
  const unsigned int X = a.extents.x, Y = a.extents.y;
  if (X == 0 || Y == 0) throw std::runtime_error(std::string(name) + ": the array has no elements");
  const unsigned int Bx = X / kTile + (X % kTile != 0), By = Y / kTile + (Y % kTile != 0);
  std::vector<R> partial(static_cast<std::size_t>(Bx) * By);
  if (internal::runsOnHost(a.device)) {
    (void)stream;
    const Array<T, 2> in = a;
    internal::forEachIndex(static_cast<long long>(partial.size()), kTile * kTile, [&](long long i) {
      partial[static_cast<std::size_t>(i)] =
          reduceTileOnHost<Op, T>(in, static_cast<unsigned>(i % Bx), static_cast<unsigned>(i / Bx));
    });
  } else {
#ifdef GRID_CUDA
    Array<R, 2> dev = internal::decreaseArrayDimension<R, 4, 2>(mallocDeviceArray<R>(make_uint4(Bx, By, 1, 1), PITCHED));
    Array<R, 2> host = arrayFromHostMemory<R>(partial.data(), make_uint2(Bx, By));
    reduce_kernel<Op, T><<<dim3(Bx, By), dim3(kTile, kTile), 0, stream>>>(a, dev);
    try {
      arrayCopy(host, dev);
      _CHECK_CUDA_ERROR(__FILE__, __LINE__);
    } catch (...) {
      freeArray(dev);
      throw;
    }
    freeArray(dev);
#endif
  }
  R result = partial[0];
  for (const R& p : partial) result = Op::combine(result, p);
  return result;
}

// ---------------------------------------------------------------------------
// Flips: each thread below half the flipped extent swaps one pair.

template <class T>
GRID_HD inline void swapElements(T& a, T& b) {
  const T t = a;
  a = b;
  b = t;
}

#ifdef GRID_CUDA
template <class T>
__global__ void flipX_kernel(Array<T, 3> a) {
  const unsigned int x = blockIdx.x * blockDim.x + threadIdx.x, y = blockIdx.y * blockDim.y + threadIdx.y;
  const unsigned int z = blockIdx.z;
  if (x < a.extents.x / 2 && y < a.extents.y && z < a.extents.z)
    swapElements(element(a, x, y, z), element(a, a.extents.x - 1 - x, y, z));
}
template <class T>
__global__ void flipY_kernel(Array<T, 3> a) {
  const unsigned int x = blockIdx.x * blockDim.x + threadIdx.x, y = blockIdx.y * blockDim.y + threadIdx.y;
  const unsigned int z = blockIdx.z;
  if (x < a.extents.x && y < a.extents.y / 2 && z < a.extents.z)
    swapElements(element(a, x, y, z), element(a, x, a.extents.y - 1 - y, z));
}
template <class T>
__global__ void flipZ_kernel(Array<T, 3> a) {
  const unsigned int x = blockIdx.x * blockDim.x + threadIdx.x, y = blockIdx.y * blockDim.y + threadIdx.y;
  const unsigned int z = blockIdx.z;
  if (x < a.extents.x && y < a.extents.y && z < a.extents.z / 2)
    swapElements(element(a, x, y, z), element(a, x, y, a.extents.z - 1 - z));
}
#endif

enum Axis { AXIS_X, AXIS_Y, AXIS_Z };

template <class T>
void flip(Array<T, 4>& a, Axis axis) {
  const uint4 e = a.extents;
  if (empty(e)) return;
  if (internal::runsOnHost(a.device)) {
    const Array<T, 4> arr = a;
    if (axis == AXIS_X) {
      internal::forEachRow(e.x, e.y, e.z, e.w, [&](unsigned y, unsigned z, unsigned w) {
        T* p = row(arr, y, z, w);
        for (unsigned i = 0, j = arr.extents.x - 1; i < arr.extents.x / 2; ++i, --j) swapElements(p[i], p[j]);
      });
    } else if (axis == AXIS_Y) {
      internal::forEachRow(e.x, e.y / 2, e.z, e.w, [&](unsigned y, unsigned z, unsigned w) {
        T* p = row(arr, y, z, w);
        T* q = row(arr, arr.extents.y - 1 - y, z, w);
        for (unsigned x = 0; x < arr.extents.x; ++x) swapElements(p[x], q[x]);
      });
    } else {
      internal::forEachRow(e.x, e.y, e.z / 2, e.w, [&](unsigned y, unsigned z, unsigned w) {
        T* p = row(arr, y, z, w);
        T* q = row(arr, y, arr.extents.z - 1 - z, w);
        for (unsigned x = 0; x < arr.extents.x; ++x) swapElements(p[x], q[x]);
      });
    }
    return;
  }
#ifdef GRID_CUDA
  for (unsigned int w = 0; w < e.w; ++w) {
    Array<T, 4> v = block(a, Range{0, -1}, Range{0, -1}, Range{0, -1}, Range{static_cast<int>(w), static_cast<int>(w)});
    Array<T, 3> b = internal::decreaseArrayDimension<T, 4, 3>(v);
    const dim3 threads(32, 4, 1);
    if (axis == AXIS_X) {
      flipX_kernel<T><<<dim3((e.x + 63) / 64, (e.y + 3) / 4, e.z), threads>>>(b);
    } else if (axis == AXIS_Y) {
      flipY_kernel<T><<<dim3((e.x + 31) / 32, (e.y + 7) / 8, e.z), threads>>>(b);
    } else {
      flipZ_kernel<T><<<dim3((e.x + 31) / 32, (e.y + 3) / 4, (e.z + 1) / 2), threads>>>(b);
    }
    _CHECK_CUDA_ERROR(__FILE__, __LINE__);
  }
#endif
}

}  // namespace

}  // namespace algorithms_basic_namespace

namespace abn = algorithms_basic_namespace;

#define GRID_DEFINE_OP(NAME, TAG)                                                 \
  template <class T>                                                              \
  void NAME(Array<T, 4>& a, typename internal::identity<T>::type value, cudaStream_t stream) { \
    abn::scalarOp<abn::TAG, T>(a, value, stream);                                 \
  }                                                                               \
  template <class T>                                                              \
  void NAME(Array<T, 4>& a, const Array<T, 4>& b, cudaStream_t stream) {          \
    abn::arrayOp<abn::TAG, T>(a, b, stream);                                      \
  }
GRID_DEFINE_OP(set, Set)
GRID_DEFINE_OP(add, Add)
GRID_DEFINE_OP(sub, Sub)
GRID_DEFINE_OP(mul, Mul)
GRID_DEFINE_OP(div, Div)
#undef GRID_DEFINE_OP

template <class T>
T Min(Array<T, 2>& a, cudaStream_t stream) {
  return abn::reduce<abn::Min_Op<T>, T>("grid::Min", a, stream);
}
template <class T>
T Max(Array<T, 2>& a, cudaStream_t stream) {
  return abn::reduce<abn::Max_Op<T>, T>("grid::Max", a, stream);
}
template <class T>
internal::make_type_t<T, 2> MinMax(Array<T, 2>& a, cudaStream_t stream) {
  return abn::reduce<abn::MinMax_Op<T>, T>("grid::MinMax", a, stream);
}

template <class T>
void flipX(Array<T, 4>& a) {
  abn::flip(a, abn::AXIS_X);
}
template <class T>
void flipY(Array<T, 4>& a) {
  abn::flip(a, abn::AXIS_Y);
}
template <class T>
void flipZ(Array<T, 4>& a) {
  abn::flip(a, abn::AXIS_Z);
}

// ---------------------------------------------------------------------------
// Instances.

#define GRID_INSTANTIATE_OP(NAME, T)                                                          \
  template void NAME<T>(Array<T, 4>&, internal::identity<T>::type, cudaStream_t);            \
  template void NAME<T>(Array<T, 4>&, const Array<T, 4>&, cudaStream_t);
#define GRID_INSTANTIATE_ARITH(T) \
  GRID_INSTANTIATE_OP(set, T)     \
  GRID_INSTANTIATE_OP(add, T)     \
  GRID_INSTANTIATE_OP(sub, T)     \
  GRID_INSTANTIATE_OP(mul, T)     \
  GRID_INSTANTIATE_OP(div, T)

GRID_INSTANTIATE_ARITH(float)
GRID_INSTANTIATE_ARITH(float2)
GRID_INSTANTIATE_ARITH(float3)
GRID_INSTANTIATE_ARITH(float4)
GRID_INSTANTIATE_ARITH(double)
GRID_INSTANTIATE_ARITH(int)
GRID_INSTANTIATE_OP(set, unsigned int)
GRID_INSTANTIATE_OP(set, int2)
GRID_INSTANTIATE_OP(set, int3)
GRID_INSTANTIATE_OP(set, int4)
GRID_INSTANTIATE_OP(set, unsigned char)
GRID_INSTANTIATE_OP(set, uchar2)
GRID_INSTANTIATE_OP(set, uchar3)
GRID_INSTANTIATE_OP(set, uchar4)
GRID_INSTANTIATE_OP(set, bool)

#define GRID_INSTANTIATE_MINMAX(T)                    \
  template T Min<T>(Array<T, 2>&, cudaStream_t);      \
  template T Max<T>(Array<T, 2>&, cudaStream_t);
GRID_INSTANTIATE_MINMAX(unsigned char)
GRID_INSTANTIATE_MINMAX(int)
GRID_INSTANTIATE_MINMAX(float)
GRID_INSTANTIATE_MINMAX(double)
template uchar2 MinMax<unsigned char>(Array<unsigned char, 2>&, cudaStream_t);
template int2 MinMax<int>(Array<int, 2>&, cudaStream_t);
template float2 MinMax<float>(Array<float, 2>&, cudaStream_t);

#define GRID_INSTANTIATE_FLIP(T)          \
  template void flipX<T>(Array<T, 4>&);   \
  template void flipY<T>(Array<T, 4>&);   \
  template void flipZ<T>(Array<T, 4>&);
GRID_INSTANTIATE_FLIP(int)
GRID_INSTANTIATE_FLIP(float)
GRID_INSTANTIATE_FLIP(float2)
GRID_INSTANTIATE_FLIP(float3)
GRID_INSTANTIATE_FLIP(float4)
GRID_INSTANTIATE_FLIP(double)
GRID_INSTANTIATE_FLIP(uchar4)

}  // namespace grid
