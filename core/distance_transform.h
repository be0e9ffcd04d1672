// Squared Euclidean distance transform of sampled functions by the lower
// envelope of parabolas: input 0 at feature samples and large elsewhere,
// output the squared distance in samples to the nearest feature.
#ifndef CORE_DISTANCE_TRANSFORM_H
#define CORE_DISTANCE_TRANSFORM_H

#include "core/matrix.h"
#include "core/vector.h"

namespace NDistance {

// One-dimensional transform of f(0 ... n-1) into d (resized to n).
void squaredDistance1D(const CVector<float>& f, CVector<float>& d, int n);

// Replaces m by its transform: every column first, then every row.
void squaredDistance2D(CMatrix<float>& m);

}  // namespace NDistance

#endif  // CORE_DISTANCE_TRANSFORM_H
