// The driver's stages: the tracker and the clusterer it builds, runs and
// deletes.
#include <algorithm>
#include <ctime>
#include <iostream>

#include "app/motion_segmentation_velo.h"
#include "clustering/clustering_velo.h"
#include "tracking/dense_tracker.h"

void MotionSegmentationVelo::buildStages(float nu, int regions, bool showTracking) {
  // A run that reaches past the end of the list covers the frames that exist.
  int length = mSequenceLength;
  // Clamped at 0 for a start frame past the list's end. Example: 10 names, start 4 and requested
  // length 10 give 6 available frames, and the stages get length 6.
  const int available = std::max(0, mImageNames.size() - mStartFrame);
  if (length > available) {
    mStatusLog << "The frame list ends after " << available << " frames from frame "
               << mStartFrame << "; the run is limited to them." << std::endl;
    length = available;
  }

  // The driver owns both stages and deletes them in its destructor.
  TrackingVelo* tracking = new TrackingVelo(mImageNames, mStartFrame, length, mSpacing);
  mTracking = tracking;
  tracking->logStatus(&mStatusLog);
  tracking->logTimerStatus(&mTimeLog);
  // The tracker writes its tracks into the tracking directory and takes cached flow from the flow
  // directory under the input data.
  tracking->mResultDir = mResultDir;
  tracking->mTrackingDir = mTrackingDir;
  tracking->mFlowDir = mFlowDir;
  tracking->mShowTrackingOnline = showTracking;

  ClusteringVelo* clustering =
      new ClusteringVelo(mStartFrame, length, mSpacing, mXSize, mYSize, regions, nu);
  mClustering = clustering;
  clustering->logStatus(&mStatusLog);
  clustering->logTimerStatus(&mTimeLog);
  // The clusterer writes into the sparse-segmentation folder of this run directory.
  clustering->mResultDir = mSparseSegmentationDirCopy;
  clustering->mBaseDir = mResultDirCopy;
}

MotionSegmentationVelo::~MotionSegmentationVelo() {
  // The casts restore the concrete types that buildStages created, so their destructors run.
  delete static_cast<ClusteringVelo*>(mClustering);
  delete static_cast<TrackingVelo*>(mTracking);
}

void MotionSegmentationVelo::showStageParameters() {
  if (mTracking) mTracking->showParameter();
  if (mClustering) mClustering->showParameter();
}

void MotionSegmentationVelo::run() {
  const std::clock_t t0 = std::clock();
  // Clustering consumes the tracker's mTracks, so it must run after tracking and is skipped
  // without a tracker.
  if (mTracking) mTracking->run();
  const std::clock_t t1 = std::clock();
  // The clock difference is processor time, scaled by 1000000. Both lines are written even when a
  // stage is missing.
  mTimeLog << "Tracking time: " << static_cast<double>(t1 - t0) / 1000000 << " seconds" << std::endl;
  const std::clock_t t2 = std::clock();
  if (mTracking && mClustering) mClustering->run(mTracking->mTracks);
  const std::clock_t t3 = std::clock();
  mTimeLog << "Clustering time: " << static_cast<double>(t3 - t2) / 1000000 << " seconds"
           << std::endl;
}

void MotionSegmentationVelo::writeTracks() {
  // Stays false when there is no tracker, as well as when the tracker's write fails.
  mTracksWritten = mTracking && mTracking->writeTracks();
}

void MotionSegmentationVelo::showClustering() {
  // Drawing needs the tracker's trajectories, so both stages must exist.
  if (mTracking && mClustering)
    static_cast<ClusteringVelo*>(mClustering)->show(mTracking->mTracks, mXSize, mYSize);
}

void MotionSegmentationVelo::showTrackingOnline(bool on) {
  if (mTracking) mTracking->mShowTrackingOnline = on;
}

void MotionSegmentationVelo::showTrajectories(int first, int count, bool onlyComplete) {
  if (mTracking) mTracking->showTrajectories(first, count, onlyComplete);
}

void MotionSegmentationVelo::showEigenvectors(int n) {
  if (mTracking && mClustering)
    static_cast<ClusteringVelo*>(mClustering)->showEigenvectors(mTracking->mTracks, n);
}
