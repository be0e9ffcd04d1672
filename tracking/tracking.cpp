/*
 * Draws and stores point trajectories for a run of image frames. The constructor copies the frame
 * list and range and fills a 15000-row colour table once. writeTracks saves mTracks through
 * NTrackFile, and showInput and showParameter print the run. showTrajectories reads two frames
 * from mImageNames and blends them. It draws each selected trajectory in colours taken from the
 * table by absolute frame number and writes the picture under mTrackingDir.
 */
#include "tracking/tracking.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>

#include "core/tensor.h"
#include "media/image_io.h"

namespace {

// Truncates toward zero; values that fit no image coordinate become a
// far-off point, which drawLine clips.
int truncated(float v) {
  // NaN fails both comparisons and, not being below zero, maps to +1e9; keeping every result
  // within ±1e9 also lets the square's x ± 1 stay inside int.
  if (!(v > -1e9f && v < 1e9f)) return v < 0.0f ? -1000000000 : 1000000000;
  return static_cast<int>(v);
}

// Start points are limited to the same ±1e9 range as the truncated later points, so the square's
// ±1 offsets cannot overflow.
int clamped(int v) { return std::min(std::max(v, -1000000000), 1000000000); }

}  // namespace

Tracking::Tracking(const CVector<std::string>& imageNames, int startFrame, int sequenceLength)
    : mResultDir("./"),
      mTrackingDir("./Tracking/"),
      mStartFrame(startFrame),
      mSequenceLength(sequenceLength) {
  mImageNames = imageNames;
  buildColorCode();
}

void Tracking::showParameter() {
  std::printf("Tracking: parameter setting:\n");
  std::printf("----------------------------\n");
  std::printf("%20s %s\n", "result directory:", mTrackingDir.c_str());
  std::printf("%20s %d\n", "starting frame:", mStartFrame);
  std::printf("%20s %d\n", "sequence length:", mSequenceLength);
  std::printf("\n");
}

bool Tracking::writeTracks() {
  char name[32];
  // 32 bytes hold "Tracks", any int and ".dat" with room to spare.
  std::snprintf(name, sizeof(name), "Tracks%d.dat", mSequenceLength);
  const std::string path = mResultDir + name;
  std::ofstream out(path);
  if (!out) {
    std::cerr << "Could not open track file " << path << " for writing" << std::endl;
    return false;
  }
  NTrackFile::write(out, mSequenceLength, mTracks);
  out.close();
  // Checked after close so that a failure while flushing buffered output is also reported.
  if (out.fail()) {
    std::cerr << "Could not write track file " << path << " completely" << std::endl;
    return false;
  }
  return true;
}

void Tracking::showInput() {
  for (int i = 0; i < mSequenceLength; ++i) {
    // Summed in 64 bits so that a large start frame plus i cannot overflow before the bounds test.
    const std::int64_t frame = static_cast<std::int64_t>(mStartFrame) + i;
    // Frames past the end of the list have no file to name.
    if (frame < 0 || frame >= mImageNames.size()) break;
    std::cout << "frame/time: " << frame << " filename: " << mImageNames(static_cast<int>(frame))
              << "\n";
  }
  std::cout.flush();
}

void Tracking::buildColorCode() {
  mColorCode.setSize(3, kColorCodeRows);
  for (int r = 0; r < kColorCodeRows; ++r) {
    float red, green, blue;
    // Six bands of 256 rows each ramp one channel; for example row 300 lies in the second band,
    // giving blue 511 - 300 = 211. Rows from 1280 on stay magenta.
    if (r < 256) {
      red = 0, green = static_cast<float>(r), blue = 255;
    } else if (r < 512) {
      red = 0, green = 255, blue = static_cast<float>(511 - r);
    } else if (r < 768) {
      red = static_cast<float>(r - 512), green = 255, blue = 0;
    } else if (r < 1024) {
      red = 255, green = static_cast<float>(1023 - r), blue = 0;
    } else if (r < 1280) {
      red = 255, green = 0, blue = static_cast<float>(r - 1024);
    } else {
      red = 255, green = 0, blue = 255;
    }
    mColorCode(0, r) = red;
    mColorCode(1, r) = green;
    mColorCode(2, r) = blue;
  }
}

void Tracking::showTrajectories(int first, int count, bool onlyComplete) {
  if (mTracks.empty() || mImageNames.size() == 0) {
    std::cout << "no tracks computed yet!" << std::endl;
    return;
  }
  // 64-bit sum so first + count cannot wrap; frame last must exist because it is read as the
  // second image of the blend.
  const std::int64_t last = static_cast<std::int64_t>(first) + count;
  if (first < 0 || count < 0 || last >= mImageNames.size()) {
    std::cout << "showTrajectories: frames " << first << " to " << last
              << " are not all in the frame list" << std::endl;
    return;
  }
  CTensor<float> image;
  CTensor<float> second;
  media::readFrame(mImageNames(first), image);
  media::readFrame(mImageNames(static_cast<int>(last)), second);
  // The per-element blend below walks both buffers by the same index, so their dimensions must
  // match.
  if (image.xSize() != second.xSize() || image.ySize() != second.ySize() ||
      image.zSize() != second.zSize()) {
    std::cout << "showTrajectories: " << mImageNames(static_cast<int>(last))
              << " differs in size from " << mImageNames(first) << std::endl;
    return;
  }
  for (std::size_t i = 0; i < image.size(); ++i)
    image.data()[i] = 0.7f * image.data()[i] + 0.3f * second.data()[i];

  const std::int64_t runEnd = static_cast<std::int64_t>(mStartFrame) + mSequenceLength;
  for (const CTrack& t : mTracks) {
    const std::int64_t s = t.mStartFrame;
    const std::int64_t n = static_cast<std::int64_t>(std::min(t.mX.size(), t.mY.size()));
    // Trajectories starting after frame first are skipped. With onlyComplete, so is any that has
    // fewer than count points (start point plus n).
    if (s > first || (onlyComplete && n + 1 < count)) continue;
    std::int64_t k = 0;
    int px = 0;
    int py = 0;
    for (std::int64_t f = s; f < s + count; ++f) {
      // Only frames inside both the requested window and the run, and with a stored point (f ≤ s +
      // n), are drawn.
      if (f < first || f >= runEnd || f > s + n) continue;
      // The point at frame s is the start point, so frame f > s reads entry f - s - 1 of mX and
      // mY.
      const int x = f == s ? clamped(t.mStartX) : truncated(t.mX[f - s - 1]);
      const int y = f == s ? clamped(t.mStartY) : truncated(t.mY[f - s - 1]);
      // Colour follows the absolute frame number, clamped to the table's last row.
      const int row = static_cast<int>(std::min<std::int64_t>(f, kColorCodeRows - 1));
      const float r = mColorCode(0, row);
      const float g = mColorCode(1, row);
      const float b = mColorCode(2, row);
      if (k > 0) image.drawLine(px, py, x, y, r, g, b);
      // k counts drawn points from 0, so k == n means all n + 1 points were drawn. That requires s
      // == first, because a trajectory begun earlier loses its first frames to the window.
      if (k == n) {
        image.drawLine(x - 1, y - 1, x + 1, y - 1, r, g, b);
        image.drawLine(x - 1, y + 1, x + 1, y + 1, r, g, b);
        image.drawLine(x - 1, y - 1, x - 1, y + 1, r, g, b);
        image.drawLine(x + 1, y - 1, x + 1, y + 1, r, g, b);
      }
      px = x;
      py = y;
      ++k;
    }
  }
  char name[64];
  std::snprintf(name, sizeof(name), "tracks_in_%03d_%03d.ppm", first, static_cast<int>(last));
  image.writeToPPM((mTrackingDir + name).c_str());
}
