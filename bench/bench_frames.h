// Frames prepared for the flow benchmarks as the tracker prepares them:
// recursive Gaussian of sigma 0.8, clamping to [0, 255], orientation
// histograms and their per-pixel sums.
#ifndef BENCH_BENCH_FRAMES_H
#define BENCH_BENCH_FRAMES_H

#include <cstddef>

#include "core/matrix.h"
#include "core/tensor.h"
#include "filter/filter.h"
#include "flow/matching.h"

inline void prepareFrame(const char* name, CTensor<float>& image, CTensor<float>& hog,
                         CMatrix<float>& sum) {
  image.readFromPPM(name);
  NFilter::recursiveSmoothX(image, 0.8f);
  NFilter::recursiveSmoothY(image, 0.8f);
  float* p = image.data();
  for (std::size_t i = 0; i < image.size(); ++i) p[i] = p[i] < 0.0f ? 0.0f : (p[i] > 255.0f ? 255.0f : p[i]);
  CMatching::computeHOG(image, hog);
  const int w = hog.xSize(), h = hog.ySize();
  // The tracker's descriptor energy: the bins added in bin order.
  sum.setSize(w, h);
  sum = 0.0f;
  const std::size_t n = static_cast<std::size_t>(w) * h;
  float* out = sum.data();
  for (int b = 0; b < hog.zSize(); ++b) {
    const float* bin = hog.data() + n * b;
    for (std::size_t i = 0; i < n; ++i) out[i] += bin[i];
  }
}

#endif  // BENCH_BENCH_FRAMES_H
