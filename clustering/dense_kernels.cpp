#include "clustering/dense_kernels.h"

#include <dlfcn.h>

#include <cstddef>

#include "core/vector_path.h"

extern "C" {
// The reference error handler (it reports the routine and the argument).
void xerbla_(const char* name, const int* info, std::size_t nameLen);

__attribute__((visibility("default"))) void dgemv_(const char* trans, const int* m, const int* n,
                                                   const double* alpha, const double* a, const int* lda,
                                                   const double* x, const int* incx, const double* beta,
                                                   double* y, const int* incy, std::size_t transLen);
}

namespace {

inline bool same(char c, char upper) { return c == upper || c == upper - 'A' + 'a'; }

// y(i) += t_c a(i, c) for columns c = 0 .. C-1 in turn, for every i: the
// order of the reference's column loop, with y(i) loaded once per C
// columns.
template <int C>
MOTIONSEG_VECTOR_BODY void columnsBody(int m, const double* __restrict a, long lda, const double* t,
                                       double* __restrict y) {
  const double* col[C];
  double temp[C];
  for (int c = 0; c < C; ++c) {
    col[c] = a + c * lda;
    temp[c] = t[c];
  }
  for (int i = 0; i < m; ++i) {
    double v = y[i];
    for (int c = 0; c < C; ++c) v = v + temp[c] * col[c][i];
    y[i] = v;
  }
}

MOTIONSEG_VECTOR_BODY void plainBody(int m, int n, double alpha, const double* __restrict a, long lda,
                                     const double* x, long incx, long kx, double* __restrict y) {
  const int kBlock = 4;
  int j = 0;
  double t[kBlock];
  for (; j + kBlock <= n; j += kBlock) {
    for (int c = 0; c < kBlock; ++c) t[c] = alpha * x[kx + (j + c) * incx];
    columnsBody<kBlock>(m, a + j * lda, lda, t, y);
  }
  for (; j < n; ++j) {
    t[0] = alpha * x[kx + j * incx];
    columnsBody<1>(m, a + j * lda, lda, t, y);
  }
}

MOTIONSEG_VECTOR_KERNEL(plain)

// temp_c = sum over i in order of a(i, c) x(i) for C columns side by side,
// then y(c) += alpha temp_c, as the reference does column by column.
template <int C>
MOTIONSEG_VECTOR_BODY void dotsBody(int m, const double* __restrict a, long lda, const double* __restrict x,
                                    double alpha, double* y, long incy) {
  const double* col[C];
  double temp[C];
  for (int c = 0; c < C; ++c) {
    col[c] = a + c * lda;
    temp[c] = 0.0;
  }
  for (int i = 0; i < m; ++i)
    for (int c = 0; c < C; ++c) temp[c] = temp[c] + col[c][i] * x[i];
  for (int c = 0; c < C; ++c) y[c * incy] = y[c * incy] + alpha * temp[c];
}

MOTIONSEG_VECTOR_BODY void transposedBody(int m, int n, double alpha, const double* __restrict a, long lda,
                                          const double* __restrict x, double* y, long incy, long ky) {
  const int kBlock = 8;
  int j = 0;
  for (; j + kBlock <= n; j += kBlock) dotsBody<kBlock>(m, a + j * lda, lda, x, alpha, y + ky + j * incy, incy);
  for (; j < n; ++j) dotsBody<1>(m, a + j * lda, lda, x, alpha, y + ky + j * incy, incy);
}

MOTIONSEG_VECTOR_KERNEL(transposed)

}  // namespace

namespace NDenseKernels {

void gemv(char trans, int m, int n, double alpha, const double* a, int lda, const double* x, int incx,
          double beta, double* y, int incy) {
  int info = 0;
  const bool plainForm = same(trans, 'N');
  if (!plainForm && !same(trans, 'T') && !same(trans, 'C'))
    info = 1;
  else if (m < 0)
    info = 2;
  else if (n < 0)
    info = 3;
  else if (lda < (m > 1 ? m : 1))
    info = 6;
  else if (incx == 0)
    info = 8;
  else if (incy == 0)
    info = 11;
  if (info != 0) {
    xerbla_("DGEMV ", &info, 6);
    return;
  }
  if (m == 0 || n == 0 || (alpha == 0.0 && beta == 1.0)) return;

  const long lenx = plainForm ? n : m, leny = plainForm ? m : n;
  const long ix = incx, iy = incy, ld = lda;
  const long kx = incx > 0 ? 0 : -(lenx - 1) * ix;  // 0-based start
  const long ky = incy > 0 ? 0 : -(leny - 1) * iy;
  if (beta != 1.0) {
    if (beta == 0.0)
      for (long i = 0, p = ky; i < leny; ++i, p += iy) y[p] = 0.0;
    else
      for (long i = 0, p = ky; i < leny; ++i, p += iy) y[p] = beta * y[p];
  }
  if (alpha == 0.0) return;

  if (plainForm) {
    if (incy == 1) {
      plain(m, n, alpha, a, ld, x, ix, kx, y);
      return;
    }
    for (long j = 0, jx = kx; j < n; ++j, jx += ix) {
      const double temp = alpha * x[jx];
      const double* col = a + j * ld;
      for (long i = 0, p = ky; i < m; ++i, p += iy) y[p] = y[p] + temp * col[i];
    }
    return;
  }
  if (incx == 1) {
    transposed(m, n, alpha, a, ld, x, y, iy, ky);
    return;
  }
  for (long j = 0, jy = ky; j < n; ++j, jy += iy) {
    double temp = 0.0;
    const double* col = a + j * ld;
    for (long i = 0, p = kx; i < m; ++i, p += ix) temp = temp + col[i] * x[p];
    y[jy] = y[jy] + alpha * temp;
  }
}

bool serving() { return dlsym(RTLD_DEFAULT, "dgemv_") == reinterpret_cast<void*>(&dgemv_); }

}  // namespace NDenseKernels

extern "C" void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a,
                       const int* lda, const double* x, const int* incx, const double* beta, double* y,
                       const int* incy, std::size_t) {
  NDenseKernels::gemv(*trans, *m, *n, *alpha, a, *lda, x, *incx, *beta, y, *incy);
}
