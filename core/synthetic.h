// Synthetic video sequences with known motion, for tests: textured
// rectangles translating over a textured (static or moving) background.
#ifndef CORE_SYNTHETIC_H
#define CORE_SYNTHETIC_H

#include <string>
#include <vector>

#include "core/matrix.h"
#include "core/tensor.h"

struct SyntheticObject {
  float x0, y0;          // top-left corner in frame 0
  int width, height;
  float vx, vy;          // displacement per frame in pixels
  int textureSeed;
};

struct SyntheticSequence {
  int width = 64;
  int height = 48;
  int frames = 4;
  float backgroundVx = 0.0f;
  float backgroundVy = 0.0f;
  int backgroundSeed = 1;
  bool flatBackground = false;  // a constant grey instead of the texture
  std::vector<SyntheticObject> objects;

  // Frame t as a 3-plane float image with values in 0 ... 255.
  CTensor<float> frame(int t) const;
  // Index of the object visible at (x, y) in frame t (later objects occlude
  // earlier ones), or -1 for the background.
  CMatrix<int> mask(int t) const;
  // Writes "<dir>/<name>/frameNNN.ppm", the list "<dir>/<name>/<name>.bmf".
  void write(const std::string& dir, const std::string& name) const;
};

// A 128 x 96, 10-frame sequence: a textured static background, one object
// moving right by 3 pixels per frame and one moving up by 3, kept apart.
SyntheticSequence twoObjectSequence();

// Smooth deterministic texture with strong gradients, sampled at (x, y).
float syntheticTexture(float x, float y, int seed, int channel);

#endif  // CORE_SYNTHETIC_H
