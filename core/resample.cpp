// Resolution changes and line drawing for float matrices and tensors.
//
// The area-based reduction and enlargement treat an image as a piecewise
// constant function on unit pixels and work separably. Along one axis the
// walk over input and output pixels depends only on the two sizes, so it is
// computed once per axis and applied to every row (or, for the vertical pass,
// to whole rows at a time), which keeps the memory access linear.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "core/matrix.h"
#include "core/tensor.h"
#include "core/vector_path.h"

namespace {

// One step of a separable area walk: out[to] += weight * in[from].
struct Step {
  int from;
  int to;
  float weight;
};

// The area walk between a fine axis of `fine` pixels and a coarse axis of
// `coarse` <= fine pixels, with f = fine / coarse: c is the part of coarse
// pixel j still open, h the part of fine pixel k not yet used. A reduction
// reads the fine pixels and writes the coarse ones; an enlargement the
// reverse.
std::vector<Step> areaSteps(int fine, int coarse, bool reduce) {
  std::vector<Step> steps;
  const float f = static_cast<float>(fine) / static_cast<float>(coarse);
  auto step = [&](int j, int k, float weight) {
    steps.push_back(reduce ? Step{k, j, weight} : Step{j, k, weight});
  };
  int j = 0;
  int k = 0;
  float c = f;
  float h = 1.0f;
  while (j < coarse && k < fine) {
    if (c > 1.0f) {
      step(j, k, h);
      c -= h;
      ++k;
      h = 1.0f;
      if (c <= 0.0f) {
        ++j;
        c = f;
      }
    } else {
      step(j, k, c);
      ++j;
      h = 1.0f - c;
      c = f;
    }
  }
  return steps;
}

// Reduction of n input pixels to m <= n output pixels.
std::vector<Step> reductionSteps(int n, int m) { return areaSteps(n, m, true); }

// Enlargement of n input pixels to m >= n output pixels.
std::vector<Step> enlargementSteps(int n, int m) { return areaSteps(m, n, false); }

// Applies an x walk to every row of a width x height plane.
void applyAlongX(const float* in, int inWidth, float* out, int outWidth, int height,
                 const std::vector<Step>& steps) {
  for (int y = 0; y < height; ++y) {
    const float* src = in + static_cast<std::ptrdiff_t>(y) * inWidth;
    float* dst = out + static_cast<std::ptrdiff_t>(y) * outWidth;
    std::fill(dst, dst + outWidth, 0.0f);
    for (const Step& s : steps) dst[s.to] += s.weight * src[s.from];
  }
}

// The steps of a walk applied to whole lines of `width` values: line `to` of
// out gets weight times line `from` of in added.
MOTIONSEG_VECTOR_BODY void walkLinesBody(const Step* steps, std::size_t count, const float* in,
                                         float* out, int width) {
  for (std::size_t k = 0; k < count; ++k) {
    const Step& s = steps[k];
    const float* __restrict src = in + static_cast<std::ptrdiff_t>(s.from) * width;
    float* __restrict dst = out + static_cast<std::ptrdiff_t>(s.to) * width;
    const float weight = s.weight;
    for (int x = 0; x < width; ++x) dst[x] += weight * src[x];
  }
}
MOTIONSEG_VECTOR_KERNEL(walkLines)

// Applies a y walk to whole rows; every column sees the same operations in
// the same order as a per-column walk.
void applyAlongY(const float* in, float* out, int width, int outHeight,
                 const std::vector<Step>& steps) {
  std::fill(out, out + static_cast<std::ptrdiff_t>(width) * outHeight, 0.0f);
  walkLines(steps.data(), steps.size(), in, out, width);
}

std::string sizeText(int x, int y) { return std::to_string(x) + "x" + std::to_string(y); }

void checkTargetSize(const char* what, int oldX, int oldY, int newX, int newY, bool reduce) {
  const bool ok = oldX > 0 && oldY > 0 && newX > 0 && newY > 0 &&
                  (reduce ? (newX <= oldX && newY <= oldY) : (newX >= oldX && newY >= oldY));
  if (!ok)
    throw EInvalidArgument(std::string(what) + ": cannot " + (reduce ? "reduce " : "enlarge ") +
                           sizeText(oldX, oldY) + " to " + sizeText(newX, newY));
}

// Area-averaging reduction of one plane; returns the newX x newY result.
std::vector<float> areaReduce(const float* in, int xSize, int ySize, int newX, int newY) {
  std::vector<float> cur(in, in + static_cast<std::size_t>(xSize) * ySize);
  int width = xSize;
  if (newX != xSize) {
    std::vector<float> next(static_cast<std::size_t>(newX) * ySize);
    applyAlongX(cur.data(), xSize, next.data(), newX, ySize, reductionSteps(xSize, newX));
    cur.swap(next);
    width = newX;
  }
  if (newY != ySize) {
    std::vector<float> next(static_cast<std::size_t>(width) * newY);
    applyAlongY(cur.data(), next.data(), width, newY, reductionSteps(ySize, newY));
    cur.swap(next);
  }
  const float factor = static_cast<float>(static_cast<std::int64_t>(newX) * newY) /
                       static_cast<float>(static_cast<std::int64_t>(xSize) * ySize);
  for (float& v : cur) v *= factor;
  return cur;
}

// Weighted reduction of one plane by bilinear splatting.
void weightedReduce(const float* in, const float* weights, int xSize, int ySize, int newX,
                    int newY, float* out) {
  const std::size_t n = static_cast<std::size_t>(newX) * newY;
  std::vector<float> sum(n, 0.0f);
  std::vector<float> wsum(n, 0.0f);
  const float rx = static_cast<float>(newX) / static_cast<float>(xSize);
  const float ry = static_cast<float>(newY) / static_cast<float>(ySize);
  for (int y = 0; y < ySize; ++y) {
    const float py = static_cast<float>(y) * ry;
    const int ty = std::min(static_cast<int>(py), newY - 1);
    const float ay = py - static_cast<float>(ty);
    for (int x = 0; x < xSize; ++x) {
      const std::size_t i = static_cast<std::size_t>(x) + static_cast<std::size_t>(y) * xSize;
      const float w = weights[i];
      if (!(w > 0.0f)) continue;
      const float v = in[i];
      const float px = static_cast<float>(x) * rx;
      const int tx = std::min(static_cast<int>(px), newX - 1);
      const float ax = px - static_cast<float>(tx);
      const bool right = tx + 1 < newX;
      const bool down = ty + 1 < newY;
      auto splat = [&](int ox, int oy, float beta) {
        const std::size_t o = static_cast<std::size_t>(ox) + static_cast<std::size_t>(oy) * newX;
        sum[o] += v * w * beta;
        wsum[o] += w * beta;
      };
      splat(tx, ty, (1.0f - ax) * (1.0f - ay));
      if (right) splat(tx + 1, ty, ax * (1.0f - ay));
      if (down) splat(tx, ty + 1, (1.0f - ax) * ay);
      if (right && down) splat(tx + 1, ty + 1, ax * ay);
    }
  }
  for (std::size_t o = 0; o < n; ++o) out[o] = wsum[o] > 0.0f ? sum[o] / wsum[o] : 0.0f;
}

// Source index and weight of the second sample for one bilinear axis.
struct Tap {
  int i0;
  int i1;
  float a;
};

std::vector<Tap> bilinearTaps(int oldSize, int newSize) {
  std::vector<Tap> taps(newSize);
  const float ratio = static_cast<float>(oldSize) / static_cast<float>(newSize);
  for (int x = 0; x < newSize; ++x) {
    const float s = (static_cast<float>(x) + 0.5f) * ratio - 0.5f;
    if (s < 0.0f) {
      taps[x] = {0, 0, 0.0f};
    } else {
      const int i0 = std::min(static_cast<int>(s), oldSize - 1);
      taps[x] = {i0, std::min(i0 + 1, oldSize - 1), s - static_cast<float>(i0)};
    }
  }
  return taps;
}

}  // namespace

template <>
void CMatrix<float>::downsample(int newX, int newY) {
  checkTargetSize("CMatrix::downsample", mXSize, mYSize, newX, newY, true);
  if (newX == mXSize && newY == mYSize) return;
  std::vector<float> result = areaReduce(mData, mXSize, mYSize, newX, newY);
  setSize(newX, newY);
  std::copy(result.begin(), result.end(), mData);
}

template <>
void CMatrix<float>::downsample(int newX, int newY, CMatrix<float>& weights) {
  checkTargetSize("CMatrix::downsample", mXSize, mYSize, newX, newY, true);
  if (weights.xSize() != mXSize || weights.ySize() != mYSize)
    throw EInvalidArgument("CMatrix::downsample: weights of size " +
                           sizeText(weights.xSize(), weights.ySize()) + " for a matrix of size " +
                           sizeText(mXSize, mYSize));
  CMatrix<float> result(newX, newY);
  weightedReduce(mData, weights.data(), mXSize, mYSize, newX, newY, result.data());
  *this = std::move(result);
}

template <>
void CMatrix<float>::upsample(int newX, int newY) {
  checkTargetSize("CMatrix::upsample", mXSize, mYSize, newX, newY, false);
  if (newX == mXSize && newY == mYSize) return;
  std::vector<float> cur(mData, mData + elements());
  int width = mXSize;
  if (newX != mXSize) {
    std::vector<float> next(static_cast<std::size_t>(newX) * mYSize);
    applyAlongX(cur.data(), mXSize, next.data(), newX, mYSize, enlargementSteps(mXSize, newX));
    cur.swap(next);
    width = newX;
  }
  if (newY != mYSize) {
    std::vector<float> next(static_cast<std::size_t>(width) * newY);
    applyAlongY(cur.data(), next.data(), width, newY, enlargementSteps(mYSize, newY));
    cur.swap(next);
  }
  setSize(newX, newY);
  std::copy(cur.begin(), cur.end(), mData);
}

template <>
void CTensor<float>::downsample(int newX, int newY) {
  checkTargetSize("CTensor::downsample", mXSize, mYSize, newX, newY, true);
  if (newX == mXSize && newY == mYSize) return;
  CTensor<float> result(newX, newY, mZSize);
  const std::size_t inPlane = static_cast<std::size_t>(mXSize) * mYSize;
  const std::size_t outPlane = static_cast<std::size_t>(newX) * newY;
  for (int z = 0; z < mZSize; ++z) {
    std::vector<float> plane = areaReduce(mData + inPlane * z, mXSize, mYSize, newX, newY);
    std::copy(plane.begin(), plane.end(), result.data() + outPlane * z);
  }
  *this = std::move(result);
}

namespace {

typedef float v4f __attribute__((vector_size(16)));
typedef int v4i __attribute__((vector_size(16)));

// Transposes the 4 x 4 block at in (row stride inStride) into out (row
// stride outStride) in registers.
inline void transposeQuad(const float* in, std::ptrdiff_t inStride, float* out,
                          std::ptrdiff_t outStride) {
  v4f r[4];
  for (int k = 0; k < 4; ++k) std::memcpy(&r[k], in + k * inStride, sizeof r[k]);
  const v4f t0 = __builtin_shuffle(r[0], r[1], v4i{0, 4, 1, 5});
  const v4f t1 = __builtin_shuffle(r[0], r[1], v4i{2, 6, 3, 7});
  const v4f t2 = __builtin_shuffle(r[2], r[3], v4i{0, 4, 1, 5});
  const v4f t3 = __builtin_shuffle(r[2], r[3], v4i{2, 6, 3, 7});
  const v4f o[4] = {__builtin_shuffle(t0, t2, v4i{0, 1, 4, 5}), __builtin_shuffle(t0, t2, v4i{2, 3, 6, 7}),
                    __builtin_shuffle(t1, t3, v4i{0, 1, 4, 5}), __builtin_shuffle(t1, t3, v4i{2, 3, 6, 7})};
  for (int k = 0; k < 4; ++k) std::memcpy(out + k * outStride, &o[k], sizeof o[k]);
}

// Blocked transposition of a rows x cols plane (row-major) into cols x rows:
// 4 x 4 blocks in registers, the ragged edges element by element.
void transposePlane(const float* in, int rows, int cols, float* out) {
  constexpr int kBlock = 32;
  for (int r0 = 0; r0 < rows; r0 += kBlock)
    for (int c0 = 0; c0 < cols; c0 += kBlock) {
      const int r1 = std::min(rows, r0 + kBlock), c1 = std::min(cols, c0 + kBlock);
      const int r4 = r0 + (r1 - r0) / 4 * 4, c4 = c0 + (c1 - c0) / 4 * 4;
      for (int c = c0; c < c4; c += 4)
        for (int r = r0; r < r4; r += 4)
          transposeQuad(in + static_cast<std::ptrdiff_t>(r) * cols + c, cols,
                        out + static_cast<std::ptrdiff_t>(c) * rows + r, rows);
      for (int c = c0; c < c1; ++c)
        for (int r = c < c4 ? r4 : r0; r < r1; ++r)
          out[static_cast<std::ptrdiff_t>(c) * rows + r] = in[static_cast<std::ptrdiff_t>(r) * cols + c];
    }
}

}  // namespace

std::vector<CTensor<float>> downsampleToSizes(const CTensor<float>& image,
                                              const std::vector<std::pair<int, int>>& sizes) {
  const int xSize = image.xSize(), ySize = image.ySize(), zSize = image.zSize();
  for (const auto& size : sizes)
    checkTargetSize("downsampleToSizes", xSize, ySize, size.first, size.second, true);
  std::vector<CTensor<float>> results(sizes.size());
  if (sizes.empty()) return results;
  const std::size_t inPlane = static_cast<std::size_t>(xSize) * ySize;
  // The x walk of every row at once: with the plane transposed, one step of
  // the walk is a vector operation over all rows, in the same order per row.
  std::vector<float> transposed(inPlane), walked, rows;
  std::vector<std::vector<Step>> xSteps(sizes.size()), ySteps(sizes.size());
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    results[s].setSize(sizes[s].first, sizes[s].second, zSize);
    if (sizes[s].first != xSize) xSteps[s] = reductionSteps(xSize, sizes[s].first);
    if (sizes[s].second != ySize) ySteps[s] = reductionSteps(ySize, sizes[s].second);
  }
  for (int z = 0; z < zSize; ++z) {
    const float* in = image.data() + inPlane * z;
    transposePlane(in, ySize, xSize, transposed.data());
    for (std::size_t s = 0; s < sizes.size(); ++s) {
      const int newX = sizes[s].first, newY = sizes[s].second;
      const std::size_t outPlane = static_cast<std::size_t>(newX) * newY;
      float* out = results[s].data() + outPlane * z;
      if (newX == xSize && newY == ySize) {
        std::copy(in, in + inPlane, out);
        continue;
      }
      const float* cur = in;
      if (newX != xSize) {
        walked.assign(static_cast<std::size_t>(newX) * ySize, 0.0f);
        walkLines(xSteps[s].data(), xSteps[s].size(), transposed.data(), walked.data(), ySize);
        rows.resize(static_cast<std::size_t>(newX) * ySize);
        transposePlane(walked.data(), newX, ySize, rows.data());
        cur = rows.data();
      }
      if (newY != ySize) {
        applyAlongY(cur, out, newX, newY, ySteps[s]);
      } else {
        std::copy(cur, cur + outPlane, out);
      }
      const float factor = static_cast<float>(static_cast<std::int64_t>(newX) * newY) /
                           static_cast<float>(static_cast<std::int64_t>(xSize) * ySize);
      for (std::size_t i = 0; i < outPlane; ++i) out[i] *= factor;
    }
  }
  return results;
}

template <>
void CTensor<float>::downsample(int newX, int newY, CMatrix<float>& weights) {
  checkTargetSize("CTensor::downsample", mXSize, mYSize, newX, newY, true);
  if (weights.xSize() != mXSize || weights.ySize() != mYSize)
    throw EInvalidArgument("CTensor::downsample: weights of size " +
                           sizeText(weights.xSize(), weights.ySize()) + " for a tensor of size " +
                           sizeText(mXSize, mYSize));
  CTensor<float> result(newX, newY, mZSize);
  const std::size_t inPlane = static_cast<std::size_t>(mXSize) * mYSize;
  const std::size_t outPlane = static_cast<std::size_t>(newX) * newY;
  for (int z = 0; z < mZSize; ++z)
    weightedReduce(mData + inPlane * z, weights.data(), mXSize, mYSize, newX, newY,
                   result.data() + outPlane * z);
  *this = std::move(result);
}

template <>
void CTensor<float>::downsample(int newX, int newY, CTensor<float>& weights) {
  checkTargetSize("CTensor::downsample", mXSize, mYSize, newX, newY, true);
  if (weights.xSize() != mXSize || weights.ySize() != mYSize || weights.zSize() < mZSize)
    throw EInvalidArgument("CTensor::downsample: weights of size " +
                           sizeText(weights.xSize(), weights.ySize()) + "x" +
                           std::to_string(weights.zSize()) + " for a tensor of size " +
                           sizeText(mXSize, mYSize) + "x" + std::to_string(mZSize));
  CTensor<float> result(newX, newY, mZSize);
  const std::size_t inPlane = static_cast<std::size_t>(mXSize) * mYSize;
  const std::size_t outPlane = static_cast<std::size_t>(newX) * newY;
  for (int z = 0; z < mZSize; ++z)
    weightedReduce(mData + inPlane * z, weights.data() + inPlane * z, mXSize, mYSize, newX, newY,
                   result.data() + outPlane * z);
  *this = std::move(result);
}

template <>
void CTensor<float>::upsampleBilinear(int newX, int newY) {
  if (newX <= 0 || newY <= 0 || mXSize <= 0 || mYSize <= 0)
    throw EInvalidArgument("CTensor::upsampleBilinear: cannot resample " +
                           sizeText(mXSize, mYSize) + " to " + sizeText(newX, newY));
  const std::vector<Tap> tx = bilinearTaps(mXSize, newX);
  const std::vector<Tap> ty = bilinearTaps(mYSize, newY);
  CTensor<float> result(newX, newY, mZSize);
  for (int z = 0; z < mZSize; ++z) {
    for (int y = 0; y < newY; ++y) {
      const Tap& b = ty[y];
      const float* row0 = &(*this)(0, b.i0, z);
      const float* row1 = &(*this)(0, b.i1, z);
      float* dst = &result(0, y, z);
      for (int x = 0; x < newX; ++x) {
        const Tap& a = tx[x];
        dst[x] = ((1.0f - a.a) * row0[a.i0] + a.a * row0[a.i1]) * (1.0f - b.a) +
                 ((1.0f - a.a) * row1[a.i0] + a.a * row1[a.i1]) * b.a;
      }
    }
  }
  *this = std::move(result);
}

template <>
void CTensor<float>::drawLine(int x1, int y1, int x2, int y2, float r, float g, float b) {
  if (mZSize < 3)
    throw EInvalidArgument("CTensor::drawLine: needs three colour planes, the tensor has " +
                           std::to_string(mZSize));
  auto set = [&](std::int64_t x, std::int64_t y) {
    if (x < 0 || x >= mXSize || y < 0 || y >= mYSize) return;
    (*this)(static_cast<int>(x), static_cast<int>(y), 0) = r;
    (*this)(static_cast<int>(x), static_cast<int>(y), 1) = g;
    (*this)(static_cast<int>(x), static_cast<int>(y), 2) = b;
  };
  // Only the part of a step range that can hit the image is walked, so
  // far-off end points cost nothing.
  auto clippedRange = [](std::int64_t from, std::int64_t to, std::int64_t size, std::int64_t& lo,
                         std::int64_t& hi) {
    lo = std::max<std::int64_t>(std::min(from, to), 0);
    hi = std::min<std::int64_t>(std::max(from, to), size - 1);
  };
  std::int64_t lo = 0;
  std::int64_t hi = -1;
  if (x1 == x2) {
    if (x1 < 0 || x1 >= mXSize) return;
    clippedRange(y1, y2, mYSize, lo, hi);
    for (std::int64_t y = lo; y <= hi; ++y) set(x1, y);
    return;
  }
  if (y1 == y2) {
    if (y1 < 0 || y1 >= mYSize) return;
    clippedRange(x1, x2, mXSize, lo, hi);
    for (std::int64_t x = lo; x <= hi; ++x) set(x, y1);
    return;
  }
  const float e = static_cast<float>(static_cast<std::int64_t>(y1) - y2) /
                  static_cast<float>(static_cast<std::int64_t>(x1) - x2);
  if (e <= 1.0f && e >= -1.0f) {
    clippedRange(x1, x2, mXSize, lo, hi);
    for (std::int64_t x = lo; x <= hi; ++x) {
      const float fy = static_cast<float>(x - x1) * e + static_cast<float>(y1) + 0.5f;
      if (fy > -1.0f && fy < static_cast<float>(mYSize)) set(x, static_cast<std::int64_t>(fy));
    }
  } else {
    clippedRange(y1, y2, mYSize, lo, hi);
    for (std::int64_t y = lo; y <= hi; ++y) {
      const float fx = static_cast<float>(y - y1) / e + static_cast<float>(x1) + 0.5f;
      if (fx > -1.0f && fx < static_cast<float>(mXSize)) set(static_cast<std::int64_t>(fx), y);
    }
  }
}
