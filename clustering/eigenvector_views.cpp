// Pictures of the spectral embedding: one image per embedding coordinate and
// frame, every labelled trajectory drawn as a small square.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "clustering/clustering_velo.h"
#include "core/tensor.h"

namespace {

// Upper limit on how many embedding coordinates get an image each.
const int kMaxViews = 16;

// Position of a trajectory at frame offset f truncated to integers; false
// when it does not exist there or lies absurdly far outside any image.
bool positionAt(const CTrack& t, int f, int& x, int& y) {
  const long n = static_cast<long>(std::min(t.mX.size(), t.mY.size()));
  // k is the frame offset into the trajectory: k 0 is the start point, k 1..n is mX[k-1]. For
  // start frame 5 and f 7, k is 2, which reads mX[1].
  const long k = static_cast<long>(f) - t.mStartFrame;
  if (k < 0 || k > n) return false;
  if (k == 0) {
    x = t.mStartX;
    y = t.mStartY;
    return true;
  }
  const float fx = t.mX[k - 1], fy = t.mY[k - 1];
  // The negated test also rejects NaN, whose comparisons are false. The 1e8 bound keeps the int
  // conversion in range.
  if (!(std::fabs(fx) < 1e8f && std::fabs(fy) < 1e8f)) return false;
  x = static_cast<int>(fx);
  y = static_cast<int>(fy);
  return true;
}

// The square of half side r around (x, y), clipped to the image.
struct Square {
  int x0, x1, y0, y1;  // inclusive; empty when x0 > x1 or y0 > y1
};

Square clipSquare(int x, int y, int r, int w, int h) {
  // Uses long so x ± r cannot overflow int. For x 2, r 3 and w 64 the range is 0..5; a square
  // wholly outside the image gives x0 > x1, so nothing is drawn.
  const long lx0 = std::max(0L, static_cast<long>(x) - r), lx1 = std::min(static_cast<long>(w) - 1, static_cast<long>(x) + r);
  const long ly0 = std::max(0L, static_cast<long>(y) - r), ly1 = std::min(static_cast<long>(h) - 1, static_cast<long>(y) + r);
  return {static_cast<int>(lx0), static_cast<int>(lx1), static_cast<int>(ly0), static_cast<int>(ly1)};
}

std::string frameName(const std::string& dir, const char* pattern, int frame, int index) {
  char name[64];
  // The pattern takes the frame number, then the index; names longer than 63 characters are cut
  // off.
  std::snprintf(name, sizeof name, pattern, frame, index);
  return dir + name;
}

}  // namespace

void ClusteringVelo::getPseudoColor(float value, int* r, int* g, int* b) {
  // Spreads value 0..1 over five ramps: blue to cyan, cyan to green, green to yellow, yellow to
  // red, red to magenta. For example, 0.5 gives a 2.5, so the colour is (127, 255, 0). Values
  // outside [0, 1] and NaN leave the colour white.
  const float a = 5.0f * value;
  *r = *g = *b = 255;
  if (a >= 0.0f && a < 1.0f) {
    *r = 0;
    *g = static_cast<int>(255.0f * a);
    *b = 255;
  } else if (a >= 1.0f && a < 2.0f) {
    *r = 0;
    *g = 255;
    *b = static_cast<int>(255.0f - 255.0f * (a - 1.0f));
  } else if (a >= 2.0f && a < 3.0f) {
    *r = static_cast<int>(255.0f * (a - 2.0f));
    *g = 255;
    *b = 0;
  } else if (a >= 3.0f && a < 4.0f) {
    *r = 255;
    *g = static_cast<int>(255.0f - 255.0f * (a - 3.0f));
    *b = 0;
  } else if (a >= 4.0f && a <= 5.0f) {
    *r = 255;
    *g = 0;
    *b = static_cast<int>(255.0f * (a - 4.0f));
  }
}

void ClusteringVelo::showEigenvectors(std::vector<CTrack>& tracks, int type) {
  for (int f = 0; f < mSequenceLength; ++f) {
    // Type 2 draws colour images and type 1 grey ones; any other type draws nothing.
    if (type == 2)
      showEigenvectorsColorSingle(tracks, f);
    else if (type == 1)
      showEigenvectorsSingle(tracks, f);
  }
}

void ClusteringVelo::showEigenvectorsSingle(std::vector<CTrack>& tracks, unsigned frame) {
  if (mSequenceLength <= 0 || frame >= static_cast<unsigned>(mSequenceLength)) return;
  if (mXSize <= 0 || mYSize <= 0) return;
  const int f = static_cast<int>(frame);
  const int c = std::min(mEigenWeights.size(), kMaxViews);
  // A spacing of 4 gives r 1, which draws 3 x 3 squares.
  const int r = mSpacing / 4;
  std::vector<CMatrix<float>> images;
  for (int j = 0; j < c; ++j) images.emplace_back(mXSize, mYSize, 0.0f);
  for (const CTrack& t : tracks) {
    // Unlabelled trajectories are skipped, and so are those with fewer than c embedding
    // coordinates.
    if (t.mLabel < 0 || t.mEmbedding.size() < c) continue;
    int x, y;
    if (!positionAt(t, f, x, y)) continue;
    const Square sq = clipSquare(x, y, r, mXSize, mYSize);
    for (int j = 0; j < c; ++j) {
      const float e = t.mEmbedding(j);
      // Values below -1 are drawn black. Otherwise 0 maps to 60 and 1 to 255, and only the upper
      // end is capped.
      const float value = e < -1.0f ? 0.0f : std::min(255.0f, e * 195.0f + 60.0f);
      for (int py = sq.y0; py <= sq.y1; ++py)
        for (int px = sq.x0; px <= sq.x1; ++px) images[j](px, py) = value;
    }
  }
  for (int j = 0; j < c; ++j) {
    // Halves each side, down to no less than one pixel.
    images[j].downsample(std::max(1, mXSize / 2), std::max(1, mYSize / 2));
    // The file number is the absolute frame f + mStartFrame.
    images[j].writeToPGM(frameName(mBaseDir, "EigVecs%03d_%02d.pgm", f + mStartFrame, j).c_str());
  }
}

void ClusteringVelo::showEigenvectorsColorSingle(std::vector<CTrack>& tracks, unsigned frame) {
  if (mSequenceLength <= 0 || frame >= static_cast<unsigned>(mSequenceLength)) return;
  if (mXSize <= 0 || mYSize <= 0) return;
  const int f = static_cast<int>(frame);
  int red, green, blue;

  // The bar is 50 wide and 100 tall. Row i shows (100 - i) / 100, so the top is 1.0 (magenta) and
  // the bottom 0.01 (blue). It is rewritten on every frame's call.
  CTensor<float> bar(50, 100, 3);
  for (int i = 0; i < 100; ++i) {
    getPseudoColor(static_cast<float>(100 - i) / 100.0f, &red, &green, &blue);
    for (int x = 0; x < 50; ++x) {
      bar(x, i, 0) = static_cast<float>(red);
      bar(x, i, 1) = static_cast<float>(green);
      bar(x, i, 2) = static_cast<float>(blue);
    }
  }
  bar.writeToPPM((mBaseDir + "colorbar.ppm").c_str());

  const int c = std::min(mEigenWeights.size(), kMaxViews);
  const int r = mSpacing / 4;
  std::vector<CTensor<float>> images;
  // Three channels on a white background.
  for (int j = 0; j < c; ++j) images.emplace_back(mXSize, mYSize, 3, 255.0f);

  // Euclidean length over all embedding coordinates, not only the first c, summed in float.
  auto norm = [](const CTrack& t) {
    float sum = 0.0f;
    for (int j = 0; j < t.mEmbedding.size(); ++j) sum += t.mEmbedding(j) * t.mEmbedding(j);
    return static_cast<float>(std::sqrt(static_cast<double>(sum)));
  };
  float minimum = 10000000.0f, maximum = -10000000.0f;
  for (const CTrack& t : tracks) {
    if (t.mLabel < 0 || t.mEmbedding.size() < c) continue;
    const float v = norm(t);
    minimum = std::min(minimum, v);
    maximum = std::max(maximum, v);
  }
  // Min-max scale of the norms. With norms from 2 to 6, q is 0.25, and a norm of 4 gives relative
  // 0.5.
  const float q = 1.0f / (maximum - minimum);

  for (const CTrack& t : tracks) {
    if (t.mLabel < 0 || t.mEmbedding.size() < c) continue;
    int x, y;
    if (!positionAt(t, f, x, y)) continue;
    const float relative = (norm(t) - minimum) * q;
    const Square sq = clipSquare(x, y, r, mXSize, mYSize);
    for (int j = 0; j < c; ++j) {
      const float e = t.mEmbedding(j);
      // Each coordinate is scaled by the track's relative norm before colouring, so products
      // outside [0, 1] come out white.
      if (e < -1.0f)
        red = green = blue = 255;
      else
        getPseudoColor(e * relative, &red, &green, &blue);
      for (int py = sq.y0; py <= sq.y1; ++py)
        for (int px = sq.x0; px <= sq.x1; ++px) {
          images[j](px, py, 0) = static_cast<float>(red);
          images[j](px, py, 1) = static_cast<float>(green);
          images[j](px, py, 2) = static_cast<float>(blue);
        }
    }
  }
  // The colour images are written at full size, unlike the grey ones.
  for (int j = 0; j < c; ++j)
    images[j].writeToPPM(frameName(mBaseDir, "EigVecs%03d_%02d.ppm", f + mStartFrame, j).c_str());
}
