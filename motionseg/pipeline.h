// The motionseg pipeline: frames in, labelled trajectories, dense label
// masks, pictures, an overlay video and a summary out. One in-process API
// used by the motionseg command line and by the Python bindings; both only
// translate their arguments into Options.
//
// A whole run is segment(). For runs spread over many processes or machines
// the same work is split into idempotent units (computeFlow, trackAndCluster,
// densifyFrames, assemble) that give byte-identical files whatever the
// chunking and the order in which they ran. Every file is written under a
// temporary name in its folder and renamed when complete.
#ifndef MOTIONSEG_PIPELINE_H
#define MOTIONSEG_PIPELINE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "motionseg/errors.h"
#include "tracking/track.h"

namespace motionseg {

// stage is one of "decode", "flow", "tracking", "clustering", "dense",
// "output"; done of total units of that stage are finished.
using ProgressCallback = std::function<void(const std::string& stage, int done, int total)>;

// Frames of a sequence, read on demand and never all held in memory.
class CFrameSource {
 public:
  virtual ~CFrameSource() = default;
  virtual int frameCount() const = 0;  // after start/frames were applied
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual double frameRate() const = 0;  // 0 when unknown
  // Seconds from the first selected frame to each selected frame when the
  // frames are not evenly spaced (variable frame rate); empty otherwise.
  virtual std::vector<double> frameTimes() const { return {}; }
  // Frame i (0 = the first selected frame) as 3 (or 1) float planes, 0..255.
  virtual void frame(int i, CTensor<float>& out) = 0;
  // Identifies the decoded frames (input, start, count, width): a flow
  // cache made from other frames is never used.
  virtual std::string fingerprint() const = 0;
  // Human-readable description of the input for the summary.
  virtual std::string description() const = 0;
};

// A video file, a folder of frames (.png .jpg .jpeg .ppm .pgm, natural sort
// order of names) or a ".bmf" list; start/frames select frames (frames < 0:
// to the end), width > 0 scales frames to that width (height rounded to even).
std::unique_ptr<CFrameSource> openFrameSource(const std::string& input, int start = 0,
                                              int frames = -1, int width = 0);
// T frames of uint8 RGB, T x H x W x 3, row-major; the data is copied.
std::unique_ptr<CFrameSource> arrayFrameSource(const std::uint8_t* data, int frames, int height,
                                               int width, double frameRate = 0.0);

struct Options {
  std::string input;      // video, folder or ".bmf" (ignored when a source is given)
  std::string outDir;     // results; empty: keep results in memory only
  int start = 0;
  int frames = -1;        // -1: all
  int width = 0;          // 0: keep the stored size
  int spacing = 8;
  float nu = 60.0f;
  int regions = -1;       // below 2: automatic; 2 or more: spectral clustering only
  // "spectral" (embedding and graph cut, as trajcluster) or "multicut". The
  // default with the translation merge scored best on the quality benchmark
  // (bench/quality.py) and costs less than the spectral path on full-size
  // frames; spectral with affine merging is the faithful method.
  std::string clustering = "multicut";
  // Merging of neighbouring clusters: "translation", "affine" (as
  // trajcluster), "affine:V" or a bare number V (that limit instead of 2),
  // "none".
  std::string merge = "translation";
  // Windowed clustering (see motionseg/windows.h): windows of `window`
  // frames sharing `overlap` frames (-1: window / 4), clustered apart with
  // the clustering above and linked; 0 clusters the whole range as one graph,
  // and so does a range of at most `window` frames. The default keeps the
  // cost of the clustering linear in the frames (README: Long videos).
  int window = 50;
  int overlap = -1;
  bool dense = true;
  float lambda = 100.0f;  // dense solver
  int iterations = 300;
  // "accurate": flow and dense solver as the core programs run them; "fast":
  // a cheaper flow schedule and a third of the dense iterations
  // (motionseg/preset.h).
  std::string preset = "accurate";
  int threads = 0;        // 0: all cores
  std::string flowCache;  // empty: outDir + "/flow"
  bool quiet = false;
  ProgressCallback progress;
  const std::atomic<bool>* cancel = nullptr;  // checked between units of work
  // segment() fills Result::masks (frames x height x width bytes); callers
  // that only want the files turn it off for long videos.
  bool keepMasks = true;
};

struct ClusterInfo {
  int label = 0;
  std::uint8_t r = 0, g = 0, b = 0;  // label colour
  int trajectories = 0;
  int firstFrame = 0;
  int lastFrame = 0;
  double meanDenseArea = 0.0;  // pixels per frame (0 without dense labels)
};

struct Result {
  int width = 0;
  int height = 0;
  int frames = 0;
  double frameRate = 0.0;
  std::vector<NTrackFile::Trajectory> tracks;  // labelled trajectories, file order
  std::vector<int> labels;                     // the distinct cluster labels, ascending
  // frames x height x width label values: cluster label + 1, 0 = none (16
  // bits, so that every label of a long video has its own value).
  std::vector<std::uint16_t> masks;
  std::vector<ClusterInfo> clusters;
  std::string summaryJson;  // the content of summary.json
};

// The version of the toolkit, e.g. "0.1.0".
const char* version();

// The whole run. source null: opened from options.input.
Result segment(const Options& options, CFrameSource* source = nullptr);

// Forward and backward flow of one frame pair (planes as CFrameSource
// delivers them), exactly as a run computes and caches it: each field is
// width x height x 2 (horizontal, vertical displacement in pixels).
void flowPair(const CTensor<float>& frame1, const CTensor<float>& frame2, CTensor<float>& forward,
              CTensor<float>& backward);

// Units of work for runs spread over processes. Each is idempotent and
// skips what is already complete. Order: computeFlow (any chunks, in
// parallel), then trackAndCluster (once; or the three
// window units below), then densifyFrames (any chunks, in
// parallel), then assemble (once). Each unit records its times in
// OUTDIR/.motionseg/ for the summary.
// Forward and backward flow of frame pairs [firstPair, endPair) into the
// cache (ranges are clipped to the frames). The cache carries a fingerprint
// of the frames; one made from other frames is never read: the default cache
// is emptied, a cache named in Options::flowCache raises EFileError.
void computeFlow(const Options& options, int firstPair, int endPair);
// Tracking and clustering: OUTDIR/tracks.dat and the point pictures, from
// the flow cache (pairs still missing are computed first). Skipped when they
// exist for the same frames, spacing, nu and regions. Masks made for other
// trajectories or dense parameters are removed here, so it must not run
// concurrently with densifyFrames.
void trackAndCluster(const Options& options);
// The same for a range clustered in windows (activeWindow > 0), split so
// that the windows can be clustered in parallel: trackForWindows (once),
// then clusterOneWindow for every window w of windowRanges (in parallel),
// then linkWindowClusters (once), which writes exactly what trackAndCluster
// writes. Each skips finished work; EArgumentError for a range clustered as
// one graph, EFileError when a unit before it has not run.
void trackForWindows(const Options& options);
void clusterOneWindow(const Options& options, int w);
void linkWindowClusters(const Options& options);
// Dense labels of frames [first, end) from OUTDIR/tracks.dat: the masks.
// EFileError when trackAndCluster has not run for these options.
void densifyFrames(const Options& options, int first, int end);
// Overlay video and summary.json from the finished parts (EFileError when a
// mask is missing).
void assemble(const Options& options);

}  // namespace motionseg

#endif  // MOTIONSEG_PIPELINE_H
