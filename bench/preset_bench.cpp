// Time and flow error of the flow settings of the presets, knob by knob.
//
//   preset_bench [PAIRS [WIDTH HEIGHT]]     (defaults: 3 pairs of 640 x 480)
//
// Generated frame pairs with known motion (textured objects moving by 2 to
// 9 pixels over a textured background moving by about a pixel) go through
// the flow of a run (frame preparation, descriptors, forward and backward
// flow). For each setting the table gives the wall-clock seconds per pair
// and the average endpoint error of both directions against the true
// motion, over the pixels that stay visible (occluded pixels have no true
// flow), with the ratios to the accurate preset measured in the same run.
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/synthetic.h"
#include "motionseg/preset.h"
#include "tracking/flow_pair.h"

namespace {

double cpuSeconds() {
  timespec t {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct CSetting {
  const char* name;
  CFlowParameters parameters;
};

SyntheticSequence pairSequence(int index, int width, int height) {
  SyntheticSequence s;
  s.width = width;
  s.height = height;
  s.frames = 2;
  s.backgroundSeed = 11 + index;
  s.backgroundVx = 0.5f * static_cast<float>(index % 3);
  s.backgroundVy = -0.75f + 0.5f * static_cast<float>(index % 2);
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  s.objects.push_back({0.15f * w, 0.2f * h, width / 4, height / 3, 4.0f + index, 1.0f, 3 + index});
  s.objects.push_back({0.6f * w, 0.5f * h, width / 5, height / 4, -2.0f, -3.0f - index, 7 + index});
  s.objects.push_back({0.4f * w, 0.05f * h, width / 8, height / 6, 1.5f, 8.0f, 5 + index});
  return s;
}

void motionAt(const SyntheticSequence& s, int id, float& vx, float& vy) {
  vx = id < 0 ? s.backgroundVx : s.objects[id].vx;
  vy = id < 0 ? s.backgroundVy : s.objects[id].vy;
}

// Average endpoint error of `flow` from frame `from` to the other frame of
// the pair, over pixels whose true destination shows the same surface.
double endpointError(const SyntheticSequence& s, const CTensor<float>& flow, int from) {
  const CMatrix<int> here = s.mask(from), there = s.mask(1 - from);
  const float sign = from == 0 ? 1.0f : -1.0f;
  double sum = 0.0;
  long count = 0;
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      float vx, vy;
      motionAt(s, here(x, y), vx, vy);
      vx *= sign;
      vy *= sign;
      const int tx = static_cast<int>(std::lround(x + vx)), ty = static_cast<int>(std::lround(y + vy));
      if (tx < 0 || ty < 0 || tx >= s.width || ty >= s.height || there(tx, ty) != here(x, y)) continue;
      const double du = flow(x, y, 0) - vx, dv = flow(x, y, 1) - vy;
      sum += std::sqrt(du * du + dv * dv);
      ++count;
    }
  return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 3;
  const int width = argc > 3 ? std::atoi(argv[2]) : 640;
  const int height = argc > 3 ? std::atoi(argv[3]) : 480;
  if (pairs < 1 || width < 64 || height < 48) {
    std::fprintf(stderr, "usage: %s [PAIRS [WIDTH HEIGHT]] (at least 1 pair of 64 x 48)\n", argv[0]);
    return 2;
  }
  try {
    std::vector<CSetting> settings;
    settings.push_back({"accurate preset", motionseg::presetFlowParameters("accurate")});
    auto knob = [&](const char* name, auto change) {
      CFlowParameters p;
      change(p);
      settings.push_back({name, p});
    };
    knob("eta 0.90", [](CFlowParameters& p) { p.eta = 0.9f; });
    knob("eta 0.85", [](CFlowParameters& p) { p.eta = 0.85f; });
    knob("eta 0.80", [](CFlowParameters& p) { p.eta = 0.8f; });
    knob("eta 0.75", [](CFlowParameters& p) { p.eta = 0.75f; });
    knob("eta 0.70", [](CFlowParameters& p) { p.eta = 0.7f; });
    knob("eta 0.65", [](CFlowParameters& p) { p.eta = 0.65f; });
    knob("eta 0.80 outer 2 full 1", [](CFlowParameters& p) {
      p.eta = 0.8f;
      p.outerIterations = 2;
      p.fullResolutionSolves = 1;
    });
    knob("outer 2", [](CFlowParameters& p) { p.outerIterations = 2; });
    knob("inner 3", [](CFlowParameters& p) { p.innerIterations = 3; });
    knob("full-res solves 1", [](CFlowParameters& p) { p.fullResolutionSolves = 1; });
    knob("full-res solves 0", [](CFlowParameters& p) { p.fullResolutionSolves = 0; });
    knob("eta .75 outer 2", [](CFlowParameters& p) {
      p.eta = 0.75f;
      p.outerIterations = 2;
    });
    knob("eta .75 full 2", [](CFlowParameters& p) {
      p.eta = 0.75f;
      p.fullResolutionSolves = 2;
    });
    knob("eta .75 out 2 full 2", [](CFlowParameters& p) {
      p.eta = 0.75f;
      p.outerIterations = 2;
      p.fullResolutionSolves = 2;
    });
    settings.push_back({"fast preset", motionseg::presetFlowParameters("fast")});

    std::vector<SyntheticSequence> sequences;
    std::vector<CFlowFrame> first(pairs), second(pairs);
    for (int i = 0; i < pairs; ++i) {
      sequences.push_back(pairSequence(i, width, height));
      first[i].mImage = sequences[i].frame(0);
      second[i].mImage = sequences[i].frame(1);
      first[i].prepare();
      second[i].prepare();
      // Descriptors are the same for every setting: made once, outside the timing.
      first[i].describe();
      second[i].describe();
    }
    std::printf("%d generated pairs of %d x %d; flow both ways per pair (descriptors excluded)\n",
                pairs, width, height);
    std::printf("%-24s %6s %6s %6s %4s %10s %8s %10s %8s\n", "setting", "eta", "outer", "inner",
                "full", "cpu s/pair", "x acc.", "EPE px", "x acc.");
    double baseTime = 0.0, baseError = 0.0;
    for (const CSetting& setting : settings) {
      double seconds = 0.0, error = 0.0;
      CTensor<float> forward, backward;
      for (int i = 0; i < pairs; ++i) {
        const double start = cpuSeconds();
        flowBothWays(first[i], second[i], forward, backward, setting.parameters);
        seconds += cpuSeconds() - start;
        error += 0.5 * (endpointError(sequences[i], forward, 0) +
                        endpointError(sequences[i], backward, 1));
      }
      seconds /= pairs;
      error /= pairs;
      if (baseTime == 0.0) {
        baseTime = seconds;
        baseError = error;
      }
      const CFlowParameters& p = setting.parameters;
      std::printf("%-24s %6.2f %6d %6d %4d %10.3f %8.2f %10.3f %8.2f\n", setting.name, p.eta,
                  p.outerIterations, p.innerIterations, p.fullResolutionSolves, seconds,
                  seconds / baseTime, error, baseError > 0.0 ? error / baseError : 0.0);
      std::fflush(stdout);
    }
  } catch (const EException&) {
    return 1;  // the exception has printed its message
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
