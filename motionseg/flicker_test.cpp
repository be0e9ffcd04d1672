#include "motionseg/flicker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace motionseg {
namespace {

const int W = 8, H = 6;

CTensor<float> constantFlow(float u, float v) {
  CTensor<float> flow(W, H, 2);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      flow(x, y, 0) = u;
      flow(x, y, 1) = v;
    }
  return flow;
}

// Label 1 on the columns x >= edge, 0 left of it.
std::vector<std::uint8_t> halves(int edge) {
  std::vector<std::uint8_t> m(static_cast<std::size_t>(W) * H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) m[static_cast<std::size_t>(y) * W + x] = x >= edge ? 1 : 0;
  return m;
}

// An edge that moves with the flow does not flicker; one that stays while
// the flow moves does, on the pixels crossing it; pixels whose flow leaves
// the picture or disagrees with the backward flow are not counted.
TEST(Flicker, CountsLabelChangesAlongConsistentFlow) {
  struct Case {
    const char* name;
    float u, backU;  // forward flow (u, 0), backward (backU, 0) everywhere
    int edge, nextEdge;
    long long consistent, changed;
  };
  const Case cases[] = {
      {"still", 0, 0, 4, 4, W * H, 0},
      {"edge moves with the flow", 2, -2, 3, 5, (W - 2) * H, 0},
      {"edge stays, flow moves", 2, -2, 4, 4, (W - 2) * H, 2 * H},
      {"edge moves, flow still", 0, 0, 4, 5, W * H, H},
      {"half a pixel rounds up", 0.5f, -0.5f, 4, 5, (W - 1) * H, 0},
      {"backward flow disagrees", 2, 0, 3, 5, 0, 0},
  };
  for (const Case& c : cases) {
    FlickerCount count;
    addFlicker(halves(c.edge), halves(c.nextEdge), constantFlow(c.u, 0), constantFlow(c.backU, 0), count);
    EXPECT_EQ(count.consistent, c.consistent) << c.name;
    EXPECT_EQ(count.changed, c.changed) << c.name;
  }
  // Counts add up over pairs; the fraction is of the consistent pixels.
  FlickerCount count;
  addFlicker(halves(4), halves(5), constantFlow(0, 0), constantFlow(0, 0), count);
  addFlicker(halves(4), halves(4), constantFlow(0, 0), constantFlow(0, 0), count);
  EXPECT_EQ(count.consistent, 2 * W * H);
  EXPECT_DOUBLE_EQ(count.fraction(), static_cast<double>(H) / (2 * W * H));
  EXPECT_EQ(FlickerCount{}.fraction(), 0.0);
}

TEST(Flicker, SkipsNonFiniteFlowAndRefusesOtherSizes) {
  CTensor<float> forward = constantFlow(0, 0);
  forward(1, 1, 0) = std::numeric_limits<float>::quiet_NaN();
  forward(2, 1, 1) = std::numeric_limits<float>::infinity();
  FlickerCount count;
  addFlicker(halves(4), halves(4), forward, constantFlow(0, 0), count);
  EXPECT_EQ(count.consistent, W * H - 2);
  CTensor<float> small(W - 1, H, 2);
  EXPECT_THROW(addFlicker(halves(4), halves(4), forward, small, count), std::invalid_argument);
  EXPECT_THROW(addFlicker(halves(4), std::vector<std::uint8_t>(3), forward, forward, count),
               std::invalid_argument);
}

}  // namespace
}  // namespace motionseg
