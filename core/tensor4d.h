// CTensor4D: owning four-dimensional array, a stack of aSize tensors;
// element (x, y, z, a) at data[x + xSize*(y + ySize*(z + zSize*a))].
#ifndef CORE_TENSOR4D_H
#define CORE_TENSOR4D_H

#include <algorithm>
#include <cstddef>
#include <utility>

#include "core/exceptions.h"
#include "core/tensor.h"

// Owning storage for four-dimensional data, with x varying fastest. The sizes and the storage
// pointer change together only through setSize or assignment.
template <class T>
class CTensor4D {
 public:
  CTensor4D() = default;
  // The elements are left uninitialised for plain types. A size that is zero or negative keeps the
  // given sizes but allocates nothing.
  CTensor4D(int xSize, int ySize, int zSize, int aSize) { setSize(xSize, ySize, zSize, aSize); }
  CTensor4D(int xSize, int ySize, int zSize, int aSize, const T& value)
      : CTensor4D(xSize, ySize, zSize, aSize) {
    *this = value;
  }
  CTensor4D(const CTensor4D& other) : CTensor4D(other.mXSize, other.mYSize, other.mZSize, other.mASize) {
    std::copy(other.mData, other.mData + other.size(), mData);
  }
  // The source is left empty with all sizes 0, so its destructor frees nothing.
  CTensor4D(CTensor4D&& other) noexcept
      : mXSize(other.mXSize), mYSize(other.mYSize), mZSize(other.mZSize), mASize(other.mASize),
        mData(other.mData) {
    other.mXSize = other.mYSize = other.mZSize = other.mASize = 0;
    other.mData = nullptr;
  }
  virtual ~CTensor4D() { delete[] mData; }

  // The old contents are discarded, not kept, so setSize is no resize-and-preserve.
  void setSize(int xSize, int ySize, int zSize, int aSize) {
    delete[] mData;
    mData = nullptr;
    mXSize = xSize;
    mYSize = ySize;
    mZSize = zSize;
    mASize = aSize;
    if (size() > 0) mData = new T[size()];
  }

  CTensor4D& operator=(const CTensor4D& other) {
    if (this == &other) return *this;
    // Storage is reused when the element count matches, even if the shape differs. A 2x3x1x1
    // target can take a 3x2x1x1 source without reallocating and simply adopts the new sizes.
    if (size() != other.size() || mData == nullptr) {
      setSize(other.mXSize, other.mYSize, other.mZSize, other.mASize);
    } else {
      mXSize = other.mXSize;
      mYSize = other.mYSize;
      mZSize = other.mZSize;
      mASize = other.mASize;
    }
    std::copy(other.mData, other.mData + other.size(), mData);
    return *this;
  }
  CTensor4D& operator=(const T& value) {
    std::fill(mData, mData + size(), value);
    return *this;
  }

  // Block copies; x, y and z sizes must agree, the block index is not checked.
  void getTensor3D(CTensor<T>& t, int a) const {
    check(t);
    // Example: with sizes 4x3x2, one block holds 24 elements, and block a = 2 occupies elements 48
    // to 71.
    const std::size_t block = static_cast<std::size_t>(mXSize) * mYSize * mZSize;
    std::copy(mData + block * a, mData + block * (a + 1), t.data());
  }
  void putTensor3D(CTensor<T>& t, int a) {
    check(t);
    const std::size_t block = static_cast<std::size_t>(mXSize) * mYSize * mZSize;
    std::copy(t.data(), t.data() + block, mData + block * a);
  }

  T& operator()(int x, int y, int z, int a) { return mData[index(x, y, z, a)]; }
  const T& operator()(int x, int y, int z, int a) const { return mData[index(x, y, z, a)]; }
  int xSize() const { return mXSize; }
  int ySize() const { return mYSize; }
  int zSize() const { return mZSize; }
  int aSize() const { return mASize; }
  std::size_t size() const {
    // Any size that is zero or negative makes the tensor empty. The product is formed in size_t,
    // so large sizes don't overflow int.
    if (mXSize <= 0 || mYSize <= 0 || mZSize <= 0 || mASize <= 0) return 0;
    return static_cast<std::size_t>(mXSize) * mYSize * mZSize * mASize;
  }
  T* data() const { return mData; }

 protected:
  void check(const CTensor<T>& t) const {
    if (t.xSize() != mXSize || t.ySize() != mYSize || t.zSize() != mZSize)
      throw ETensor4DIncompatibleSize(t.xSize(), t.ySize(), t.zSize(), mXSize, mYSize, mZSize);
  }
  // Example: with sizes 4x3x2, element (1, 2, 1, 1) is at 1 + 4*(2 + 3*(1 + 2*1)) = 45. Indices
  // are not checked.
  std::ptrdiff_t index(int x, int y, int z, int a) const {
    return x + static_cast<std::ptrdiff_t>(mXSize) *
                   (y + static_cast<std::ptrdiff_t>(mYSize) * (z + static_cast<std::ptrdiff_t>(mZSize) * a));
  }

  int mXSize = 0;
  int mYSize = 0;
  int mZSize = 0;
  int mASize = 0;
  T* mData = nullptr;
};

#endif  // CORE_TENSOR4D_H
