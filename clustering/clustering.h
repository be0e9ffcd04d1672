// Clustering: abstract base of the trajectory clusterers. Holds the run's
// frame range and spacing, the requested number of regions, the output
// directories and the (non-owned) status and timing logs.
#ifndef CLUSTERING_CLUSTERING_H
#define CLUSTERING_CLUSTERING_H

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/matrix.h"
#include "core/tensor.h"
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

  // Called between the steps of run() (blocks of the graph construction,
  // the eigenvector solves, the graph-cut rounds, the merge passes): a
  // caller that wants to stop a long clustering throws from it, and the
  // exception leaves run() with the labels undefined. Calling it changes
  // nothing else.
  std::function<void()> mCheckpoint;
  void checkpoint() const {
    if (mCheckpoint) mCheckpoint();
  }

  // Replaces every label >= 0 by the rank of its first appearance in the
  // trajectory vector; negative labels stay. Returns the number of distinct
  // labels.
  int renumberLabels(std::vector<CTrack>& tracks);
  // Cluster pictures "Segments%03d.ppm" of every frame of the run, written
  // to mResultDir.
  void show(std::vector<CTrack>& tracks, int xSize, int ySize);
  // Picture of frame offset frame: a square per trajectory in its label's
  // colour (grey without label). tag > 0 names it
  // "Segments_<tag>_<frame>.ppm"; half writes it at half size.
  void showSegments(std::vector<CTrack>& tracks, unsigned frame, int xSize, int ySize, int tag,
                    bool half);
  // The picture of showSegments for frame offset f, full size, into image.
  void drawSegments(const std::vector<CTrack>& tracks, int f, int xSize, int ySize,
                    CTensor<float>& image) const;
  // Writes image as the picture of frame offset f under showSegments' name.
  void writeSegments(const CTensor<float>& image, int f, int tag) const;
  // The label colour table as a 3 x 100 matrix, element (channel, label).
  static CMatrix<int> labelColorTable();
  CMatrix<int> mR = labelColorTable();
};

#endif  // CLUSTERING_CLUSTERING_H
