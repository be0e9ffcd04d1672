// The concrete run driver: builds the run directory tree and the two logs,
// owns the tracker and the clusterer and runs them in order.
#ifndef APP_MOTION_SEGMENTATION_VELO_H
#define APP_MOTION_SEGMENTATION_VELO_H

#include <string>

#include "app/motion_segmentation.h"

class Tracking;
class Clustering;

// Model selector; its word starts the run directory's name. Only Lanterna is
// built by this system.
enum VeloModel { Lanterna = 0, VeloHO = 1, SSC = 2, FRR = 3, VeloFRR = 4 };

class MotionSegmentationVelo : public MotionSegmentation {
 public:
  MotionSegmentationVelo(VeloModel model, const std::string& configFile,
                         const std::string& sequenceName, int startFrame, int sequenceLength,
                         int spacing, float nu, int regions);
  // Deletes the clusterer, then the tracker; the logs close afterwards.
  ~MotionSegmentationVelo();

  void run() override;
  void showParameter() override;
  void writeTracks() override;
  // False until writeTracks has written the complete track file.
  bool tracksWritten() const { return mTracksWritten; }
  void showClustering();
  void showTrackingOnline(bool on);
  void showTrajectories(int first, int count, bool onlyComplete);
  void showEigenvectors(int n);

  // Run directory name of step 4 of the construction, without the sequence.
  static std::string runDirectoryName(const std::string& resultDir, VeloModel model, int spacing,
                                      int regions, int startFrame, int sequenceLength,
                                      int frameCount, float nu);

  const std::string& resultDir() const { return mResultDir; }
  const std::string& flowDir() const { return mFlowDir; }
  const std::string& trackingDir() const { return mTrackingDir; }
  const std::string& sparseSegmentationDir() const { return mSparseSegmentationDir; }

 private:
  // Builds the tracker and the clusterer and hands them logs and directories.
  void buildStages(float nu, int regions, bool showTracking);
  // Listings of the tracker and the clusterer, each only if it exists.
  void showStageParameters();

  std::string mFlowDir;
  std::string mTrackingDir;
  std::string mResultDirCopy;
  std::string mSparseSegmentationDirCopy;
  std::string mSparseSegmentationDir;
  Tracking* mTracking = nullptr;
  Clustering* mClustering = nullptr;
  bool mTracksWritten = false;
};

#endif  // APP_MOTION_SEGMENTATION_VELO_H
