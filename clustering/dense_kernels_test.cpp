#include <dlfcn.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "clustering/dense_kernels.h"

namespace {

using Gemv = void (*)(const char*, const int*, const int*, const double*, const double*, const int*, const double*,
                      const int*, const double*, double*, const int*, std::size_t);

// The reference library's own dgemv (not the one the process resolves to).
Gemv referenceGemv() {
  static Gemv f = [] {
    void* h = dlopen("libblas.so.3", RTLD_NOW | RTLD_LOCAL);
    return h ? reinterpret_cast<Gemv>(dlsym(h, "dgemv_")) : nullptr;
  }();
  return f;
}

// The dgemv the eigensolver's calls reach.
Gemv processGemv() { return reinterpret_cast<Gemv>(dlsym(RTLD_DEFAULT, "dgemv_")); }

using Ger = void (*)(const int*, const int*, const double*, const double*, const int*, const double*, const int*,
                     double*, const int*);

Ger referenceGer() {
  static Ger f = [] {
    void* h = dlopen("libblas.so.3", RTLD_NOW | RTLD_LOCAL);
    return h ? reinterpret_cast<Ger>(dlsym(h, "dger_")) : nullptr;
  }();
  return f;
}

Ger processGer() { return reinterpret_cast<Ger>(dlsym(RTLD_DEFAULT, "dger_")); }

// Thread counts every call runs with: one, and teams that split the
// outputs unevenly.
const int kThreadCounts[] = {1, 2, 3};

struct Call {
  char trans;
  int m, n, ldaExtra, incx, incy;
  double alpha, beta;
};

// Values with exact zeros of both signs among them; special adds
// infinities and NaNs.
std::vector<double> fill(std::size_t count, unsigned seed, bool special) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(count);
  for (double& d : v) {
    const unsigned r = rng() % 64;
    if (r == 0)
      d = 0.0;
    else if (r == 1)
      d = -0.0;
    else if (special && r == 2)
      d = std::numeric_limits<double>::infinity();
    else if (special && r == 3)
      d = -std::numeric_limits<double>::infinity();
    else if (special && r == 4)
      d = std::numeric_limits<double>::quiet_NaN();
    else
      d = u(rng) * std::ldexp(1.0, static_cast<int>(rng() % 41) - 20);
  }
  return v;
}

std::uint64_t bitsOf(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// Runs call through f on fixed data; returns y.
std::vector<double> run(Gemv f, const Call& c, bool special) {
  const bool plain = c.trans == 'N' || c.trans == 'n';
  const int lda = std::max(1, c.m + c.ldaExtra);
  const int lenx = plain ? c.n : c.m, leny = plain ? c.m : c.n;
  const std::vector<double> a = fill(static_cast<std::size_t>(lda) * std::max(1, c.n), 1, special);
  const std::vector<double> x = fill(static_cast<std::size_t>(std::max(1, lenx)) * std::abs(c.incx), 2, special);
  std::vector<double> y = fill(static_cast<std::size_t>(std::max(1, leny)) * std::abs(c.incy), 3, special);
  f(&c.trans, &c.m, &c.n, &c.alpha, a.data(), &lda, x.data(), &c.incx, &c.beta, y.data(), &c.incy, 1);
  return y;
}

void expectSame(const Call& c, bool special) {
  const std::vector<double> ref = run(referenceGemv(), c, special);
  const std::vector<double> ours = run(processGemv(), c, special);
  ASSERT_EQ(ours.size(), ref.size());
  for (std::size_t i = 0; i < ref.size(); ++i) {
    if (special && std::isnan(ref[i])) {
      EXPECT_TRUE(std::isnan(ours[i])) << "y[" << i << "]";
      continue;
    }
    EXPECT_EQ(bitsOf(ours[i]), bitsOf(ref[i]))
        << c.trans << " m " << c.m << " n " << c.n << " inc " << c.incx << "," << c.incy << " alpha " << c.alpha
        << " beta " << c.beta << " threads " << omp_get_max_threads() << " y[" << i << "] " << ours[i]
        << " vs " << ref[i];
  }
}

// The calls of the Lanczos iteration (orthogonalisation against j basis
// vectors, the restart's rotation of the basis, the Householder steps of
// the eigenvector extraction), odd sizes around the block widths,
// negative and non-unit increments, and alpha, beta 0, 1, -1 and others.
const Call kCalls[] = {
    {'T', 1213, 37, 0, 1, 1, 1.0, 0.0},    {'N', 1213, 37, 0, 1, 1, -1.0, 1.0},
    {'N', 1213, 200, 0, 1, 1, 1.0, 0.0},   {'N', 301, 9, 3, 1, 1, 1.0, 0.0},
    {'T', 301, 9, 3, 1, 1, 1.0, 0.0},      {'T', 1, 1, 0, 1, 1, 1.0, 0.0},
    {'N', 1, 1, 0, 1, 1, 1.0, 1.0},        {'T', 7, 15, 2, 1, 1, 0.5, 2.5},
    {'N', 7, 15, 2, 1, 1, -0.75, -1.0},    {'t', 13, 3, 0, -2, 3, -1.0, 1.0},
    {'n', 13, 3, 0, -2, 3, 1.0, 0.0},      {'C', 5, 11, 1, 3, -1, 2.0, 0.0},
    {'N', 17, 5, 0, 2, -2, 1.0, -1.0},     {'T', 17, 5, 0, 1, -2, 1.0, 1.0},
    {'N', 9, 4, 0, 1, 1, 0.0, 0.5},        {'T', 9, 4, 0, 1, 1, 0.0, 0.0},
    {'N', 9, 4, 0, 1, 1, 0.0, 1.0},        {'N', 0, 4, 0, 1, 1, 1.0, 0.0},
    {'T', 6, 0, 0, 1, 1, 1.0, 0.0},        {'T', 33, 8, 0, 1, 1, 1.0, 0.0},
    {'N', 33, 8, 0, 1, 1, 1.0, 0.0},       {'T', 64, 17, 1, 1, 1, -1.0, 0.25},
    // Shapes large enough for a team: the basis of a Lanczos run.
    {'T', 4099, 200, 0, 1, 1, 1.0, 0.0},   {'N', 4099, 200, 0, 1, 1, 1.0, 0.0},
    {'T', 4099, 13, 5, 1, 1, -1.0, 1.0},   {'N', 5001, 9, 1, 1, 1, -1.0, 1.0},
    {'T', 2053, 101, 0, 1, -1, 0.5, -2.0}, {'N', 2053, 101, 0, -1, 1, 2.0, 0.5},
};

struct GerCall {
  int m, n, ldaExtra, incx, incy;
  double alpha;
};

// The rank-one steps of the eigenvector extraction (the basis times one
// Householder reflector at a time), odd sizes, negative and non-unit
// increments, alpha 0 and the quick returns.
const GerCall kGerCalls[] = {
    {4099, 200, 0, 1, 1, -1.25}, {4099, 199, 3, 1, 1, -0.5}, {2053, 17, 0, 1, -1, 1.0},
    {1213, 37, 1, 1, 1, 1.0},    {301, 9, 3, 1, 1, -1.0},    {13, 3, 0, -2, 3, 2.0},
    {17, 5, 1, 3, -2, -0.75},    {1, 1, 0, 1, 1, 1.0},       {9, 4, 0, 1, 1, 0.0},
    {0, 4, 0, 1, 1, 1.0},        {6, 0, 0, 1, 1, 1.0},       {7000, 5, 0, 1, 1, 3.0},
};

// Runs call through f on fixed data; returns a.
std::vector<double> runGer(Ger f, const GerCall& c, bool special) {
  const int lda = std::max(1, c.m + c.ldaExtra);
  std::vector<double> a = fill(static_cast<std::size_t>(lda) * std::max(1, c.n), 4, special);
  const std::vector<double> x = fill(static_cast<std::size_t>(std::max(1, c.m)) * std::abs(c.incx), 5, special);
  const std::vector<double> y = fill(static_cast<std::size_t>(std::max(1, c.n)) * std::abs(c.incy), 6, special);
  f(&c.m, &c.n, &c.alpha, x.data(), &c.incx, y.data(), &c.incy, a.data(), &lda);
  return a;
}

void expectSameGer(const GerCall& c, bool special) {
  const std::vector<double> ref = runGer(referenceGer(), c, special);
  const std::vector<double> ours = runGer(processGer(), c, special);
  ASSERT_EQ(ours.size(), ref.size());
  for (std::size_t i = 0; i < ref.size(); ++i) {
    if (special && std::isnan(ref[i])) {
      EXPECT_TRUE(std::isnan(ours[i])) << "a[" << i << "]";
      continue;
    }
    ASSERT_EQ(bitsOf(ours[i]), bitsOf(ref[i])) << "m " << c.m << " n " << c.n << " inc " << c.incx << ","
                                               << c.incy << " alpha " << c.alpha << " threads "
                                               << omp_get_max_threads() << " a[" << i << "] " << ours[i]
                                               << " vs " << ref[i];
  }
}

TEST(DenseKernels, ArpackResolvesToOurs) {
  // In a program linked with the clustering library the eigensolver's
  // calls land here, not in the reference library.
  EXPECT_TRUE(NDenseKernels::serving());
}

TEST(DenseKernels, SameBitsAsReferenceOnEveryVectorPathAndThreadCount) {
  if (!referenceGemv() || !referenceGer()) GTEST_SKIP() << "libblas.so.3 not found";
  // Each instruction set in a child of its own: the choice is made once per
  // process, so the child is a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* path : {"default", "avx2", "avx512f"}) {
    EXPECT_EXIT(
        {
          setenv("MOTIONSEG_VECTOR_PATH", path, 1);
          for (int threads : kThreadCounts) {
            omp_set_num_threads(threads);
            for (const Call& c : kCalls) {
              expectSame(c, false);
              expectSame(c, true);
            }
            for (const GerCall& c : kGerCalls) {
              expectSameGer(c, false);
              expectSameGer(c, true);
            }
          }
          std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "")
        << "vector path " << path;
  }
}

// A child forked after the parent's threads ran cannot start a team of its
// own: large calls there stay on one thread, with the same bits, instead of
// waiting for threads the child does not have.
TEST(DenseKernels, ForkedChildrenComputeOnOneThread) {
  if (!referenceGemv() || !referenceGer()) GTEST_SKIP() << "libblas.so.3 not found";
  const Call product = {'T', 4099, 200, 0, 1, 1, 1.0, 0.0};
  const GerCall update = {4099, 200, 0, 1, 1, -1.25};
  const int saved = omp_get_max_threads();
  omp_set_num_threads(3);
  const std::vector<double> y = run(processGemv(), product, false);  // the parent's team runs
  const pid_t pid = fork();
  if (pid == 0) {
    const bool same = run(processGemv(), product, false) == y &&
                      runGer(processGer(), update, false) == runGer(referenceGer(), update, false);
    _exit(same ? 0 : 1);
  }
  omp_set_num_threads(saved);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(DenseKernels, BadArgumentsGoToTheErrorHandler) {
  // The reference reports the first bad argument by its number and stops.
  const double a[4] = {1, 2, 3, 4}, x[2] = {1, 1};
  double y[2] = {0, 0};
  struct Bad {
    char trans;
    int m, n, lda, incx, incy;
    const char* number;
  };
  const Bad bad[] = {{'X', 2, 2, 2, 1, 1, "1"}, {'N', -1, 2, 2, 1, 1, "2"}, {'T', 2, -1, 2, 1, 1, "3"},
                     {'N', 2, 2, 1, 1, 1, "6"},  {'N', 2, 2, 2, 0, 1, "8"},  {'T', 2, 2, 2, 1, 0, "11"}};
  for (const Bad& b : bad)
    EXPECT_EXIT(
        {
          dup2(2, 1);  // the handler writes to standard output
          NDenseKernels::gemv(b.trans, b.m, b.n, 1.0, a, b.lda, x, b.incx, 0.0, y, b.incy);
        },
                ::testing::ExitedWithCode(0), std::string("DGEMV +parameter number +") + b.number + " ")
        << "argument " << b.number;
  struct BadGer {
    int m, n, incx, incy, lda;
    const char* number;
  };
  const BadGer badGer[] = {{-1, 2, 1, 1, 2, "1"}, {2, -1, 1, 1, 2, "2"}, {2, 2, 0, 1, 2, "5"},
                           {2, 2, 1, 0, 2, "7"},  {2, 2, 1, 1, 1, "9"}};
  for (const BadGer& b : badGer)
    EXPECT_EXIT(
        {
          dup2(2, 1);
          NDenseKernels::ger(b.m, b.n, 1.0, x, b.incx, x, b.incy, y, b.lda);
        },
        ::testing::ExitedWithCode(0), std::string("DGER +parameter number +") + b.number + " ")
        << "argument " << b.number;
}

}  // namespace
