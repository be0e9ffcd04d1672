/*
 * Counts label flicker between two masks of one frame pair, adding into a caller's FlickerCount so
 * totals build up over many pairs. Both public overloads, for 8-bit and 16-bit labels, pass their
 * inputs to one template. It checks all sizes before reading anything. It then visits each pixel,
 * follows its forward flow, and keeps only those that land inside the frame and pass the
 * round-trip test. Of those, it counts the ones whose label differs at the landing pixel.
 */
#include "motionseg/flicker.h"

#include <cmath>
#include <stdexcept>

namespace motionseg {

double FlickerCount::fraction() const {
  // The guard avoids dividing by zero; for example, 6 changed of 96 consistent gives 0.0625.
  return consistent > 0 ? static_cast<double>(changed) / static_cast<double>(consistent) : 0.0;
}

namespace {

float bilinear(const CTensor<float>& flow, float x, float y, int z) {
  const int W = flow.xSize(), H = flow.ySize();
  // Truncation acts as floor here because callers pass only in-frame, non-negative coordinates.
  const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  // On the last column or row the neighbour is clamped to the same pixel, so reads stay in bounds;
  // there ax or ay is 0, so the clamped sample adds nothing.
  const int x1 = x0 + 1 < W ? x0 + 1 : x0, y1 = y0 + 1 < H ? y0 + 1 : y0;
  const float ax = x - static_cast<float>(x0), ay = y - static_cast<float>(y0);
  const float top = (1.0f - ax) * flow(x0, y0, z) + ax * flow(x1, y0, z);
  const float bottom = (1.0f - ax) * flow(x0, y1, z) + ax * flow(x1, y1, z);
  return (1.0f - ay) * top + ay * bottom;
}

template <class T>
void countFlicker(const std::vector<T>& mask, const std::vector<T>& next, const CTensor<float>& forward,
                  const CTensor<float>& backward, FlickerCount& count) {
  const int W = forward.xSize(), H = forward.ySize();
  const std::size_t pixels = static_cast<std::size_t>(W) * H;
  if (forward.zSize() < 2 || backward.xSize() != W || backward.ySize() != H || backward.zSize() < 2 ||
      mask.size() != pixels || next.size() != pixels)
    throw std::invalid_argument("addFlicker(): masks and flow fields differ in size");
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const float u = forward(x, y, 0), v = forward(x, y, 1);
      const float tx = static_cast<float>(x) + u, ty = static_cast<float>(y) + v;
      // Written so that NaN fails too.
      if (!(tx >= 0.0f && ty >= 0.0f && tx <= static_cast<float>(W - 1) && ty <= static_cast<float>(H - 1)))
        continue;
      const float bu = bilinear(backward, tx, ty, 0), bv = bilinear(backward, tx, ty, 1);
      const float du = u + bu, dv = v + bv;
      // Example: u = 2 with bu = -2 gives du = 0 and passes; u = 2 with bu = 0 gives 4, which is
      // not below 0.29, so the pixel is skipped.
      if (!(du * du + dv * dv < 0.01f * (u * u + v * v + bu * bu + bv * bv) + 0.25f)) continue;
      // Halves round up, so tx = 4.5 gives nx = 5; the range check keeps nx at most W - 1.
      const int nx = static_cast<int>(std::floor(tx + 0.5f)), ny = static_cast<int>(std::floor(ty + 0.5f));
      ++count.consistent;
      if (mask[static_cast<std::size_t>(y) * W + x] != next[static_cast<std::size_t>(ny) * W + nx]) ++count.changed;
    }
}

}  // namespace

void addFlicker(const std::vector<std::uint8_t>& mask, const std::vector<std::uint8_t>& next,
                const CTensor<float>& forward, const CTensor<float>& backward, FlickerCount& count) {
  countFlicker(mask, next, forward, backward, count);
}

void addFlicker(const std::vector<std::uint16_t>& mask, const std::vector<std::uint16_t>& next,
                const CTensor<float>& forward, const CTensor<float>& backward, FlickerCount& count) {
  countFlicker(mask, next, forward, backward, count);
}

}  // namespace motionseg
