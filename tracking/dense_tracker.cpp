#include "tracking/dense_tracker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/distance_transform.h"
#include "core/exceptions.h"
#include "filter/diffusion.h"
#include "filter/filter.h"
#include "flow/matching.h"
#include "flow/optic_flow.h"
#include "media/image_io.h"

namespace {

// Halves away from zero.
inline int roundToInt(float v) { return static_cast<int>(std::lround(v)); }

float meanOf(const CMatrix<float>& m) {
  double sum = 0.0;
  const int n = m.size();
  for (int i = 0; i < n; ++i) sum += m.data()[i];
  return n > 0 ? static_cast<float>(sum / n) : 0.0f;
}

// e = exp(-0.1 d) with d the distance of (x, y) to the nearest border.
float borderWeight(int x, int y, int width, int height) {
  const int d = std::min(std::min(y, height - y), std::min(x, width - x));
  return static_cast<float>(std::exp(-0.1 * d));
}

}  // namespace

bool TrackingVelo::plausibleFlow(const CTensor<float>& flow) {
  const float limit = kFlowLimitFactor * static_cast<float>(std::max(flow.xSize(), flow.ySize()));
  const float* data = flow.data();
  const std::size_t n = flow.size();
  for (std::size_t i = 0; i < n; ++i)
    if (!(std::fabs(data[i]) <= limit)) return false;  // NaN fails too
  return true;
}

TrackingVelo::TrackingVelo(CVector<std::string>& imageNames, int startFrame, int sequenceLength,
                           int spacing)
    : Tracking(imageNames, startFrame, sequenceLength), mSpacing(spacing) {}

void TrackingVelo::showParameter() {
  Tracking::showParameter();
  std::printf("Tracking: parameter setting Velo:\n");
  std::printf("----------------------------------\n");
  std::printf("%20s %d\n", "trajectory spacing:", mSpacing);
  std::printf("%20s %s\n", "flow input dir:", mFlowDir.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

int TrackingVelo::seedLevel(int x, int y) {
  const int bits = (x - 4) | (y - 4);
  for (int b = 0; b <= 4; ++b)
    if (bits & (1 << b)) return 1 << b;
  return 32;
}

void TrackingVelo::dt(CVector<float>& f, CVector<float>& d, int n) {
  NDistance::squaredDistance1D(f, d, n);
}

void TrackingVelo::euclideanDistanceTransform(CMatrix<float>& m) { NDistance::squaredDistance2D(m); }

void TrackingVelo::computeLocalFlowVariation(CTensor<float>& flow, CMatrix<float>& v) {
  const int width = flow.xSize(), height = flow.ySize();
  CTensor<float> moments(width, height, 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const float u = flow(x, y, 0), w = flow(x, y, 1);
      moments(x, y, 0) = u;
      moments(x, y, 1) = w;
      moments(x, y, 2) = u * u;
      moments(x, y, 3) = w * w;
    }
  const int newX = (width >> 1) + 1, newY = (height >> 1) + 1;
  moments.downsample(newX, newY);
  CTensor<float> reduced(flow);
  reduced.downsample(newX, newY);

  CMatrix<float> gX(newX, newY, 1.0f), gY(newX, newY, 1.0f);
  CDiffusion diffusion;
  diffusion.exponent = -1.0f;
  diffusion.timeStep = 0.5f;
  diffusion.isotropicDiffMatrixMultiChannel(reduced, gX, gY);

  CMatrix<float> planes[4];
  for (int k = 0; k < 4; ++k) {
    planes[k].setSize(newX, newY);
    moments.getMatrix(planes[k], k);
  }
  for (int step = 0; step < 20; ++step)
    for (int k = 0; k < 4; ++k) diffusion.isotropicDiffuseSemiImplicit(planes[k], gX, gY);

  v.setSize(newX, newY);
  for (int i = 0; i < newX * newY; ++i) {
    const float p0 = planes[0].data()[i], p1 = planes[1].data()[i];
    const float p2 = planes[2].data()[i], p3 = planes[3].data()[i];
    v.data()[i] = std::sqrt(std::max(0.0f, p2 - p0 * p0 + p3 - p1 * p1));
  }
  v.upsample(width, height);
}

void TrackingVelo::reliabilityMask(const CTensor<float>& forward, const CTensor<float>& backward,
                                   const CMatrix<float>& gradient, const CMatrix<float>& corners,
                                   float meanCorner, CMatrix<float>& mask) {
  const int width = forward.xSize(), height = forward.ySize();
  mask.setSize(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const float u = forward(x, y, 0), v = forward(x, y, 1);
      const float tx = x + u, ty = y + v;
      mask(x, y) = 1.0f;
      // Truncation toward zero admits -1 < x' < 0; the range test also
      // rejects NaN before any conversion to int.
      if (!(tx > -1.0f && tx < width - 1 && ty > -1.0f && ty < height - 1)) continue;
      const int ix = static_cast<int>(tx), iy = static_cast<int>(ty);
      if (ix < 0 || ix + 1 >= width || iy < 0 || iy + 1 >= height) continue;
      const float ax = tx - ix, ay = ty - iy;
      const float ub = ((1 - ax) * backward(ix, iy, 0) + ax * backward(ix + 1, iy, 0)) * (1 - ay) +
                       ((1 - ax) * backward(ix, iy + 1, 0) + ax * backward(ix + 1, iy + 1, 0)) * ay;
      const float vb = ((1 - ax) * backward(ix, iy, 1) + ax * backward(ix + 1, iy, 1)) * (1 - ay) +
                       ((1 - ax) * backward(ix, iy + 1, 1) + ax * backward(ix + 1, iy + 1, 1)) * ay;
      if ((u + ub) * (u + ub) + (v + vb) * (v + vb) >=
          0.01f * (u * u + v * v + ub * ub + vb * vb) + 0.25f)
        continue;
      if (gradient(x, y) > 0.01f * (u * u + v * v) + 0.005f) continue;
      const float e = borderWeight(x, y, width, height);
      if (corners(x, y) < 0.25f * meanCorner * (e + 0.1f) || corners(x, y) < 0.25f * (e + 1.0f))
        continue;
      mask(x, y) = 0.0f;
    }
}

void TrackingVelo::colorOfRow(int row, float& r, float& g, float& b) const {
  // Trajectories older than the table take its last row.
  row = std::min(std::max(row, 0), mColorCode.ySize() - 1);
  r = mColorCode(0, row);
  g = mColorCode(1, row);
  b = mColorCode(2, row);
}

void TrackingVelo::drawMarker(CTensor<float>& image, int x, int y, float r, float g, float b) {
  image.drawLine(x - 1, y - 1, x + 1, y - 1, r, g, b);
  image.drawLine(x - 1, y + 1, x + 1, y + 1, r, g, b);
  image.drawLine(x - 1, y - 1, x - 1, y + 1, r, g, b);
  image.drawLine(x + 1, y - 1, x + 1, y + 1, r, g, b);
}

void TrackingVelo::prepareFrame(int index, CFlowFrame& image, int width, int height) {
  const std::string& name = mImageNames(index);
  CTensor<float>& frame = image.mImage;
  if (mFrameReader)
    mFrameReader(index, frame);
  else
    media::readFrame(name, frame);
  if (width > 0 && (frame.xSize() != width || frame.ySize() != height))
    throw EInvalidFileContent(name, "frame size " + std::to_string(frame.xSize()) + "x" +
                                        std::to_string(frame.ySize()) +
                                        " differs from the first frame's " +
                                        std::to_string(width) + "x" + std::to_string(height));
  image.prepare();
}

void TrackingVelo::prepareImage(CTensor<float>& frame) {
  // Grey frames are used as three equal colour channels.
  if (frame.zSize() == 1) {
    CTensor<float> colour(frame.xSize(), frame.ySize(), 3);
    CMatrix<float> plane(frame.xSize(), frame.ySize());
    frame.getMatrix(plane, 0);
    for (int z = 0; z < 3; ++z) colour.putMatrix(plane, z);
    frame = std::move(colour);
  }
  NFilter::recursiveSmoothX(frame, 0.8f);
  NFilter::recursiveSmoothY(frame, 0.8f);
  float* data = frame.data();
  const std::size_t n = frame.size();
  for (std::size_t i = 0; i < n; ++i) data[i] = std::min(std::max(data[i], 0.0f), 255.0f);
}

void TrackingVelo::computeHOG(CTensor<float>& image, CTensor<float>& hog, CMatrix<float>& energy) {
  CMatching::computeHOG(image, hog);
  energy.setSize(hog.xSize(), hog.ySize());
  energy = 0.0f;
  for (int z = 0; z < hog.zSize(); ++z)
    for (int y = 0; y < hog.ySize(); ++y)
      for (int x = 0; x < hog.xSize(); ++x) energy(x, y) += hog(x, y, z);
}

void TrackingVelo::run() {
  std::ostream nowhere(nullptr);
  std::ostream& log = mStatusLog ? *mStatusLog : nowhere;
  log << "Tracks are being computed..." << std::endl;
  mTracks.clear();

  // The run covers only frames that exist in the list.
  const int available = std::max(0, mImageNames.size() - mStartFrame);
  if (mSequenceLength > available) {
    log << "The frame list ends after " << available << " frames from frame "
                << mStartFrame << "; the run is limited to them." << std::endl;
    mSequenceLength = available;
  }
  if (mSequenceLength < 1) return;
  if (mSpacing < 1) throw EInvalidArgument("the trajectory spacing must be at least 1 pixel");

  // HOG fields are only needed where the flow is computed: they are made on
  // demand, so a run over cached flow skips them.
  CFlowFrame frame, nextFrame;
  CTensor<float>& image = frame.mImage;
  CTensor<float>& nextImage = nextFrame.mImage;
  prepareFrame(mStartFrame, frame, 0, 0);
  const int width = image.xSize(), height = image.ySize();
  if (mSequenceLength <= 1) return;

  CMatrix<float> distance(width, height), corners, variation, gradient(width, height), mask;
  CTensor<float> forward, backward, dx(width, height, 2), dy(width, height, 2), view;
  const CDerivative<float> central(3);
  const float spacing2 = static_cast<float>(mSpacing) * mSpacing;
  std::size_t retired = 0;

  for (int t = 0; t < mSequenceLength - 1; ++t) {
    const int i = mStartFrame + t;
    log << "frame " << i << " to " << i + 1 << std::endl;
    prepareFrame(i + 1, nextFrame, width, height);

    // Squared distance to the nearest running trajectory.
    distance = 1e20f;
    if (t > 0) {
      for (const CTrack& track : mTracks) {
        if (track.mStopped) continue;
        const float px = track.mX.empty() ? track.mStartX : track.mX.back();
        const float py = track.mY.empty() ? track.mStartY : track.mY.back();
        const int x = static_cast<int>(px), y = static_cast<int>(py);
        if (x >= 0 && x < width && y >= 0 && y < height) distance(x, y) = 0.0f;
      }
      euclideanDistanceTransform(distance);
    }

    CMatching::computeCorners(image, corners, 1.0f);
    const float meanCorner = meanOf(corners);

    // Seeding on the grid, wherever the frame is textured and no running
    // trajectory is within the spacing.
    // 64-bit steps: a spacing near the int limit must end the walk, not wrap.
    for (long long yy = 4; yy < height - 4; yy += mSpacing)
      for (long long xx = 4; xx < width - 4; xx += mSpacing) {
        const int x = static_cast<int>(xx), y = static_cast<int>(yy);
        if (t > 0 && distance(x, y) < spacing2) continue;
        const float e = borderWeight(x, y, width, height);
        if (corners(x, y) < meanCorner * (e + 0.1f) || corners(x, y) < e + 1.0f) continue;
        mTracks.emplace_back(x, y, t, seedLevel(x, y));
      }

    if (t == 0 && mShowTrackingOnline) {
      view = image;
      float r, g, b;
      colorOfRow(0, r, g, b);
      for (const CTrack& track : mTracks) drawMarker(view, track.mStartX, track.mStartY, r, g, b);
      char name[32];
      std::snprintf(name, sizeof name, "Tracking%03d.ppm", mStartFrame);
      view.writeToPPM((mTrackingDir + name).c_str());
    }

    // Flow from the cache, or computed and cached.
    char forwardName[40], backwardName[40];
    std::snprintf(forwardName, sizeof forwardName, "ForwardFlow%03d.flo", i);
    std::snprintf(backwardName, sizeof backwardName, "BackwardFlow%03d.flo", i);
    const std::string forwardFile = mFlowDir + forwardName, backwardFile = mFlowDir + backwardName;
    bool cached = COpticFlow::readMiddlebury(forwardFile.c_str(), forward, false) &&
                  COpticFlow::readMiddlebury(backwardFile.c_str(), backward, false);
    // A cache written for frames of another size is stale.
    cached = cached && forward.xSize() == width && forward.ySize() == height &&
             forward.zSize() == 2 && backward.xSize() == width && backward.ySize() == height &&
             backward.zSize() == 2;
    // Values no flow between two frames can have mean a damaged cache entry.
    if (cached && !(plausibleFlow(forward) && plausibleFlow(backward))) {
      log << "Flow files " << forwardFile << " and " << backwardFile
          << " hold non-finite or implausible values; the flow is computed anew." << std::endl;
      cached = false;
    }
    if (!cached) {
      log << "Compute optical flow. Frame" << t << std::endl;
      flowBothWays(frame, nextFrame, forward, backward);
      // The flow files are results of the run: one that cannot be written
      // ends it.
      if (!COpticFlow::writeMiddlebury(forward, forwardFile.c_str()))
        throw EFileWriteFailed(forwardFile);
      if (!COpticFlow::writeMiddlebury(backward, backwardFile.c_str()))
        throw EFileWriteFailed(backwardFile);
    }

    computeLocalFlowVariation(forward, variation);

    NFilter::filter(forward, dx, central, 1, 1);
    NFilter::filter(forward, dy, 1, central, 1);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        gradient(x, y) = dx(x, y, 0) * dx(x, y, 0) + dx(x, y, 1) * dx(x, y, 1) +
                         dy(x, y, 0) * dy(x, y, 0) + dy(x, y, 1) * dy(x, y, 1);

    reliabilityMask(forward, backward, gradient, corners, meanCorner, mask);

    if (mShowTrackingOnline) view = nextImage;
    propagate(t, forward, mask, variation, mShowTrackingOnline ? &view : nullptr);
    if (mRetired) retireStopped(retired);
    if (mShowTrackingOnline) {
      char name[32];
      std::snprintf(name, sizeof name, "Tracking%03d.ppm", i + 1);
      view.writeToPPM((mTrackingDir + name).c_str());
    }

    std::swap(frame, nextFrame);
  }
  std::size_t running = 0;
  for (const CTrack& track : mTracks) running += track.mStopped ? 0 : 1;
  log << "Tracking finished: " << retired + mTracks.size() << " trajectories, " << running
      << " running to the last frame." << std::endl;
}

void TrackingVelo::retireStopped(std::size_t& retired) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < mTracks.size(); ++i) {
    if (mTracks[i].mStopped) {
      mRetired(mTracks[i]);
      ++retired;
    } else {
      if (kept != i) mTracks[kept] = std::move(mTracks[i]);
      ++kept;
    }
  }
  mTracks.resize(kept);
}

void TrackingVelo::propagate(int t, const CTensor<float>& forward, const CMatrix<float>& mask,
                             const CMatrix<float>& variation, CTensor<float>* view) {
  const int width = forward.xSize(), height = forward.ySize();
  for (CTrack& track : mTracks) {
    if (track.mStopped) continue;
    const bool fresh = track.mStartFrame == t || track.mX.empty();
    const float px = fresh ? static_cast<float>(track.mStartX) : track.mX.back();
    const float py = fresh ? static_cast<float>(track.mStartY) : track.mY.back();
    const float acc = fresh ? 0.0f : track.mFlowVariation.back();
    const int xi = roundToInt(px), yi = roundToInt(py);
    if (xi < 0 || xi >= width || yi < 0 || yi >= height || mask(xi, yi) != 0.0f) {
      track.mStopped = true;
      continue;
    }
    // The flow is taken at the rounded pixel, without interpolation.
    const float qx = px + forward(xi, yi, 0), qy = py + forward(xi, yi, 1);
    const float rx = std::round(qx), ry = std::round(qy);
    if (!(rx >= 0.0f && rx < width && ry >= 0.0f && ry < height)) {
      track.mStopped = true;
      continue;
    }
    track.mX.push_back(qx);
    track.mY.push_back(qy);
    track.mFlowVariation.push_back(acc + variation(xi, yi));
    if (view) {
      float r, g, b;
      colorOfRow(4 * static_cast<int>(track.mX.size()), r, g, b);
      drawMarker(*view, static_cast<int>(rx), static_cast<int>(ry), r, g, b);
    }
  }
}
