// Dense matrix-vector product and rank-one update for the eigensolver, with
// the results of the reference BLAS bit for bit.
//
// The Lanczos solver orthogonalises every new vector against its basis and
// restarts by rotating the basis, both through dgemv on an n x ncv matrix.
// The reference dgemv sums every output of the transposed product as one
// scalar chain; this one keeps each output's chain exactly as it is (the
// same terms, the same order, the same roundings) and runs the chains of
// several outputs side by side, and for the plain product updates every
// y(i) by several columns while it is loaded, column after column as
// before. The eigenvector extraction updates the basis by rank-one steps
// (dger), each entry once, as the reference does.
//
// Large calls share their outputs among the threads of an OpenMP team
// (rows of the plain product and of the update, blocks of columns of the
// transposed product): every output keeps its one chain, so the thread
// count never changes a bit.
//
// The library defines the Fortran symbols dgemv_ and dger_, which the
// executable exports, so ARPACK and LAPACK resolve their calls to them:
// every caller in the process gets the reference semantics (argument checks
// through xerbla, quick returns, beta = 0 writing zeros, zero entries of y
// skipped by dger, NaN and infinity propagated, any increments).
#ifndef CLUSTERING_DENSE_KERNELS_H
#define CLUSTERING_DENSE_KERNELS_H

namespace NDenseKernels {

// y = alpha op(A) x + beta y with op(A) = A for trans 'N' or 'n', A^T for
// 'T', 't', 'C' or 'c'; A is m x n, column major, leading dimension lda.
// Arguments as the reference dgemv, which it matches bit for bit.
void gemv(char trans, int m, int n, double alpha, const double* a, int lda, const double* x, int incx,
          double beta, double* y, int incy);

// a += alpha x y^T, a m x n, column major, leading dimension lda; arguments
// as the reference dger, which it matches bit for bit.
void ger(int m, int n, double alpha, const double* x, int incx, const double* y, int incy, double* a,
         int lda);

// True when the process's dgemv_ and dger_ are these (the eigensolver reaches
// them).
bool serving();

}  // namespace NDenseKernels

#endif  // CLUSTERING_DENSE_KERNELS_H
