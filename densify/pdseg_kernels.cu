#include <algorithm>
#include <cstring>
#include <vector>

#include "densify/pdseg_kernels.h"
#include "grid/launch.h"

#ifndef GRID_CUDA
#include <omp.h>

#include <atomic>
#include <thread>

#include "grid/algorithms/host_exec.h"
#endif

namespace densify {

#ifdef GRID_CUDA

namespace device {

// ---------------------------------------------------------------------------
// Device kernels: blocks of 32 x 2 threads, one thread per pixel looping
// over the labels.

struct Pixel {
  unsigned int x, y;
};

__device__ inline bool pixelOf(unsigned int W, unsigned int H, Pixel& p) {
  p.x = blockIdx.x * blockDim.x + threadIdx.x;
  p.y = blockIdx.y * blockDim.y + threadIdx.y;
  return p.x < W && p.y < H;
}

__global__ void imageDiffusivity_STD_kernel(grid::Array<float, 2> g, grid::Array<float4, 2> I) {
  Pixel q;
  if (!pixelOf(g.extents.x, g.extents.y, q)) return;
  grid::element(g, q.x, q.y) = diffusivitySTD(edgeEnergy(I, q.x, q.y));
}

__global__ void imageDiffusivity_EXP_kernel(grid::Array<float, 2> g, grid::Array<float4, 2> I, float alpha) {
  Pixel q;
  if (!pixelOf(g.extents.x, g.extents.y, q)) return;
  grid::element(g, q.x, q.y) = diffusivityEXP(edgeEnergy(I, q.x, q.y), alpha);
}

__global__ void imageGradient_kernel(grid::Array<float2, 2> G, grid::Array<float4, 2> I) {
  Pixel q;
  if (!pixelOf(G.extents.x, G.extents.y, q)) return;
  grid::element(G, q.x, q.y) = imageGradient(I, q.x, q.y);
}

__global__ void compute_Diffusion_tensor_kernel(grid::Array<float4, 2> D, grid::Array<float4, 2> I,
                                                grid::Array<float, 2> g) {
  Pixel q;
  if (!pixelOf(D.extents.x, D.extents.y, q)) return;
  diffusionTensor(I, q.x, q.y, grid::element(D, q.x, q.y), grid::element(g, q.x, q.y));
}

__global__ void compute_Diffusion_tensor_exp_kernel(grid::Array<float4, 2> D, grid::Array<float2, 2> G) {
  Pixel q;
  if (!pixelOf(D.extents.x, D.extents.y, q)) return;
  grid::element(D, q.x, q.y) = diffusionTensorExp(grid::element(G, q.x, q.y));
}

__global__ void binarize_kernel(grid::Array<float, 3> u) {
  Pixel q;
  if (!pixelOf(u.extents.x, u.extents.y, q)) return;
  binarizePixel(&grid::element(u, q.x, q.y, 0u), u.strides.z, static_cast<int>(u.extents.z));
}

__global__ void cartesianToRGB_kernel(grid::Array<uchar4, 2> out, grid::Array<float2, 2> G, float factor) {
  Pixel q;
  if (!pixelOf(out.extents.x, out.extents.y, q)) return;
  const float2 v = grid::element(G, q.x, q.y);
  grid::element(out, q.x, q.y) = vectorToRGB(factor * v.x, factor * v.y);
}

// Forward differences of ubar at (x, y) for layer k.
__device__ inline void gradientAt(const grid::Array<float, 3>& ubar, unsigned int x, unsigned int y, unsigned int k,
                                  float& ux, float& uy) {
  const unsigned int W = ubar.extents.x, H = ubar.extents.y;
  const float c = grid::element(ubar, x, y, k);
  ux = forwardDiff(c, x + 1 < W ? grid::element(ubar, x + 1, y, k) : c, x + 1 >= W);
  uy = forwardDiff(c, y + 1 < H ? grid::element(ubar, x, y + 1, k) : c, y + 1 >= H);
}

// Dual steps. Weight: 0 plain disc, 1 disc of radius g, 2 tensor D and g
// (model 3), 3 tensor D (model 4).
template <int WEIGHT>
__global__ void update_dual_kernel(grid::Array<float2, 3> p, grid::Array<float, 3> ubar, float sigma,
                                   grid::Array<float, 2> g, grid::Array<float4, 2> D) {
  Pixel q;
  if (!pixelOf(p.extents.x, p.extents.y, q)) return;
  const unsigned int L = p.extents.z;
  for (unsigned int k = 0; k < L; ++k) {
    float ux, uy;
    gradientAt(ubar, q.x, q.y, k, ux, uy);
    float2& pk = grid::element(p, q.x, q.y, k);
    if (WEIGHT == 0) pk = dualStep(pk, ux, uy, sigma);
    if (WEIGHT == 1) pk = dualStepWeighted(pk, ux, uy, sigma, grid::element(g, q.x, q.y));
    if (WEIGHT == 2) pk = dualStepAniso(pk, ux, uy, sigma, grid::element(D, q.x, q.y), grid::element(g, q.x, q.y));
    if (WEIGHT == 3) pk = dualStepAnisoExp(pk, ux, uy, sigma, grid::element(D, q.x, q.y));
  }
}

// Divergence term at (x, y) for layer k. Form: 0 div p, 1 model 3's term
// with D, 2 div (D p).
template <int FORM>
__device__ inline float divergenceAt(const grid::Array<float2, 3>& p, const grid::Array<float4, 2>& D, unsigned int x,
                                     unsigned int y, unsigned int k) {
  const unsigned int W = p.extents.x, H = p.extents.y;
  const float2 c = grid::element(p, x, y, k);
  const float2 l = x > 0 ? grid::element(p, x - 1, y, k) : c;
  const float2 u = y > 0 ? grid::element(p, x, y - 1, k) : c;
  if (FORM == 0) return divergence1D(c.x, l.x, x, W) + divergence1D(c.y, u.y, y, H);
  const float4 Dc = grid::element(D, x, y);
  const float4 Dl = x > 0 ? grid::element(D, x - 1, y) : Dc;
  const float4 Du = y > 0 ? grid::element(D, x, y - 1) : Dc;
  if (FORM == 1) return anisoDivergence(c, Dc, l, Dl, u, Du, x, y, W, H);
  const float2 qc = tensorTimes(Dc, c), ql = tensorTimes(Dl, l), qu = tensorTimes(Du, u);
  return divergence1D(qc.x, ql.x, x, W) + divergence1D(qc.y, qu.y, y, H);
}

// Primal step with the projection onto the simplex; per-thread storage for
// MAXL labels.
template <int MAXL, int FORM>
__global__ void update_primal_kernel(grid::Array<float, 3> u, grid::Array<float, 3> ubar, grid::Array<float, 3> f,
                                     grid::Array<float2, 3> p, grid::Array<float4, 2> D, float tau, float lambda) {
  Pixel q;
  if (!pixelOf(u.extents.x, u.extents.y, q)) return;
  const int L = static_cast<int>(u.extents.z);
  float v[MAXL], uOld[MAXL];
  for (int k = 0; k < L; ++k) {
    uOld[k] = grid::element(u, q.x, q.y, k);
    v[k] = primalValue(uOld[k], divergenceAt<FORM>(p, D, q.x, q.y, k), grid::element(f, q.x, q.y, k), tau, lambda);
  }
  const float theta = simplexThreshold(v, L, 1);
  for (int k = 0; k < L; ++k) {
    const float uNew = positivePart(v[k] - theta);
    grid::element(u, q.x, q.y, k) = uNew;
    grid::element(ubar, q.x, q.y, k) = overRelax(uNew, uOld[k]);
  }
}

// Fused step of model 2 on tiles of 31 x 1 pixels that overlap their right
// and lower neighbours by one column and one row. It reads u and p from the
// "in" arrays and writes the "out" arrays, so no block sees another block's
// writes and the result does not depend on the order of the blocks.
template <int MAXL>
__global__ void update_fast_kernel(grid::Array<float, 3> uOut, grid::Array<float2, 3> pOut, grid::Array<float, 3> uIn,
                                   grid::Array<float2, 3> pIn, grid::Array<float, 3> f, grid::Array<float, 2> g,
                                   float tau, float sigma, float lambda) {
  __shared__ float ubar[MAXL][2][32];
  const unsigned int W = uIn.extents.x, H = uIn.extents.y;
  const int L = static_cast<int>(uIn.extents.z);
  const unsigned int tx = threadIdx.x, ty = threadIdx.y;
  const unsigned int x = 31 * blockIdx.x + tx, y = blockIdx.y + ty;
  const unsigned int xc = x < W ? x : W - 1, yc = y < H ? y : H - 1;
  const grid::Array<float4, 2> noTensor{};
  float uNew[MAXL];
  {
    float v[MAXL];
    for (int k = 0; k < L; ++k)
      v[k] = primalValue(grid::element(uIn, xc, yc, k), divergenceAt<0>(pIn, noTensor, xc, yc, k),
                         grid::element(f, xc, yc, k), tau, lambda);
    const float theta = simplexThreshold(v, L, 1);
    for (int k = 0; k < L; ++k) {
      uNew[k] = positivePart(v[k] - theta);
      ubar[k][ty][tx] = overRelax(uNew[k], grid::element(uIn, xc, yc, k));
    }
  }
  __syncthreads();
  if (tx >= 31 || ty != 0 || x >= W || y >= H) return;
  const float gxy = grid::element(g, x, y);
  for (int k = 0; k < L; ++k) {
    const float c = ubar[k][0][tx];
    const float ux = forwardDiff(c, ubar[k][0][tx + 1], x + 1 >= W);
    const float uy = forwardDiff(c, ubar[k][1][tx], y + 1 >= H);
    grid::element(pOut, x, y, k) = dualStepWeighted(grid::element(pIn, x, y, k), ux, uy, sigma, gxy);
    grid::element(uOut, x, y, k) = uNew[k];
  }
}

inline dim3 pixelGrid(unsigned int W, unsigned int H) { return dim3(grid::ceilDiv(W, 32), grid::ceilDiv(H, 2)); }
inline dim3 pixelBlock() { return dim3(32, 2); }

template <int MAXL>
void iterateDevice(int model, const SolverArrays& a, long long iterations, float tau, float sigma, float lambda) {
  const unsigned int W = a.u.extents.x, H = a.u.extents.y;
  const dim3 blocks = pixelGrid(W, H), threads = pixelBlock();
  if (model == 2) {
    // Ping-pong between the solver's arrays and a second pair; the last
    // result is copied back into u.
    grid::Array<float, 3> u2 = grid::reshape<3>(
        grid::mallocDeviceArray<float>(make_uint4(W, H, a.u.extents.z, 1), grid::PITCHED));
    grid::Array<float2, 3> p2 = grid::reshape<3>(
        grid::mallocDeviceArray<float2>(make_uint4(W, H, a.u.extents.z, 1), grid::PITCHED));
    grid::Array<float, 3> uA = a.u, uB = u2;
    grid::Array<float2, 3> pA = a.p, pB = p2;
    const dim3 fusedBlocks(grid::ceilDiv(W, 31), H);
    for (long long i = 0; i < iterations; ++i) {
      update_fast_kernel<MAXL><<<fusedBlocks, threads>>>(uB, pB, uA, pA, a.f, a.g, tau, sigma, lambda);
      std::swap(uA, uB);
      std::swap(pA, pB);
    }
    if (uA.data != a.u.data) {
      grid::Array<float, 3> dst = a.u;
      grid::arrayCopy(dst, uA);
      grid::Array<float2, 3> pdst = a.p;
      grid::arrayCopy(pdst, pA);
    }
    grid::freeArray(u2);
    grid::freeArray(p2);
    return;
  }
  for (long long i = 0; i < iterations; ++i) {
    switch (model) {
      case 0:
        update_dual_kernel<0><<<blocks, threads>>>(a.p, a.ubar, sigma, a.g, a.D);
        update_primal_kernel<MAXL, 0><<<blocks, threads>>>(a.u, a.ubar, a.f, a.p, a.D, tau, lambda);
        break;
      case 1:
        update_dual_kernel<1><<<blocks, threads>>>(a.p, a.ubar, sigma, a.g, a.D);
        update_primal_kernel<MAXL, 0><<<blocks, threads>>>(a.u, a.ubar, a.f, a.p, a.D, tau, lambda);
        break;
      case 3:
        update_dual_kernel<2><<<blocks, threads>>>(a.p, a.ubar, sigma, a.g, a.D);
        update_primal_kernel<MAXL, 1><<<blocks, threads>>>(a.u, a.ubar, a.f, a.p, a.D, tau, lambda);
        break;
      default:
        update_dual_kernel<3><<<blocks, threads>>>(a.p, a.ubar, sigma, a.g, a.D);
        update_primal_kernel<MAXL, 2><<<blocks, threads>>>(a.u, a.ubar, a.f, a.p, a.D, tau, lambda);
        break;
    }
  }
}

}  // namespace device

#else  // host execution

namespace {

inline unsigned int layers(const grid::Array<float, 3>& a) { return a.extents.z; }

// ---------------------------------------------------------------------------
// Host execution of the iterations. One dual and one primal step of a row
// only read rows y - 1 ... y + 1, so each thread pipelines the two steps
// over its own band of rows; the rows at the band edges are done in a first
// phase. The result is bit-identical to running each step over the whole
// image, for any number of threads.

template <class T>
inline T* rowOf(const grid::Array<T, 3>& a, unsigned int y, unsigned int k) {
  return &grid::element(a, 0u, y, k);
}

// Dual step of models 0 and 1 for one label of row y in chunks of pixels,
// with p in the planar layout of the blocked schedule (px: the first
// components of the row, py: the second ones). Where |a| is below the
// radius (1 or g), m = 1 and p = a / 1 = a: the first loop stores
// a = p + sigma * grad and checks |a|^2 < bound (a bound below g^2 for which
// sqrt and rounding cannot reach g, see squaredRadiusBounds), and only a
// chunk where some pixel fails the check takes the square root and the
// divisions of dualStep(Weighted).
template <int WEIGHT>
void dualLayerChunked(const float* ub, const float* ubn, float* px, float* py, const float* g, const float* bound,
                      unsigned int W, bool lastRow, float sigma) {
  constexpr unsigned int kChunk = 64;
  for (unsigned int x0 = 0; x0 + 1 < W; x0 += kChunk) {
    const unsigned int x1 = W - 1 - x0 < kChunk ? W - 1 : x0 + kChunk;
    int outside = 0;
    if (lastRow) {
      for (unsigned int x = x0; x < x1; ++x) {
        const float a1 = px[x] + sigma * forwardDiff(ub[x], ub[x + 1], false);
        const float a2 = py[x] + sigma * 0.0f;
        px[x] = a1;
        py[x] = a2;
        outside |= !(a1 * a1 + a2 * a2 < (WEIGHT == 1 ? bound[x] : 1.0f));
      }
    } else {
      for (unsigned int x = x0; x < x1; ++x) {
        const float a1 = px[x] + sigma * forwardDiff(ub[x], ub[x + 1], false);
        const float a2 = py[x] + sigma * forwardDiff(ub[x], ubn[x], false);
        px[x] = a1;
        py[x] = a2;
        outside |= !(a1 * a1 + a2 * a2 < (WEIGHT == 1 ? bound[x] : 1.0f));
      }
    }
    if (outside) {
      // p holds a; the rest of dualStep(Weighted).
      for (unsigned int x = x0; x < x1; ++x) {
        const float a1 = px[x], a2 = py[x];
        const float q = WEIGHT == 1 ? sqrtf(a1 * a1 + a2 * a2) / g[x] : sqrtf(a1 * a1 + a2 * a2);
        const float m = q > 1.0f ? q : 1.0f;
        px[x] = a1 / m;
        py[x] = a2 / m;
      }
    }
  }
  const float last = forwardDiff(ub[W - 1], ubn[W - 1], lastRow);
  const float2 p = make_float2(px[W - 1], py[W - 1]);
  const float2 r = WEIGHT == 1 ? dualStepWeighted(p, 0.0f, last, sigma, g[W - 1]) : dualStep(p, 0.0f, last, sigma);
  px[W - 1] = r.x;
  py[W - 1] = r.y;
}

// Bounds of |a|^2 per pixel for dualLayerChunked and FusedRow: for 0 < g
// with g^2 normal, b = fl(fl(g g) (1 - 2^-20)) < g^2, so |a|^2 < b gives
// sqrt(|a|^2) < g, a rounded root of at most g and a rounded quotient by g
// of at most 1. Other g get b = 0, which no |a|^2 is below.
inline void squaredRadiusBounds(const float* g, unsigned int W, float* bound) {
  for (unsigned int x = 0; x < W; ++x) {
    const float gg = g[x] * g[x];
    bound[x] = g[x] > 0.0f && gg >= 1.17549435e-38f && gg <= 3.40282347e+38f ? gg * (1.0f - 0x1p-20f) : 0.0f;
  }
}

// Dual step of row y. WEIGHT as for the device kernel: 0 plain, 1 g, 2 D
// and g, 3 D. CHUNKED takes dualLayerChunked for models 0 and 1 (p in the
// planar layout), with W floats of scratch.
template <int WEIGHT, bool CHUNKED = false>
void dualRow(const SolverArrays& a, unsigned int y, float sigma, float* scratch = nullptr) {
  const unsigned int W = a.u.extents.x, H = a.u.extents.y, L = layers(a.u);
  const bool lastRow = y + 1 >= H;
  const float* g = WEIGHT == 1 || WEIGHT == 2 ? &grid::element(a.g, 0u, y) : nullptr;
  const float4* D = WEIGHT >= 2 ? &grid::element(a.D, 0u, y) : nullptr;
  for (unsigned int k = 0; k < L; ++k) {
    const float* ub = rowOf(a.ubar, y, k);
    const float* ubn = lastRow ? ub : rowOf(a.ubar, y + 1, k);
    float2* p = rowOf(a.p, y, k);
    if (CHUNKED && WEIGHT <= 1) {
      if (WEIGHT == 1 && k == 0) squaredRadiusBounds(g, W, scratch);
      float* px = reinterpret_cast<float*>(p);
      dualLayerChunked<WEIGHT>(ub, ubn, px, px + W, g, scratch, W, lastRow, sigma);
      continue;
    }
    // Plain loops over the row so that they vectorise; the last row and the
    // last column have zero forward differences.
    auto step = [&](unsigned int x, float ux, float uy) {
      if (WEIGHT == 0) p[x] = dualStep(p[x], ux, uy, sigma);
      if (WEIGHT == 1) p[x] = dualStepWeighted(p[x], ux, uy, sigma, g[x]);
      if (WEIGHT == 2) p[x] = dualStepAniso(p[x], ux, uy, sigma, D[x], g[x]);
      if (WEIGHT == 3) p[x] = dualStepAnisoExp(p[x], ux, uy, sigma, D[x]);
    };
    if (lastRow) {
      for (unsigned int x = 0; x + 1 < W; ++x) step(x, forwardDiff(ub[x], ub[x + 1], false), 0.0f);
    } else {
      for (unsigned int x = 0; x + 1 < W; ++x)
        step(x, forwardDiff(ub[x], ub[x + 1], false), forwardDiff(ub[x], ubn[x], false));
    }
    step(W - 1, 0.0f, forwardDiff(ub[W - 1], ubn[W - 1], lastRow));
  }
}

// Per-thread row buffers of the primal step.
struct PrimalScratch {
  std::vector<float> v;      // L rows of W candidate values
  std::vector<float> theta;  // W thresholds
  std::vector<float> bound;  // W bounds of the dual step
};

// simplexThreshold for LANES neighbouring pixels at once (values of label
// k at v[k * stride + lane]), in SIMD lanes that run in lock step: each lane
// follows the scalar arithmetic exactly and stops changing when its own
// selection repeats. Adding 0 for an unselected value leaves a sum
// unchanged, as the sum is never -0.
typedef float Floats4 __attribute__((vector_size(4 * sizeof(float))));
typedef int Masks4 __attribute__((vector_size(4 * sizeof(int))));
typedef float Floats8 __attribute__((vector_size(8 * sizeof(float))));
typedef int Masks8 __attribute__((vector_size(8 * sizeof(int))));
typedef float Floats16 __attribute__((vector_size(16 * sizeof(float))));
typedef int Masks16 __attribute__((vector_size(16 * sizeof(int))));
template <int LANES>
struct Lanes;
template <>
struct Lanes<4> {
  typedef Floats4 F;
  typedef Masks4 M;
};
template <>
struct Lanes<8> {
  typedef Floats8 F;
  typedef Masks8 M;
};
template <>
struct Lanes<16> {
  typedef Floats16 F;
  typedef Masks16 M;
};

template <int LANES>
inline void simplexThresholdLanes(const float* v, std::size_t stride, int L, float* out) {
  typedef typename Lanes<LANES>::F LaneFloats;
  typedef typename Lanes<LANES>::M LaneMask;
  const LaneFloats zero = {}, one = zero + 1.0f;
  LaneFloats theta = zero - 1e20f, previous = theta;
  LaneMask active = LaneMask{} - 1;
  for (int pass = 0; pass < L; ++pass) {
    LaneFloats sum = zero, count = zero;
    LaneMask changed = pass == 0 ? active : LaneMask{};
    for (int k = 0; k < L; ++k) {
      LaneFloats value;
      std::memcpy(&value, v + static_cast<std::size_t>(k) * stride, sizeof value);
      const LaneMask above = value > theta;
      sum += above ? value : zero;
      count += above ? one : zero;
      changed |= above ^ (value > previous);
    }
    active &= changed;
    bool any = false;
    for (int i = 0; i < LANES; ++i) any = any || active[i] != 0;
    if (!any) break;
    const LaneFloats next = (sum - 1.0f) / count;
    previous = active ? theta : previous;
    theta = active ? next : theta;
  }
  std::memcpy(out, &theta, sizeof theta);
}

// Primal step of row y. FORM as for the device kernel: 0 div p, 1 model 3,
// 2 div (D p). The projection takes LANES pixels at a time. PLANAR: p of
// form 0 in the planar layout of dualLayerChunked.
template <int FORM, int LANES = 4, bool PLANAR = false>
void primalRow(const SolverArrays& a, unsigned int y, float tau, float lambda, PrimalScratch& s) {
  const unsigned int W = a.u.extents.x, H = a.u.extents.y, L = layers(a.u);
  const float4* D = FORM != 0 ? &grid::element(a.D, 0u, y) : nullptr;
  const float4* Dup = FORM != 0 && y > 0 ? &grid::element(a.D, 0u, y - 1) : D;
  for (unsigned int k = 0; k < L; ++k) {
    const float2* p = rowOf(a.p, y, k);
    const float2* pu = y > 0 ? rowOf(a.p, y - 1, k) : p;
    const float* u = rowOf(a.u, y, k);
    const float* f = rowOf(a.f, y, k);
    float* v = &s.v[static_cast<std::size_t>(k) * W];
    if (FORM == 0 && PLANAR) {
      const float* px = reinterpret_cast<const float*>(p);
      const float* py = px + W;
      const float* pyu = reinterpret_cast<const float*>(pu) + W;
      auto dy = [&](unsigned int x) { return divergence1D(py[x], pyu[x], y, H); };
      v[0] = primalValue(u[0], divergence1D(px[0], px[0], 0, W) + dy(0), f[0], tau, lambda);
      for (unsigned int x = 1; x + 1 < W; ++x) v[x] = primalValue(u[x], (px[x] - px[x - 1]) + dy(x), f[x], tau, lambda);
      if (W > 1)
        v[W - 1] = primalValue(u[W - 1], divergence1D(px[W - 1], px[W - 2], W - 1, W) + dy(W - 1), f[W - 1], tau, lambda);
    } else if (FORM == 0) {
      // dx by its three rules; dy follows one rule for the whole row.
      auto dy = [&](unsigned int x) { return divergence1D(p[x].y, pu[x].y, y, H); };
      v[0] = primalValue(u[0], divergence1D(p[0].x, p[0].x, 0, W) + dy(0), f[0], tau, lambda);
      for (unsigned int x = 1; x + 1 < W; ++x)
        v[x] = primalValue(u[x], (p[x].x - p[x - 1].x) + dy(x), f[x], tau, lambda);
      if (W > 1)
        v[W - 1] =
            primalValue(u[W - 1], divergence1D(p[W - 1].x, p[W - 2].x, W - 1, W) + dy(W - 1), f[W - 1], tau, lambda);
    } else {
      for (unsigned int x = 0; x < W; ++x) {
        const unsigned int xl = x > 0 ? x - 1 : x;
        float div;
        if (FORM == 1) {
          div = anisoDivergence(p[x], D[x], p[xl], D[xl], pu[x], Dup[x], x, y, W, H);
        } else {
          const float2 qc = tensorTimes(D[x], p[x]), ql = tensorTimes(D[xl], p[xl]), qu = tensorTimes(Dup[x], pu[x]);
          div = divergence1D(qc.x, ql.x, x, W) + divergence1D(qc.y, qu.y, y, H);
        }
        v[x] = primalValue(u[x], div, f[x], tau, lambda);
      }
    }
  }
  unsigned int x = 0;
  for (; x + LANES <= W; x += LANES) simplexThresholdLanes<LANES>(&s.v[x], W, static_cast<int>(L), &s.theta[x]);
  for (; x < W; ++x) s.theta[x] = simplexThreshold(&s.v[x], static_cast<int>(L), static_cast<int>(W));
  for (unsigned int k = 0; k < L; ++k) {
    const float* v = &s.v[static_cast<std::size_t>(k) * W];
    float* u = rowOf(a.u, y, k);
    float* ub = rowOf(a.ubar, y, k);
    for (unsigned int x = 0; x < W; ++x) {
      const float uNew = positivePart(v[x] - s.theta[x]);
      ub[x] = overRelax(uNew, u[x]);
      u[x] = uNew;
    }
  }
}

// ---------------------------------------------------------------------------
// Fused row update of models 0 and 1 for the blocked schedule (p planar).
// Chunks of LANES pixels go through the dual step, the primal candidates of
// every label and the projection while their values are in registers or
// the first-level cache: p is read once, the candidates never leave a small
// buffer, and the first pass of the projection (every value above -1e20) is
// summed while the candidates are formed. Per pixel every operation and its
// order are those of dualRow and primalRow, so the bits do not change.

// Vectors of lanes are passed by reference: the helpers are inlined into
// the variants of each instruction set, whose vector registers differ.
// out = (a[1], ..., a[LANES - 1], a[LANES - 1]): the right neighbours
// within a chunk.
inline void nextLanes(const Floats4& a, Floats4& out) { out = __builtin_shuffle(a, Masks4{1, 2, 3, 3}); }
inline void nextLanes(const Floats8& a, Floats8& out) {
  out = __builtin_shuffle(a, Masks8{1, 2, 3, 4, 5, 6, 7, 7});
}
inline void nextLanes(const Floats16& a, Floats16& out) {
  out = __builtin_shuffle(a, Masks16{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15});
}
// out = (b[0], a[0], ..., a[LANES - 2]): the left neighbours, b[0] left of
// lane 0.
inline void previousLanes(const Floats4& a, const Floats4& b, Floats4& out) {
  out = __builtin_shuffle(a, b, Masks4{4, 0, 1, 2});
}
inline void previousLanes(const Floats8& a, const Floats8& b, Floats8& out) {
  out = __builtin_shuffle(a, b, Masks8{8, 0, 1, 2, 3, 4, 5, 6});
}
inline void previousLanes(const Floats16& a, const Floats16& b, Floats16& out) {
  out = __builtin_shuffle(a, b, Masks16{16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
}

// Unaligned loads and stores of lanes as float accesses (a memcpy might
// alias anything and make the compiler reload the row pointers after each
// store).
typedef float UnalignedFloats4 __attribute__((vector_size(4 * sizeof(float)), aligned(alignof(float))));
typedef float UnalignedFloats8 __attribute__((vector_size(8 * sizeof(float)), aligned(alignof(float))));
typedef float UnalignedFloats16 __attribute__((vector_size(16 * sizeof(float)), aligned(alignof(float))));
inline void loadLanes(const float* p, Floats4& v) { v = *reinterpret_cast<const UnalignedFloats4*>(p); }
inline void loadLanes(const float* p, Floats8& v) { v = *reinterpret_cast<const UnalignedFloats8*>(p); }
inline void loadLanes(const float* p, Floats16& v) { v = *reinterpret_cast<const UnalignedFloats16*>(p); }
inline void storeLanes(float* p, const Floats4& v) { *reinterpret_cast<UnalignedFloats4*>(p) = v; }
inline void storeLanes(float* p, const Floats8& v) { *reinterpret_cast<UnalignedFloats8*>(p) = v; }
inline void storeLanes(float* p, const Floats16& v) { *reinterpret_cast<UnalignedFloats16*>(p) = v; }

// Whether some lane of m is set, by folding halves onto each other.
inline bool anyLane(const Masks4& m) {
  const Masks4 a = m | __builtin_shuffle(m, Masks4{2, 3, 0, 1});
  return (a[0] | a[1]) != 0;
}
inline bool anyLane(const Masks8& m) {
  Masks8 a = m | __builtin_shuffle(m, Masks8{4, 5, 6, 7, 0, 1, 2, 3});
  a |= __builtin_shuffle(a, Masks8{2, 3, 0, 1, 6, 7, 4, 5});
  return (a[0] | a[1]) != 0;
}
inline bool anyLane(const Masks16& m) {
  Masks16 a = m | __builtin_shuffle(m, Masks16{8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7});
  a |= __builtin_shuffle(a, Masks16{4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11});
  a |= __builtin_shuffle(a, Masks16{2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13});
  return (a[0] | a[1]) != 0;
}

// Row y of every layer of a 3-D array: at(k) is its first element in layer k.
template <class T>
struct LayerWalk {
  LayerWalk(const grid::Array<T, 3>& a, unsigned int y)
      : row(reinterpret_cast<char*>(&grid::element(a, 0u, y, 0u))), layerBytes(a.strides.z) {}
  T* at(unsigned int k) const { return reinterpret_cast<T*>(row + static_cast<std::size_t>(k) * layerBytes); }
  char* row;
  std::size_t layerBytes;
};

// simplexThresholdLanes for two groups of LANES pixels at once (their sums
// form two independent chains of additions), continued after the first pass,
// which selected every value above -1e20: group h has its L values at v[h]
// (stride LANES), the first pass's sum and count in sum[h] and count[h], and
// gets its thresholds in theta[h]. A group whose lanes have all settled stays
// as it is while the other one goes on.
template <int LANES>
inline void simplexThresholdPairAfterFirstPass(const float* const v[2], int L, const typename Lanes<LANES>::F sum0[2],
                                               const typename Lanes<LANES>::M count0[2],
                                               typename Lanes<LANES>::F theta[2]) {
  typedef typename Lanes<LANES>::F LaneFloats;
  typedef typename Lanes<LANES>::M LaneMask;
  const LaneFloats zero = {};
  LaneFloats previous[2] = {zero - 1e20f, zero - 1e20f};
  LaneMask active[2] = {LaneMask{} - 1, LaneMask{} - 1};
  for (int h = 0; h < 2; ++h) theta[h] = (sum0[h] - 1.0f) / __builtin_convertvector(count0[h], LaneFloats);
  for (int pass = 1; pass < L; ++pass) {
    LaneFloats sum[2] = {zero, zero};
    // Counts in integers (minus the all-ones masks): exact, as the float
    // count of at most kMaxLabels ones is.
    LaneMask count[2] = {LaneMask{}, LaneMask{}}, changed[2] = {LaneMask{}, LaneMask{}};
    for (int k = 0; k < L; ++k)
      for (int h = 0; h < 2; ++h) {
        LaneFloats value;
        loadLanes(v[h] + static_cast<std::size_t>(k) * LANES, value);
        const LaneMask above = value > theta[h];
        sum[h] += above ? value : zero;
        count[h] -= above;
        changed[h] |= above ^ (value > previous[h]);
      }
    active[0] &= changed[0];
    active[1] &= changed[1];
    if (!anyLane(active[0] | active[1])) break;
    for (int h = 0; h < 2; ++h) {
      const LaneFloats next = (sum[h] - 1.0f) / __builtin_convertvector(count[h], LaneFloats);
      previous[h] = active[h] ? theta[h] : previous[h];
      theta[h] = active[h] ? next : theta[h];
    }
  }
}

// Floats fetched ahead of a chunk in fusedRow.
constexpr unsigned int kAhead = 32;

// Dual and primal step of row y for models 0 and 1 (WEIGHT 0 or 1) with p
// planar, for W >= LANES, in chunks of LANES pixels taken in pairs. The last
// chunk ends at column W - 1 and may overlap columns already done; its lanes
// there are computed from updated values and discarded (the stored values
// are written back). A chunk's dual step reads ubar from its own first
// column on, so the next chunk's steps may run before this one writes ubar.
template <int WEIGHT, int LANES>
struct FusedRow {
  typedef typename Lanes<LANES>::F LaneFloats;
  typedef typename Lanes<LANES>::M LaneMask;

  // bound: squaredRadiusBounds of the row (WEIGHT 1).
  FusedRow(const SolverArrays& a, unsigned int y, float tau, float sigma, float lambda, const float* bound)
      : W(a.u.extents.x),
        L(layers(a.u)),
        firstRow(y == 0),
        lastRow(y + 1 >= a.u.extents.y),
        tau(tau),
        sigma(sigma),
        lambda(lambda),
        bound(bound),
        g(WEIGHT == 1 ? &grid::element(a.g, 0u, y) : nullptr),
        ubar(a.ubar, y),
        ubarNext(a.ubar, lastRow ? y : y + 1),
        u(a.u, y),
        f(a.f, y),
        p(a.p, y),
        pUp(a.p, firstRow ? y : y - 1) {
  }

  // The columns of the chunk that starts where `done` ones end.
  struct Chunk {
    unsigned int x0, done;
    bool edge;  // at an image edge: boundary rules and the overlap apply
  };
  Chunk chunkAfter(unsigned int done) const {
    Chunk c;
    c.x0 = done + LANES <= W ? done : W - LANES;
    c.done = done;
    c.edge = c.x0 == 0 || c.x0 + LANES >= W;
    return c;
  }
  // Lane masks of an edge chunk: columns not done before, columns before
  // the last one.
  void edgeMasks(const Chunk& ch, LaneMask& fresh, LaneMask& notLastColumn, LaneMask& firstColumn) const {
    LaneMask column;
    for (int i = 0; i < LANES; ++i) column[i] = static_cast<int>(ch.x0) + i;
    fresh = column >= static_cast<int>(ch.done);
    notLastColumn = column + 1 < static_cast<int>(W);
    firstColumn = column == 0;
  }

  // Dual step of every label of the chunk, then its primal candidates into
  // `buffer` (L groups of LANES) with the first pass of the projection
  // (every value above -1e20) in sum and count.
  template <bool EDGE>
  void candidates(const Chunk& ch, float* buffer, LaneFloats& sum, LaneMask& count) const {
    const unsigned int x0 = ch.x0;
    LaneMask fresh{}, notLastColumn{}, firstColumn{};
    if (EDGE) edgeMasks(ch, fresh, notLastColumn, firstColumn);
    const LaneFloats zero = {}, one = zero + 1.0f;
    LaneFloats radius2 = one;
    if (WEIGHT == 1) loadLanes(bound + x0, radius2);
    // p = a = p + sigma * grad; where some |a| reaches the bound, the rest
    // of dualStep(Weighted) for the chunk.
    LaneMask outside = LaneMask{};
    for (unsigned int k = 0; k < L; ++k) {
      const float* ub = ubar.at(k) + x0;
      float* px = reinterpret_cast<float*>(p.at(k)) + x0;
      float* py = px + W;
      LaneFloats c, right, uy = zero, a1, a2;
      // The rows of a block live in the second-level cache and the label
      // loop walks many streams at once: fetch ahead.
      __builtin_prefetch(ub + kAhead);
      __builtin_prefetch(ubarNext.at(k) + x0 + kAhead);
      __builtin_prefetch(px + kAhead, 1);
      __builtin_prefetch(py + kAhead, 1);
      loadLanes(ub, c);
      if (!EDGE || x0 + LANES < W)
        loadLanes(ub + 1, right);
      else
        nextLanes(c, right);
      LaneFloats ux = right - c;
      if (EDGE) ux = notLastColumn ? ux : zero;
      if (!lastRow) {
        loadLanes(ubarNext.at(k) + x0, uy);
        uy = uy - c;
      }
      loadLanes(px, a1);
      loadLanes(py, a2);
      a1 = a1 + sigma * ux;
      a2 = a2 + sigma * uy;
      outside |= ~(a1 * a1 + a2 * a2 < radius2);
      if (EDGE) {
        // Keep the stored values of columns already done.
        LaneFloats p1, p2;
        loadLanes(px, p1);
        loadLanes(py, p2);
        a1 = fresh ? a1 : p1;
        a2 = fresh ? a2 : p2;
        outside &= fresh;
      }
      storeLanes(px, a1);
      storeLanes(py, a2);
    }
    if (anyLane(outside)) {
      LaneFloats gv = one;
      if (WEIGHT == 1) loadLanes(g + x0, gv);
      for (unsigned int k = 0; k < L; ++k) {
        float* px = reinterpret_cast<float*>(p.at(k)) + x0;
        float* py = px + W;
        LaneFloats a1, a2, q;
        loadLanes(px, a1);
        loadLanes(py, a2);
        const LaneFloats n2 = a1 * a1 + a2 * a2;
        for (int i = 0; i < LANES; ++i) q[i] = sqrtf(n2[i]);
        if (WEIGHT == 1) q = q / gv;
        const LaneFloats m = q > 1.0f ? q : one;
        if (EDGE) {
          // m = 1 leaves the columns already done as they are.
          storeLanes(px, fresh ? a1 / m : a1);
          storeLanes(py, fresh ? a2 / m : a2);
        } else {
          storeLanes(px, a1 / m);
          storeLanes(py, a2 / m);
        }
      }
    }
    // Primal candidates from the divergence of the new p.
    sum = zero;
    count = LaneMask{};
    for (unsigned int k = 0; k < L; ++k) {
      const float* px = reinterpret_cast<const float*>(p.at(k)) + x0;
      const float* py = px + W;
      LaneFloats a1, a2, leftOfFirst = zero, left, uOld, cost;
      loadLanes(px, a1);
      loadLanes(py, a2);
      if (x0 > 0) leftOfFirst[0] = px[-1];
      previousLanes(a1, leftOfFirst, left);
      LaneFloats dx = a1 - left;
      if (EDGE) dx = firstColumn ? a1 : (notLastColumn ? dx : -left);
      LaneFloats dy = a2;
      if (!firstRow) {
        LaneFloats above;
        loadLanes(reinterpret_cast<const float*>(pUp.at(k)) + W + x0, above);
        dy = lastRow ? -above : a2 - above;
      }
      __builtin_prefetch(u.at(k) + x0 + kAhead, 1);
      __builtin_prefetch(f.at(k) + x0 + kAhead);
      if (!firstRow) __builtin_prefetch(reinterpret_cast<const float*>(pUp.at(k)) + W + x0 + kAhead);
      loadLanes(u.at(k) + x0, uOld);
      loadLanes(f.at(k) + x0, cost);
      const LaneFloats v = uOld + tau * ((dx + dy) - lambda * cost);
      storeLanes(buffer + static_cast<std::size_t>(k) * LANES, v);
      const LaneMask selected = v > -1e20f;
      sum += selected ? v : zero;
      count -= selected;
    }
  }

  // u and ubar of the chunk from its candidates and thresholds.
  template <bool EDGE>
  void finish(const Chunk& ch, const float* buffer, const LaneFloats& theta) const {
    LaneMask fresh{}, notLastColumn{}, firstColumn{};
    if (EDGE) edgeMasks(ch, fresh, notLastColumn, firstColumn);
    const LaneFloats zero = {};
    for (unsigned int k = 0; k < L; ++k) {
      float* uk = u.at(k) + ch.x0;
      float* ub = ubar.at(k) + ch.x0;
      LaneFloats d, uOld;
      loadLanes(buffer + static_cast<std::size_t>(k) * LANES, d);
      d = d - theta;
      loadLanes(uk, uOld);
      LaneFloats uNew = d > 0.0f ? d : zero;
      LaneFloats ubNew = 2.0f * uNew - uOld;
      if (EDGE) {
        LaneFloats ubOld;
        loadLanes(ub, ubOld);
        uNew = fresh ? uNew : uOld;
        ubNew = fresh ? ubNew : ubOld;
      }
      storeLanes(ub, ubNew);
      storeLanes(uk, uNew);
    }
  }

  void candidatesOf(const Chunk& ch, float* buffer, LaneFloats& sum, LaneMask& count) const {
    if (ch.edge)
      candidates<true>(ch, buffer, sum, count);
    else
      candidates<false>(ch, buffer, sum, count);
  }
  void finishOf(const Chunk& ch, const float* buffer, const LaneFloats& theta) const {
    if (ch.edge)
      finish<true>(ch, buffer, theta);
    else
      finish<false>(ch, buffer, theta);
  }

  // The whole row; `buffer` holds 2 L LANES floats. A lone last chunk is
  // paired with itself (its second copy's results are not used).
  void run(float* buffer) const {
    float* const groups[2] = {buffer, buffer + static_cast<std::size_t>(L) * LANES};
    for (unsigned int done = 0; done < W;) {
      Chunk ch[2];
      ch[0] = chunkAfter(done);
      done = ch[0].x0 + LANES;
      const bool pair = done < W;
      LaneFloats sum[2], theta[2];
      LaneMask count[2];
      candidatesOf(ch[0], groups[0], sum[0], count[0]);
      if (pair) {
        ch[1] = chunkAfter(done);
        done = ch[1].x0 + LANES;
        candidatesOf(ch[1], groups[1], sum[1], count[1]);
      } else {
        ch[1] = ch[0];
        std::memcpy(groups[1], groups[0], sizeof(float) * L * LANES);
        sum[1] = sum[0];
        count[1] = count[0];
      }
      simplexThresholdPairAfterFirstPass<LANES>(groups, static_cast<int>(L), sum, count, theta);
      finishOf(ch[0], groups[0], theta[0]);
      if (pair) finishOf(ch[1], groups[1], theta[1]);
    }
  }

  const unsigned int W, L;
  const bool firstRow, lastRow;
  const float tau, sigma, lambda;
  const float* bound;
  const float* g;
  // Label k of a row lies k layers after label 0.
  const LayerWalk<float> ubar, ubarNext, u, f;
  const LayerWalk<float2> p, pUp;
};

// Barrier of the solver's threads. Waiting threads spin only briefly and
// then yield the processor, so that on a machine busy with other work a
// descheduled thread is not waited for by a spinning sibling.
class YieldingBarrier {
 public:
  void setThreads(int threads) { mThreads = threads; }
  void wait() {
    const unsigned int generation = mGeneration.load(std::memory_order_acquire);
    if (mArrived.fetch_add(1, std::memory_order_acq_rel) + 1 == mThreads) {
      mArrived.store(0, std::memory_order_relaxed);
      mGeneration.fetch_add(1, std::memory_order_acq_rel);
      return;
    }
    for (int spin = 0; mGeneration.load(std::memory_order_acquire) == generation; ++spin)
      if (spin >= 256) std::this_thread::yield();
  }

 private:
  int mThreads = 1;
  std::atomic<int> mArrived{0};
  std::atomic<unsigned int> mGeneration{0};
};

template <int WEIGHT, int FORM>
void iterateHost(bool fused, const SolverArrays& a, long long iterations, float tau, float sigma, float lambda) {
  const unsigned int H = a.u.extents.y;
  const long long work = static_cast<long long>(a.u.extents.x) * H * layers(a.u);
  YieldingBarrier barrier;
#pragma omp parallel if (work > grid::kParallelThreshold && H > 1)
  {
    const unsigned int threads = static_cast<unsigned int>(omp_get_num_threads());
    const unsigned int t = static_cast<unsigned int>(omp_get_thread_num());
#pragma omp single
    barrier.setThreads(static_cast<int>(threads));
    // Band [y0, y1) of this thread.
    const unsigned int y0 = static_cast<unsigned int>(static_cast<unsigned long long>(H) * t / threads);
    const unsigned int y1 = static_cast<unsigned int>(static_cast<unsigned long long>(H) * (t + 1) / threads);
    PrimalScratch s;
    s.v.resize(static_cast<std::size_t>(layers(a.u)) * a.u.extents.x);
    s.theta.resize(a.u.extents.x);
    for (long long i = 0; i < iterations; ++i) {
      if (!fused) {
        // Dual of the last row first: it reads ubar of the next band's
        // first row before that band's primal step overwrites it.
        if (y0 < y1) dualRow<WEIGHT>(a, y1 - 1, sigma);
        barrier.wait();
        for (unsigned int y = y0; y < y1; ++y) {
          if (y + 1 < y1) dualRow<WEIGHT>(a, y, sigma);
          primalRow<FORM>(a, y, tau, lambda, s);
        }
      } else {
        // Primal of the first row first: it reads p of the previous band's
        // last row before that band's dual step overwrites it.
        if (y0 < y1) primalRow<FORM>(a, y0, tau, lambda, s);
        barrier.wait();
        for (unsigned int y = y0; y < y1; ++y) {
          if (y + 1 < y1) primalRow<FORM>(a, y + 1, tau, lambda, s);
          dualRow<WEIGHT>(a, y, sigma);
        }
      }
      barrier.wait();
    }
  }
}

// ---------------------------------------------------------------------------
// Blocked execution. The update of row y in iteration j (dual step, then
// primal step) reads the rows y and y + 1 of iteration j - 1 and the row
// y - 1 of iteration j, and it overwrites values that only the rows y - 1 of
// iteration j and y + 1 of iteration j - 1 still read. So in the wavefront
// order "step s: row s - j of iteration j, for j = 0, 1, ... in turn" every
// update sees exactly what it sees when each iteration sweeps the whole
// image, and a block of k iterations touches k + 2 neighbouring rows at a
// time. The iterations of a block are shared out between the threads in
// consecutive runs; a thread performs step s after its predecessor has
// performed step s, and at most kLead steps ahead of its successor, so that
// the rows it hands on are still in a cache. A barrier separates blocks.

// Steps a thread may run ahead of the next one.
constexpr long long kLead = 4;

// Step counter of one thread on a cache line of its own.
struct alignas(64) StepCounter {
  std::atomic<long long> steps{0};
};

// Waits until c has counted at least n steps, spinning briefly and then
// yielding the processor.
inline void waitForSteps(const StepCounter& c, long long n) {
  for (int spin = 0; c.steps.load(std::memory_order_acquire) < n; ++spin)
    if (spin >= 256) std::this_thread::yield();
}

// Iterations per block: as many as let every thread keep the rows it works
// on (its share of the block and two more) in about 1.5 MB of cache.
long long blockLength(const SolverArrays& a, int WEIGHT, unsigned int threads) {
  const double W = a.u.extents.x, L = layers(a.u);
  const double rowBytes = W * (L * (4 + 4 + 8 + 4) + (WEIGHT == 1 || WEIGHT == 2 ? 4 : 0) + (WEIGHT >= 2 ? 16 : 0));
  const double rows = 1.5e6 / rowBytes - 2;
  long long k = static_cast<long long>(rows) * threads;
  if (k < static_cast<long long>(threads)) k = threads;
  return k > 64 ? 64 : k;
}

// What the threads of a blocked run share.
struct BlockedRun {
  const SolverArrays& a;
  long long iterations, k;
  float tau, sigma, lambda;
  unsigned int threads;
  std::vector<StepCounter>& counters;
  YieldingBarrier& barrier;
};

// The work of thread t in a blocked run; LANES pixels share a projection.
template <int WEIGHT, int FORM, int LANES>
inline void blockedThread(const BlockedRun& r, unsigned int t) {
  const SolverArrays& a = r.a;
  const unsigned int H = a.u.extents.y, threads = r.threads;
  PrimalScratch s;
  // primalRow's L rows, or FusedRow's two groups of L chunks.
  s.v.resize(static_cast<std::size_t>(layers(a.u)) * std::max(a.u.extents.x, 2u * LANES));
  s.theta.resize(a.u.extents.x);
  s.bound.resize(a.u.extents.x);
  std::vector<StepCounter>& counters = r.counters;
  // Models 0 and 1 update a row in chunks of LANES pixels (FusedRow).
  const unsigned int W = a.u.extents.x;
  const bool fused = WEIGHT <= 1 && W >= static_cast<unsigned int>(LANES);
  // Steps of the blocks before this one (the counters run on over blocks).
  long long before = 0;
  for (long long first = 0; first < r.iterations; first += r.k) {
    const long long n = r.iterations - first < r.k ? r.iterations - first : r.k;
    const long long j0 = n * t / threads, j1 = n * (t + 1) / threads;
    const long long steps = static_cast<long long>(H) + n - 1;
    for (long long step = 0; step < steps; ++step) {
      if (t > 0) waitForSteps(counters[t - 1], before + step + 1);
      if (t + 1 < threads && step >= kLead) waitForSteps(counters[t + 1], before + step - kLead);
      for (long long j = j0; j < j1; ++j) {
        const long long y = step - j;
        if (y < 0) break;
        if (y >= static_cast<long long>(H)) continue;
        if (fused) {
          if (WEIGHT == 1) squaredRadiusBounds(&grid::element(a.g, 0u, static_cast<unsigned int>(y)), W, s.bound.data());
          FusedRow<WEIGHT, LANES>(a, static_cast<unsigned int>(y), r.tau, r.sigma, r.lambda, s.bound.data())
              .run(s.v.data());
          continue;
        }
        dualRow<WEIGHT, true>(a, static_cast<unsigned int>(y), r.sigma, s.bound.data());
        primalRow<FORM, LANES, WEIGHT <= 1>(a, static_cast<unsigned int>(y), r.tau, r.lambda, s);
      }
      counters[t].steps.store(before + step + 1, std::memory_order_release);
    }
    before += steps;
    r.barrier.wait();
  }
}

// The same compiled for the baseline instruction set and, on x86 processors
// that have them, for AVX2 with eight pixels per projection and for AVX-512
// with sixteen (no multiply-add is contracted: every operation rounds as in
// the baseline, so the bits do not change). Everything the work calls is
// inlined into each variant.
template <int WEIGHT, int FORM>
__attribute__((flatten, noinline)) void blockedThreadBaseline(const BlockedRun& r, unsigned int t) {
  blockedThread<WEIGHT, FORM, 4>(r, t);
}
#if defined(__x86_64__) && !defined(__AVX2__)
#define DENSIFY_AVX2_VARIANT 1
template <int WEIGHT, int FORM>
__attribute__((target("avx2"), flatten, noinline)) void blockedThreadAvx2(const BlockedRun& r, unsigned int t) {
  blockedThread<WEIGHT, FORM, 8>(r, t);
}
template <int WEIGHT, int FORM>
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,prefer-vector-width=512"), flatten, noinline)) void
blockedThreadAvx512(const BlockedRun& r, unsigned int t) {
  blockedThread<WEIGHT, FORM, 16>(r, t);
}
#endif

template <int WEIGHT, int FORM>
void iterateBlocked(const HostSchedule& schedule, const SolverArrays& a, long long iterations, float tau, float sigma,
                    float lambda) {
  const unsigned int H = a.u.extents.y;
  const long long work = static_cast<long long>(a.u.extents.x) * H * layers(a.u);
  const bool parallel = work > grid::kParallelThreshold && H > 1;
  const unsigned int maxThreads = parallel ? static_cast<unsigned int>(omp_get_max_threads()) : 1u;
  std::vector<StepCounter> counters(maxThreads);
  YieldingBarrier barrier;
#ifdef DENSIFY_AVX2_VARIANT
  const int lanes = schedule.lanes;
  const bool avx512 = (lanes == 0 || lanes == 16) && __builtin_cpu_supports("avx512f") &&
                      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512dq");
  const bool avx2 = (lanes == 0 || lanes == 8) && __builtin_cpu_supports("avx2");
#endif
#pragma omp parallel if (parallel)
  {
    const unsigned int threads = static_cast<unsigned int>(omp_get_num_threads());
    const unsigned int t = static_cast<unsigned int>(omp_get_thread_num());
#pragma omp single
    barrier.setThreads(static_cast<int>(threads));
    const long long k = schedule.blockIterations > 0 ? schedule.blockIterations : blockLength(a, WEIGHT, threads);
    const BlockedRun run{a, iterations, k, tau, sigma, lambda, threads, counters, barrier};
#ifdef DENSIFY_AVX2_VARIANT
    if (avx512) {
      blockedThreadAvx512<WEIGHT, FORM>(run, t);
    } else if (avx2) {
      blockedThreadAvx2<WEIGHT, FORM>(run, t);
    } else
#endif
      blockedThreadBaseline<WEIGHT, FORM>(run, t);
  }
}

template <int WEIGHT, int FORM>
void iterate(const HostSchedule& schedule, const SolverArrays& a, long long iterations, float tau, float sigma,
             float lambda) {
  if (schedule.blocked)
    iterateBlocked<WEIGHT, FORM>(schedule, a, iterations, tau, sigma, lambda);
  else
    iterateHost<WEIGHT, FORM>(false, a, iterations, tau, sigma, lambda);
}

}  // namespace

#endif

#ifdef GRID_CUDA

void imageDiffusivity_STD_kernel(grid::Array<float, 2> g, grid::Array<float4, 2> I) {
  device::imageDiffusivity_STD_kernel<<<device::pixelGrid(g.extents.x, g.extents.y), device::pixelBlock()>>>(g, I);
}
void imageDiffusivity_EXP_kernel(grid::Array<float, 2> g, grid::Array<float4, 2> I, float alpha) {
  device::imageDiffusivity_EXP_kernel<<<device::pixelGrid(g.extents.x, g.extents.y), device::pixelBlock()>>>(g, I,
                                                                                                             alpha);
}
void imageGradient_kernel(grid::Array<float2, 2> G, grid::Array<float4, 2> I) {
  device::imageGradient_kernel<<<device::pixelGrid(G.extents.x, G.extents.y), device::pixelBlock()>>>(G, I);
}
void compute_Diffusion_tensor_kernel(grid::Array<float4, 2> D, grid::Array<float4, 2> I, grid::Array<float, 2> g) {
  device::compute_Diffusion_tensor_kernel<<<device::pixelGrid(D.extents.x, D.extents.y), device::pixelBlock()>>>(D, I,
                                                                                                                 g);
}
void compute_Diffusion_tensor_exp_kernel(grid::Array<float4, 2> D, grid::Array<float2, 2> G) {
  device::compute_Diffusion_tensor_exp_kernel<<<device::pixelGrid(D.extents.x, D.extents.y), device::pixelBlock()>>>(D,
                                                                                                                     G);
}
void binarize_kernel(grid::Array<float, 3> u) {
  device::binarize_kernel<<<device::pixelGrid(u.extents.x, u.extents.y), device::pixelBlock()>>>(u);
}
void cartesianToRGB_kernel(grid::Array<uchar4, 2> out, grid::Array<float2, 2> G, float factor) {
  device::cartesianToRGB_kernel<<<device::pixelGrid(out.extents.x, out.extents.y), device::pixelBlock()>>>(out, G,
                                                                                                           factor);
}

void runIterations(int model, const SolverArrays& a, long long iterations, float tau, float sigma, float lambda,
                   const HostSchedule&) {
  if (iterations <= 0) return;
  if (a.u.extents.z <= 32)
    device::iterateDevice<32>(model, a, iterations, tau, sigma, lambda);
  else
    device::iterateDevice<kMaxLabels>(model, a, iterations, tau, sigma, lambda);
}

#else

namespace {
// Calls f(x, y) for every pixel of a W x H image, rows in parallel.
template <class F>
void forEachPixel(unsigned int W, unsigned int H, const F& f) {
  grid::forEachRow(W, H, 1, 1, [&](unsigned y, unsigned, unsigned) {
    for (unsigned x = 0; x < W; ++x) f(x, y);
  });
}
}  // namespace

void imageDiffusivity_STD_kernel(grid::Array<float, 2> g, grid::Array<float4, 2> I) {
  forEachPixel(g.extents.x, g.extents.y,
               [&](unsigned x, unsigned y) { grid::element(g, x, y) = diffusivitySTD(edgeEnergy(I, x, y)); });
}
void imageDiffusivity_EXP_kernel(grid::Array<float, 2> g, grid::Array<float4, 2> I, float alpha) {
  forEachPixel(g.extents.x, g.extents.y,
               [&](unsigned x, unsigned y) { grid::element(g, x, y) = diffusivityEXP(edgeEnergy(I, x, y), alpha); });
}
void imageGradient_kernel(grid::Array<float2, 2> G, grid::Array<float4, 2> I) {
  forEachPixel(G.extents.x, G.extents.y,
               [&](unsigned x, unsigned y) { grid::element(G, x, y) = imageGradient(I, x, y); });
}
void compute_Diffusion_tensor_kernel(grid::Array<float4, 2> D, grid::Array<float4, 2> I, grid::Array<float, 2> g) {
  forEachPixel(D.extents.x, D.extents.y, [&](unsigned x, unsigned y) {
    diffusionTensor(I, x, y, grid::element(D, x, y), grid::element(g, x, y));
  });
}
void compute_Diffusion_tensor_exp_kernel(grid::Array<float4, 2> D, grid::Array<float2, 2> G) {
  forEachPixel(D.extents.x, D.extents.y,
               [&](unsigned x, unsigned y) { grid::element(D, x, y) = diffusionTensorExp(grid::element(G, x, y)); });
}
void binarize_kernel(grid::Array<float, 3> u) {
  forEachPixel(u.extents.x, u.extents.y, [&](unsigned x, unsigned y) {
    binarizePixel(&grid::element(u, x, y, 0u), u.strides.z, static_cast<int>(u.extents.z));
  });
}
void cartesianToRGB_kernel(grid::Array<uchar4, 2> out, grid::Array<float2, 2> G, float factor) {
  forEachPixel(out.extents.x, out.extents.y, [&](unsigned x, unsigned y) {
    const float2 v = grid::element(G, x, y);
    grid::element(out, x, y) = vectorToRGB(factor * v.x, factor * v.y);
  });
}

void runIterations(int model, const SolverArrays& a, long long iterations, float tau, float sigma, float lambda,
                   const HostSchedule& schedule) {
  if (iterations <= 0 || a.u.extents.x == 0 || a.u.extents.y == 0 || a.u.extents.z == 0) return;
  switch (model) {
    case 0:
      iterate<0, 0>(schedule, a, iterations, tau, sigma, lambda);
      break;
    case 1:
      iterate<1, 0>(schedule, a, iterations, tau, sigma, lambda);
      break;
    case 2:
      iterateHost<1, 0>(true, a, iterations, tau, sigma, lambda);
      break;
    case 3:
      iterate<2, 1>(schedule, a, iterations, tau, sigma, lambda);
      break;
    default:
      iterate<3, 2>(schedule, a, iterations, tau, sigma, lambda);
      break;
  }
}

#endif

}  // namespace densify
