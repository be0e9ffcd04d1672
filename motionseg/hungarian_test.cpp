#include "motionseg/hungarian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>

namespace motionseg {
namespace {

std::int64_t total(const std::vector<std::int64_t>& w, int cols, const std::vector<int>& pairing) {
  std::int64_t sum = 0;
  for (std::size_t r = 0; r < pairing.size(); ++r)
    if (pairing[r] >= 0) sum += w[r * cols + pairing[r]];
  return sum;
}

// Best total over every injective pairing of the shorter side.
std::int64_t bruteForce(const std::vector<std::int64_t>& w, int rows, int cols) {
  const bool transpose = rows > cols;
  const int n = transpose ? cols : rows, m = transpose ? rows : cols;
  std::vector<int> columns(m);
  std::iota(columns.begin(), columns.end(), 0);
  std::int64_t best = std::numeric_limits<std::int64_t>::min();
  // Every ordered choice of n of the m columns appears among the permutations' prefixes.
  do {
    std::int64_t sum = 0;
    for (int i = 0; i < n; ++i)
      sum += transpose ? w[static_cast<std::size_t>(columns[i]) * cols + i]
                       : w[static_cast<std::size_t>(i) * cols + columns[i]];
    best = std::max(best, sum);
  } while (std::next_permutation(columns.begin(), columns.end()));
  return best;
}

void expectValidPairing(const std::vector<int>& pairing, int rows, int cols) {
  ASSERT_EQ(pairing.size(), static_cast<std::size_t>(rows));
  std::set<int> seen;
  int paired = 0;
  for (int c : pairing) {
    if (c < 0) continue;
    EXPECT_LT(c, cols);
    EXPECT_TRUE(seen.insert(c).second) << "column " << c << " paired twice";
    ++paired;
  }
  EXPECT_EQ(paired, std::min(rows, cols));
}

TEST(Hungarian, KnownAssignments) {
  struct Case {
    int rows, cols;
    std::vector<std::int64_t> w;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      // The greedy choice (row 0 takes 9) is not the best: 8 + 7 > 9 + 1.
      {2, 2, {9, 8, 7, 1}, {1, 0}},
      // More columns than rows: column 1 stays free.
      {2, 3, {1, 0, 5, 6, 0, 1}, {2, 0}},
      // More rows than columns: row 1 stays without a column.
      {3, 2, {4, 0, 3, 3, 0, 5}, {0, -1, 1}},
      // Negative weights are still maximised (the least negative total).
      {2, 2, {-1, -10, -10, -2}, {0, 1}},
      {1, 1, {0}, {0}},
  };
  for (const Case& c : cases) {
    const std::vector<int> pairing = maxWeightAssignment(c.w, c.rows, c.cols);
    EXPECT_EQ(pairing, c.expected) << c.rows << "x" << c.cols;
  }
}

TEST(Hungarian, EmptySidesAndBadShape) {
  EXPECT_EQ(maxWeightAssignment({}, 3, 0), std::vector<int>(3, -1));
  EXPECT_TRUE(maxWeightAssignment({}, 0, 4).empty());
  EXPECT_THROW(maxWeightAssignment({1, 2, 3}, 2, 2), std::invalid_argument);
}

// Random rectangular matrices of both orientations against exhaustive search,
// with many ties (small weight ranges) and large counts.
TEST(Hungarian, MatchesExhaustiveSearch) {
  std::mt19937 random(7);
  for (int trial = 0; trial < 300; ++trial) {
    const int rows = 1 + static_cast<int>(random() % 6), cols = 1 + static_cast<int>(random() % 6);
    const std::int64_t range = trial % 3 == 0 ? 3 : (trial % 3 == 1 ? 1000 : 4000000000LL);
    std::vector<std::int64_t> w(static_cast<std::size_t>(rows) * cols);
    for (auto& x : w) x = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(range));
    const std::vector<int> pairing = maxWeightAssignment(w, rows, cols);
    expectValidPairing(pairing, rows, cols);
    EXPECT_EQ(total(w, cols, pairing), bruteForce(w, rows, cols)) << rows << "x" << cols;
    EXPECT_EQ(maxWeightAssignment(w, rows, cols), pairing);
  }
}

}  // namespace
}  // namespace motionseg
