// Orientation bins of image gradients for the descriptors: the angle of
// (gx, gy), shifted by pi into [0, 2 pi], split into 15 equal bins.
#ifndef FLOW_ORIENTATION_H
#define FLOW_ORIENTATION_H

#include <cstddef>

namespace NOrientation {

constexpr int kBins = 15;

// The bin of one gradient, from the double-precision arc tangent: the
// definition the fast path below must agree with. Angles of exactly +pi
// close the circle and NaN gradients land in bin 0.
int bin(float gx, float gy);

// Bins and magnitudes of n gradients, the same as bin() and
// sqrt(gx * gx + gy * gy) per gradient; gradients of (0, 0) get bin -1.
// A vectorised arc tangent places every gradient whose angle lies clearly
// inside a bin; the few near a bin border go through bin().
void bins(const float* gx, const float* gy, std::size_t n, int* bin, float* magnitude);

}  // namespace NOrientation

#endif  // FLOW_ORIENTATION_H
