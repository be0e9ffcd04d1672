// Clustering: abstract base of the trajectory clusterers. Holds the run's
// frame range and spacing, the requested number of regions, the output
// directories and the (non-owned) status and timing logs.
#ifndef CLUSTERING_CLUSTERING_H
#define CLUSTERING_CLUSTERING_H

#include <fstream>
#include <string>
#include <vector>

#include "tracking/track.h"

class Clustering {
 public:
  Clustering(int startFrame, int sequenceLength, int spacing, int regions);
  virtual ~Clustering() = default;

  // Labels every trajectory.
  virtual void run(std::vector<CTrack>& tracks) = 0;
  // Prints the parameter listing to standard output.
  virtual void showParameter();

  // The streams stay owned by the caller.
  void logStatus(std::ofstream* log) { mStatusLog = log; }
  void logTimerStatus(std::ofstream* log) { mTimeLog = log; }

  std::string mResultDir;               // output directory of the cluster drawings
  std::ofstream* mStatusLog = nullptr;  // status log
  std::ofstream* mTimeLog = nullptr;    // computation-time log
  int mRegions;                         // requested number of regions
  int mStartFrame;                      // first frame of the run (absolute)
  int mSequenceLength;                  // number of frames
  int mSpacing;                         // trajectory spacing in pixels
  std::string mBaseDir;                 // the run's result directory
};

#endif  // CLUSTERING_CLUSTERING_H
