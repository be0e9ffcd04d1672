// The driver's stages: the tracker and the clusterer it builds, runs and
// deletes.
#include <ctime>
#include <iostream>

#include "app/motion_segmentation_velo.h"

void MotionSegmentationVelo::buildStages(float nu, int regions, bool showTracking) {
  (void)nu;
  (void)regions;
  (void)showTracking;
  mStatusLog << "This build has no tracker and no clusterer; only the run tree is prepared."
             << std::endl;
}

MotionSegmentationVelo::~MotionSegmentationVelo() = default;

void MotionSegmentationVelo::showStageParameters() {}

void MotionSegmentationVelo::run() {
  const std::clock_t t0 = std::clock();
  const std::clock_t t1 = std::clock();
  mTimeLog << "Tracking time: " << static_cast<double>(t1 - t0) / 1000000 << " seconds" << std::endl;
  const std::clock_t t2 = std::clock();
  const std::clock_t t3 = std::clock();
  mTimeLog << "Clustering time: " << static_cast<double>(t3 - t2) / 1000000 << " seconds"
           << std::endl;
}

void MotionSegmentationVelo::writeTracks() {}
void MotionSegmentationVelo::showClustering() {}
void MotionSegmentationVelo::showTrackingOnline(bool) {}
void MotionSegmentationVelo::showTrajectories(int, int, bool) {}
void MotionSegmentationVelo::showEigenvectors(int) {}
