// Assembly: the overlay video from the frames and the masks, and
// summary.json with the clusters and the recorded times of every unit.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clustering/merge_rule.h"
#include "core/label_colors.h"
#include "flow/optic_flow.h"
#include "media/image_io.h"
#include "media/video.h"
#include "motionseg/flicker.h"
#include "motionseg/frame_source.h"
#include "motionseg/progress.h"
#include "motionseg/run_files.h"
#include "motionseg/run_state.h"
#include "motionseg/stages.h"
#include "motionseg/windows.h"

namespace motionseg {

namespace {

using json = nlohmann::json;

// The mask is stored as a float label image and cast back to 16-bit values, one per pixel in
// row-major order. A wrong size or more than one channel throws rather than being cropped.
void readMask(const std::string& path, int width, int height, std::vector<std::uint16_t>& mask) {
  if (!fileExists(path)) throw EFileError(path + ": missing; the dense step has not run for this frame");
  CTensor<float> image;
  media::readLabelImage(path, image);
  if (image.xSize() != width || image.ySize() != height || image.zSize() != 1)
    throw EFileError(path + ": not a " + std::to_string(width) + "x" + std::to_string(height) +
                     " label image");
  mask.resize(static_cast<std::size_t>(width) * height);
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<std::uint16_t>(image.data()[i]);
}

// Blends the label colours into the frame as the dense program's overlay
// does: 0.4 colour + 0.6 frame; unlabelled pixels keep the frame.
void blendOverlay(CTensor<float>& frame, const std::vector<std::uint16_t>& mask) {
  const float alpha = 0.4f, beta = 1.0f - alpha;
  const std::size_t plane = mask.size();
  for (std::size_t i = 0; i < plane; ++i) {
    if (mask[i] == 0) continue;
    // Mask values are label + 1, so mask value 1 takes colour 0, matching the colour chosen for
    // the same label in the cluster table. A label of kCount wraps to the colour of label 0.
    const int k = (mask[i] - 1) % NLabelColors::kCount;
    for (int c = 0; c < 3; ++c) {
      // The frame is planar: channel c of pixel i sits one whole plane of W*H values further on
      // for each channel. This needs the three colour planes that toColour gives.
      float& v = frame.data()[i + plane * c];
      v = alpha * static_cast<float>(NLabelColors::channel(k, c)) + beta * v;
    }
  }
}

}  // namespace

// When keepMasks is not null, it receives every frame's mask appended in frame order, frames*W*H
// values in all.
CAssembled assembleOf(const Options& options, CFrameSource& source, CProgress& progress,
                      std::vector<std::uint16_t>* keepMasks) {
  const CRunPaths paths = runPaths(options);
  // The start times let the output stage's time be found at the end, with decoding subtracted.
  const double wall0 = wallSeconds(), cpu0 = cpuSeconds();
  const int frames = source.frameCount(), W = source.width(), H = source.height();
  const CRunStamps stamps(paths, options, source);
  // Nothing is read or written unless the dense results match the current frames and parameters.
  if (!stamps.denseCurrent())
    throw EFileError(paths.out + ": the results are missing or were made from other frames or "
                     "parameters");
  std::vector<NTrackFile::Trajectory> tracks;
  readTracks(paths, frames, tracks);

  std::map<int, ClusterInfo> clusters;
  // Trajectories without points never create a cluster entry, so a label seen only on empty tracks
  // is absent from the summary.
  for (const NTrackFile::Trajectory& t : tracks) {
    if (t.points.empty()) continue;
    ClusterInfo& c = clusters[t.label];
    if (c.trajectories == 0) {
      c.label = t.label;
      // The double modulo keeps negative labels in range, e.g. label -1 takes colour kCount - 1.
      const int k = ((t.label % NLabelColors::kCount) + NLabelColors::kCount) % NLabelColors::kCount;
      c.r = static_cast<std::uint8_t>(NLabelColors::channel(k, 0));
      c.g = static_cast<std::uint8_t>(NLabelColors::channel(k, 1));
      c.b = static_cast<std::uint8_t>(NLabelColors::channel(k, 2));
      c.firstFrame = t.points.front().frame;
      c.lastFrame = t.points.back().frame;
    }
    ++c.trajectories;
    c.firstFrame = std::min(c.firstFrame, t.points.front().frame);
    c.lastFrame = std::max(c.lastFrame, t.points.back().frame);
  }

  // Keyed by mask value (label + 1), not by label.
  std::map<int, long long> area;  // mask value -> pixels over all frames
  const std::vector<double> times = source.frameTimes();
  media::CVideoWriter writer(paths.out + "overlay.mp4", W, H, overlayRate(source),
                             media::VideoCodec::Auto, !times.empty());
  CStageTime decode;
  std::vector<std::uint16_t> mask, previousMask;
  CTensor<float> frame, forward, backward;
  // Flicker needs the flow of every pair; a cache without it gives none.
  FlickerCount flicker;
  // Stays false for a single frame, which has no pairs. The first unreadable or wrongly sized flow
  // pair clears it for the rest of the run; the && chain then skips further flow reads, and
  // flicker_percent is left out of the summary.
  bool flickerKnown = frames > 1;
  if (keepMasks) keepMasks->clear();
  progress.report("output", 0, frames);
  for (int f = 0; f < frames; ++f) {
    progress.checkCancel();
    readMask(paths.out + "masks/" + frameFileName(f), W, H, mask);
    for (const std::uint16_t v : mask)
      if (v != 0) ++area[v];
    if (keepMasks) keepMasks->insert(keepMasks->end(), mask.begin(), mask.end());
    // Compares the mask of frame f-1 with that of f through the forward and backward flow of pair
    // f-1.
    if (f > 0 && flickerKnown) {
      std::string problem;
      flickerKnown =
          COpticFlow::readMiddlebury((paths.flow + flowFileName(true, f - 1)).c_str(), forward, problem) &&
          COpticFlow::readMiddlebury((paths.flow + flowFileName(false, f - 1)).c_str(), backward, problem) &&
          forward.xSize() == W && forward.ySize() == H && backward.xSize() == W && backward.ySize() == H;
      if (flickerKnown) addFlicker(previousMask, mask, forward, backward, flicker);
    }
    // After the swap, previousMask holds this frame's mask, which is the one blended below. The
    // old mask is left in mask for readMask to overwrite on the next frame.
    previousMask.swap(mask);
    // Decoding is timed apart so it can be reported as its own stage.
    const double w = wallSeconds(), c = cpuSeconds();
    source.frame(f, frame);
    decode.wall += wallSeconds() - w;
    decode.cpu += cpuSeconds() - c;
    toColour(frame);
    blendOverlay(frame, previousMask);
    if (times.empty())
      writer.write(frame);
    else
      writer.write(frame, times[static_cast<std::size_t>(f)]);
    progress.report("output", f + 1, frames);
  }
  writer.close();

  CAssembled result;
  json clusterList = json::array();
  for (auto& entry : clusters) {
    ClusterInfo& c = entry.second;
    // A label of -1 has mask value 0, which counts as unlabelled, so it gets no area. The area is
    // the total pixels over the cluster's inclusive frame span: 3000 pixels over frames 2..6 gives
    // 3000/5 = 600.
    if (options.dense && c.label >= 0) {
      const auto found = area.find(maskValue(c.label));
      const long long pixels = found == area.end() ? 0 : found->second;
      c.meanDenseArea = static_cast<double>(pixels) / (c.lastFrame - c.firstFrame + 1);
    }
    result.clusters.push_back(c);
    clusterList.push_back({{"label", c.label},
                           {"colour", {c.r, c.g, c.b}},
                           {"trajectories", c.trajectories},
                           {"first_frame", c.firstFrame},
                           {"last_frame", c.lastFrame},
                           {"mean_dense_area", c.meanDenseArea}});
  }

  // Time records of every unit that made these results, added up per stage.
  CRecordedTimes recorded = recordedTimes(paths, stamps);
  std::map<std::string, CStageTime>& stages = recorded.stages;
  std::map<std::string, long long>& peaks = recorded.peaks;
  // operator[] creates a zero entry when no unit recorded output memory, and the current process
  // peak is then kept if it is larger.
  peaks["output"] = std::max(peaks["output"], peakMemoryBytes());
  long long peak = 0;
  for (const auto& p : peaks) peak = std::max(peak, p.second);
  stages["decode"].wall += decode.wall;
  stages["decode"].cpu += decode.cpu;
  // Output time is everything since the start minus decoding, which is reported under decode.
  stages["output"].wall += wallSeconds() - wall0 - decode.wall;
  stages["output"].cpu += cpuSeconds() - cpu0 - decode.cpu;

  json summary;
  summary["version"] = version();
  summary["input"] = source.description();
  summary["frames"] = frames;
  summary["width"] = W;
  summary["height"] = H;
  summary["frame_rate"] = source.frameRate();
  summary["parameters"] = {{"start", options.start},
                           {"frames", options.frames},
                           {"width", options.width},
                           {"spacing", options.spacing},
                           {"nu", options.nu},
                           {"regions", options.regions < 2 ? -1 : options.regions},
                           {"clustering", options.clustering},
                           {"merge", CMergeRule::parse(options.merge).name()},
                           {"dense", options.dense},
                           {"lambda", options.lambda},
                           {"iterations", options.iterations},
                           {"preset", options.preset},
                           {"threads", options.threads}};
  if (activeWindow(options, frames) > 0) {
    summary["parameters"]["window"] = options.window;
    summary["parameters"]["overlap"] = windowOverlap(options);
  }
  if (flickerKnown) summary["flicker_percent"] = 100.0 * flicker.fraction();
  summary["trajectories"] = tracks.size();
  summary["clusters"] = clusterList;
  if (const auto windows = readWindows(paths, options, frames, tracks.size()))
    summary["windows"] = json::parse(windowsSummary(*windows));
  json stageList = json::object();
  // The stages are listed in a fixed order; a stage that recorded nothing gets zero times, and
  // peaks[name] adds a zero peak for it.
  for (const char* name : {"decode", "flow", "tracking", "clustering", "dense", "output"}) {
    const CStageTime t = stages.count(name) ? stages[name] : CStageTime{};
    stageList[name] = {{"wall_seconds", t.wall}, {"cpu_seconds", t.cpu}};
    // Decoding happens inside the other stages and counts to their memory.
    if (std::string(name) != "decode") stageList[name]["peak_memory_bytes"] = peaks[name];
  }
  summary["stages"] = stageList;
  summary["peak_memory_bytes"] = peak;
  // The JSON is indented by two spaces and ends with a newline. The same text is returned and
  // written to summary.json.
  result.summary = summary.dump(2) + "\n";
  writeFileAtomic(paths.out + "summary.json", result.summary);
  return result;
}

}  // namespace motionseg
