// Windowed clustering for long ranges: the trajectories of the whole range
// are cut to windows of N frames, consecutive windows sharing K frames; each
// window is clustered on its own with the ordinary clustering, and the
// clusters of consecutive windows are linked into global labels through the
// trajectories the two windows share.
//
// Windows start every N - K frames; the last one is moved back to end with
// the range (it then shares more than K frames with the one before), and a
// range of at most N frames is one window (the pipeline clusters such a
// range as one graph and writes no window state: activeWindow in
// run_state.h).
//
// Linking window w to window w + 1. The overlap trajectories of a cluster
// are its trajectories with at least two frames (enough to be clustered) in
// the other window; S(a, b) counts the trajectories of cluster a of w that
// are in cluster b of w + 1. A pair (a, b)
// qualifies when S(a, b) >= kMinLinkShare times the overlap trajectories of
// a and also of b. The qualifying pairs are matched one to one maximising
// the sum of S; a matched cluster carries a's global label ("continued").
// A cluster b of w + 1 left unmatched gets a new global label. It is
// recorded as "split" from the cluster a with the largest S(a, b) (lowest
// label on ties) when S(a, b) >= kMinLinkShare of all of b's trajectories in
// w + 1, and as "new" otherwise (an object that entered, even when a few
// trajectories of its neighbourhood were clustered with it). So two
// clusters of one window that both continue one cluster of the previous
// window keep distinct labels: the clustering of the later window found two
// motions where the earlier one found one, which happens when an object that
// rested or moved with its surroundings starts moving apart; joining them
// would hide that object under its surroundings' label for the rest of the
// run, while an over-split object costs one extra label. A split cluster's
// trajectories take its label back through the earlier windows for as long
// as they carried the parent's label there: the motion that sets them
// apart was theirs before, too small or too short there to be told from
// the parent's, so the object keeps one label from its first frame. One
// exception gives such an object an old label back: a split cluster of
// w + 1 takes ("resumed") the global label that at least kMinLinkShare of
// its trajectories carried in the latest earlier window (w - 1, w - 2, ...)
// where they had one other than the parent's, when no cluster of w + 1 has
// that label yet (an object that stood still, or moved with its
// surroundings, for a window or more and was clustered with them there);
// those of its trajectories then take that label in the windows between
// too. Otherwise a cluster of w that nothing continues ends and its label
// is never reused.
//
// Each trajectory gets the global label of the window where it has the most
// frames (ties: the earlier window; windows where it is unlabelled do not
// count). The dense labels of a frame use the labels of the window whose
// centre is nearest to it (ties: the earlier window).
#ifndef MOTIONSEG_WINDOWS_H
#define MOTIONSEG_WINDOWS_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "motionseg/trajectory_store.h"
#include "tracking/track.h"

namespace motionseg {

constexpr double kMinLinkShare = 0.4;

struct WindowRange {
  int first = 0;  // first frame
  int end = 0;    // one past the last frame
};

// The windows of a range of `frames` frames (window > overlap >= 0,
// window >= 2).
std::vector<WindowRange> windowRanges(int frames, int window, int overlap);

// The link decision of one cluster of a window.
struct WindowCluster {
  int local = 0;         // label within its window
  int global = 0;        // global label
  int trajectories = 0;  // labelled trajectories of the cluster in its window
  int previous = -1;     // local label in the previous window it continues, -1 none
  int shared = 0;        // S(previous, this)
  std::string decision;  // "first", "continued", "split", "resumed", "new"
};

struct WindowInfo {
  WindowRange range;
  std::vector<WindowCluster> clusters;  // ascending local label
};

// The trajectories of one window with their labels there.
struct WindowLabels {
  std::vector<int> members;  // ascending indices of the trajectories with two frames or more in it
  std::vector<int> labels;   // one per member, -1 for none
};

struct WindowedLabels {
  std::vector<WindowInfo> windows;
  // labels[w]: the global labels of the trajectories of window w.
  std::vector<WindowLabels> labels;
  // The label of each trajectory for the track file (-1: none).
  std::vector<int> final;
  // The global label of trajectory i in window w, -1 when it is not
  // labelled there.
  int label(std::size_t w, int i) const;
};

// The trajectories with at least two frames in `range` (those a window
// clusters), ascending; span[i] = {first frame, last frame} of trajectory i.
std::vector<int> windowMembers(const std::vector<std::pair<int, int>>& span, const WindowRange& range);

// Links the per-window clusterings. local[w][k] is the label in window w of
// its k-th member (windowMembers(span, ranges[w])), -1 none.
WindowedLabels linkWindows(const std::vector<WindowRange>& ranges,
                           const std::vector<std::vector<int>>& local,
                           const std::vector<std::pair<int, int>>& span);

// Trajectory t cut to frames [first, end) with frame numbers relative to
// first; false when fewer than two of its frames lie there. The cut keeps
// the motion exact: the integer start point is the true position rounded and
// every point is moved by the same offset; the flow variation is counted
// from the new start.
bool cutTrack(const CTrack& t, int first, int end, CTrack& cut);

struct WindowClustering {
  int frames = 0;
  int window = 0;
  int overlap = 0;
  int spacing = 8;
  int width = 0;
  int height = 0;
  int regions = -1;
  float nu = 60.0f;
  // The clusterer and merge rule, as makeClustering takes them.
  std::string clustering = "multicut";
  std::string merge = "translation";
};

// Clusters every window as the single graph would be clustered (with the
// clusterer made by makeClustering) and links them; final holds the label
// of every trajectory of the store. onWindow(done, total) is called after
// each window; checkpoint, when set, becomes each clusterer's mCheckpoint
// (it may throw to cancel). Only one window's trajectories are in memory
// at a time.
WindowedLabels clusterWindows(const CTrajectoryStore& tracks, const WindowClustering& parameters,
                              const std::function<void(int, int)>& onWindow = {},
                              const std::function<void()>& checkpoint = {});

// The two halves of clusterWindows, which the units of a planned run call
// in separate processes. clusterWindow: the labels of the members of window
// w of windowRanges(p.frames, p.window, p.overlap), in member order.
// linkClusters: links the labellings of all windows.
std::vector<int> clusterWindow(const CTrajectoryStore& tracks, const WindowClustering& parameters,
                               int w, const std::function<void()>& checkpoint = {});
WindowedLabels linkClusters(const CTrajectoryStore& tracks, const WindowClustering& parameters,
                            const std::vector<std::vector<int>>& local);
// The first and last frame of every trajectory of the store.
std::vector<std::pair<int, int>> spansOf(const CTrajectoryStore& tracks);

// The labels that clusterWindow gave in window w, behind a header holding
// `stamp`.
std::string windowLabelsData(const std::vector<int>& labels, int w, const std::string& stamp);
// Reads windowLabelsData; false for another stamp; std::runtime_error
// naming `name` when damaged or made for another window or member count.
bool parseWindowLabelsData(const std::string& data, const std::string& stamp, int w,
                           std::size_t members, const std::string& name,
                           std::vector<int>& labels);

// The window whose labels the dense step uses for `frame`.
int windowOfFrame(const std::vector<WindowInfo>& windows, int frame);

// The window state for the later steps, as JSON: the windows with their
// decisions and, for every trajectory that the track file holds (those with
// final >= 0, in order), its labels in the consecutive windows it belongs
// to. Deterministic.
std::string windowsText(const WindowedLabels& labels);
// The windows with their link decisions as a JSON array for the summary.
std::string windowsSummary(const WindowedLabels& labels);
// Reads windowsText; throws std::runtime_error naming `name` when damaged.
// The result holds the written trajectories only (final[i] >= 0 for all),
// numbered in file order.
WindowedLabels parseWindowsText(const std::string& text, const std::string& name);

// The points in `frame` of the track file's trajectories, in file order,
// each as a one-point trajectory with its label in the window used for that
// frame (trajectories unlabelled there are dropped). tracks must be the track file's
// trajectories in file order, labels the parsed window state.
std::vector<NTrackFile::Trajectory> tracksForFrame(const std::vector<NTrackFile::Trajectory>& tracks,
                                                   const WindowedLabels& labels, int frame);

}  // namespace motionseg

#endif  // MOTIONSEG_WINDOWS_H
