/*
 * Prepares frames, computes each frame's HOG descriptors at most once per prepared image, then
 * derives a pair's forward and backward flow from both frames' descriptors.
 */
#include "tracking/flow_pair.h"

#include "flow/matching.h"
#include "tracking/dense_tracker.h"

void CFlowFrame::prepare() {
  TrackingVelo::prepareImage(mImage);
  mDescribed = false;
}

void CFlowFrame::describe() {
  if (mDescribed) return;
  TrackingVelo::computeHOG(mImage, mHog, mEnergy);
  mDescribed = true;
}

void flowBothWays(CFlowFrame& first, CFlowFrame& second, CTensor<float>& forward,
                  CTensor<float>& backward) {
  first.describe();
  second.describe();
  CMatching::hogFlow(first.mImage, second.mImage, first.mHog, second.mHog, first.mEnergy,
                     second.mEnergy, forward, backward);
}
