// One outer (fixed-point) iteration of a pyramid level of the variational
// flow, on planes in SkewLayout order: the smoothness weights of flow +
// increment, the data and matching weights, and the sweeps, as one wave
// over the anti-diagonals. Internal to the flow solver.
#ifndef FLOW_SOLVER_OUTER_ITERATION_H
#define FLOW_SOLVER_OUTER_ITERATION_H

#include <cstddef>

#include "flow/solver/skew_layout.h"

namespace NFlowSolver {

// The planes of the smoothness weights.
struct SkewFlowPlanes {
  const float* u;
  const float* v;
  float* du;
  float* dv;
  const float* mask;  // or null
  float* f[2];        // u + du, v + dv, with ghost cells
  float* fy[2];
  float* fx[2];
  float* gX;
  float* gY;
};

// Weights and denominators of one outer iteration, one anti-diagonal of the
// SkewLayout at a time: robust data weights of the current increment, the
// matching weights (pixels without a positive confidence add nothing; their
// displacements may hold any value) and the diagonals of both equations. The
// smoothness sum reads the left and upper weights from the previous
// anti-diagonal; missing neighbours read zero padding or the zeroed border
// weights, and adding +0 leaves the sum unchanged.
struct LevelPlanes {
  const float* t[12];  // J11 J22 J33 J12 J13 J23, G11 G22 G33 G12 G13 G23
  const float* u;
  const float* v;
  const float* du;
  const float* dv;
  const float* gX;
  const float* gY;
  const float* mu;  // match layers, `layers` planes of `stride` values each
  const float* mv;
  const float* mc;
  int layers;
  std::size_t stride;
  float* wD;
  float* wG;
  float* md;
  float* mU;
  float* mV;
  float* denU;
  float* denV;
};

// Everything an outer iteration computes before its sweeps, as one wave
// over the anti-diagonals: each step computes f on one anti-diagonal and
// then, on the ones behind it, the derivatives, the smoothness weights and
// the data and matching weights, as soon as all they read is final. The
// planes an anti-diagonal touches are still in cache when the wave comes
// back to it; every value is the one a pass per quantity would give.
//
// The sweeps follow in the same wave: the first sweep updates an
// anti-diagonal right after its weights, the only ones that read its old
// increment directly (f holds its own copy), and later sweeps trail by two
// anti-diagonals each. coefficients: the kCoeffPlanes planes the sweeps read (weights and
// denominators among them are written by the iteration).
void outerIteration(const SkewLayout& L, const SkewFlowPlanes& F, const LevelPlanes& P,
                    float maskWeight, float dataScale, float gradScale, float matchScale,
                    int sweeps, float* const* coefficients, float omega);

}  // namespace NFlowSolver

#endif  // FLOW_SOLVER_OUTER_ITERATION_H
