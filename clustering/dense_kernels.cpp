#include "clustering/dense_kernels.h"

#include <dlfcn.h>
#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <cstddef>

#include "core/vector_path.h"

extern "C" {
// The reference error handler (it reports the routine and the argument).
void xerbla_(const char* name, const int* info, std::size_t nameLen);

__attribute__((visibility("default"))) void dger_(const int* m, const int* n, const double* alpha,
                                                  const double* x, const int* incx, const double* y,
                                                  const int* incy, double* a, const int* lda);

__attribute__((visibility("default"))) void dgemv_(const char* trans, const int* m, const int* n,
                                                   const double* alpha, const double* a, const int* lda,
                                                   const double* x, const int* incx, const double* beta,
                                                   double* y, const int* incy, std::size_t transLen);
}

namespace {

// Products of fewer matrix entries stay on the calling thread: a team would
// cost more than it saves. Every output is computed by one thread with the
// reference's chain, so the split never changes a bit.
constexpr long kParallelEntries = 1L << 15;

// A child forked after the parent's OpenMP threads ran cannot start a team:
// the runtime believes in threads the child does not have, and waits for
// them. The eigensolver also runs in such children (test harnesses that
// fork a fresh process per call), so there every call stays on its thread.
bool gForkedChild = false;
const int gForkWatch = pthread_atfork(nullptr, nullptr, [] { gForkedChild = true; });

bool teamWorth(long m, long n) {
  return m * n >= kParallelEntries && !gForkedChild && !omp_in_parallel();
}

// [begin, end) of part k of count parts of [0, n), in whole units of `unit`.
void partOf(long n, long unit, int k, int count, long& begin, long& end) {
  const long units = (n + unit - 1) / unit;
  const long per = units / count, extra = units % count;
  begin = std::min(n, unit * (k * per + std::min<long>(k, extra)));
  end = std::min(n, begin + unit * (per + (k < extra ? 1 : 0)));
}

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

// a(i, j) += x(i) temp_j with temp_j = alpha y(j), column by column, columns
// whose y(j) is zero skipped, as the reference does.
MOTIONSEG_VECTOR_BODY void rankOneBody(int m, int n, double alpha, const double* __restrict x, const double* y,
                                       long incy, long ky, double* __restrict a, long lda) {
  for (long j = 0, jy = ky; j < n; ++j, jy += incy) {
    if (y[jy] == 0.0) continue;
    const double temp = alpha * y[jy];
    double* col = a + j * lda;
    for (int i = 0; i < m; ++i) col[i] = col[i] + x[i] * temp;
  }
}

MOTIONSEG_VECTOR_KERNEL(rankOne)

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
      if (!teamWorth(m, n)) {
        plain(m, n, alpha, a, ld, x, ix, kx, y);
        return;
      }
      // Rows in whole cache lines per thread.
#pragma omp parallel
      {
        long begin, end;
        partOf(m, 8, omp_get_thread_num(), omp_get_num_threads(), begin, end);
        if (end > begin) plain(static_cast<int>(end - begin), n, alpha, a + begin, ld, x, ix, kx, y + begin);
      }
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
    if (!teamWorth(m, n)) {
      transposed(m, n, alpha, a, ld, x, y, iy, ky);
      return;
    }
    // Columns in whole blocks of the kernel per thread.
#pragma omp parallel
    {
      long begin, end;
      partOf(n, 8, omp_get_thread_num(), omp_get_num_threads(), begin, end);
      if (end > begin)
        transposed(m, static_cast<int>(end - begin), alpha, a + begin * ld, ld, x, y, iy, ky + begin * iy);
    }
    return;
  }
  for (long j = 0, jy = ky; j < n; ++j, jy += iy) {
    double temp = 0.0;
    const double* col = a + j * ld;
    for (long i = 0, p = kx; i < m; ++i, p += ix) temp = temp + col[i] * x[p];
    y[jy] = y[jy] + alpha * temp;
  }
}

void ger(int m, int n, double alpha, const double* x, int incx, const double* y, int incy, double* a,
         int lda) {
  int info = 0;
  if (m < 0)
    info = 1;
  else if (n < 0)
    info = 2;
  else if (incx == 0)
    info = 5;
  else if (incy == 0)
    info = 7;
  else if (lda < (m > 1 ? m : 1))
    info = 9;
  if (info != 0) {
    xerbla_("DGER  ", &info, 6);
    return;
  }
  if (m == 0 || n == 0 || alpha == 0.0) return;
  const long iy = incy, ld = lda;
  const long ky = incy > 0 ? 0 : -(static_cast<long>(n) - 1) * iy;
  if (incx != 1) {
    const long ix = incx, kx = incx > 0 ? 0 : -(static_cast<long>(m) - 1) * ix;
    for (long j = 0, jy = ky; j < n; ++j, jy += iy) {
      if (y[jy] == 0.0) continue;
      const double temp = alpha * y[jy];
      double* col = a + j * ld;
      for (long i = 0, p = kx; i < m; ++i, p += ix) col[i] = col[i] + x[p] * temp;
    }
    return;
  }
  if (!teamWorth(m, n)) {
    rankOne(m, n, alpha, x, y, iy, ky, a, ld);
    return;
  }
  // Rows in whole cache lines per thread, every column of them.
#pragma omp parallel
  {
    long begin, end;
    partOf(m, 8, omp_get_thread_num(), omp_get_num_threads(), begin, end);
    if (end > begin) rankOne(static_cast<int>(end - begin), n, alpha, x + begin, y, iy, ky, a + begin, ld);
  }
}

bool serving() {
  return dlsym(RTLD_DEFAULT, "dgemv_") == reinterpret_cast<void*>(&dgemv_) &&
         dlsym(RTLD_DEFAULT, "dger_") == reinterpret_cast<void*>(&dger_);
}

}  // namespace NDenseKernels

extern "C" void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a,
                       const int* lda, const double* x, const int* incx, const double* beta, double* y,
                       const int* incy, std::size_t) {
  NDenseKernels::gemv(*trans, *m, *n, *alpha, a, *lda, x, *incx, *beta, y, *incy);
}

extern "C" void dger_(const int* m, const int* n, const double* alpha, const double* x, const int* incx,
                      const double* y, const int* incy, double* a, const int* lda) {
  NDenseKernels::ger(*m, *n, *alpha, x, *incx, y, *incy, a, *lda);
}
