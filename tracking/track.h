// CTrack: one point trajectory through consecutive frames, and the track file
// that carries labelled trajectories from trajcluster to densify.
#ifndef TRACKING_TRACK_H
#define TRACKING_TRACK_H

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "core/vector.h"

// A trajectory starts at an integer grid point (mStartX, mStartY) in frame
// mStartFrame; mX[k-1], mY[k-1] is its position in frame mStartFrame + k, so
// it covers mX.size() + 1 frames. mX, mY and mFlowVariation always have the
// same length.
class CTrack {
 public:
  // Number of neighbour slots of a newly created record.
  static constexpr int kNeighborCount = 12;

  CTrack() : CTrack(0, 0, 0, 1) {}
  CTrack(int startX, int startY, int startFrame, int level);

  // Full text form of the record (all fields, floats with 6 significant
  // digits).
  void writeToFile(std::ostream& out) const;
  // Reads the text form of writeToFile: appends the points, replaces the
  // embedding and the neighbour vectors (resized to the count read). Returns
  // false on malformed or truncated input and then leaves the record
  // unchanged.
  bool readFromFile(std::istream& in);

  int mStartX;
  int mStartY;
  std::vector<float> mX;
  std::vector<float> mY;
  std::vector<float> mFlowVariation;  // cumulative, one per stored point
  int mLabel;                         // cluster label, -1 for none
  int mStartFrame;                    // relative to the run's first frame
  bool mStopped;
  int mLevel;                         // seeding level 1, 2, 4, 8, 16 or 32
  CVector<float> mEmbedding;
  CVector<float> mNeighborDX;
  CVector<float> mNeighborDY;
  CVector<int> mNeighbors;
};

// The track file: the sequence length, the number L of labelled
// trajectories, then per trajectory "label count" and count lines "x y frame"
// (the first point with integer coordinates).
namespace NTrackFile {

struct Point {
  float x;
  float y;
  int frame;
};

struct Trajectory {
  int label;
  std::vector<Point> points;
};

// Writes the trajectories with mLabel >= 0 in vector order.
void write(std::ostream& out, int sequenceLength, const std::vector<CTrack>& tracks);
// The same in parts, for writers that hold one trajectory at a time: the
// header announcing `labelled` trajectories, then each of them in turn.
void writeHeader(std::ostream& out, int sequenceLength, int labelled);
void writeTrajectory(std::ostream& out, const CTrack& labelledTrack);

// True for a point of a run of sequenceLength frames: frame in
// [0, sequenceLength), |x| and |y| at most kMaxCoordinate (NaN is not).
// Readers that need trajectories of one run check their points with it.
constexpr float kMaxCoordinate = 1e6f;
bool plausiblePoint(float x, float y, int frame, int sequenceLength);

// Reads a track file. Returns true when the whole announced content was read;
// on truncated or malformed input (negative counts, text that is no number)
// it returns false and keeps only the trajectories read completely before
// the damage. Labels, frames and coordinates are taken as they are.
bool read(std::istream& in, int& sequenceLength, std::vector<Trajectory>& trajectories);
bool read(const std::string& fileName, int& sequenceLength, std::vector<Trajectory>& trajectories);

}  // namespace NTrackFile

#endif  // TRACKING_TRACK_H
