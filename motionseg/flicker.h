// Flicker of label masks: how often a pixel changes its label from one
// frame to the next where the flow says it is the same point of the scene.
// A pixel x of frame t counts when its forward flow w = F(x) ends inside
// frame t + 1 and agrees with the backward flow there, |w + B(x + w)|^2 <
// 0.01 (|w|^2 + |B(x + w)|^2) + 0.25 (the tracker's consistency rule, B read
// bilinearly); it flickers when its label differs from the label of frame
// t + 1 at the pixel nearest to x + w.
#ifndef MOTIONSEG_FLICKER_H
#define MOTIONSEG_FLICKER_H

#include <cstdint>
#include <vector>

#include "core/tensor.h"

namespace motionseg {

struct FlickerCount {
  long long consistent = 0;  // pixels whose flow is consistent
  long long changed = 0;     // of those, pixels whose label changes
  // changed / consistent, 0 without consistent pixels.
  double fraction() const;
};

// Adds the pixels of one frame pair: masks W x H, row by row; forward and
// backward W x H x 2 (Middlebury flow, pixels).
void addFlicker(const std::vector<std::uint8_t>& mask, const std::vector<std::uint8_t>& next,
                const CTensor<float>& forward, const CTensor<float>& backward, FlickerCount& count);
void addFlicker(const std::vector<std::uint16_t>& mask, const std::vector<std::uint16_t>& next,
                const CTensor<float>& forward, const CTensor<float>& backward, FlickerCount& count);

}  // namespace motionseg

#endif  // MOTIONSEG_FLICKER_H
