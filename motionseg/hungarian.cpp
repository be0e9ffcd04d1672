#include "motionseg/hungarian.h"

#include <limits>
#include <stdexcept>

namespace motionseg {

namespace {

// Minimum-cost assignment of every row of an n x m cost matrix (n <= m) to a
// distinct column: shortest augmenting paths with row and column potentials,
// O(n^2 m). Returns the column of each row.
std::vector<int> minCostRows(const std::vector<std::int64_t>& cost, int n, int m) {
  const std::int64_t inf = std::numeric_limits<std::int64_t>::max() / 4;
  // 1-based; column 0 is the virtual start of each augmenting path.
  std::vector<std::int64_t> u(n + 1, 0), v(m + 1, 0);
  std::vector<int> rowOfColumn(m + 1, 0), way(m + 1, 0);
  for (int i = 1; i <= n; ++i) {
    rowOfColumn[0] = i;
    int j0 = 0;
    std::vector<std::int64_t> minv(m + 1, inf);
    std::vector<char> used(m + 1, 0);
    do {
      used[j0] = 1;
      const int i0 = rowOfColumn[j0];
      std::int64_t delta = inf;
      int j1 = 0;
      for (int j = 1; j <= m; ++j) {
        if (used[j]) continue;
        const std::int64_t reduced =
            cost[static_cast<std::size_t>(i0 - 1) * m + (j - 1)] - u[i0] - v[j];
        if (reduced < minv[j]) {
          minv[j] = reduced;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      for (int j = 0; j <= m; ++j) {
        if (used[j]) {
          u[rowOfColumn[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (rowOfColumn[j0] != 0);
    do {
      const int j1 = way[j0];
      rowOfColumn[j0] = rowOfColumn[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  std::vector<int> columnOfRow(n, -1);
  for (int j = 1; j <= m; ++j)
    if (rowOfColumn[j] != 0) columnOfRow[rowOfColumn[j] - 1] = j - 1;
  return columnOfRow;
}

}  // namespace

std::vector<int> maxWeightAssignment(const std::vector<std::int64_t>& weights, int rows, int cols) {
  if (rows < 0 || cols < 0 ||
      weights.size() != static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols))
    throw std::invalid_argument(
        "maxWeightAssignment: the weights do not form a rows x cols matrix");
  std::vector<int> result(rows, -1);
  if (rows == 0 || cols == 0) return result;
  // Maximum weight = minimum of the negated weights; the shorter side is the
  // one that gets fully assigned.
  if (rows <= cols) {
    std::vector<std::int64_t> cost(weights.size());
    for (std::size_t k = 0; k < weights.size(); ++k) cost[k] = -weights[k];
    return minCostRows(cost, rows, cols);
  }
  std::vector<std::int64_t> cost(weights.size());
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      cost[static_cast<std::size_t>(c) * rows + r] =
          -weights[static_cast<std::size_t>(r) * cols + c];
  const std::vector<int> rowOfColumn = minCostRows(cost, cols, rows);
  for (int c = 0; c < cols; ++c) result[rowOfColumn[c]] = c;
  return result;
}

}  // namespace motionseg
