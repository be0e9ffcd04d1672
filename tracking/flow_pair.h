// Flow of one frame pair as the tracker computes and caches it: both frames
// prepared, HOG descriptors for both, then the large-displacement flow
// forward and backward. Consecutive pairs share a frame, whose preparation
// and descriptors are kept.
#ifndef TRACKING_FLOW_PAIR_H
#define TRACKING_FLOW_PAIR_H

#include "core/matrix.h"
#include "core/tensor.h"

// A frame of a pair: the prepared image (TrackingVelo::prepareImage) and its
// descriptors, made on first use, so that a run over cached flow skips them.
class CFlowFrame {
 public:
  // Prepares mImage as read (1 or 3 planes, 0..255) and forgets the
  // descriptors of the frame it held before.
  void prepare();
  // The HOG field and its per-pixel sum, unless they are already there.
  void describe();

  CTensor<float> mImage;
  CTensor<float> mHog;
  CMatrix<float> mEnergy;
  bool mDescribed = false;
};

// Forward (first to second) and backward flow, each width x height x 2;
// describes both frames first. The frames must have the same size.
void flowBothWays(CFlowFrame& first, CFlowFrame& second, CTensor<float>& forward,
                  CTensor<float>& backward);

#endif  // TRACKING_FLOW_PAIR_H
