// One-dimensional filter masks and separable filtering of vectors, matrices
// and tensors: mask correlation with mirrored borders, moving-average box
// filters and a recursive Gaussian smoother.
//
// Masks:
//   CSmooth<T>(sigma, precision)  sampled Gaussian, normalised to sum 1
//   CDerivative<T>(size)          first derivative, sizes 2 ... 10
//   CGauss<T>(size, order)        binomial mask, optionally differentiated
//
// Filtering (NFilter::filter): the axis is chosen by the position of the mask
// among the arguments; the int arguments in the other positions are
// placeholders. Output x along the axis is
//   sum over taps i = -delta ... size-1-delta of mask(i) * input(x + i),
// accumulated in single precision in that order (a correlation). Samples
// outside the axis are mirrored with the border sample repeated
// (-1 -> 0, -2 -> 1, n -> n-1, ...). The tensor passes run on OpenMP
// threads; every output value is computed by one thread in the fixed order,
// so the result does not depend on the number of threads.
#ifndef FILTER_FILTER_H
#define FILTER_FILTER_H

#include <cmath>
#include <vector>

#include "core/exceptions.h"
#include "core/matrix.h"
#include "core/tensor.h"
#include "core/vector.h"

// A mask of size() taps whose centre is stored at index delta(). Tap i, for
// i = -delta() ... size()-1-delta(), weighs the input sample x + i when the
// mask is applied at x; operator()(i) addresses taps by this offset, data()
// holds them from the leftmost tap on.
template <class T>
class CFilter : public CVector<T> {
 public:
  CFilter() = default;
  CFilter(int size, int delta) : CVector<T>(size, T(0)), mDelta(delta) {}

  int delta() const { return mDelta; }
  T& operator()(int tap) { return this->mData[tap + mDelta]; }
  const T& operator()(int tap) const { return this->mData[tap + mDelta]; }

 protected:
  int mDelta = 0;
};

namespace NFilter {
// Single-precision pi shared by the masks and the recursive smoother.
constexpr float kPi = 3.1415927f;
}  // namespace NFilter

// Sampled Gaussian of standard deviation sigma reaching ceil(precision*sigma)
// taps to each side, normalised so that the taps sum to 1. A sigma that is not
// positive gives the identity mask (one tap of value 1).
template <class T>
class CSmooth : public CFilter<T> {
 public:
  CSmooth(float sigma, float precision) {
    if (!(sigma > 0.0f)) {
      makeIdentity();
      return;
    }
    float reach = std::ceil(precision * sigma);
    // Guards the float-to-int conversion against absurd parameters.
    if (!(reach >= 0.0f)) reach = 0.0f;
    if (reach > 1.0e6f) reach = 1.0e6f;
    const int delta = static_cast<int>(reach);
    this->setSize(2 * delta + 1);
    this->mDelta = delta;
    const double norm = std::sqrt(2.0 * static_cast<double>(NFilter::kPi)) * sigma;
    const double twoSigma2 = 2.0 * static_cast<double>(sigma) * sigma;
    for (int i = 0; i <= delta; ++i) {
      const T value = static_cast<T>(std::exp(-static_cast<double>(i) * i / twoSigma2) / norm);
      (*this)(-i) = value;
      (*this)(i) = value;
    }
    T sum = 0;
    for (int i = 0; i < this->mSize; ++i) sum += std::fabs(this->mData[i]);
    if (!(sum > T(0)) || !std::isfinite(sum)) {
      // Only a vanishing sigma gets here (the centre tap overflows).
      makeIdentity();
      return;
    }
    const T inv = T(1) / sum;
    for (int i = 0; i < this->mSize; ++i) this->mData[i] *= inv;
  }

 private:
  void makeIdentity() {
    this->setSize(1);
    this->mDelta = 0;
    this->mData[0] = T(1);
  }
};

// First-derivative mask of the given size (2 to 10). Odd sizes are central
// differences, even sizes estimate the derivative half a sample to the right
// of the centre tap. Other sizes throw EFilterNotAvailable.
template <class T>
class CDerivative : public CFilter<T> {
 public:
  explicit CDerivative(int size) {
    // Numerator and denominator of the taps from the leftmost on; every value
    // is a correctly rounded single-precision quotient of exact integers.
    static const float kTaps[9][10][2] = {
        {{-1, 1}, {1, 1}},
        {{-1, 2}, {0, 1}, {1, 2}},
        {{1, 24}, {-9, 8}, {9, 8}, {-1, 24}},
        {{1, 12}, {-2, 3}, {0, 1}, {2, 3}, {-1, 12}},
        {{-3, 640}, {25, 384}, {-75, 64}, {75, 64}, {-25, 384}, {3, 640}},
        {{-1, 60}, {3, 20}, {-3, 4}, {0, 1}, {3, 4}, {-3, 20}, {1, 60}},
        {{5, 7168}, {-49, 5120}, {245, 3072}, {-1225, 1024}, {1225, 1024}, {-245, 3072},
         {49, 5120}, {-5, 7168}},
        {{1, 280}, {-4, 105}, {1, 5}, {-4, 5}, {0, 1}, {4, 5}, {-1, 5}, {4, 105}, {-1, 280}},
        {{-35, 294912}, {405, 229376}, {-567, 40960}, {735, 8192}, {-19845, 16384},
         {19845, 16384}, {-735, 8192}, {567, 40960}, {-405, 229376}, {35, 294912}},
    };
    if (size < 2 || size > 10) throw EFilterNotAvailable(size);
    this->setSize(size);
    this->mDelta = (size - 1) / 2;
    for (int i = 0; i < size; ++i) {
      const float* q = kTaps[size - 2][i];
      this->mData[i] = static_cast<T>(q[0] / q[1]);
    }
  }
};

// Binomial mask of the given size, differentiated order times, normalised by
// the sum of absolute values and stored reversed (an odd order is positive
// for rising input). Requires 0 <= order < size, else EFilterNotAvailable.
template <class T>
class CGauss : public CFilter<T> {
 public:
  CGauss(int size, int order) {
    if (order < 0 || size - order < 1) throw EFilterNotAvailable(size);
    // Binomial row of length size - order; doubles hold the integers exactly
    // up to sizes far beyond any useful mask.
    std::vector<double> row(1, 1.0);
    for (int m = 1; m < size - order; ++m) {
      std::vector<double> next(m + 1);
      next[0] = row[0];
      for (int j = 1; j < m; ++j) next[j] = row[j - 1] + row[j];
      next[m] = row[m - 1];
      row.swap(next);
    }
    for (int o = 0; o < order; ++o) {
      const int m = static_cast<int>(row.size());
      std::vector<double> next(m + 1);
      next[0] = row[0];
      for (int j = 1; j < m; ++j) next[j] = row[j] - row[j - 1];
      next[m] = -row[m - 1];
      row.swap(next);
    }
    double sum = 0.0;
    for (double v : row) sum += std::fabs(v);
    this->setSize(size);
    this->mDelta = size / 2;
    for (int i = 0; i < size; ++i) this->mData[i] = static_cast<T>(row[size - 1 - i] / sum);
  }
};

namespace NFilter {

// Mask filtering. Source and destination must have equal sizes, otherwise
// EFilterIncompatibleSize (with the element counts) is thrown before anything
// is written. Passing the same object as source and destination filters in
// place. Lines shorter than the mask reach are mirrored repeatedly.
template <class T>
void filter(const CVector<T>& src, CVector<T>& dst, const CFilter<T>& mask);
template <class T>
void filter(const CMatrix<T>& src, CMatrix<T>& dst, const CFilter<T>& mask, int);
template <class T>
void filter(const CMatrix<T>& src, CMatrix<T>& dst, int, const CFilter<T>& mask);
template <class T>
void filter(const CTensor<T>& src, CTensor<T>& dst, const CFilter<T>& mask, int, int);
template <class T>
void filter(const CTensor<T>& src, CTensor<T>& dst, int, const CFilter<T>& mask, int);
template <class T>
void filter(const CTensor<T>& src, CTensor<T>& dst, int, int, const CFilter<T>& mask);
// In place, along x or y of every channel.
template <class T>
void filter(CTensor<T>& data, const CFilter<T>& mask, int, int);
template <class T>
void filter(CTensor<T>& data, int, const CFilter<T>& mask, int);

// Moving averages over an odd window (an even size is raised by one).
// Tensor forms: the window is clipped at the borders and the mean is taken
// over the samples inside. Matrix forms: samples outside are mirrored and the
// window sum is divided by the full window size. The destination is resized
// to the source's size. A size below 1 copies the source.
template <class T>
void boxFilterX(const CTensor<T>& src, CTensor<T>& dst, int size);
template <class T>
void boxFilterY(const CTensor<T>& src, CTensor<T>& dst, int size);
template <class T>
void boxFilterX(const CMatrix<T>& src, CMatrix<T>& dst, int size);
template <class T>
void boxFilterY(const CMatrix<T>& src, CMatrix<T>& dst, int size);

// Recursive (second-order causal plus anticausal) Gaussian smoothing in
// place, at constant cost per sample for any sigma. A sigma that is not
// positive leaves the data unchanged.
template <class T>
void recursiveSmoothX(CMatrix<T>& data, float sigma);
template <class T>
void recursiveSmoothY(CMatrix<T>& data, float sigma);
template <class T>
void recursiveSmoothX(CTensor<T>& data, float sigma);
template <class T>
void recursiveSmoothY(CTensor<T>& data, float sigma);

}  // namespace NFilter

// The operations are compiled once, for float, in filter/filter.cpp.
#define FILTER_DECLARE_INSTANCES(T)                                                     \
  extern template void NFilter::filter(const CVector<T>&, CVector<T>&, const CFilter<T>&); \
  extern template void NFilter::filter(const CMatrix<T>&, CMatrix<T>&, const CFilter<T>&, int); \
  extern template void NFilter::filter(const CMatrix<T>&, CMatrix<T>&, int, const CFilter<T>&); \
  extern template void NFilter::filter(const CTensor<T>&, CTensor<T>&, const CFilter<T>&, int, \
                                       int);                                            \
  extern template void NFilter::filter(const CTensor<T>&, CTensor<T>&, int, const CFilter<T>&, \
                                       int);                                            \
  extern template void NFilter::filter(const CTensor<T>&, CTensor<T>&, int, int,            \
                                       const CFilter<T>&);                              \
  extern template void NFilter::filter(CTensor<T>&, const CFilter<T>&, int, int);          \
  extern template void NFilter::filter(CTensor<T>&, int, const CFilter<T>&, int);          \
  extern template void NFilter::boxFilterX(const CTensor<T>&, CTensor<T>&, int);           \
  extern template void NFilter::boxFilterY(const CTensor<T>&, CTensor<T>&, int);           \
  extern template void NFilter::boxFilterX(const CMatrix<T>&, CMatrix<T>&, int);           \
  extern template void NFilter::boxFilterY(const CMatrix<T>&, CMatrix<T>&, int);           \
  extern template void NFilter::recursiveSmoothX(CMatrix<T>&, float);                      \
  extern template void NFilter::recursiveSmoothY(CMatrix<T>&, float);                      \
  extern template void NFilter::recursiveSmoothX(CTensor<T>&, float);                      \
  extern template void NFilter::recursiveSmoothY(CTensor<T>&, float);

FILTER_DECLARE_INSTANCES(float)
#undef FILTER_DECLARE_INSTANCES

#endif  // FILTER_FILTER_H
