// Kernels of the primal-dual multi-label solver.
//
// Notation: u, ubar (W x H x L floats), p (W x H x L float2), f the cost
// volume, g the per-pixel weight, D a per-pixel 2 x 2 tensor (d0 d1; d2 d3)
// stored as float4. Forward differences have a zero last difference; the
// divergence is their negative adjoint.
//
// The per-element arithmetic is written once here (GRID_HD); pdseg_kernels.cu
// holds the device kernels (blocks of 32 x 2 threads) and the host execution.
#ifndef DENSIFY_PDSEG_KERNELS_H
#define DENSIFY_PDSEG_KERNELS_H

#include <cmath>

#include "densify/seg_kernels.h"
#include "grid/access.h"

namespace densify {

// ---------------------------------------------------------------------------
// Per-element arithmetic.

// Forward difference b - a, or 0 at the last index.
GRID_HD inline float forwardDiff(float a, float b, bool last) { return last ? 0.0f : b - a; }

// One direction of the divergence: q at the pixel, qPrev at the one before
// (not read at index 0). The first-index rule wins for a single index.
GRID_HD inline float divergence1D(float q, float qPrev, unsigned int i, unsigned int n) {
  if (i == 0) return q;
  if (i + 1 < n) return q - qPrev;
  return -qPrev;
}

// Dual ascent projected onto the disc of radius g: a = p + sigma * grad,
// p = a / max(1, |a| / g).
GRID_HD inline float2 dualStepWeighted(float2 p, float ux, float uy, float sigma, float g) {
  const float a1 = p.x + sigma * ux;
  const float a2 = p.y + sigma * uy;
  const float q = sqrtf(a1 * a1 + a2 * a2) / g;
  const float m = q > 1.0f ? q : 1.0f;
  return make_float2(a1 / m, a2 / m);
}

// The same onto the unit disc.
GRID_HD inline float2 dualStep(float2 p, float ux, float uy, float sigma) {
  const float a1 = p.x + sigma * ux;
  const float a2 = p.y + sigma * uy;
  const float n = sqrtf(a1 * a1 + a2 * a2);
  const float m = n > 1.0f ? n : 1.0f;
  return make_float2(a1 / m, a2 / m);
}

// Primal descent before the projection.
GRID_HD inline float primalValue(float uOld, float div, float f, float tau, float lambda) {
  return uOld + tau * (div - lambda * f);
}

GRID_HD inline float overRelax(float uNew, float uOld) { return 2.0f * uNew - uOld; }

// Neighbours clamped to the image.
GRID_HD inline unsigned int clampPrev(unsigned int i) { return i > 0 ? i - 1 : i; }
GRID_HD inline unsigned int clampNext(unsigned int i, unsigned int n) { return i + 1 < n ? i + 1 : i; }

// Sum over red, green and blue of the squared central differences (not
// halved, neighbours clamped) of the working image.
GRID_HD inline float edgeEnergy(const grid::Array<float4, 2>& I, unsigned int x, unsigned int y) {
  const unsigned int W = I.extents.x, H = I.extents.y;
  const float4 r = grid::element(I, clampNext(x, W), y), l = grid::element(I, clampPrev(x), y);
  const float4 d = grid::element(I, x, clampNext(y, H)), u = grid::element(I, x, clampPrev(y));
  const float xr = r.x - l.x, yr = d.x - u.x;
  const float xg = r.y - l.y, yg = d.y - u.y;
  const float xb = r.z - l.z, yb = d.z - u.z;
  return (xr * xr + yr * yr) + (xg * xg + yg * yg) + (xb * xb + yb * yb);
}

GRID_HD inline float diffusivitySTD(float s) { return 1.0f / sqrtf(s + 1e-6f); }
GRID_HD inline float diffusivityEXP(float s, float alpha) { return expf(-alpha * s); }

// Forward differences summed over the three channels, 0 at the last column
// and row.
GRID_HD inline float2 imageGradient(const grid::Array<float4, 2>& I, unsigned int x, unsigned int y) {
  const unsigned int W = I.extents.x, H = I.extents.y;
  const float4 c = grid::element(I, x, y);
  const float4 r = grid::element(I, clampNext(x, W), y), d = grid::element(I, x, clampNext(y, H));
  const float gx = (r.x - c.x) + (r.y - c.y) + (r.z - c.z);
  const float gy = (d.x - c.x) + (d.y - c.y) + (d.z - c.z);
  return make_float2(gx, gy);
}

// Structure-based tensor D and weight g of the anisotropic model.
GRID_HD inline void diffusionTensor(const grid::Array<float4, 2>& I, unsigned int x, unsigned int y, float4& D,
                                    float& g) {
  const unsigned int W = I.extents.x, H = I.extents.y;
  const float4 r = grid::element(I, clampNext(x, W), y), l = grid::element(I, clampPrev(x), y);
  const float4 d = grid::element(I, x, clampNext(y, H)), u = grid::element(I, x, clampPrev(y));
  float a[3] = {0.5f * (r.x - l.x), 0.5f * (r.y - l.y), 0.5f * (r.z - l.z)};
  float b[3] = {0.5f * (d.x - u.x), 0.5f * (d.y - u.y), 0.5f * (d.z - u.z)};
  const float n = sqrtf((a[0] * a[0] + a[1] * a[1] + a[2] * a[2]) + (b[0] * b[0] + b[1] * b[1] + b[2] * b[2]));
  if (n < 1e-6f) {
    a[0] = 1.0f;
    a[1] = a[2] = 0.0f;
    b[0] = b[1] = b[2] = 0.0f;
  } else {
    for (int c = 0; c < 3; ++c) {
      a[c] /= n;
      b[c] /= n;
    }
  }
  const float A = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
  const float B = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  const float C = b[0] * b[0] + b[1] * b[1] + b[2] * b[2];
  D = make_float4(C + 1e-4f, -B, -B, A + 1e-4f);
  g = 1.0f / (n * n + 2e-4f);
}

// Tensor of the gradient direction: rows (c, s) and (s, -c).
GRID_HD inline float4 diffusionTensorExp(float2 G) {
  const float m = sqrtf(G.x * G.x + G.y * G.y);
  float c = 1.0f, s = 0.0f;
  if (!(m < 1e-4f)) {
    c = G.x / m;
    s = G.y / m;
  }
  return make_float4(c, s, s, -c);
}

GRID_HD inline float2 dualStepAniso(float2 p, float ux, float uy, float sigma, const float4& D, float g) {
  return dualStepWeighted(p, D.x * ux + D.y * uy, D.y * ux + D.w * uy, sigma, g);
}
GRID_HD inline float2 dualStepAnisoExp(float2 p, float ux, float uy, float sigma, const float4& D) {
  return dualStep(p, D.x * ux + D.y * uy, D.z * ux + D.w * uy, sigma);
}

// q = D p at one pixel.
GRID_HD inline float2 tensorTimes(const float4& D, float2 p) {
  return make_float2(D.x * p.x + D.y * p.y, D.z * p.x + D.w * p.y);
}

// Divergence-like term of the anisotropic primal step (model 3): the
// boundary rules act on the components of p, not on the products with D.
// pl, Dl: left neighbour (ignored at x = 0); pu, Du: upper neighbour
// (ignored at y = 0).
GRID_HD inline float anisoDivergence(float2 p, const float4& D, float2 pl, const float4& Dl, float2 pu,
                                     const float4& Du, unsigned int x, unsigned int y, unsigned int W, unsigned int H) {
  const float p1m = (x + 1 == W && W > 1) ? 0.0f : p.x;
  const float p2m = (y + 1 == H && H > 1) ? 0.0f : p.y;
  const float left = x == 0 ? D.x * 0.0f + D.y * p.y : Dl.x * pl.x + Dl.y * pl.y;
  const float up = y == 0 ? D.z * p.x + D.w * 0.0f : Du.z * pu.x + Du.w * pu.y;
  return (D.x * p1m + D.y * p2m) - left + (D.z * p1m + D.w * p2m) - up;
}

// Binarisation of one pixel: the strictly largest positive weight wins
// (ties to the lowest label); a pixel without a positive weight gets label 0.
GRID_HD inline void binarizePixel(float* u, std::size_t layerBytes, int L) {
  float best = 0.0f;
  int index = -1;
  for (int k = 0; k < L; ++k) {
    float& v = layerAt(u, layerBytes, k);
    if (v > best) {
      best = v;
      index = k;
    }
    v = 0.0f;
  }
  layerAt(u, layerBytes, index < 0 ? 0 : index) = 1.0f;
}

// Flow-style colour of a vector of length at most 1 (after scaling): hue from
// the direction, brightness from the length; (r, g, b, 255).
GRID_HD inline uchar4 vectorToRGB(float x, float y) {
  const double pi = 3.14159265358979323846;
  float m = sqrtf(x * x + y * y);
  if (m > 1.0f) m = 1.0f;
  // atan in single precision, the added multiples of pi in double.
  double theta;
  if (x > 0.0f)
    theta = y >= 0.0f ? static_cast<double>(atanf(y / x)) : static_cast<double>(atanf(y / x)) + 2.0 * pi;
  else if (x < 0.0f)
    theta = static_cast<double>(atanf(y / x)) + pi;
  else
    theta = y >= 0.0f ? pi / 2.0 : static_cast<double>(static_cast<float>(3.0 * pi / 2.0));
  const double a = theta / 2.0;
  // Sector starts and their colours; the last sector ends at pi.
  const double bounds[7] = {0.0, pi / 8.0, pi / 4.0, 3.0 * pi / 8.0, pi / 2.0, 3.0 * pi / 4.0, pi};
  const float colors[7][3] = {{255, 0, 0}, {255, 0, 255}, {64, 64, 255}, {0, 255, 255},
                              {0, 255, 0}, {255, 255, 0}, {255, 0, 0}};
  int s = 0;
  while (s < 5 && !(a < bounds[s + 1])) ++s;
  const float t = static_cast<float>((a - bounds[s]) / (bounds[s + 1] - bounds[s]));
  unsigned char out[3];
  for (int c = 0; c < 3; ++c) {
    const float v = (colors[s][c] * (1.0f - t) + colors[s + 1][c] * t) * m;
    // NaN and negative values give 0; larger ones are clamped to 255.
    const float clamped = v > 0.0f ? (v < 255.0f ? v : 255.0f) : 0.0f;
    out[c] = static_cast<unsigned char>(static_cast<int>(clamped));
  }
  return make_uchar4(out[0], out[1], out[2], 255);
}

// ---------------------------------------------------------------------------
// Launchers (host functions of either backend). All arrays are on the
// backend's device and have matching extents (checked by PDseg).

// g from the working image I (values 0 ... 1): 1 / sqrt(s + 1e-6).
void imageDiffusivity_STD_kernel(grid::Array<float, 2> g, grid::Array<float4, 2> I);
// g = exp(-alpha s).
void imageDiffusivity_EXP_kernel(grid::Array<float, 2> g, grid::Array<float4, 2> I, float alpha);
void imageGradient_kernel(grid::Array<float2, 2> G, grid::Array<float4, 2> I);
void compute_Diffusion_tensor_kernel(grid::Array<float4, 2> D, grid::Array<float4, 2> I, grid::Array<float, 2> g);
void compute_Diffusion_tensor_exp_kernel(grid::Array<float4, 2> D, grid::Array<float2, 2> G);
void binarize_kernel(grid::Array<float, 3> u);
// Colours factor * G with the flow colour coding into out (W x H).
void cartesianToRGB_kernel(grid::Array<uchar4, 2> out, grid::Array<float2, 2> G, float factor);

// Arrays of one solver run.
struct SolverArrays {
  grid::Array<float, 3> u;     // primal field, updated in place
  grid::Array<float, 3> ubar;  // over-relaxed field
  grid::Array<float2, 3> p;    // dual field
  grid::Array<float, 3> f;     // costs
  grid::Array<float, 2> g;     // weight (models 1 to 3)
  grid::Array<float4, 2> D;    // tensor (models 3 and 4)
};

// Order in which the host backend performs the iterations of models 0, 1, 3
// and 4. Every order gives the same bits; the CUDA backend ignores it.
struct HostSchedule {
  // Blocked: a wavefront over the rows carries several iterations at once
  // (row y of iteration i + 1 right after row y + 1 of iteration i), so the
  // arrays are streamed once per block of iterations, and the threads share
  // each block's iterations. Otherwise every iteration sweeps the image once,
  // each thread over its own band of rows.
  bool blocked = true;
  // Iterations per block; 0 chooses from the bytes of a row and the cache.
  int blockIterations = 0;
  // Pixels per SIMD step of the blocked schedule: 0 the widest the processor
  // offers (16 with AVX-512, 8 with AVX2, else 4); 16 or 8 where the
  // processor has it, any other value 4.
  int lanes = 0;
};
// The blocked schedule keeps p of models 0 and 1 in a layout of its own
// (each row of a layer holds its W first components, then its W second
// ones), so p is read correctly only by the schedule that wrote it; zero,
// the starting value, reads the same in both.

// Runs `iterations` primal-dual iterations of the given model (0 to 4) with
// steps tau, sigma and data weight lambda. Models 0, 1, 3, 4 alternate the
// dual and the primal step; model 2 performs the fused step (primal, then
// dual on the new over-relaxed field), whose result does not depend on the
// order of the blocks.
void runIterations(int model, const SolverArrays& a, long long iterations, float tau, float sigma, float lambda,
                   const HostSchedule& schedule = HostSchedule{});

}  // namespace densify

#endif  // DENSIFY_PDSEG_KERNELS_H
