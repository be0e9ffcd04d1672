// Tracking: abstract base of the point trackers. Holds the frame list and
// range of the run, the trajectories, the output directories, the log
// handles and a colour table for drawing trajectories by age.
#ifndef TRACKING_TRACKING_H
#define TRACKING_TRACKING_H

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "core/matrix.h"
#include "core/vector.h"
#include "tracking/track.h"

class Tracking {
 public:
  // Rows of the colour table.
  static constexpr int kColorCodeRows = 15000;

  // Copies the frame list (full paths) and the run's range [startFrame,
  // startFrame + sequenceLength) and builds the colour table.
  Tracking(const CVector<std::string>& imageNames, int startFrame, int sequenceLength);

  virtual void run() = 0;
  // Parameter listing on standard output.
  virtual void showParameter();

  // The logs stay owned by the caller.
  void logStatus(std::ostream* log) { mStatusLog = log; }
  void logTimerStatus(std::ofstream* log) { mTimeLog = log; }

  // Writes mResultDir + "Tracks<sequence length>.dat" with the labelled
  // trajectories. Returns false (after a message on standard error) if the
  // file could not be written completely.
  bool writeTracks();
  // Lists the frames of the run with their file names on standard output.
  void showInput();
  // Row r of mColorCode: blue, cyan, green, yellow, red, then magenta.
  void buildColorCode();
  // Draws the trajectories over frames first .. first + count - 1 on a blend
  // of list entries first and first + count and writes
  // mTrackingDir + "tracks_in_<first>_<first + count>.ppm".
  void showTrajectories(int first, int count, bool onlyComplete);

  std::string mResultDir;
  std::string mTrackingDir;
  std::ostream* mStatusLog = nullptr;
  std::ofstream* mTimeLog = nullptr;
  std::vector<CTrack> mTracks;
  CVector<std::string> mImageNames;
  CMatrix<float> mColorCode;  // xSize 3 (red, green, blue), ySize kColorCodeRows
  int mStartFrame;
  int mSequenceLength;
  bool mShowTrackingOnline = false;

 protected:
  // Trackers are deleted through their concrete type.
  ~Tracking() = default;
};

#endif  // TRACKING_TRACKING_H
