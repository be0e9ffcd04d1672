// Maximum-weight one-to-one assignment (the Hungarian method with
// potentials), exact in 64-bit integers for rectangular matrices.
#ifndef MOTIONSEG_HUNGARIAN_H
#define MOTIONSEG_HUNGARIAN_H

#include <cstdint>
#include <vector>

namespace motionseg {

// weights is a rows x cols matrix, row-major. Pairs min(rows, cols) rows and
// columns one to one so that the sum of the paired weights is maximal and
// returns, for every row, its column or -1 for a row left without one. Any
// of the optimal assignments may be returned, but always the same one for the
// same matrix. Weights may be negative; their sums must fit in 62 bits.
std::vector<int> maxWeightAssignment(const std::vector<std::int64_t>& weights, int rows, int cols);

}  // namespace motionseg

#endif  // MOTIONSEG_HUNGARIAN_H
