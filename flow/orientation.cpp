#include "flow/orientation.h"

#include <cmath>
#include <limits>

#include "core/vector_path.h"
#include "filter/filter.h"

namespace NOrientation {
namespace {

constexpr float kBinsPerRadian = 2.387324f;  // 15 / (2 pi)

// Where the angle from the approximation below may lie from the exact one,
// in units of bins. The arc tangent is within 1e-10 radians; rounding to
// float and the scaling move the two values apart by at most about 3e-6
// bins. Angles closer than this to a bin border take the exact path.
constexpr float kBorderMargin = 1e-4f;

// NaN and infinities compare false against it.
constexpr float kLargest = std::numeric_limits<float>::max();

inline int binOfScaled(float scaled) {
  return scaled >= 0.0f && scaled < static_cast<float>(kBins) ? static_cast<int>(scaled) : 0;
}

// Arc tangent of (gx, gy) in double precision without library calls, so
// that the loop compiles to vector code: the ratio of the smaller to the
// larger magnitude is reduced to |x| <= tan(pi / 8), where the series up to
// x^23 is within 1e-11, and the octant is restored with exact selects.
inline double approximateAngle(double x, double y) {
  const double ax = std::fabs(x), ay = std::fabs(y);
  const bool steep = ay > ax;
  const double lo = steep ? ax : ay, hi = steep ? ay : ax;
  const double t = lo / (hi > 0.0 ? hi : 1.0);
  const bool upper = t > 0.41421356237309503;
  const double r = upper ? (t - 1.0) / (t + 1.0) : t;
  const double r2 = r * r;
  double p = -1.0 / 23.0;
  p = p * r2 + 1.0 / 21.0;
  p = p * r2 - 1.0 / 19.0;
  p = p * r2 + 1.0 / 17.0;
  p = p * r2 - 1.0 / 15.0;
  p = p * r2 + 1.0 / 13.0;
  p = p * r2 - 1.0 / 11.0;
  p = p * r2 + 1.0 / 9.0;
  p = p * r2 - 1.0 / 7.0;
  p = p * r2 + 1.0 / 5.0;
  p = p * r2 - 1.0 / 3.0;
  p = p * r2 + 1.0;
  double angle = (upper ? 0.78539816339744831 : 0.0) + r * p;  // atan(lo / hi)
  angle = steep ? 1.5707963267948966 - angle : angle;
  angle = x < 0.0 ? 3.1415926535897931 - angle : angle;
  return y < 0.0 ? -angle : angle;
}

MOTIONSEG_VECTOR_BODY void approximateBinsBody(const float* __restrict gx, const float* __restrict gy,
                                               std::size_t n, int* __restrict bin,
                                               float* __restrict magnitude) {
  for (std::size_t i = 0; i < n; ++i) {
    const float a = gx[i], b = gy[i];
    magnitude[i] = std::sqrt(a * a + b * b);
    const float angle = static_cast<float>(approximateAngle(a, b) + static_cast<double>(NFilter::kPi));
    const float scaled = angle * kBinsPerRadian;
    const float border = std::fabs(scaled - std::nearbyint(scaled));
    // -2: decide exactly (near a border, or not finite); -1: no gradient.
    const bool finite = (std::fabs(a) <= kLargest) & (std::fabs(b) <= kLargest);
    const int fast = finite & (border >= kBorderMargin) ? binOfScaled(scaled) : -2;
    bin[i] = a == 0.0f && b == 0.0f ? -1 : fast;
  }
}
MOTIONSEG_VECTOR_KERNEL(approximateBins)

}  // namespace

int bin(float gx, float gy) {
  const float angle = static_cast<float>(std::atan2(static_cast<double>(gy), static_cast<double>(gx)) +
                                         static_cast<double>(NFilter::kPi));
  return binOfScaled(angle * kBinsPerRadian);
}

void bins(const float* gx, const float* gy, std::size_t n, int* binOut, float* magnitude) {
  approximateBins(gx, gy, n, binOut, magnitude);
  for (std::size_t i = 0; i < n; ++i)
    if (binOut[i] == -2) binOut[i] = bin(gx[i], gy[i]);
}

}  // namespace NOrientation
