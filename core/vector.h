// CVector: owning one-dimensional numeric array.
#ifndef CORE_VECTOR_H
#define CORE_VECTOR_H

#include <algorithm>
#include <utility>

template <class T>
class CVector {
 public:
  CVector() = default;
  // Allocates size elements; their values are uninitialised for plain types.
  explicit CVector(int size) : mSize(size), mData(size > 0 ? new T[size] : nullptr) {}
  CVector(int size, const T& value) : CVector(size) { std::fill(mData, mData + mSize, value); }
  CVector(const CVector& other) : CVector(other.mSize) {
    std::copy(other.mData, other.mData + mSize, mData);
  }
  CVector(CVector&& other) noexcept : mSize(other.mSize), mData(other.mData) {
    other.mSize = 0;
    other.mData = nullptr;
  }
  virtual ~CVector() { delete[] mData; }

  // Releases the old storage; the new elements are uninitialised.
  void setSize(int size) {
    delete[] mData;
    mSize = size;
    mData = size > 0 ? new T[size] : nullptr;
  }

  // Reallocates only when the sizes differ, then assigns element by element.
  CVector& operator=(const CVector& other) {
    if (this == &other) return *this;
    if (mSize != other.mSize) setSize(other.mSize);
    std::copy(other.mData, other.mData + mSize, mData);
    return *this;
  }
  CVector& operator=(CVector&& other) noexcept {
    if (this != &other) {
      delete[] mData;
      mSize = other.mSize;
      mData = other.mData;
      other.mSize = 0;
      other.mData = nullptr;
    }
    return *this;
  }
  CVector& operator=(const T& value) {
    std::fill(mData, mData + mSize, value);
    return *this;
  }

  T& operator()(int i) { return mData[i]; }
  const T& operator()(int i) const { return mData[i]; }
  int size() const { return mSize; }
  T* data() const { return mData; }

 protected:
  int mSize = 0;
  T* mData = nullptr;
};

#endif  // CORE_VECTOR_H
