// Writes the generated scenes of the quality benchmark: for every scene a
// folder DIR/<name>/ of frames (frameNNN.ppm) and DIR/<name>/gt/ of exact
// object masks (maskNNN.pgm, object k = grey value k + 1, background 0).
// bench/quality.py runs motionseg on them and scores the results.
//
//   quality_sequences DIR [NAME...]     (no NAME: every scene)
//
// The name long_windows (never written unless named) is the windowed
// clustering scene of the tests.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "core/synthetic.h"

int main(int argc, char** argv) {
  const char* usage = "usage: quality_sequences DIR [NAME...]\n";
  if (argc >= 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
    std::printf("%s", usage);
    return 0;
  }
  // An option where the folder belongs is a mistake, not a folder to fill.
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  const std::string dir = argv[1];
  const std::vector<std::string> wanted(argv + 2, argv + argc);
  try {
    std::vector<std::pair<std::string, SyntheticSequence>> scenes = qualitySequences();
    for (const std::string& w : wanted)
      if (w == "long_windows") scenes.emplace_back(w, longWindowSequence());
    for (const std::string& w : wanted) {
      bool known = false;
      for (const auto& scene : scenes) known = known || scene.first == w;
      if (!known) {
        std::fprintf(stderr, "quality_sequences: no scene is named %s\n", w.c_str());
        return 2;
      }
    }
    for (const auto& [name, sequence] : scenes) {
      bool take = wanted.empty();
      for (const std::string& w : wanted) take = take || w == name;
      if (!take) continue;
      sequence.writeFramesAndMasks(dir + "/" + name);
      std::printf("%s %d frames %dx%d, %zu objects\n", name.c_str(), sequence.frames,
                  sequence.width, sequence.height, sequence.objects.size());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quality_sequences: %s\n", e.what());
    return 1;
  }
  return 0;
}
