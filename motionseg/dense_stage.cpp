// Dense stage: per-pixel labels of each frame from the labelled points of
// the track file, with the primal-dual solver as the dense program runs it.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "densify/dense_labels.h"
#include "densify/seg_kernels.h"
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

std::uint8_t maskValue(int label) { return static_cast<std::uint8_t>(std::min(label, 254) + 1); }

namespace {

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

// Dense labels of one frame with the primal-dual solver, as the dense
// program computes them; mask gets label + 1 per pixel.
bool denseMask(const CTensor<float>& frame, const std::vector<float>& labelImage,
               const std::vector<int>& labelsInOrder, const Options& options,
               std::vector<std::uint8_t>& mask) {
  const unsigned W = static_cast<unsigned>(frame.xSize()), H = static_cast<unsigned>(frame.ySize());
  const int L = static_cast<int>(labelsInOrder.size());
  if (L == 0 || L > densify::kMaxLabels) return false;
  grid::Owned<float4, 2> image(densify::float4Image(frame));
  const grid::Array<float, 2> points =
      grid::arrayFromHostMemory<float>(const_cast<float*>(labelImage.data()), make_uint2(W, H));
  const std::unique_ptr<PDseg> pd =
      densify::labelFrame(image.a, points, L, denseIterations(options), options.lambda);
  const std::vector<int> best = densify::labelIndices(*pd);
  mask.resize(best.size());
  for (std::size_t i = 0; i < best.size(); ++i) mask[i] = maskValue(labelsInOrder[best[i]]);
  return true;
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
  CUnitClock clock("dense", first, end, paths, stamps);
  const int W = source.width(), H = source.height();
  CTensor<float> frame;
  std::vector<float> labelImage;
  std::vector<int> labelsInOrder;
  std::vector<std::uint8_t> mask;
  progress.report("dense", 0, static_cast<int>(todo.size()));
  for (std::size_t k = 0; k < todo.size(); ++k) {
    progress.checkCancel();
    const int f = todo[k];
    if (windows) windowTracks = tracksForFrame(tracks, *windows, f);
    framePoints(windows ? windowTracks : tracks, f, W, H, labelImage, labelsInOrder);
    bool done = false;
    if (options.dense && !labelsInOrder.empty()) {
      if (static_cast<int>(labelsInOrder.size()) > densify::kMaxLabels) {
        progress.note("frame " + std::to_string(f) + ": " + std::to_string(labelsInOrder.size()) +
                      " labels exceed the dense solver's maximum of " +
                      std::to_string(densify::kMaxLabels) + "; the mask holds the points only");
      } else {
        clock.decode(source, f, frame);
        toColour(frame);
        done = denseMask(frame, labelImage, labelsInOrder, options, mask);
      }
    }
    if (!done) {
      mask.assign(static_cast<std::size_t>(W) * H, 0);
      for (std::size_t i = 0; i < mask.size(); ++i)
        if (labelImage[i] >= 0.0f) mask[i] = maskValue(labelsInOrder[static_cast<int>(labelImage[i])]);
    }
    media::writeLabelPNG(masks + frameFileName(f), mask, W, H);
    clock.finishedOne();
    progress.report("dense", static_cast<int>(k) + 1, static_cast<int>(todo.size()));
  }
  clock.record();
}

}  // namespace motionseg
