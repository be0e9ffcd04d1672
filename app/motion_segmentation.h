// Run driver of trajcluster: the base class holds the configuration values,
// the frame list, the frame size and the two logs of one run.
#ifndef APP_MOTION_SEGMENTATION_H
#define APP_MOTION_SEGMENTATION_H

#include <fstream>
#include <string>

#include "core/vector.h"

class MotionSegmentation {
 public:
  // Reads the configuration and the sequence list "<dataDir>/<sequence>/<sequence>.bmf"
  // and the first frame's size; creates the configured result directory.
  MotionSegmentation(const std::string& configFile, const std::string& sequenceName,
                     int startFrame, int sequenceLength, int spacing);
  MotionSegmentation(const MotionSegmentation&) = delete;
  MotionSegmentation& operator=(const MotionSegmentation&) = delete;

  virtual void run() = 0;
  virtual void showParameter();
  virtual void writeTracks() = 0;

  // Reads a ".bmf" list into mImageNames. Returns false (and leaves the list
  // unchanged) for a wrong extension and for a list that cannot be opened,
  // announces fewer than one frame or holds fewer names than announced.
  bool readBMF(const std::string& fileName);

  const CVector<std::string>& imageNames() const { return mImageNames; }
  int xSize() const { return mXSize; }
  int ySize() const { return mYSize; }

 protected:
  ~MotionSegmentation() = default;

  CVector<std::string> mImageNames;
  std::string mInputDir;
  std::string mResultDir;
  int mStartFrame;
  int mSpacing;
  int mSequenceLength;
  int mXSize = 0;
  int mYSize = 0;
  std::ofstream mStatusLog;
  std::ofstream mTimeLog;
};

#endif  // APP_MOTION_SEGMENTATION_H
