// Dense matrix-vector product for the eigensolver, with the results of the
// reference BLAS bit for bit.
//
// The Lanczos solver orthogonalises every new vector against its basis and
// restarts by rotating the basis, both through dgemv on an n x ncv matrix.
// The reference dgemv sums every output of the transposed product as one
// scalar chain; this one keeps each output's chain exactly as it is (the
// same terms, the same order, the same roundings) and runs the chains of
// several outputs side by side, and for the plain product updates every
// y(i) by several columns while it is loaded, column after column as
// before.
//
// The library defines the Fortran symbol dgemv_, which the executable
// exports, so ARPACK and LAPACK resolve their calls to it: every caller in
// the process gets the reference semantics (argument checks through
// xerbla, quick returns, beta = 0 writing zeros, NaN and infinity
// propagated, any increments).
#ifndef CLUSTERING_DENSE_KERNELS_H
#define CLUSTERING_DENSE_KERNELS_H

namespace NDenseKernels {

// y = alpha op(A) x + beta y with op(A) = A for trans 'N' or 'n', A^T for
// 'T', 't', 'C' or 'c'; A is m x n, column major, leading dimension lda.
// Arguments as the reference dgemv, which it matches bit for bit.
void gemv(char trans, int m, int n, double alpha, const double* a, int lda, const double* x, int incx,
          double beta, double* y, int incy);

// True when the process's dgemv_ is this one (the eigensolver reaches it).
bool serving();

}  // namespace NDenseKernels

#endif  // CLUSTERING_DENSE_KERNELS_H
