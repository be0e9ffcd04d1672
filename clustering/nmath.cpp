/*
 * Solves dense float least-squares problems in place: householder turns A into R by reflections
 * that are also applied to b, and leastSquares back-substitutes on that R.
 */
#include "clustering/nmath.h"

#include <cmath>
#include <iostream>
#include <vector>

namespace NMath {

bool householder(CMatrix<float>& A, CVector<float>& b) {
  const int cols = A.xSize();
  const int rows = A.ySize();
  if (b.size() < rows) {
    std::cerr << "NMath::householder(): right-hand side shorter than the matrix" << std::endl;
    return false;
  }
  std::vector<float> sigma(cols > 0 ? cols : 0);
  for (int k = 0; k < cols; ++k) {
    float s = 0.0f;
    for (int r = k; r < rows; ++r) s += A(k, r) * A(k, r);
    // Also the case of fewer rows than columns: the sum is empty.
    if (s == 0.0f) {
      std::cerr << "NMath::householder(): matrix is singular!" << std::endl;
      return false;
    }
    const float root = static_cast<float>(std::sqrt(static_cast<double>(s)));
    // The sign opposite to A(k, k) avoids cancellation in the subtraction below; the column (3, 4)
    // gives s = 25, sg = -5 and A(k, k) = 8.
    const float sg = A(k, k) >= 0.0f ? -root : root;
    const float old = A(k, k);
    A(k, k) -= sg;
    // h = -2 / |v|^2 for v in rows k.. of column k, so the updates below apply the reflection; v =
    // (8, 4) gives h = -1/40.
    const float h = 1.0f / (sg * old - s);
    for (int c = k + 1; c < cols; ++c) {
      float sum = 0.0f;
      for (int r = k; r < rows; ++r) sum += A(k, r) * A(c, r);
      const float f = h * sum;
      for (int r = k; r < rows; ++r) A(c, r) += f * A(k, r);
    }
    float sum = 0.0f;
    for (int r = k; r < rows; ++r) sum += A(k, r) * b(r);
    const float f = h * sum;
    for (int r = k; r < rows; ++r) b(r) += f * A(k, r);
    sigma[k] = sg;
  }
  // The reflection vectors stay below the diagonal; the diagonal gets the sg values of R.
  for (int k = 0; k < cols; ++k) A(k, k) = sigma[k];
  return true;
}

CVector<float> leastSquares(CMatrix<float>& A, CVector<float>& b) {
  if (!householder(A, b)) return CVector<float>();
  const int cols = A.xSize();
  CVector<float> x(cols, 0.0f);
  for (int k = cols - 1; k >= 0; --k) {
    float sum = 0.0f;
    for (int c = k + 1; c < cols; ++c) sum += A(c, k) * x(c);
    x(k) = (b(k) - sum) / A(k, k);
  }
  return x;
}

}  // namespace NMath
