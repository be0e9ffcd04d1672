// The storage order of the variational flow's sweeps (SkewLayout), the
// copies between it and image order, and the Gauss-Seidel sweeps that run
// on it as a wave along the anti-diagonals. Internal to the flow solver.
#ifndef FLOW_SOLVER_SKEW_LAYOUT_H
#define FLOW_SOLVER_SKEW_LAYOUT_H

#include <algorithm>
#include <cstddef>
#include <vector>

namespace NFlowSolver {

// Storage order of the sweeps: pixel (x, y) lies in column x + y (an
// anti-diagonal of the image) at position y. Each column holds just the
// pixels of its anti-diagonal plus kPad padding cells at both ends; there is
// one empty column before the first and after the last anti-diagonal. A
// Gauss-Seidel sweep needs the current values of the left and upper
// neighbours, which lie on the previous anti-diagonal, so all pixels of one
// anti-diagonal can be updated at once, and each is contiguous here. Every
// neighbour outside the image falls into padding.
struct SkewLayout {
  static constexpr int kPad = 16;
  SkewLayout(int width, int height) : w(width), h(height), start(width + height + 1) {
    std::size_t offset = 0;
    for (int c = 0; c <= w + h; ++c) {
      const int tau = c - 1;
      const int yLo = lowestRow(tau), yHi = highestRow(tau);
      const int length = std::max(0, yHi - yLo + 1) + 2 * kPad;
      start[c] = static_cast<std::ptrdiff_t>(offset) + kPad - yLo;
      offset += static_cast<std::size_t>(length) | 1;  // odd: no cache-set aliasing
    }
    size = offset;
  }
  int lowestRow(int tau) const { return std::max(0, tau - w + 1); }
  int highestRow(int tau) const { return std::min(h - 1, tau); }
  // Position of row 0 of anti-diagonal tau (valid for tau = -1 ... w + h - 1).
  std::ptrdiff_t column(int tau) const { return start[tau + 1]; }
  std::size_t index(int x, int y) const { return static_cast<std::size_t>(column(x + y) + y); }
  int w, h;
  std::vector<std::ptrdiff_t> start;
  std::size_t size = 0;
};

// Coefficient planes of the two linear equations of one outer iteration.
enum { kJ12, kJ13, kG12, kG13, kWD, kWG, kMU, kDenU, kJ23, kG23, kMV, kDenV, kCoeffPlanes };

// Copies an image-order plane into SkewLayout order; with a scale plane
// (image order) the copy holds value * scale. Only pixels are written; the
// padding keeps its values.
void toSkew(const SkewLayout& L, const float* imagePlane, float* skewPlane,
            const float* scale = nullptr);
// Copies back to image order, or with `add` adds the values to the image.
void fromSkew(const SkewLayout& L, const float* skewPlane, float* imagePlane, bool add = false);
// Sets every cell of a SkewLayout plane that holds no pixel to 0.
void zeroPadding(const SkewLayout& L, float* plane);

// Gauss-Seidel sweeps with successive over-relaxation on data in SkewLayout
// order, run as a wave. Every pixel reads its left and upper neighbours from
// the current sweep and its right and lower neighbours from the previous
// one, exactly as in sweeps that visit the rows from the top and each row
// from the left: sweep s updates anti-diagonal step - 2s at `step`, and an
// anti-diagonal only depends on its two neighbouring ones. Missing
// neighbours carry weight 0 and read zero padding, which adds +0 to the sums
// and so leaves them unchanged. One call runs one step of the wave, for
// every sweep that has an anti-diagonal there. u, v: flow; du, dv: the
// increment (updated); gX, gY: smoothness weights; c: the kCoeffPlanes
// coefficient planes.
void sweepStep(const SkewLayout& L, int sweeps, int step, const float* u, const float* v,
               float* du, float* dv, const float* gX, const float* gY, const float* const* c,
               float omega);

}  // namespace NFlowSolver

#endif  // FLOW_SOLVER_SKEW_LAYOUT_H
