#include "filter/diffusion.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "core/exceptions.h"
#include "filter/filter.h"
#include "filter/tile.h"

namespace {

// Below this many pixels a step stays on the calling thread.
constexpr std::size_t kParallelMinimum = 1 << 14;

// Columns solved side by side by the vertical sweep.
constexpr int kStrip = 32;
// Rows solved side by side (after transposing a tile of them).
constexpr int kRowTile = 16;

struct StepWeights {
  float tau;
  bool centred;
  // Weight between elements j and j + 1 of a line; g points at element j
  // and ld is the distance between consecutive elements.
  float operator()(const float* g, std::ptrdiff_t ld) const {
    return centred ? tau * (g[0] + g[ld]) : 2.0f * tau * g[0];
  }
  // The weights between elements j and j + 1 of w lines side by side (at
  // [j * ld + i]) of n elements: 0 past the end.
  void lines(const float* g, std::ptrdiff_t ld, int n, int w, int j, float* out) const {
    if (j + 1 >= n) {
      std::fill(out, out + w, 0.0f);
      return;
    }
    const float* gj = g + j * ld;
    for (int i = 0; i < w; ++i) out[i] = (*this)(gj + i, ld);
  }
};

// Solves w independent tridiagonal systems of n unknowns side by side with
// the Thomas algorithm. Element j of line i is at [j * ld + i] in b (right
// hand side) and g (diffusivities); the solution goes to z (ld likewise).
// m and r are scratch of n * w values, wa and wb of w values.
void solveLines(const float* b, const float* g, std::ptrdiff_t ld, int n, int w,
                const StepWeights& weight, float* z, float* m, float* r, float* wa, float* wb) {
  // wp: weight to the previous element, wn: to the next one (0 past the end).
  float* wp = wa;
  float* wn = wb;
  auto nextWeights = [&](int j, float* out) { weight.lines(g, ld, n, w, j, out); };
  nextWeights(0, wn);
  {
    const float* b0 = b;
    for (int i = 0; i < w; ++i) {
      m[i] = 1.0f / (1.0f + 0.0f + wn[i]);
      r[i] = b0[i];
    }
  }
  for (int k = 0; k + 1 < n; ++k) {
    std::swap(wp, wn);
    nextWeights(k + 1, wn);
    const float* bn = b + (k + 1) * ld;
    const float* mk = m + static_cast<std::ptrdiff_t>(k) * w;
    const float* rk = r + static_cast<std::ptrdiff_t>(k) * w;
    float* mn = m + static_cast<std::ptrdiff_t>(k + 1) * w;
    float* rn = r + static_cast<std::ptrdiff_t>(k + 1) * w;
    for (int i = 0; i < w; ++i) {
      const float c = -wp[i];
      const float t = c * mk[i];
      const float d = 1.0f + wp[i] + wn[i];
      mn[i] = 1.0f / (d - c * t);
      rn[i] = bn[i] - t * rk[i];
    }
  }
  {
    const float* rl = r + static_cast<std::ptrdiff_t>(n - 1) * w;
    const float* ml = m + static_cast<std::ptrdiff_t>(n - 1) * w;
    float* zl = z + (n - 1) * ld;
    for (int i = 0; i < w; ++i) zl[i] = rl[i] * ml[i];
  }
  for (int k = n - 2; k >= 0; --k) {
    const float* gk = g + k * ld;
    const float* rk = r + static_cast<std::ptrdiff_t>(k) * w;
    const float* mk = m + static_cast<std::ptrdiff_t>(k) * w;
    const float* zn = z + (k + 1) * ld;
    float* zk = z + k * ld;
    for (int i = 0; i < w; ++i) {
      const float c = -weight(gk + i, ld);
      zk[i] = (rk[i] - c * zn[i]) * mk[i];
    }
  }
}

// The forward elimination of solveLines depends on the weights alone: for
// fixed diffusivities it is done once. Element k of line i (at [k * w + i])
// gets m, the reciprocal pivot, and for k < n - 1 the coupling c to element
// k + 1 (minus their weight) and t = c m, which carries r(k) into r(k + 1).
// The values are those solveLines computes on the way.
void factorLines(const float* g, std::ptrdiff_t ld, int n, int w, const StepWeights& weight, float* m,
                 float* c, float* t, float* wa, float* wb) {
  float* wp = wa;
  float* wn = wb;
  auto nextWeights = [&](int j, float* out) { weight.lines(g, ld, n, w, j, out); };
  nextWeights(0, wn);
  for (int i = 0; i < w; ++i) m[i] = 1.0f / (1.0f + 0.0f + wn[i]);
  for (int k = 0; k + 1 < n; ++k) {
    std::swap(wp, wn);
    nextWeights(k + 1, wn);
    const float* mk = m + static_cast<std::ptrdiff_t>(k) * w;
    float* mn = m + static_cast<std::ptrdiff_t>(k + 1) * w;
    float* ck = c + static_cast<std::ptrdiff_t>(k) * w;
    float* tk = t + static_cast<std::ptrdiff_t>(k) * w;
    for (int i = 0; i < w; ++i) {
      const float cc = -wp[i];
      const float tt = cc * mk[i];
      const float d = 1.0f + wp[i] + wn[i];
      mn[i] = 1.0f / (d - cc * tt);
      ck[i] = cc;
      tk[i] = tt;
    }
  }
}

// solveLines with the elimination of factorLines: the same operations on
// the right-hand side, in the same order. b and z may be the same lines.
void solveFactored(const float* b, std::ptrdiff_t ld, int n, int w, const float* m, const float* c,
                   const float* t, float* z, float* r) {
  for (int i = 0; i < w; ++i) r[i] = b[i];
  for (int k = 0; k + 1 < n; ++k) {
    const float* bn = b + (k + 1) * ld;
    const float* tk = t + static_cast<std::ptrdiff_t>(k) * w;
    const float* rk = r + static_cast<std::ptrdiff_t>(k) * w;
    float* rn = r + static_cast<std::ptrdiff_t>(k + 1) * w;
    for (int i = 0; i < w; ++i) rn[i] = bn[i] - tk[i] * rk[i];
  }
  {
    const float* rl = r + static_cast<std::ptrdiff_t>(n - 1) * w;
    const float* ml = m + static_cast<std::ptrdiff_t>(n - 1) * w;
    float* zl = z + (n - 1) * ld;
    for (int i = 0; i < w; ++i) zl[i] = rl[i] * ml[i];
  }
  for (int k = n - 2; k >= 0; --k) {
    const float* ck = c + static_cast<std::ptrdiff_t>(k) * w;
    const float* rk = r + static_cast<std::ptrdiff_t>(k) * w;
    const float* mk = m + static_cast<std::ptrdiff_t>(k) * w;
    const float* zn = z + (k + 1) * ld;
    float* zk = z + k * ld;
    for (int i = 0; i < w; ++i) zk[i] = (rk[i] - ck[i] * zn[i]) * mk[i];
  }
}

}  // namespace

float CDiffusion::diffusivity(float s) const {
  const float eps2 = epsilon * epsilon;
  switch (diffusivityType) {
    case 1: {
      const float invL2 = 1.0f / (contrast * contrast);
      return static_cast<float>(1.0 / std::sqrt(static_cast<double>(1.0f + s * invL2)));
    }
    case 2: {
      const float invL2 = 1.0f / (contrast * contrast);
      return 1.0f / (1.0f + s * invL2);
    }
    case 3: {
      const float invL2 = 1.0f / (contrast * contrast);
      return static_cast<float>(std::exp(-static_cast<double>(s * invL2)));
    }
    case 4: {
      if (s <= 0.0f) return 1.0f;
      const float invL2 = 1.0f / (contrast * contrast);
      const double q = static_cast<double>(s * invL2);
      return static_cast<float>(1.0 - std::exp(-3.31488 / std::pow(q, 4.0)));
    }
    case 5:
      return static_cast<float>(std::pow(static_cast<double>(eps2 + s), static_cast<double>(exponent)));
    case 6:
      if (s <= 0.0f) return 0.0f;
      return static_cast<float>(std::pow(static_cast<double>(s), static_cast<double>(exponent)));
    case 7:
      return static_cast<float>(1.0 / std::sqrt(static_cast<double>(eps2 + s)));
    case 8:
      return 1.0f / (eps2 + s);
    default:
      return 1.0f;
  }
}

void CDiffusion::isotropicDiffMatrixMultiChannel(const CTensor<float>& image, CMatrix<float>& gX,
                                                 CMatrix<float>& gY) {
  const int xs = image.xSize();
  const int ys = image.ySize();
  if (gX.xSize() != xs || gX.ySize() != ys) gX.setSize(xs, ys);
  if (gY.xSize() != xs || gY.ySize() != ys) gY.setSize(xs, ys);
  gX = 0.0f;
  gY = 0.0f;
  if (image.size() == 0) return;

  const CDerivative<float> derivative(3);
  CMatrix<float> channel(xs, ys), ix(xs, ys), iy(xs, ys);
  for (int c = 0; c < image.zSize(); ++c) {
    image.getMatrix(channel, c);
    NFilter::filter(channel, iy, 1, derivative);
    for (int y = 0; y < ys; ++y)
      for (int x = 0; x + 1 < xs; ++x) {
        const float across = channel(x + 1, y) - channel(x, y);
        const float along = (iy(x, y) + iy(x + 1, y)) * 0.5f;
        gX(x, y) += across * across + along * along;
      }
    NFilter::filter(channel, ix, derivative, 1);
    for (int y = 0; y + 1 < ys; ++y)
      for (int x = 0; x < xs; ++x) {
        const float along = (ix(x, y) + ix(x, y + 1)) * 0.5f;
        const float across = channel(x, y + 1) - channel(x, y);
        gY(x, y) += along * along + across * across;
      }
  }
  const std::size_t n = static_cast<std::size_t>(xs) * ys;
  for (CMatrix<float>* g : {&gX, &gY}) {
    float* d = g->data();
    if (diffusivityType == 7) {
      // The common case, written out so that it vectorises; the same
      // arithmetic as diffusivity().
      const float eps2 = epsilon * epsilon;
      for (std::size_t i = 0; i < n; ++i)
        d[i] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(eps2 + d[i])));
    } else {
      for (std::size_t i = 0; i < n; ++i) d[i] = diffusivity(d[i]);
    }
  }
}

void CDiffusion::isotropicDiffuseSemiImplicit(CMatrix<float>& u, const CMatrix<float>& gX,
                                              const CMatrix<float>& gY) {
  const int xs = u.xSize();
  const int ys = u.ySize();
  for (const CMatrix<float>* g : {&gX, &gY})
    if (g->xSize() != xs || g->ySize() != ys)
      throw EFilterIncompatibleSize(g->xSize() * g->ySize(), xs * ys);
  if (xs <= 0 || ys <= 0) return;
  const std::size_t pixels = static_cast<std::size_t>(xs) * ys;
  const bool parallel = pixels >= kParallelMinimum;
  const StepWeights weight{timeStep, pixelCentred != 0};

  // Every row and every column is an independent tridiagonal system: the
  // weight across a line end is 0, so chaining the lines as one long system
  // changes nothing. Rows are transposed in tiles so that both directions
  // are solved many lines side by side.
  std::vector<float> solutionX(pixels);
  const int tiles = (ys + kRowTile - 1) / kRowTile;
#pragma omp parallel if (parallel)
  {
    const std::size_t tileSize = static_cast<std::size_t>(xs) * kRowTile;
    std::vector<float> b(tileSize), g(tileSize), z(tileSize), m(tileSize), r(tileSize);
    std::vector<float> wa(kRowTile), wb(kRowTile);
#pragma omp for schedule(static)
    for (int t = 0; t < tiles; ++t) {
      const int y0 = t * kRowTile;
      const int rows = std::min(ys, y0 + kRowTile) - y0;
      const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(y0) * xs;
      NFilterTile::toTile(u.data() + offset, xs, rows, xs, b.data());
      NFilterTile::toTile(gX.data() + offset, xs, rows, xs, g.data());
      solveLines(b.data(), g.data(), rows, xs, rows, weight, z.data(), m.data(), r.data(),
                 wa.data(), wb.data());
      NFilterTile::fromTile(z.data(), rows, xs, solutionX.data() + offset, xs);
    }
  }

  // Columns, a strip at a time. The right-hand side is consumed by the
  // forward sweep, so the column solution overwrites u; then the two
  // solutions are averaged into u.
  const int strips = (xs + kStrip - 1) / kStrip;
#pragma omp parallel if (parallel)
  {
    const std::size_t stripSize = static_cast<std::size_t>(ys) * kStrip;
    std::vector<float> m(stripSize), r(stripSize);
    std::vector<float> wa(kStrip), wb(kStrip);
#pragma omp for schedule(static)
    for (int s = 0; s < strips; ++s) {
      const int x0 = s * kStrip;
      const int w = std::min(xs, x0 + kStrip) - x0;
      float* column = u.data() + x0;
      solveLines(column, gY.data() + x0, xs, ys, w, weight, column, m.data(), r.data(), wa.data(),
                 wb.data());
      for (int y = 0; y < ys; ++y) {
        const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(y) * xs + x0;
        float* zy = u.data() + offset;
        const float* zx = solutionX.data() + offset;
        for (int i = 0; i < w; ++i) zy[i] = 0.5f * (zx[i] + zy[i]);
      }
    }
  }
}

CFactoredDiffusionStep::CFactoredDiffusionStep(const CDiffusion& settings, const CMatrix<float>& gX,
                                               const CMatrix<float>& gY)
    : mXSize(gX.xSize()), mYSize(gX.ySize()) {
  if (gY.xSize() != mXSize || gY.ySize() != mYSize)
    throw EFilterIncompatibleSize(gY.xSize() * gY.ySize(), mXSize * mYSize);
  const int xs = mXSize, ys = mYSize;
  if (xs <= 0 || ys <= 0) return;
  const std::size_t pixels = static_cast<std::size_t>(xs) * ys;
  for (std::vector<float>* v : {&mRowM, &mRowC, &mRowT, &mColumnM, &mColumnC, &mColumnT}) v->resize(pixels);
  const bool parallel = pixels >= kParallelMinimum;
  const StepWeights weight{settings.timeStep, settings.pixelCentred != 0};

  // The layouts of isotropicDiffuseSemiImplicit: rows in transposed tiles
  // (tile t from element t kRowTile xs on), columns in strips (strip s from
  // element s kStrip ys on).
  const int tiles = (ys + kRowTile - 1) / kRowTile;
#pragma omp parallel if (parallel)
  {
    std::vector<float> g(static_cast<std::size_t>(xs) * kRowTile), wa(kRowTile), wb(kRowTile);
#pragma omp for schedule(static)
    for (int t = 0; t < tiles; ++t) {
      const int y0 = t * kRowTile;
      const int rows = std::min(ys, y0 + kRowTile) - y0;
      const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(y0) * xs;
      NFilterTile::toTile(gX.data() + offset, xs, rows, xs, g.data());
      factorLines(g.data(), rows, xs, rows, weight, mRowM.data() + offset, mRowC.data() + offset,
                  mRowT.data() + offset, wa.data(), wb.data());
    }
  }
  const int strips = (xs + kStrip - 1) / kStrip;
#pragma omp parallel if (parallel)
  {
    std::vector<float> wa(kStrip), wb(kStrip);
#pragma omp for schedule(static)
    for (int s = 0; s < strips; ++s) {
      const int x0 = s * kStrip;
      const int w = std::min(xs, x0 + kStrip) - x0;
      const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(x0) * ys;
      factorLines(gY.data() + x0, xs, ys, w, weight, mColumnM.data() + offset, mColumnC.data() + offset,
                  mColumnT.data() + offset, wa.data(), wb.data());
    }
  }
}

void CFactoredDiffusionStep::apply(CMatrix<float>& u) const {
  if (u.xSize() != mXSize || u.ySize() != mYSize)
    throw EFilterIncompatibleSize(u.xSize() * u.ySize(), mXSize * mYSize);
  const int xs = mXSize, ys = mYSize;
  if (xs <= 0 || ys <= 0) return;
  const std::size_t pixels = static_cast<std::size_t>(xs) * ys;
  const bool parallel = pixels >= kParallelMinimum;

  std::vector<float> solutionX(pixels);
  const int tiles = (ys + kRowTile - 1) / kRowTile;
#pragma omp parallel if (parallel)
  {
    const std::size_t tileSize = static_cast<std::size_t>(xs) * kRowTile;
    std::vector<float> b(tileSize), r(tileSize);
#pragma omp for schedule(static)
    for (int t = 0; t < tiles; ++t) {
      const int y0 = t * kRowTile;
      const int rows = std::min(ys, y0 + kRowTile) - y0;
      const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(y0) * xs;
      NFilterTile::toTile(u.data() + offset, xs, rows, xs, b.data());
      // The solution replaces the right-hand side, as in the columns below.
      solveFactored(b.data(), rows, xs, rows, mRowM.data() + offset, mRowC.data() + offset,
                    mRowT.data() + offset, b.data(), r.data());
      NFilterTile::fromTile(b.data(), rows, xs, solutionX.data() + offset, xs);
    }
  }
  const int strips = (xs + kStrip - 1) / kStrip;
#pragma omp parallel if (parallel)
  {
    std::vector<float> r(static_cast<std::size_t>(ys) * kStrip);
#pragma omp for schedule(static)
    for (int s = 0; s < strips; ++s) {
      const int x0 = s * kStrip;
      const int w = std::min(xs, x0 + kStrip) - x0;
      const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(x0) * ys;
      float* column = u.data() + x0;
      solveFactored(column, xs, ys, w, mColumnM.data() + offset, mColumnC.data() + offset,
                    mColumnT.data() + offset, column, r.data());
      for (int y = 0; y < ys; ++y) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(y) * xs + x0;
        float* zy = u.data() + at;
        const float* zx = solutionX.data() + at;
        for (int i = 0; i < w; ++i) zy[i] = 0.5f * (zx[i] + zy[i]);
      }
    }
  }
}
