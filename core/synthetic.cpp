#include "core/synthetic.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

float lattice(int ix, int iy, int seed) {
  std::uint32_t h = static_cast<std::uint32_t>(ix) * 374761393u + static_cast<std::uint32_t>(iy) * 668265263u +
                    static_cast<std::uint32_t>(seed) * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  h ^= h >> 16;
  return static_cast<float>(h & 0xffff) / 65535.0f;
}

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

float syntheticTexture(float x, float y, int seed, int channel) {
  const int s = seed * 7 + channel;
  const float v = 0.6f * valueNoise(x, y, 7.0f, s) + 0.4f * valueNoise(x, y, 3.0f, s + 1000);
  return 20.0f + 215.0f * v;
}

CTensor<float> SyntheticSequence::frame(int t) const {
  CTensor<float> image(width, height, 3);
  const CMatrix<int> owner = mask(t);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int k = owner(x, y);
      float u, v;
      int seed;
      if (k < 0) {
        u = x - backgroundVx * t;
        v = y - backgroundVy * t;
        seed = backgroundSeed;
      } else {
        const SyntheticObject& o = objects[k];
        u = x - (o.x0 + o.vx * t);
        v = y - (o.y0 + o.vy * t);
        seed = o.textureSeed;
      }
      for (int c = 0; c < 3; ++c)
        image(x, y, c) = (k < 0 && flatBackground)
                             ? 128.0f
                             : syntheticTexture(u + 100.0f, v + 100.0f, seed, c);
    }
  return image;
}

CMatrix<int> SyntheticSequence::mask(int t) const {
  CMatrix<int> owner(width, height, -1);
  for (int k = 0; k < static_cast<int>(objects.size()); ++k) {
    const SyntheticObject& o = objects[k];
    const float left = o.x0 + o.vx * t, top = o.y0 + o.vy * t;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        if (x >= left && x < left + o.width && y >= top && y < top + o.height) owner(x, y) = k;
  }
  return owner;
}

void SyntheticSequence::write(const std::string& dir, const std::string& name) const {
  const std::string folder = dir + "/" + name + "/";
  std::filesystem::create_directories(folder);
  std::ofstream list(folder + name + ".bmf");
  list << frames << " 1\n";
  for (int t = 0; t < frames; ++t) {
    char file[32];
    std::snprintf(file, sizeof file, "frame%03d.ppm", t);
    frame(t).writeToPPM((folder + file).c_str());
    list << file << "\n";
  }
}

SyntheticSequence twoObjectSequence() {
  SyntheticSequence sequence;
  sequence.width = 128;
  sequence.height = 96;
  sequence.frames = 10;
  sequence.objects.push_back({8, 10, 36, 32, 3.0f, 0.0f, 5});
  sequence.objects.push_back({84, 56, 34, 32, 0.0f, -3.0f, 9});
  return sequence;
}
