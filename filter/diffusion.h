// CDiffusion: isotropic nonlinear diffusion with diffusivities given between
// neighbouring pixels, one semi-implicit step at a time (additive operator
// splitting: one tridiagonal solve along the rows and one along the columns).
#ifndef FILTER_DIFFUSION_H
#define FILTER_DIFFUSION_H

#include <vector>

#include "core/matrix.h"
#include "core/tensor.h"

class CDiffusion {
 public:
  CDiffusion() = default;

  // Between-pixel diffusivities of the joint gradient of all channels:
  // gX(x, y) belongs to the pair (x, y)-(x+1, y), gY(x, y) to (x, y)-(x, y+1).
  // gX and gY are resized to the image's width x height when they differ.
  void isotropicDiffMatrixMultiChannel(const CTensor<float>& image, CMatrix<float>& gX,
                                       CMatrix<float>& gY);

  // One semi-implicit step of time step timeStep on u with the diffusivities
  // gX and gY (of u's size, else EFilterIncompatibleSize). Borders reflect;
  // the sum of u is preserved and the result stays within u's range.
  void isotropicDiffuseSemiImplicit(CMatrix<float>& u, const CMatrix<float>& gX,
                                    const CMatrix<float>& gY);

  // Diffusivity g(s) of the squared gradient magnitude s for diffusivityType.
  float diffusivity(float s) const;

  float sigma = 1.0f;  // presmoothing scale of other diffusion variants
  float timeStep = 1.0f;
  float rho = 1.0f;  // integration scale of other diffusion variants
  float contrast = 4.0f;
  float epsilon = 0.001f;
  float exponent = -0.5f;
  // 0: diffusivities are given between neighbouring pixels; else at pixels.
  int pixelCentred = 0;
  // 1: 1/sqrt(1+s/l^2)  2: 1/(1+s/l^2)  3: exp(-s/l^2)
  // 4: 1-exp(-3.31488/(s/l^2)^4)  5: (eps^2+s)^p  6: s^p  7: 1/sqrt(eps^2+s)
  // 8: 1/(eps^2+s)  other: 1   (l = contrast, eps = epsilon, p = exponent)
  int diffusivityType = 7;
  bool reservedFlag1 = false;  // read by other diffusion variants only
  bool reservedFlag2 = false;  // read by other diffusion variants only
};

// Semi-implicit steps with fixed diffusivities: the elimination of the row
// and column systems depends on gX, gY and the step settings alone, so it
// is done once, and every step on any u is then the solve of the right-hand
// side, with the bits of CDiffusion::isotropicDiffuseSemiImplicit.
class CFactoredDiffusionStep {
 public:
  // timeStep and pixelCentred of settings; gX and gY of one size (else
  // EFilterIncompatibleSize).
  CFactoredDiffusionStep(const CDiffusion& settings, const CMatrix<float>& gX, const CMatrix<float>& gY);
  // One step on u, which must have the size of gX (else
  // EFilterIncompatibleSize).
  void apply(CMatrix<float>& u) const;

 private:
  int mXSize, mYSize;
  // Reciprocal pivots, couplings and elimination factors of the rows (in
  // transposed tiles) and of the columns (in strips).
  std::vector<float> mRowM, mRowC, mRowT, mColumnM, mColumnC, mColumnT;
};

#endif  // FILTER_DIFFUSION_H
