// Dense stage: per-pixel labels of each frame from the labelled points of
// the track file, with the primal-dual solver as the dense program runs it
// (accurate), or warm-started along the flow and stopped early (fast; the
// schedule is in preset.h).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "densify/dense_labels.h"
#include "densify/seg_kernels.h"
#include "flow/optic_flow.h"
#include "grid/tools.h"
#include "media/image_io.h"
#include "motionseg/frame_source.h"
#include "motionseg/preset.h"
#include "motionseg/progress.h"
#include "motionseg/run_files.h"
#include "motionseg/run_state.h"
#include "motionseg/stages.h"
#include "motionseg/windows.h"

namespace motionseg {

std::uint16_t maskValue(int label) { return static_cast<std::uint16_t>(label + 1); }

namespace {

// Whether the masks of the run need 16 bits: a label of the track file or
// of a window beyond kMaxByteLabel. All masks of a run have one depth.
bool wideMasks(const std::string& file, const std::vector<NTrackFile::Trajectory>& tracks,
               const WindowedLabels* windows) {
  int top = -1;
  for (const NTrackFile::Trajectory& t : tracks) top = std::max(top, t.label);
  if (windows)
    for (const WindowLabels& window : windows->labels)
      for (const int l : window.labels) top = std::max(top, l);
  if (top > kMaxMaskLabel)
    throw EFileError(file + ": label " + std::to_string(top) + " exceeds the largest a mask holds (" +
                     std::to_string(kMaxMaskLabel) + ")");
  return top > kMaxByteLabel;
}

// The points of `frame` as the dense step reads them from a track file:
// in file order, only those strictly inside the picture; returns the label
// image (-1 none, else the index into labelsInOrder).
void framePoints(const std::vector<NTrackFile::Trajectory>& tracks, int frame, int width,
                 int height, std::vector<float>& labelImage, std::vector<int>& labelsInOrder) {
  labelImage.assign(static_cast<std::size_t>(width) * height, -1.0f);
  labelsInOrder.clear();
  std::map<int, int> index;
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  for (const NTrackFile::Trajectory& t : tracks)
    for (const NTrackFile::Point& p : t.points) {
      if (p.frame != frame || !(p.x < w) || !(p.y < h) || !(p.x > 0) || !(p.y > 0)) continue;
      auto found = index.find(t.label);
      if (found == index.end()) {
        found = index.emplace(t.label, static_cast<int>(labelsInOrder.size())).first;
        labelsInOrder.push_back(t.label);
      }
      labelImage[static_cast<std::size_t>(static_cast<unsigned>(p.y)) * width +
                 static_cast<unsigned>(p.x)] = static_cast<float>(found->second);
    }
}

// The relaxed labelling of a solved frame, kept to start the next one.
struct CSolved {
  int frame = -1;  // -1: none
  std::vector<int> labels;
  std::vector<float> u;  // W x H per label, in the order of labels
};

// The start of a frame from the solution of the frame before: each pixel
// takes the weights found at the end of its backward flow vector (bilinear,
// clamped to the image) for the labels both frames have; the weight of the
// labels the frame lacks is spread evenly, so every pixel stays on the
// simplex and new labels start from the share of an unknown pixel.
std::vector<float> warpedStart(const CSolved& previous, const CTensor<float>& backward,
                               const std::vector<int>& labels, int W, int H) {
  const std::size_t plane = static_cast<std::size_t>(W) * H;
  const int L = static_cast<int>(labels.size());
  std::vector<int> from(L, -1);
  for (int l = 0; l < L; ++l)
    for (std::size_t m = 0; m < previous.labels.size(); ++m)
      if (previous.labels[m] == labels[l]) from[l] = static_cast<int>(m);
  std::vector<float> start(plane * L);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      float px = static_cast<float>(x) + backward(x, y, 0);
      float py = static_cast<float>(y) + backward(x, y, 1);
      if (!std::isfinite(px) || !std::isfinite(py)) px = static_cast<float>(x), py = static_cast<float>(y);
      px = std::min(std::max(px, 0.0f), static_cast<float>(W - 1));
      py = std::min(std::max(py, 0.0f), static_cast<float>(H - 1));
      const int x0 = std::min(static_cast<int>(px), W - 1), y0 = std::min(static_cast<int>(py), H - 1);
      const int x1 = std::min(x0 + 1, W - 1), y1 = std::min(y0 + 1, H - 1);
      const float ax = px - static_cast<float>(x0), ay = py - static_cast<float>(y0);
      const std::size_t i = static_cast<std::size_t>(y) * W + x;
      float sum = 0.0f;
      for (int l = 0; l < L; ++l) {
        float v = 0.0f;
        if (from[l] >= 0) {
          const float* u = previous.u.data() + plane * from[l];
          const float top = (1.0f - ax) * u[static_cast<std::size_t>(y0) * W + x0] + ax * u[static_cast<std::size_t>(y0) * W + x1];
          const float bottom = (1.0f - ax) * u[static_cast<std::size_t>(y1) * W + x0] + ax * u[static_cast<std::size_t>(y1) * W + x1];
          v = (1.0f - ay) * top + ay * bottom;
        }
        start[plane * l + i] = v;
        sum += v;
      }
      const float share = std::max(0.0f, 1.0f - sum) / static_cast<float>(L);
      for (int l = 0; l < L; ++l) start[plane * l + i] += share;
    }
  return start;
}

}  // namespace

void densifyFramesOf(const Options& options, CFrameSource& source, int first, int end,
                     CProgress& progress) {
  const CRunPaths paths = runPaths(options);
  const int frames = source.frameCount();
  first = std::max(0, first);
  end = std::min(end, frames);
  if (first >= end) return;
  const CRunStamps stamps(paths, options, source);
  if (!stamps.denseCurrent())
    throw EFileError(paths.out + ": the track file is missing or was made from other frames or "
                     "parameters; tracking and clustering must run first");
  const std::string masks = paths.out + "masks/";
  makeWritableDirectory(masks);
  std::vector<int> todo;
  for (int f = first; f < end; ++f)
    if (!fileExists(masks + frameFileName(f))) todo.push_back(f);
  if (todo.empty()) return;

  std::vector<NTrackFile::Trajectory> tracks, windowTracks;
  readTracks(paths, frames, tracks);
  const std::unique_ptr<WindowedLabels> windows = readWindows(paths, options, frames, tracks.size());
  const bool wide = wideMasks(paths.out + "tracks.dat", tracks, windows.get());
  CUnitClock clock("dense", first, end, paths, stamps);
  const int W = source.width(), H = source.height();
  const DenseSchedule schedule = denseSchedule(options);
  CTensor<float> frame, backward;
  std::vector<float> labelImage;
  std::vector<int> labelsInOrder;
  std::vector<std::uint16_t> mask;
  std::vector<std::uint8_t> bytes;
  CSolved solved;
  // Points of frame f into labelImage and the dense labels into mask;
  // false when the frame gets no dense labels (mask untouched then).
  auto solve = [&](int f, bool noted) {
    if (windows) windowTracks = tracksForFrame(tracks, *windows, f);
    framePoints(windows ? windowTracks : tracks, f, W, H, labelImage, labelsInOrder);
    const int L = static_cast<int>(labelsInOrder.size());
    if (!options.dense || L == 0 || L > densify::kMaxLabels) {
      if (options.dense && L > densify::kMaxLabels && noted)
        progress.note("frame " + std::to_string(f) + ": " + std::to_string(L) +
                      " labels exceed the dense solver's maximum of " +
                      std::to_string(densify::kMaxLabels) + "; the mask holds the points only");
      solved.frame = -1;
      return false;
    }
    clock.decode(source, f, frame);
    toColour(frame);
    densify::SolveControl control;
    control.checkEvery = schedule.checkEvery;
    control.stopChange = schedule.stopChange;
    std::vector<float> start;
    const bool warm = schedule.warmChain > 1 && f % schedule.warmChain != 0 && solved.frame == f - 1;
    if (warm) {
      const std::string file = paths.flow + flowFileName(false, f - 1);
      std::string problem;
      if (!COpticFlow::readMiddlebury(file.c_str(), backward, problem))
        throw EFileError(problem + " (the fast preset's dense stage starts each frame along the flow)");
      if (backward.xSize() != W || backward.ySize() != H)
        throw EFileError(file + ": the flow is not of the frame size");
      start = warpedStart(solved, backward, labelsInOrder, W, H);
      control.start = &start;
    }
    grid::Owned<float4, 2> image(densify::float4Image(frame));
    const grid::Array<float, 2> points = grid::arrayFromHostMemory<float>(
        labelImage.data(), make_uint2(static_cast<unsigned>(W), static_cast<unsigned>(H)));
    const std::unique_ptr<PDseg> pd =
        densify::labelFrame(image.a, points, L, schedule.iterations, options.lambda, control);
    const std::vector<int> best = densify::labelIndices(*pd);
    mask.resize(best.size());
    for (std::size_t i = 0; i < best.size(); ++i) mask[i] = maskValue(labelsInOrder[best[i]]);
    if (schedule.warmChain > 1) {
      solved.frame = f;
      solved.labels = labelsInOrder;
      solved.u = densify::relaxedLabeling(*pd);
    }
    return true;
  };
  progress.report("dense", 0, static_cast<int>(todo.size()));
  for (std::size_t k = 0; k < todo.size(); ++k) {
    progress.checkCancel();
    const int f = todo[k];
    if (schedule.warmChain > 1 && solved.frame != f - 1) {
      // Frames of the chain before f that this pass has not solved (another
      // unit's, or written by an earlier run) are solved again, unwritten.
      int g = f - f % schedule.warmChain;
      if (solved.frame >= g && solved.frame < f) g = solved.frame + 1;
      for (; g < f; ++g) {
        progress.checkCancel();
        solve(g, false);
      }
    }
    if (!solve(f, true)) {
      mask.assign(static_cast<std::size_t>(W) * H, 0);
      for (std::size_t i = 0; i < mask.size(); ++i)
        if (labelImage[i] >= 0.0f) mask[i] = maskValue(labelsInOrder[static_cast<int>(labelImage[i])]);
    }
    if (wide) {
      media::writeLabelPNG(masks + frameFileName(f), mask, W, H);
    } else {
      bytes.assign(mask.begin(), mask.end());
      media::writeLabelPNG(masks + frameFileName(f), bytes, W, H);
    }
    clock.finishedOne();
    progress.report("dense", static_cast<int>(k) + 1, static_cast<int>(todo.size()));
  }
  clock.record();
}

}  // namespace motionseg
