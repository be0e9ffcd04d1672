// TrackingVelo: dense point tracker. Seeds points on a grid in textured
// regions, moves them along the forward optical flow and ends them where the
// flow is not trustworthy.
#ifndef TRACKING_DENSE_TRACKER_H
#define TRACKING_DENSE_TRACKER_H

#include <exception>
#include <functional>
#include <string>

#include "core/matrix.h"
#include "core/tensor.h"
#include "core/vector.h"
#include "tracking/flow_pair.h"
#include "tracking/tracking.h"

class TrackingVelo final : public Tracking {
 public:
  TrackingVelo(CVector<std::string>& imageNames, int startFrame, int sequenceLength, int spacing);

  // Replaces mTracks by the trajectories of frames mStartFrame ... mStartFrame
  // + mSequenceLength - 1 (limited to the frames the list holds). Flow fields
  // are read from mFlowDir when cached there, else computed and stored.
  void run() override;
  void showParameter() override;

  // Squared Euclidean distance transform of m (0 at feature pixels, large
  // elsewhere), columns first, then rows.
  static void euclideanDistanceTransform(CMatrix<float>& m);
  // One-dimensional squared distance transform of f(0 ... n-1) into d.
  static void dt(CVector<float>& f, CVector<float>& d, int n);
  // Standard deviation of the flow in an edge-respecting neighbourhood,
  // computed at half resolution.
  static void computeLocalFlowVariation(CTensor<float>& flow, CMatrix<float>& v);

  // Seeding level of a grid point: the lowest set bit among bits 0 ... 4 of
  // (x - 4) | (y - 4) as a power of two, or 32.
  static int seedLevel(int x, int y);

  // A cached flow component beyond this many frame sizes (width or height,
  // whichever is larger) cannot come from two frames of that size.
  static constexpr float kFlowLimitFactor = 10.0f;
  // True when every component of flow is finite and within the limit above.
  static bool plausibleFlow(const CTensor<float>& flow);
  // Pixels whose flow is not trusted (1) given forward and backward flow, the
  // flow gradient energy, the corner map and its mean.
  static void reliabilityMask(const CTensor<float>& forward, const CTensor<float>& backward,
                              const CMatrix<float>& gradient, const CMatrix<float>& corners,
                              float meanCorner, CMatrix<float>& mask);

  // Moves every running trajectory one step along the forward flow of step t,
  // ending it on an unreliable pixel or outside the image; markers of the new
  // points go into view when it is given.
  void propagate(int t, const CTensor<float>& forward, const CMatrix<float>& mask,
                 const CMatrix<float>& variation, CTensor<float>* view);

  // Turns a frame as read (1 or 3 planes, 0..255) into the tracker's image:
  // grey repeated to three channels, smoothed, clamped to 0..255.
  static void prepareImage(CTensor<float>& frame);
  // HOG field of a prepared frame and its per-pixel sum over the channels.
  static void computeHOG(CTensor<float>& image, CTensor<float>& hog, CMatrix<float>& energy);

  std::string mFlowDir;
  int mSpacing;
  // Delivers frame `index` of the list instead of reading mImageNames(index)
  // from disk (decoded video, frames in memory). Unset: the files are read.
  std::function<void(int index, CTensor<float>& frame)> mFrameReader;
  // When set, every trajectory that has stopped is handed over once, after
  // the step where it stopped, and leaves mTracks (which then holds only the
  // running ones, in their order): a long run then keeps only the running
  // trajectories in memory. Unset: mTracks keeps every trajectory.
  std::function<void(CTrack& stopped)> mRetired;

 private:
  // What a step takes from its frame pair besides the trajectories: the
  // corners of the first frame and, from the cache, both flows and the
  // fields derived from them.
  struct CStepInput {
    CMatrix<float> corners, variation, gradient, mask;
    CTensor<float> forward, backward, dx, dy;
    std::string forwardFile, backwardFile;
    float meanCorner = 0.0f;
    bool cached = false;       // flows read, of the frame size and plausible
    bool implausible = false;  // read, of the size, but not plausible
    std::exception_ptr error;  // what stopped the step's preparation
  };
  // Steps prepared side by side at most: each holds about a dozen planes.
  static constexpr int kMaxBatch = 8;

  // Reads frame `index` of the list; width and height, when positive, are the
  // size every frame must have.
  void readFrame(int index, CTensor<float>& frame, int width, int height);
  // Reads, smooths and clamps frame `index` of the list.
  void prepareFrame(int index, CFlowFrame& image, int width, int height);
  // Fills `in` for the step from frame i (prepared, in image) to i + 1; any
  // error is kept in in.error.
  void prepareStep(int i, CTensor<float>& image, CStepInput& in);
  // Variation, gradient energy and reliability mask from in.forward,
  // in.backward and in.corners.
  static void deriveFromFlow(CStepInput& in);
  // Hands the stopped trajectories to mRetired and drops them from mTracks.
  void retireStopped(std::size_t& retired);
  // Draws the outline of the 3x3 square around (x, y).
  static void drawMarker(CTensor<float>& image, int x, int y, float r, float g, float b);
  void colorOfRow(int row, float& r, float& g, float& b) const;
};

#endif  // TRACKING_DENSE_TRACKER_H
