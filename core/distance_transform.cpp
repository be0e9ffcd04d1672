#include "core/distance_transform.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace NDistance {

namespace {

// The lower envelope of the parabolas q -> (q - p)^2 + f(p): w holds n
// positions and z n + 1 boundaries of scratch.
void envelope(const float* f, float* d, int n, int* w, float* z) {
  int k = 0;
  w[0] = 0;
  z[0] = -1e21f;
  z[1] = 1e21f;
  for (int q = 1; q < n; ++q) {
    auto intersection = [&](int p) {
      return ((f[q] + static_cast<float>(q * q)) - (f[p] + static_cast<float>(p * p))) /
             static_cast<float>(2 * q - 2 * p);
    };
    float r = intersection(w[k]);
    while (k > 0 && r <= z[k]) {
      --k;
      r = intersection(w[k]);
    }
    ++k;
    w[k] = q;
    z[k] = r;
    z[k + 1] = 1e21f;
  }
  k = 0;
  for (int q = 0; q < n; ++q) {
    while (z[k + 1] < static_cast<float>(q)) ++k;
    const int dq = q - w[k];
    d[q] = static_cast<float>(dq * dq) + f[w[k]];
  }
}

}  // namespace

void squaredDistance1D(const CVector<float>& f, CVector<float>& d, int n) {
  if (d.size() != n) d.setSize(n);
  if (n <= 0) return;
  std::vector<int> w(n);                                  // positions of the envelope's parabolas
  std::vector<float> z(static_cast<std::size_t>(n) + 1);  // boundaries between them
  envelope(f.data(), d.data(), n, w.data(), z.data());
}

void squaredDistance2D(CMatrix<float>& m) {
  const int width = m.xSize(), height = m.ySize();
  if (width <= 0 || height <= 0) return;
  // Lines are independent: each pass shares them among the threads, which
  // changes no value. Small matrices stay on the calling thread.
  const bool parallel = static_cast<long>(width) * height >= (1L << 14);
#pragma omp parallel if (parallel)
  {
    const int longest = std::max(width, height);
    std::vector<float> f(longest), d(longest), z(static_cast<std::size_t>(longest) + 1);
    std::vector<int> w(longest);
#pragma omp for schedule(static)
    for (int x = 0; x < width; ++x) {
      for (int y = 0; y < height; ++y) f[y] = m(x, y);
      envelope(f.data(), d.data(), height, w.data(), z.data());
      for (int y = 0; y < height; ++y) m(x, y) = d[y];
    }
#pragma omp for schedule(static)
    for (int y = 0; y < height; ++y) {
      envelope(&m(0, y), d.data(), width, w.data(), z.data());
      for (int x = 0; x < width; ++x) m(x, y) = d[x];
    }
  }
}

}  // namespace NDistance
