// NMath: small dense linear algebra for the motion fits of the clusterer.
#ifndef CLUSTERING_NMATH_H
#define CLUSTERING_NMATH_H

#include "core/matrix.h"
#include "core/vector.h"

namespace NMath {

// Householder QR of A (xSize columns, ySize rows, element (column, row)) in
// place, applying the same reflections to b. Afterwards the upper triangle
// of A holds R (diagonal included). A column whose remaining part is all
// zero makes the matrix singular: the message
// "NMath::householder(): matrix is singular!" goes to standard error, the
// factorisation stops there and the result is false.
bool householder(CMatrix<float>& A, CVector<float>& b);

// Least-squares solution of A x = b (at least as many rows as columns) by
// householder and back substitution; A and b are overwritten. A singular
// system gives an empty vector.
CVector<float> leastSquares(CMatrix<float>& A, CVector<float>& b);

}  // namespace NMath

#endif  // CLUSTERING_NMATH_H
