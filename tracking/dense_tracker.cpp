/*
 * Builds point trajectories through a frame sequence from dense forward and backward optical flow.
 * run reads the first frame and then handles steps in batches. Frames are read and prepared side
 * by side, and prepareStep loads each step's corners and cached flow in parallel. The steps are
 * then walked in order on one thread: new points are seeded on a grid away from running
 * trajectories, missing flow is computed and cached, and propagate moves every running trajectory,
 * stopping those that land where reliabilityMask marks the flow unreliable. Frame buffers and
 * CStepInput slots are reused from batch to batch, and stopped trajectories can be handed to
 * mRetired.
 */
#include "tracking/dense_tracker.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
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

// The sum is kept in double to limit rounding error. An empty matrix gives 0.
float meanOf(const CMatrix<float>& m) {
  double sum = 0.0;
  const int n = m.size();
  for (int i = 0; i < n; ++i) sum += m.data()[i];
  return n > 0 ? static_cast<float>(sum / n) : 0.0f;
}

// Distance of (x, y) to the nearest border.
int borderDistance(int x, int y, int width, int height) {
  // The far borders count from width and height, not from the last index. So x = 0 has distance 0,
  // while x = width - 1 has distance 1.
  return std::min(std::min(y, height - y), std::min(x, width - x));
}

// e = exp(-0.1 d) of a border distance d.
float borderWeightAt(int d) { return static_cast<float>(std::exp(-0.1 * d)); }

// A pixel 10 away from the border has weight exp(-1), about 0.37, and a pixel on the border has
// weight 1.
float borderWeight(int x, int y, int width, int height) { return borderWeightAt(borderDistance(x, y, width, height)); }

}  // namespace

bool TrackingVelo::plausibleFlow(const CTensor<float>& flow) {
  // The bound scales with the larger frame side, and it applies to each flow component, not to the
  // vector length.
  const float limit = kFlowLimitFactor * static_cast<float>(std::max(flow.xSize(), flow.ySize()));
  const float* data = flow.data();
  const std::size_t n = flow.size();
  // Blocks without an early exit, so that the test vectorises.
  const std::size_t block = 1024;
  for (std::size_t begin = 0; begin < n; begin += block) {
    const std::size_t end = std::min(n, begin + block);
    bool inside = true;
    for (std::size_t i = begin; i < end; ++i) inside &= std::fabs(data[i]) <= limit;  // NaN fails too
    if (!inside) return false;
  }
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

// Returns the lowest set bit among bits 0 to 4 of (x - 4) | (y - 4), or 32 if none is set. For
// example, x = 12 and y = 8 give 8 | 4 = 12, so the result is 4, while the grid origin (4, 4)
// gives 32.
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

// Computes a local standard deviation of the flow at half resolution. It smooths u, v, u² and v²
// by diffusion whose diffusivities gX and gY come from the reduced flow. It then takes sqrt(E[u²]
// - E[u]² + E[v²] - E[v]²) and upsamples the result to the frame size.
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
  // A width of 640 gives 321 columns.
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
  // Every step of every plane has the same diffusivities.
  const CFactoredDiffusionStep step(diffusion, gX, gY);
  for (int iteration = 0; iteration < 20; ++iteration)
    for (int k = 0; k < 4; ++k) step.apply(planes[k]);

  v.setSize(newX, newY);
  for (int i = 0; i < newX * newY; ++i) {
    const float p0 = planes[0].data()[i], p1 = planes[1].data()[i];
    const float p2 = planes[2].data()[i], p3 = planes[3].data()[i];
    // Clamping at 0 keeps rounding from producing a negative value under the square root.
    v.data()[i] = std::sqrt(std::max(0.0f, p2 - p0 * p0 + p3 - p1 * p1));
  }
  v.upsample(width, height);
}

// mask is 1 (unreliable) by default and becomes 0 only when every test passes. The forward target
// must lie inside the frame with its 2 x 2 neighbourhood, forward and backward flow must cancel,
// the flow gradient must be small, and the texture must be strong enough.
void TrackingVelo::reliabilityMask(const CTensor<float>& forward, const CTensor<float>& backward,
                                   const CMatrix<float>& gradient, const CMatrix<float>& corners,
                                   float meanCorner, CMatrix<float>& mask) {
  const int width = forward.xSize(), height = forward.ySize();
  mask.setSize(width, height);
  // The weight of borderWeight for every distance to the border a pixel
  // can have.
  const int reach = std::max(0, (std::min(width, height) + 1) / 2);
  std::vector<float> border(static_cast<std::size_t>(reach) + 1);
  for (int d = 0; d <= reach; ++d) border[d] = borderWeightAt(d);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const float u = forward(x, y, 0), v = forward(x, y, 1);
      const float tx = x + u, ty = y + v;
      mask(x, y) = 1.0f;
      // Truncation toward zero admits -1 < x' < 0; the range test also
      // rejects NaN before any conversion to int.
      if (!(tx > -1.0f && tx < width - 1 && ty > -1.0f && ty < height - 1)) continue;
      const int ix = static_cast<int>(tx), iy = static_cast<int>(ty);
      // The integer indices are tested again, so the bilinear reads at ix + 1 and iy + 1 stay
      // inside the frame.
      if (ix < 0 || ix + 1 >= width || iy < 0 || iy + 1 >= height) continue;
      const float ax = tx - ix, ay = ty - iy;
      const float ub = ((1 - ax) * backward(ix, iy, 0) + ax * backward(ix + 1, iy, 0)) * (1 - ay) +
                       ((1 - ax) * backward(ix, iy + 1, 0) + ax * backward(ix + 1, iy + 1, 0)) * ay;
      const float vb = ((1 - ax) * backward(ix, iy, 1) + ax * backward(ix + 1, iy, 1)) * (1 - ay) +
                       ((1 - ax) * backward(ix, iy + 1, 1) + ax * backward(ix + 1, iy + 1, 1)) * ay;
      // Forward flow plus the backward flow at the target should be near zero. With u = 2 and ub =
      // -2, the left side is 0, which is below 0.01 * 8 + 0.25, so the point passes. With ub = -1,
      // the left side is 1, which is not below 0.3, so the point fails.
      if ((u + ub) * (u + ub) + (v + vb) * (v + vb) >=
          0.01f * (u * u + v * v + ub * ub + vb * vb) + 0.25f)
        continue;
      if (gradient(x, y) > 0.01f * (u * u + v * v) + 0.005f) continue;
      const float e = border[borderDistance(x, y, width, height)];
      // These are the seeding thresholds of run scaled by 0.25. A trajectory therefore keeps going
      // at texture four times weaker than a seed needs.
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

// Draws the outline of the 3 x 3 square centred on (x, y).
void TrackingVelo::drawMarker(CTensor<float>& image, int x, int y, float r, float g, float b) {
  image.drawLine(x - 1, y - 1, x + 1, y - 1, r, g, b);
  image.drawLine(x - 1, y + 1, x + 1, y + 1, r, g, b);
  image.drawLine(x - 1, y - 1, x - 1, y + 1, r, g, b);
  image.drawLine(x + 1, y - 1, x + 1, y + 1, r, g, b);
}

// mFrameReader, if set, replaces reading by file name. A width of 0 turns off the size check, as
// for the first frame.
void TrackingVelo::readFrame(int index, CTensor<float>& frame, int width, int height) {
  const std::string& name = mImageNames(index);
  if (mFrameReader)
    mFrameReader(index, frame);
  else
    media::readFrame(name, frame);
  if (width > 0 && (frame.xSize() != width || frame.ySize() != height))
    throw EInvalidFileContent(name, "frame size " + std::to_string(frame.xSize()) + "x" +
                                        std::to_string(frame.ySize()) +
                                        " differs from the first frame's " +
                                        std::to_string(width) + "x" + std::to_string(height));
}

void TrackingVelo::prepareFrame(int index, CFlowFrame& image, int width, int height) {
  readFrame(index, image.mImage, width, height);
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
  // The image is smoothed in x and then in y, and the values are clamped to 0 to 255 afterwards.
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
  // energy(x, y) is the sum of all HOG channels at that pixel.
  for (int z = 0; z < hog.zSize(); ++z)
    for (int y = 0; y < hog.ySize(); ++y)
      for (int x = 0; x < hog.xSize(); ++x) energy(x, y) += hog(x, y, z);
}

// The mask comes last because it uses the gradient computed here and in.corners from prepareStep,
// so corners must already be set.
void TrackingVelo::deriveFromFlow(CStepInput& in) {
  computeLocalFlowVariation(in.forward, in.variation);
  const int width = in.forward.xSize(), height = in.forward.ySize();
  const CDerivative<float> central(3);
  // The slot's planes are reused from step to step.
  for (CTensor<float>* d : {&in.dx, &in.dy})
    if (d->xSize() != width || d->ySize() != height || d->zSize() != 2) d->setSize(width, height, 2);
  // The central kernel is applied along x for dx and along y for dy, one flow channel per plane.
  NFilter::filter(in.forward, in.dx, central, 1, 1);
  NFilter::filter(in.forward, in.dy, 1, central, 1);
  if (in.gradient.xSize() != width || in.gradient.ySize() != height) in.gradient.setSize(width, height);
  const CTensor<float>&dx = in.dx, &dy = in.dy;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      in.gradient(x, y) = dx(x, y, 0) * dx(x, y, 0) + dx(x, y, 1) * dx(x, y, 1) +
                          dy(x, y, 0) * dy(x, y, 0) + dy(x, y, 1) * dy(x, y, 1);
  reliabilityMask(in.forward, in.backward, in.gradient, in.corners, in.meanCorner, in.mask);
}

// This runs inside an OpenMP loop, and an exception must not leave that region. The exception is
// therefore stored in in.error, and run rethrows it when the step's turn comes.
void TrackingVelo::prepareStep(int i, CTensor<float>& image, CStepInput& in) {
  in.error = nullptr;
  try {
    const int width = image.xSize(), height = image.ySize();
    CMatching::computeCorners(image, in.corners, 1.0f);
    in.meanCorner = meanOf(in.corners);
    char forwardName[40], backwardName[40];
    std::snprintf(forwardName, sizeof forwardName, "ForwardFlow%03d.flo", i);
    std::snprintf(backwardName, sizeof backwardName, "BackwardFlow%03d.flo", i);
    in.forwardFile = mFlowDir + forwardName;
    in.backwardFile = mFlowDir + backwardName;
    bool cached = COpticFlow::readMiddlebury(in.forwardFile.c_str(), in.forward, false) &&
                  COpticFlow::readMiddlebury(in.backwardFile.c_str(), in.backward, false);
    // A cache written for frames of another size is stale.
    cached = cached && in.forward.xSize() == width && in.forward.ySize() == height &&
             in.forward.zSize() == 2 && in.backward.xSize() == width &&
             in.backward.ySize() == height && in.backward.zSize() == 2;
    // Values no flow between two frames can have mean a damaged cache entry.
    in.implausible = cached && !(plausibleFlow(in.forward) && plausibleFlow(in.backward));
    // A damaged cache entry counts as uncached, so its flow is recomputed and overwritten.
    in.cached = cached && !in.implausible;
    if (in.cached) deriveFromFlow(in);
  } catch (...) {
    in.error = std::current_exception();
  }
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
  CFlowFrame first;
  // The first frame is read even when there are no steps, so a bad first frame still raises.
  prepareFrame(mStartFrame, first, 0, 0);
  const int width = first.mImage.xSize(), height = first.mImage.ySize();
  if (mSequenceLength <= 1) return;

  // Everything of a step but the trajectories (the frame, its corners, the
  // cached flow and what follows from it) is made for several steps side by
  // side, one step per thread; the trajectories then take the steps in
  // order. The batch is bounded, as every step in it holds its fields.
  const int steps = mSequenceLength - 1;
  // frames holds batch + 1 entries because step k uses frames k and k + 1.
  const int batch = std::max(1, std::min({omp_get_max_threads(), steps, kMaxBatch}));
  std::vector<CFlowFrame> frames(batch + 1);
  frames[0] = std::move(first);
  std::vector<CStepInput> inputs(batch);
  std::vector<std::exception_ptr> frameErrors(batch);

  CMatrix<float> distance(width, height);
  CTensor<float> view;
  const float spacing2 = static_cast<float>(mSpacing) * mSpacing;
  std::size_t retired = 0;

  for (int base = 0; base < steps; base += batch) {
    const int count = std::min(batch, steps - base);
    // Frames base + 1 ... base + count; a frame source of the caller is asked
    // in order from this thread, and the first frame that fails ends the
    // batch there.
    int readable = count;
    for (int k = 0; k < count; ++k) frameErrors[k] = nullptr;
    // A caller's reader is asked serially, in frame order. Without one, files are read inside the
    // parallel loop below.
    if (mFrameReader)
      for (int k = 0; k < count && readable == count; ++k) {
        try {
          readFrame(mStartFrame + base + k + 1, frames[k + 1].mImage, width, height);
        } catch (...) {
          frameErrors[k] = std::current_exception();
          readable = k;
        }
      }
#pragma omp parallel for schedule(static, 1) if (readable > 1)
    for (int k = 0; k < readable; ++k) {
      try {
        if (!mFrameReader) readFrame(mStartFrame + base + k + 1, frames[k + 1].mImage, width, height);
        frames[k + 1].prepare();
      } catch (...) {
        frameErrors[k] = std::current_exception();
      }
    }
    // readable drops to the first frame whose reading or preparation failed.
    for (int k = 0; k < readable; ++k)
      if (frameErrors[k]) readable = k;
    // Step base + k needs frame base + k, which is the first of the batch or
    // one read just now.
    const int prepared = std::min(count, readable + 1);
#pragma omp parallel for schedule(static, 1) if (prepared > 1)
    for (int k = 0; k < prepared; ++k) prepareStep(mStartFrame + base + k, frames[k].mImage, inputs[k]);

    for (int k = 0; k < count; ++k) {
      const int t = base + k, i = mStartFrame + t;
      log << "frame " << i << " to " << i + 1 << std::endl;
      // The failure surfaces at the step that needs that frame, so the trajectories of earlier
      // steps are kept.
      if (frameErrors[k]) std::rethrow_exception(frameErrors[k]);
      CFlowFrame& frame = frames[k];
      CFlowFrame& nextFrame = frames[k + 1];
      CStepInput& in = inputs[k];

      // Squared distance to the nearest running trajectory.
      distance = 1e20f;
      // Running trajectories are marked at their truncated pixel, and the transform turns the 1e20
      // "far" fill into squared distances to those marks.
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
      if (in.error) std::rethrow_exception(in.error);
      const CMatrix<float>& corners = in.corners;
      const float meanCorner = in.meanCorner;

      // Seeding on the grid, wherever the frame is textured and no running
      // trajectory is within the spacing.
      // 64-bit steps: a spacing near the int limit must end the walk, not wrap.
      for (long long yy = 4; yy < height - 4; yy += mSpacing)
        for (long long xx = 4; xx < width - 4; xx += mSpacing) {
          const int x = static_cast<int>(xx), y = static_cast<int>(yy);
          // Squared distance is compared with the squared spacing, so no square root is needed.
          if (t > 0 && distance(x, y) < spacing2) continue;
          const float e = borderWeight(x, y, width, height);
          // At the border e = 1, so a seed needs corners above 1.1 times the mean and above 2.
          // Fifty pixels in, e is about 0.007, and the thresholds fall toward 0.1 times the mean
          // and 1.
          if (corners(x, y) < meanCorner * (e + 0.1f) || corners(x, y) < e + 1.0f) continue;
          mTracks.emplace_back(x, y, t, seedLevel(x, y));
        }

      // The first image shows only the seeds, all in the colour of row 0.
      if (t == 0 && mShowTrackingOnline) {
        view = frame.mImage;
        float r, g, b;
        colorOfRow(0, r, g, b);
        for (const CTrack& track : mTracks) drawMarker(view, track.mStartX, track.mStartY, r, g, b);
        char name[32];
        std::snprintf(name, sizeof name, "Tracking%03d.ppm", mStartFrame);
        view.writeToPPM((mTrackingDir + name).c_str());
      }

      // Flow from the cache, or computed and cached.
      if (in.implausible)
        log << "Flow files " << in.forwardFile << " and " << in.backwardFile
            << " hold non-finite or implausible values; the flow is computed anew." << std::endl;
      // Computed flow is written to the cache before its derived fields are built.
      if (!in.cached) {
        log << "Compute optical flow. Frame" << t << std::endl;
        flowBothWays(frame, nextFrame, in.forward, in.backward);
        // The flow files are results of the run: one that cannot be written
        // ends it.
        if (!COpticFlow::writeMiddlebury(in.forward, in.forwardFile.c_str()))
          throw EFileWriteFailed(in.forwardFile);
        if (!COpticFlow::writeMiddlebury(in.backward, in.backwardFile.c_str()))
          throw EFileWriteFailed(in.backwardFile);
        deriveFromFlow(in);
      }

      if (mShowTrackingOnline) view = nextFrame.mImage;
      // Propagation comes after seeding, so this step's new seeds already advance to frame i + 1.
      propagate(t, in.forward, in.mask, in.variation, mShowTrackingOnline ? &view : nullptr);
      if (mRetired) retireStopped(retired);
      if (mShowTrackingOnline) {
        char name[32];
        std::snprintf(name, sizeof name, "Tracking%03d.ppm", i + 1);
        view.writeToPPM((mTrackingDir + name).c_str());
      }
    }
    // The last frame opens the next batch, descriptors and all.
    std::swap(frames[0], frames[count]);
  }
  std::size_t running = 0;
  for (const CTrack& track : mTracks) running += track.mStopped ? 0 : 1;
  // The total includes trajectories already handed to mRetired.
  log << "Tracking finished: " << retired + mTracks.size() << " trajectories, " << running
      << " running to the last frame." << std::endl;
}

// Compacts mTracks in a stable way, keeping running trajectories in order. Each stopped trajectory
// is handed to mRetired once and then removed.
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
    // A fresh trajectory starts from its integer seed position with an accumulated variation of 0.
    const bool fresh = track.mStartFrame == t || track.mX.empty();
    const float px = fresh ? static_cast<float>(track.mStartX) : track.mX.back();
    const float py = fresh ? static_cast<float>(track.mStartY) : track.mY.back();
    const float acc = fresh ? 0.0f : track.mFlowVariation.back();
    const int xi = roundToInt(px), yi = roundToInt(py);
    // A trajectory stops when its rounded position leaves the frame or falls on a pixel the mask
    // marks unreliable.
    if (xi < 0 || xi >= width || yi < 0 || yi >= height || mask(xi, yi) != 0.0f) {
      track.mStopped = true;
      continue;
    }
    // The flow is taken at the rounded pixel, without interpolation.
    const float qx = px + forward(xi, yi, 0), qy = py + forward(xi, yi, 1);
    // Only the rounded target is range-checked, and the unrounded position is stored. A target of
    // -0.4 rounds to -0.0, which passes the >= 0 test.
    const float rx = std::round(qx), ry = std::round(qy);
    if (!(rx >= 0.0f && rx < width && ry >= 0.0f && ry < height)) {
      track.mStopped = true;
      continue;
    }
    track.mX.push_back(qx);
    track.mY.push_back(qy);
    // The variation accumulates along the trajectory, read at the pixel the trajectory moved from.
    track.mFlowVariation.push_back(acc + variation(xi, yi));
    if (view) {
      float r, g, b;
      // The colour row is four times the trajectory's stored point count, clamped to the last row
      // of the table.
      colorOfRow(4 * static_cast<int>(track.mX.size()), r, g, b);
      drawMarker(*view, static_cast<int>(rx), static_cast<int>(ry), r, g, b);
    }
  }
}
