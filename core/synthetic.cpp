/*
 * Renders synthetic frames by giving each pixel to the last object that covers it, or to the
 * background, and sampling a smooth hashed value-noise texture in that owner's own coordinates, so
 * the texture moves with the object. mask computes ownership and frame reuses it; both go through
 * movingTime and objectCoordinates, which turn a frame number into position, angle and scale.
 * write and writeFramesAndMasks render every frame to Netpbm files, the first with a ".bmf" list
 * that readSequenceList can read, the second with ground-truth masks. The last three functions
 * build fixed scenes.
 */
#include "core/synthetic.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

// Hashes an integer lattice corner and a seed to a value in 0 ... 1; the same arguments always
// give the same value.
float lattice(int ix, int iy, int seed) {
  std::uint32_t h = static_cast<std::uint32_t>(ix) * 374761393u + static_cast<std::uint32_t>(iy) * 668265263u +
                    static_cast<std::uint32_t>(seed) * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  h ^= h >> 16;
  return static_cast<float>(h & 0xffff) / 65535.0f;
}

// Blends the four corner values of the cell holding (x / cell, y / cell) with the smoothstep
// weight 3a^2 - 2a^3, flat at the corners. floor keeps negative coordinates in the right cell: x =
// -1, cell 7 gives ix = -1 and a = 6/7.
float valueNoise(float x, float y, float cell, int seed) {
  const float fx = x / cell, fy = y / cell;
  const int ix = static_cast<int>(std::floor(fx)), iy = static_cast<int>(std::floor(fy));
  float ax = fx - ix, ay = fy - iy;
  ax = ax * ax * (3 - 2 * ax);
  ay = ay * ay * (3 - 2 * ay);
  const float top = (1 - ax) * lattice(ix, iy, seed) + ax * lattice(ix + 1, iy, seed);
  const float bottom = (1 - ax) * lattice(ix, iy + 1, seed) + ax * lattice(ix + 1, iy + 1, seed);
  return (1 - ay) * top + ay * bottom;
}

}  // namespace

// Two octaves, cells of 7 and 3 pixels weighted 0.6 and 0.4, sum to 0 ... 1, so the result lies in
// 20 ... 235. The channel offsets the seed, seed 5 channel 2 giving 37, so the planes differ.
float syntheticTexture(float x, float y, int seed, int channel) {
  const int s = seed * 7 + channel;
  const float v = 0.6f * valueNoise(x, y, 7.0f, s) + 0.4f * valueNoise(x, y, 3.0f, s + 1000);
  return 20.0f + 215.0f * v;
}

namespace {

// Frame at which the object's motion is evaluated (it stops at stopFrame and
// moves on from resumeFrame).
int movingTime(const SyntheticObject& o, int t) {
  // Worked: stopFrame 40 and resumeFrame 70 give 30 for t = 30, 40 for t = 50 and for t = 70, then
  // 80 - 30 = 50 for t = 80. Without a later resumeFrame the object stays at stopFrame for good.
  if (o.stopFrame < 0 || t <= o.stopFrame) return t;
  if (o.resumeFrame > o.stopFrame && t > o.resumeFrame) return t - (o.resumeFrame - o.stopFrame);
  return o.stopFrame;
}

bool transformed(const SyntheticObject& o) { return o.rotation != 0.0f || o.growth != 0.0f; }

// Object coordinates (u, v), 0 <= u < width and 0 <= v < height inside, of
// pixel (x, y) at frame t. Pure translation keeps the plain offset, so that
// translating objects give the same pixels as they always did.
void objectCoordinates(const SyntheticObject& o, int t, float x, float y, float& u, float& v) {
  const int m = movingTime(o, t);
  if (!transformed(o)) {
    u = x - (o.x0 + o.vx * m);
    v = y - (o.y0 + o.vy * m);
    return;
  }
  // Maps the pixel centre back through the inverse rotation and scale about the moving rectangle
  // centre, then shifts so that centre lands at (width/2 - 0.5, height/2 - 0.5); with angle 0 and
  // scale 1 this equals the plain offset above.
  const float hw = 0.5f * o.width, hh = 0.5f * o.height;
  const float cx = o.x0 + hw + o.vx * m, cy = o.y0 + hh + o.vy * m;
  const float angle = o.rotation * m, scale = 1.0f + o.growth * m;
  const float c = std::cos(angle), s = std::sin(angle);
  const float dx = x + 0.5f - cx, dy = y + 0.5f - cy;
  u = (c * dx + s * dy) / scale + hw - 0.5f;
  v = (-s * dx + c * dy) / scale + hh - 0.5f;
}

float withContrast(float value, float contrast) {
  // Scales the distance from 128: contrast 0.3 maps 235 to 160.1 and 20 to 95.6. Contrast 1
  // returns the value untouched, without passing it through the formula.
  return contrast == 1.0f ? value : 128.0f + contrast * (value - 128.0f);
}

}  // namespace

CTensor<float> SyntheticSequence::frame(int t) const {
  CTensor<float> image(width, height, 3);
  const CMatrix<int> owner = mask(t);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int k = owner(x, y);
      float u, v;
      int seed;
      float contrast;
      if (k < 0) {
        // The background texture shifts by its own velocity; a flat background ignores it and is
        // 128 in every plane.
        u = x - backgroundVx * t;
        v = y - backgroundVy * t;
        seed = backgroundSeed;
        contrast = backgroundContrast;
      } else {
        const SyntheticObject& o = objects[k];
        objectCoordinates(o, t, static_cast<float>(x), static_cast<float>(y), u, v);
        seed = o.textureSeed;
        contrast = o.contrast;
      }
      // Objects and background both sample at u + 100, v + 100, each with its own seed and
      // contrast.
      for (int c = 0; c < 3; ++c)
        image(x, y, c) =
            (k < 0 && flatBackground)
                ? 128.0f
                : withContrast(syntheticTexture(u + 100.0f, v + 100.0f, seed, c), contrast);
    }
  return image;
}

CMatrix<int> SyntheticSequence::mask(int t) const {
  // Pixels start at -1, the background; later objects overwrite earlier ones, so the last object
  // in the vector is on top.
  CMatrix<int> owner(width, height, -1);
  for (int k = 0; k < static_cast<int>(objects.size()); ++k) {
    const SyntheticObject& o = objects[k];
    if (!transformed(o)) {
      const int m = movingTime(o, t);
      // The rectangle is the half-open range [left, left + width) in x and likewise in y, with
      // left possibly fractional.
      const float left = o.x0 + o.vx * m, top = o.y0 + o.vy * m;
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          if (x >= left && x < left + o.width && y >= top && y < top + o.height) owner(x, y) = k;
      continue;
    }
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        float u, v;
        objectCoordinates(o, t, static_cast<float>(x), static_cast<float>(y), u, v);
        // Rotated or scaled objects are tested per pixel in object coordinates against [0, width)
        // x [0, height).
        if (u >= 0.0f && u < o.width && v >= 0.0f && v < o.height) owner(x, y) = k;
      }
  }
  return owner;
}

void SyntheticSequence::write(const std::string& dir, const std::string& name) const {
  const std::string folder = dir + "/" + name + "/";
  std::filesystem::create_directories(folder);
  std::ofstream list(folder + name + ".bmf");
  // The header "frames 1" gives readSequenceList its count and the number it skips; the names that
  // follow are relative, so reading needs the folder as inputDir.
  list << frames << " 1\n";
  for (int t = 0; t < frames; ++t) {
    char file[32];
    // %03d gives frame007.ppm for t = 7; from frame 1000 on the number takes four digits.
    std::snprintf(file, sizeof file, "frame%03d.ppm", t);
    frame(t).writeToPPM((folder + file).c_str());
    list << file << "\n";
  }
}

void SyntheticSequence::writeFramesAndMasks(const std::string& folder) const {
  std::filesystem::create_directories(folder + "/gt");
  for (int t = 0; t < frames; ++t) {
    char name[32];
    std::snprintf(name, sizeof name, "/frame%03d.ppm", t);
    frame(t).writeToPPM((folder + name).c_str());
    const CMatrix<int> owner = mask(t);
    CMatrix<float> grey(width, height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) grey(x, y) = static_cast<float>(owner(x, y) + 1);
    std::snprintf(name, sizeof name, "/gt/mask%03d.pgm", t);
    grey.writeToPGM((folder + name).c_str());
  }
}

SyntheticSequence twoObjectSequence() {
  SyntheticSequence sequence;
  sequence.width = 128;
  sequence.height = 96;
  sequence.frames = 10;
  // Fields in declaration order: x0, y0, width, height, vx, vy, textureSeed. At frame 9 the first
  // spans x 35 ... 70 and the second x 84 ... 117, so they never overlap.
  sequence.objects.push_back({8, 10, 36, 32, 3.0f, 0.0f, 5});
  sequence.objects.push_back({84, 56, 34, 32, 0.0f, -3.0f, 9});
  return sequence;
}

SyntheticSequence longWindowSequence() {
  SyntheticSequence s;
  s.width = 160;
  s.height = 120;
  s.frames = 120;
  s.objects.push_back({4, 2, 26, 20, 1.0f, 0.0f, 81});        // right, all along
  s.objects.push_back({130, 92, 26, 22, -0.9f, 0.0f, 82});    // left, all along
  s.objects.push_back({60, 24, 24, 22, 0.7f, 0.7f, 83, 40, 70});  // down right; rests 40 ... 70
  // The top edge 175 - 1.1 t drops below the 120-pixel height after t = 50.
  s.objects.push_back({135, 175, 22, 20, 0.0f, -1.1f, 84});   // enters at frame 50
  // The bottom edge 80 - 1.6 t reaches 0 at t = 50.
  s.objects.push_back({120, 60, 22, 20, 0.5f, -1.6f, 85});    // gone by frame 50
  return s;
}

std::vector<std::pair<std::string, SyntheticSequence>> qualitySequences() {
  std::vector<std::pair<std::string, SyntheticSequence>> scenes;
  // Every scene is 160 x 120 with the default background; only the frame count varies.
  auto scene = [](int frames) {
    SyntheticSequence s;
    s.width = 160;
    s.height = 120;
    s.frames = frames;
    return s;
  };
  {  // several small objects, each translating its own way
    SyntheticSequence s = scene(20);
    s.objects.push_back({10, 10, 22, 18, 2.0f, 0.0f, 11});
    s.objects.push_back({120, 14, 20, 20, -2.0f, 1.0f, 12});
    s.objects.push_back({20, 80, 24, 18, 1.5f, -1.5f, 13});
    s.objects.push_back({110, 84, 20, 22, -1.0f, -2.0f, 14});
    scenes.emplace_back("translations", s);
  }
  {  // objects that enter and leave the picture
    SyntheticSequence s = scene(24);
    // Starts fully left of the picture, x -30 ... -2, and enters at frame 1.
    s.objects.push_back({-30, 20, 28, 24, 3.0f, 0.0f, 21});
    s.objects.push_back({100, 70, 26, 24, 3.0f, 0.5f, 22});
    // The top edge 130 - 3 t comes into view from frame 4.
    s.objects.push_back({60, 130, 24, 22, 0.0f, -3.0f, 23});
    scenes.emplace_back("enter_leave", s);
  }
  {  // one object stops halfway, another keeps going
    SyntheticSequence s = scene(20);
    // The eighth value is stopFrame: fixed from frame 10 on, never resuming.
    s.objects.push_back({20, 30, 30, 26, 2.5f, 0.0f, 31, 10});
    s.objects.push_back({100, 70, 28, 24, -2.0f, -1.0f, 32});
    scenes.emplace_back("stops", s);
  }
  {  // the camera pans: background and objects move
    SyntheticSequence s = scene(20);
    s.backgroundVx = -1.5f;
    s.objects.push_back({20, 20, 28, 24, 1.5f, 0.5f, 41});
    s.objects.push_back({100, 66, 26, 26, -1.5f, -1.5f, 42});
    // Shares the background's x velocity and differs from it only by moving down.
    s.objects.push_back({70, 40, 20, 20, -1.5f, 1.5f, 43});
    scenes.emplace_back("camera_pan", s);
  }
  {  // a rotating object and a growing one
    SyntheticSequence s = scene(20);
    SyntheticObject turning{20, 30, 40, 34, 1.0f, 0.0f, 51};
    // 0.04 radians per frame gives 0.76 radians at the last frame, 19.
    turning.rotation = 0.04f;
    SyntheticObject growing{100, 50, 30, 26, -0.5f, 0.5f, 52};
    // Scale 1 + 0.02 t reaches 1.38 at frame 19.
    growing.growth = 0.02f;
    s.objects.push_back(turning);
    s.objects.push_back(growing);
    scenes.emplace_back("rotate_scale", s);
  }
  {  // weak texture on objects and background
    SyntheticSequence s = scene(20);
    s.backgroundContrast = 0.25f;
    SyntheticObject a{20, 24, 34, 30, 2.0f, 0.0f, 61};
    SyntheticObject b{96, 64, 34, 30, -1.5f, -1.5f, 62};
    // The object textures then span 95.6 ... 160.1 and the background 101 ... 154.75.
    a.contrast = b.contrast = 0.3f;
    s.objects.push_back(a);
    s.objects.push_back(b);
    scenes.emplace_back("weak_texture", s);
  }
  {  // a long busy scene: six small objects over 96 frames, some entering,
     // leaving, stopping
    SyntheticSequence s = scene(96);
    s.objects.push_back({-20, 10, 18, 16, 1.0f, 0.0f, 71});
    s.objects.push_back({150, 30, 18, 16, -1.0f, 0.2f, 72});
    s.objects.push_back({30, 100, 16, 18, 0.5f, -0.8f, 73});
    // Stops at frame 60 and stays there.
    s.objects.push_back({120, 90, 18, 18, -0.6f, -0.6f, 74, 60});
    s.objects.push_back({70, -15, 16, 16, 0.3f, 1.0f, 75});
    s.objects.push_back({10, 50, 16, 16, 1.2f, 0.3f, 76});
    scenes.emplace_back("busy_long", s);
  }
  return scenes;
}
