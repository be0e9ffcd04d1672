/*
 * Tests NMath's least-squares path against known answers: an affine motion recovered exactly from
 * seven points, a noisy fit compared with a double-precision solution of the normal equations, a 2
 * x 2 factorisation checked by hand, and singular systems that must give an empty result and
 * exactly one message on standard error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "clustering/nmath.h"

namespace {

// Dense solution of the normal equations A^T A x = A^T b in double, as an
// independent reference.
std::vector<double> normalEquations(const CMatrix<float>& A, const CVector<float>& b) {
  const int n = A.xSize(), m = A.ySize();
  // Augmented matrix: row i holds (A^T A)_i in columns 0..n-1 and (A^T b)_i in column n.
  std::vector<double> M(n * (n + 1), 0.0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j)
      for (int r = 0; r < m; ++r) M[i * (n + 1) + j] += double(A(i, r)) * A(j, r);
    for (int r = 0; r < m; ++r) M[i * (n + 1) + n] += double(A(i, r)) * b(r);
  }
  // Elimination without pivoting relies on A^T A being positive definite for a full-rank A.
  for (int k = 0; k < n; ++k)
    for (int i = k + 1; i < n; ++i) {
      const double f = M[i * (n + 1) + k] / M[k * (n + 1) + k];
      for (int j = k; j <= n; ++j) M[i * (n + 1) + j] -= f * M[k * (n + 1) + j];
    }
  std::vector<double> x(n);
  for (int k = n - 1; k >= 0; --k) {
    double s = M[k * (n + 1) + n];
    for (int j = k + 1; j < n; ++j) s -= M[k * (n + 1) + j] * x[j];
    x[k] = s / M[k * (n + 1) + k];
  }
  return x;
}

// Rows [x, y, 0, 0, 1, 0] and [0, 0, x, y, 0, 1] of an affine fit.
void affineSystem(const std::vector<std::pair<float, float>>& pts, const float p[6],
                  const std::vector<float>& noise, CMatrix<float>& A, CVector<float>& b) {
  const int n = static_cast<int>(pts.size());
  A.setSize(6, 2 * n);
  A = 0.0f;
  b.setSize(2 * n);
  for (int q = 0; q < n; ++q) {
    const float x = pts[q].first, y = pts[q].second;
    A(0, 2 * q) = x;
    A(1, 2 * q) = y;
    A(4, 2 * q) = 1;
    A(2, 2 * q + 1) = x;
    A(3, 2 * q + 1) = y;
    A(5, 2 * q + 1) = 1;
    // Noise values repeat cyclically by row index, so a single 0 gives an exact system.
    b(2 * q) = p[0] * x + p[1] * y + p[4] + noise[2 * q % noise.size()];
    b(2 * q + 1) = p[2] * x + p[3] * y + p[5] + noise[(2 * q + 1) % noise.size()];
  }
}

// Seven points give 14 rows for the 6 unknowns.
const std::vector<std::pair<float, float>> kPoints = {
    {3, 4}, {10, 2}, {7, 9}, {1, 12}, {15, 15}, {20, 6}, {12, 11}};

TEST(LeastSquares, RecoversAnExactAffineMotion) {
  const float p[6] = {1.02f, -0.05f, 0.03f, 0.98f, 2.5f, -1.25f};
  CMatrix<float> A;
  CVector<float> b;
  affineSystem(kPoints, p, {0.0f}, A, b);
  CVector<float> x = NMath::leastSquares(A, b);
  ASSERT_EQ(x.size(), 6);
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(x(k), p[k], 2e-4) << k;
}

TEST(LeastSquares, MatchesTheNormalEquationsOnInconsistentData) {
  const float p[6] = {0.9f, 0.1f, -0.2f, 1.1f, 4.0f, 3.0f};
  CMatrix<float> A;
  CVector<float> b;
  affineSystem(kPoints, p, {0.3f, -0.7f, 0.5f, 0.2f, -0.4f}, A, b);
  const std::vector<double> ref = normalEquations(A, b);
  CVector<float> x = NMath::leastSquares(A, b);
  ASSERT_EQ(x.size(), 6);
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(x(k), ref[k], 1e-3 * (1 + std::fabs(ref[k]))) << k;
}

TEST(Householder, LeavesRAndTransformedRightHandSide) {
  // A = [[3, 1], [4, 2]] (rows); the reflection of the first column gives
  // R(0, 0) = -5 and keeps the norm of b.
  CMatrix<float> A(2, 2);
  A(0, 0) = 3;
  A(1, 0) = 1;
  A(0, 1) = 4;
  A(1, 1) = 2;
  CVector<float> b(2);
  b(0) = 1;
  b(1) = 2;
  ASSERT_TRUE(NMath::householder(A, b));
  EXPECT_FLOAT_EQ(A(0, 0), -5.0f);
  EXPECT_NEAR(A(1, 0), -11.0f / 5.0f, 1e-5);  // first row of R: q1 . column 2
  // Reflecting column (1, 2) with v = (8, 4) gives (-2.2, 0.4); the second step's sg is -0.4,
  // whose sign the test ignores.
  EXPECT_NEAR(std::fabs(A(1, 1)), 2.0f / 5.0f, 1e-5);  // |det| / 5
  EXPECT_NEAR(b(0) * b(0) + b(1) * b(1), 5.0f, 1e-5);
  // b takes the same steps: (1, 2) becomes (-2.2, 0.4), then its second entry flips to -0.4, so
  // the squared norm stays 5.
  EXPECT_NEAR(b(0), -11.0f / 5.0f, 1e-5);
}

TEST(LeastSquares, SingularSystemsGiveNoSolution) {
  struct Case {
    const char* name;
    int cols, rows;
    int zeroColumn;  // -1: none
  };
  const Case cases[] = {{"zero column", 3, 5, 1}, {"fewer rows than columns", 3, 2, -1}};
  for (const Case& c : cases) {
    CMatrix<float> A(c.cols, c.rows);
    for (int r = 0; r < c.rows; ++r)
      for (int k = 0; k < c.cols; ++k) A(k, r) = k == c.zeroColumn ? 0.0f : float(1 + r * c.cols + k * k);
    CVector<float> b(c.rows, 1.0f);
    testing::internal::CaptureStderr();
    CVector<float> x = NMath::leastSquares(A, b);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(x.size(), 0) << c.name;
    // A single line shows that the factorisation stops at the first singular column.
    EXPECT_EQ(err, "NMath::householder(): matrix is singular!\n") << c.name;
  }
}

}  // namespace
