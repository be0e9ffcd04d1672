// CMatrix: owning two-dimensional array, element (x, y) at data[x + y*xSize].
#ifndef CORE_MATRIX_H
#define CORE_MATRIX_H

#include <algorithm>
#include <cstddef>
#include <utility>

#include "core/exceptions.h"

template <class T>
class CMatrix {
 public:
  CMatrix() = default;
  // A zero or negative size allocates nothing and leaves mData null; the sizes are stored as
  // given.
  CMatrix(int xSize, int ySize) : mXSize(xSize), mYSize(ySize), mData(allocate(xSize, ySize)) {}
  CMatrix(int xSize, int ySize, const T& value) : CMatrix(xSize, ySize) { *this = value; }
  // Copies exactly elements() values into new storage of the same sizes.
  CMatrix(const CMatrix& other) : CMatrix(other.mXSize, other.mYSize) {
    std::copy(other.mData, other.mData + other.elements(), mData);
  }
  // The source is left as an empty matrix, so its destructor frees nothing.
  CMatrix(CMatrix&& other) noexcept
      : mXSize(other.mXSize), mYSize(other.mYSize), mData(other.mData) {
    other.mXSize = other.mYSize = 0;
    other.mData = nullptr;
  }
  virtual ~CMatrix() { delete[] mData; }

  // Releases the old storage; the new elements are uninitialised (default
  // constructed for class types).
  void setSize(int xSize, int ySize) {
    delete[] mData;
    // Nulling first keeps the destructor from freeing the old block twice if allocate throws.
    mData = nullptr;
    mXSize = xSize;
    mYSize = ySize;
    mData = allocate(xSize, ySize);
  }

  // Always reallocates to the source's sizes.
  CMatrix& operator=(const CMatrix& other) {
    // Without this check setSize would free the source's storage before copying from it.
    if (this == &other) return *this;
    setSize(other.mXSize, other.mYSize);
    std::copy(other.mData, other.mData + other.elements(), mData);
    return *this;
  }
  CMatrix& operator=(CMatrix&& other) noexcept {
    if (this != &other) {
      delete[] mData;
      mXSize = other.mXSize;
      mYSize = other.mYSize;
      mData = other.mData;
      other.mXSize = other.mYSize = 0;
      other.mData = nullptr;
    }
    return *this;
  }
  // Fills within the current sizes without resizing.
  CMatrix& operator=(const T& value) {
    std::fill(mData, mData + elements(), value);
    return *this;
  }

  // this = this * B; B.ySize must equal this->xSize (x is the column index).
  CMatrix& operator*=(const CMatrix& B) {
    // multiply reads *this while it builds a fresh matrix, which is then moved in, releasing the
    // old storage.
    CMatrix result = multiply(*this, B);
    *this = std::move(result);
    return *this;
  }

  // Widening y keeps y * mXSize from overflowing int; indices are not bounds-checked.
  T& operator()(int x, int y) { return mData[x + static_cast<std::ptrdiff_t>(y) * mXSize]; }
  const T& operator()(int x, int y) const {
    return mData[x + static_cast<std::ptrdiff_t>(y) * mXSize];
  }
  int xSize() const { return mXSize; }
  int ySize() const { return mYSize; }
  // An int product; elements() clamps negative sizes to 0 and counts in size_t.
  int size() const { return mXSize * mYSize; }
  T* data() const { return mData; }

  // Resampling and drawing of float matrices (core/resample.cpp).
  void downsample(int newX, int newY);
  void downsample(int newX, int newY, CMatrix<float>& weights);
  void upsample(int newX, int newY);
  // Grey image output of float matrices (core/netpbm.cpp).
  void writeToPGM(const char* name) const;
  void writeToImage(const char* name);

  static CMatrix multiply(const CMatrix& A, const CMatrix& B) {
    // A's columns (mXSize) must equal B's rows (mYSize); the exception gets both shapes as columns
    // x rows.
    if (B.mYSize != A.mXSize) throw EIncompatibleMatrices(A.mXSize, A.mYSize, B.mXSize, B.mYSize);
    // The result takes B's columns and A's rows and starts at T(0) because the loop adds into it.
    CMatrix result(B.mXSize, A.mYSize, T(0));
    // With k between y and x, the inner loop walks B and the result along rows, in memory order.
    for (int y = 0; y < A.mYSize; ++y)
      for (int k = 0; k < A.mXSize; ++k) {
        const T a = A(k, y);
        for (int x = 0; x < B.mXSize; ++x) result(x, y) += a * B(x, k);
      }
    return result;
  }

 protected:
  std::size_t elements() const { return static_cast<std::size_t>(mXSize > 0 ? mXSize : 0) * (mYSize > 0 ? mYSize : 0); }
  static T* allocate(int xSize, int ySize) {
    const std::size_t n = static_cast<std::size_t>(xSize > 0 ? xSize : 0) * (ySize > 0 ? ySize : 0);
    // A size of 0 gives null rather than a zero-length array, which the tests check through
    // data().
    return n > 0 ? new T[n] : nullptr;
  }

  int mXSize = 0;
  int mYSize = 0;
  T* mData = nullptr;
};

template <class T>
CMatrix<T> operator*(const CMatrix<T>& A, const CMatrix<T>& B) {
  return CMatrix<T>::multiply(A, B);
}

// Grey output exists for float matrices only (core/netpbm.cpp).
template <>
void CMatrix<float>::writeToPGM(const char* name) const;
template <>
void CMatrix<float>::writeToImage(const char* name);

// Resampling exists for float matrices only (core/resample.cpp).
template <>
void CMatrix<float>::downsample(int newX, int newY);
template <>
void CMatrix<float>::downsample(int newX, int newY, CMatrix<float>& weights);
template <>
void CMatrix<float>::upsample(int newX, int newY);

#endif  // CORE_MATRIX_H
