// Synthetic video sequences with known motion, for tests and the quality
// benchmark: textured rectangles that translate, stop, rotate or grow over a
// textured (static or panning) background, with exact object masks.
#ifndef CORE_SYNTHETIC_H
#define CORE_SYNTHETIC_H

#include <string>
#include <utility>
#include <vector>

#include "core/matrix.h"
#include "core/tensor.h"

struct SyntheticObject {
  float x0, y0;          // top-left corner in frame 0
  int width, height;
  float vx, vy;          // displacement per frame in pixels
  int textureSeed;
  int stopFrame = -1;     // >= 0: the object stays where it is from this frame on
  int resumeFrame = -1;   // > stopFrame: it moves on again from this frame
  float rotation = 0.0f;  // turn per frame in radians, about the rectangle's centre
  float growth = 0.0f;    // scale 1 + growth * t about the centre
  float contrast = 1.0f;  // texture contrast around mid-grey (1: full)
};

struct SyntheticSequence {
  int width = 64;
  int height = 48;
  int frames = 4;
  float backgroundVx = 0.0f;
  float backgroundVy = 0.0f;
  int backgroundSeed = 1;
  bool flatBackground = false;  // a constant grey instead of the texture
  float backgroundContrast = 1.0f;  // texture contrast around mid-grey (1: full)
  std::vector<SyntheticObject> objects;

  // Frame t as a 3-plane float image with values in 0 ... 255.
  CTensor<float> frame(int t) const;
  // Index of the object visible at (x, y) in frame t (later objects occlude
  // earlier ones), or -1 for the background.
  CMatrix<int> mask(int t) const;
  // Writes "<dir>/<name>/frameNNN.ppm", the list "<dir>/<name>/<name>.bmf".
  void write(const std::string& dir, const std::string& name) const;
  // Writes frame t as "<folder>/frameNNN.png" and its mask as
  // "<folder>/gt/maskNNN.pgm" (object k has grey value k + 1, background 0).
  void writeFramesAndMasks(const std::string& folder) const;
};

// A 128 x 96, 10-frame sequence: a textured static background, one object
// moving right by 3 pixels per frame and one moving up by 3, kept apart.
SyntheticSequence twoObjectSequence();

// The scenes of the quality benchmark, each named: several small objects
// translating in different directions, objects entering and leaving, an
// object that stops, a camera pan, rotation and scale, weak texture, a long
// busy scene.
std::vector<std::pair<std::string, SyntheticSequence>> qualitySequences();

// A 160 x 120, 120-frame scene for windowed clustering: two objects that
// keep moving across the whole range, one that rests from frame 40 to 70,
// one that enters from below at frame 50 and one that leaves upwards by
// frame 50.
SyntheticSequence longWindowSequence();

// Smooth deterministic texture with strong gradients, sampled at (x, y).
float syntheticTexture(float x, float y, int seed, int channel);

#endif  // CORE_SYNTHETIC_H
