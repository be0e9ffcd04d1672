/*
 * Builds the channel-summed structure tensor of an image from x and y derivatives. Its three
 * distinct entries are smoothed together in one three-plane tensor by the recursive x and y
 * passes. The tensor's smaller eigenvalue is then written to each pixel of corners.
 */
#include <cmath>
#include <cstddef>

#include "filter/filter.h"
#include "filter/corners.h"

void NFilter::cornerMeasure(CTensor<float>& image, CMatrix<float>& corners, float rho) {
  const int xs = image.xSize();
  const int ys = image.ySize();
  corners.setSize(xs, ys);
  // An empty image leaves corners resized but unwritten.
  if (image.size() == 0) return;
  const std::size_t plane = static_cast<std::size_t>(xs) * ys;

  // J11, J22 and J12 as the planes of one tensor, so that their smoothing
  // shares the parallel tensor passes.
  CTensor<float> structure(xs, ys, 3, 0.0f);
  float* a = structure.data();
  float* b = a + plane;
  float* c = b + plane;
  {
    const CDerivative<float> derivative(3);
    CTensor<float> dx(xs, ys, image.zSize());
    CTensor<float> dy(xs, ys, image.zSize());
    NFilter::filter(image, dx, derivative, 1, 1);
    NFilter::filter(image, dy, 1, derivative, 1);
    for (int z = 0; z < image.zSize(); ++z) {
      const float* ix = dx.data() + plane * z;
      const float* iy = dy.data() + plane * z;
      for (std::size_t i = 0; i < plane; ++i) {
        a[i] += ix[i] * ix[i];
        b[i] += iy[i] * iy[i];
        c[i] += ix[i] * iy[i];
      }
    }
  }
  NFilter::recursiveSmoothX(structure, rho);
  NFilter::recursiveSmoothY(structure, rho);

  float* out = corners.data();
  for (std::size_t i = 0; i < plane; ++i) {
    const float m = (a[i] + b[i]) * 0.5f;
    // d is ((a - b) / 2)^2 + c^2, so m - sqrt(d) is the smaller eigenvalue: a = 4, b = 1, c = 0
    // gives m = 2.5, d = 2.25 and an output of 1. A negative d, which only rounding can produce,
    // yields 0.
    const float d = m * m + c[i] * c[i] - a[i] * b[i];
    out[i] = d < 0.0f ? 0.0f : static_cast<float>(static_cast<double>(m) - std::sqrt(static_cast<double>(d)));
  }
}
