// CTensor: owning three-dimensional array, a stack of zSize planes;
// element (x, y, z) at data[x + xSize*(y + ySize*z)].
#ifndef CORE_TENSOR_H
#define CORE_TENSOR_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "core/matrix.h"

template <class T>
class CTensor {
 public:
  CTensor() = default;
  CTensor(int xSize, int ySize, int zSize)
      : mXSize(xSize), mYSize(ySize), mZSize(zSize), mData(allocate(xSize, ySize, zSize)) {}
  CTensor(int xSize, int ySize, int zSize, const T& value) : CTensor(xSize, ySize, zSize) {
    *this = value;
  }
  CTensor(const CTensor& other) : CTensor(other.mXSize, other.mYSize, other.mZSize) {
    std::copy(other.mData, other.mData + other.size(), mData);
  }
  CTensor(CTensor&& other) noexcept
      : mXSize(other.mXSize), mYSize(other.mYSize), mZSize(other.mZSize), mData(other.mData) {
    other.mXSize = other.mYSize = other.mZSize = 0;
    other.mData = nullptr;
  }
  virtual ~CTensor() { delete[] mData; }

  // Releases the old storage; the new elements are uninitialised.
  void setSize(int xSize, int ySize, int zSize) {
    delete[] mData;
    mData = nullptr;
    mXSize = xSize;
    mYSize = ySize;
    mZSize = zSize;
    mData = allocate(xSize, ySize, zSize);
  }

  // Keeps the target's array when the element count is unchanged.
  CTensor& operator=(const CTensor& other) {
    if (this == &other) return *this;
    if (other.mData == nullptr) {
      setSize(0, 0, 0);
      return *this;
    }
    if (size() != other.size() || mData == nullptr) {
      setSize(other.mXSize, other.mYSize, other.mZSize);
    } else {
      mXSize = other.mXSize;
      mYSize = other.mYSize;
      mZSize = other.mZSize;
    }
    std::copy(other.mData, other.mData + other.size(), mData);
    return *this;
  }
  CTensor& operator=(CTensor&& other) noexcept {
    if (this != &other) {
      delete[] mData;
      mXSize = other.mXSize;
      mYSize = other.mYSize;
      mZSize = other.mZSize;
      mData = other.mData;
      other.mXSize = other.mYSize = other.mZSize = 0;
      other.mData = nullptr;
    }
    return *this;
  }
  CTensor& operator=(const T& value) {
    std::fill(mData, mData + size(), value);
    return *this;
  }

  // Plane copies; the x and y sizes must agree, the plane index is not checked.
  void getMatrix(CMatrix<T>& m, int z) const {
    if (m.xSize() != mXSize || m.ySize() != mYSize)
      throw ETensorIncompatibleSize(m.xSize(), m.ySize(), mXSize, mYSize);
    const std::size_t plane = static_cast<std::size_t>(mXSize) * mYSize;
    std::copy(mData + plane * z, mData + plane * (z + 1), m.data());
  }
  void putMatrix(CMatrix<T>& m, int z) {
    if (m.xSize() != mXSize || m.ySize() != mYSize)
      throw ETensorIncompatibleSize(m.xSize(), m.ySize(), mXSize, mYSize);
    const std::size_t plane = static_cast<std::size_t>(mXSize) * mYSize;
    std::copy(m.data(), m.data() + plane, mData + plane * z);
  }

  T& operator()(int x, int y, int z) {
    return mData[x + static_cast<std::ptrdiff_t>(mXSize) * (y + static_cast<std::ptrdiff_t>(mYSize) * z)];
  }
  const T& operator()(int x, int y, int z) const {
    return mData[x + static_cast<std::ptrdiff_t>(mXSize) * (y + static_cast<std::ptrdiff_t>(mYSize) * z)];
  }
  int xSize() const { return mXSize; }
  int ySize() const { return mYSize; }
  int zSize() const { return mZSize; }
  std::size_t size() const {
    if (mXSize <= 0 || mYSize <= 0 || mZSize <= 0) return 0;
    return static_cast<std::size_t>(mXSize) * mYSize * mZSize;
  }
  T* data() const { return mData; }

  // Netpbm input (float tensors) and output (float and unsigned char
  // tensors), core/netpbm.cpp.
  void readFromPPM(const char* name);
  void readFromPGM(const char* name);
  void readFromImage(const char* name);
  void writeToPPM(const char* name) const;
  void writeToPGM(const char* name) const;
  void writeToImage(const char* name);

  // Resampling and drawing of float tensors, core/resample.cpp.
  void downsample(int newX, int newY);
  void downsample(int newX, int newY, CMatrix<float>& weights);
  void downsample(int newX, int newY, CTensor<float>& weights);
  void upsampleBilinear(int newX, int newY);
  void drawLine(int x1, int y1, int x2, int y2, float r, float g, float b);

 protected:
  static T* allocate(int xSize, int ySize, int zSize) {
    if (xSize <= 0 || ySize <= 0 || zSize <= 0) return nullptr;
    return new T[static_cast<std::size_t>(xSize) * ySize * zSize];
  }

  int mXSize = 0;
  int mYSize = 0;
  int mZSize = 0;
  T* mData = nullptr;
};

// Readers exist for float tensors only (core/netpbm.cpp).
template <>
void CTensor<float>::readFromPPM(const char* name);
template <>
void CTensor<float>::readFromPGM(const char* name);
template <>
void CTensor<float>::readFromImage(const char* name);

// Resampling and drawing exist for float tensors only (core/resample.cpp).
template <>
void CTensor<float>::downsample(int newX, int newY);
template <>
void CTensor<float>::downsample(int newX, int newY, CMatrix<float>& weights);
template <>
void CTensor<float>::downsample(int newX, int newY, CTensor<float>& weights);
template <>
void CTensor<float>::upsampleBilinear(int newX, int newY);
template <>
void CTensor<float>::drawLine(int x1, int y1, int x2, int y2, float r, float g, float b);

// The area reductions of image to each of sizes, each equal to
// image.downsample(w, h) (an unchanged size gives a copy). The image is read
// once for all sizes, which makes a whole pyramid cheap.
std::vector<CTensor<float>> downsampleToSizes(const CTensor<float>& image,
                                              const std::vector<std::pair<int, int>>& sizes);
#endif  // CORE_TENSOR_H
