/*
 * Clusters trajectories window by window over a long frame range and links the per-window clusters
 * into global labels. windowRanges splits the frames into overlapping windows. clusterWindow reads
 * only the trajectories with at least two frames in a window, cuts them to it and clusters them.
 * linkWindows then matches each window's clusters to the previous window's through the
 * trajectories both hold, and gives every trajectory one final label. Window members are ascending
 * store indices throughout, which keeps labels, label files and linking aligned.
 */
#include "motionseg/windows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "clustering/clustering_multicut.h"
#include "clustering/merge_rule.h"
#include "motionseg/hungarian.h"

namespace motionseg {

namespace {

using json = nlohmann::json;

// The distinct labels >= 0 of one window, ascending.
std::vector<int> labelsOf(const std::vector<int>& local) {
  std::vector<int> labels;
  for (int l : local)
    if (l >= 0) labels.push_back(l);
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

// Position of value in a sorted vector; callers pass only values present in it, so the result is
// its index.
int indexOf(const std::vector<int>& sorted, int value) {
  return static_cast<int>(std::lower_bound(sorted.begin(), sorted.end(), value) - sorted.begin());
}

// A zero share never links, even when `of` is zero as well.
bool meetsShare(long long shared, long long of) {
  return shared > 0 && static_cast<double>(shared) >= kMinLinkShare * static_cast<double>(of);
}

// Counts the frames of an inclusive span that fall inside a half-open range: span (3, 7) in range
// {5, 10} gives min(8, 10) - max(3, 5) = 3 frames (5, 6, 7); disjoint spans give 0.
int framesIn(const std::pair<int, int>& span, const WindowRange& range) {
  return std::max(0, std::min(span.second + 1, range.end) - std::max(span.first, range.first));
}

// The global label that most trajectories of cluster `label` (size of them,
// members `members` with labels `local`) carried in an earlier window when
// they are at least kMinLinkShare of the cluster; -1 otherwise.
int earlierLabel(const WindowedLabels& out, std::size_t earlier, const std::vector<int>& members,
                 const std::vector<int>& local, int label, int size) {
  // Only trajectories that were members of the earlier window and labelled there vote.
  std::map<int, long long> votes;
  for (std::size_t k = 0; k < local.size(); ++k) {
    if (local[k] != label) continue;
    const int g = out.label(earlier, members[k]);
    if (g >= 0) ++votes[g];
  }
  int best = -1;
  long long bestVotes = 0;
  // The map ascends and only a strictly larger count replaces the best, so a tie goes to the
  // smaller global label.
  for (const auto& v : votes)
    if (v.second > bestVotes) {
      best = v.first;
      bestVotes = v.second;
    }
  // The winner must reach the share of the whole cluster, not only of the trajectories that voted.
  return best >= 0 && meetsShare(bestVotes, size) ? best : -1;
}

// The position of trajectory i among the members, -1 when it is not one.
long memberIndex(const WindowLabels& window, int i) {
  const auto it = std::lower_bound(window.members.begin(), window.members.end(), i);
  return it != window.members.end() && *it == i ? it - window.members.begin() : -1;
}

}  // namespace

// Windows are half-open [first, end). With 10 frames, window 4 and overlap 1 the step is 3, giving
// {0,4}, {3,7}, {6,10}. With 11 frames the fourth window would run past the end, so it is pinned
// to {7,11} and overlaps its neighbour by more than the overlap.
std::vector<WindowRange> windowRanges(int frames, int window, int overlap) {
  if (window < 2 || overlap < 0 || overlap >= window)
    throw std::invalid_argument("windows need window >= 2 and 0 <= overlap < window");
  std::vector<WindowRange> ranges;
  // A range no longer than one window yields a single window, which is empty when frames is zero
  // or negative.
  if (frames <= window) {
    ranges.push_back({0, std::max(frames, 0)});
    return ranges;
  }
  const int step = window - overlap;
  for (int first = 0;; first += step) {
    if (first + window >= frames) {
      ranges.push_back({frames - window, frames});
      break;
    }
    ranges.push_back({first, first + window});
  }
  return ranges;
}

// Returns -1 both for a trajectory outside window w and for a member left unlabelled; a w out of
// range throws through at().
int WindowedLabels::label(std::size_t w, int i) const {
  const WindowLabels& window = labels.at(w);
  const long k = memberIndex(window, i);
  return k < 0 ? -1 : window.labels[static_cast<std::size_t>(k)];
}

// Uses the same test and order as clusterWindow, so label k of a window belongs to members[k].
std::vector<int> windowMembers(const std::vector<std::pair<int, int>>& span, const WindowRange& range) {
  std::vector<int> members;
  for (std::size_t i = 0; i < span.size(); ++i)
    if (framesIn(span[i], range) >= 2) members.push_back(static_cast<int>(i));
  return members;
}

WindowedLabels linkWindows(const std::vector<WindowRange>& ranges,
                           const std::vector<std::vector<int>>& local,
                           const std::vector<std::pair<int, int>>& span) {
  if (local.size() != ranges.size()) throw std::invalid_argument("one labelling per window needed");
  const std::size_t n = span.size();
  WindowedLabels out;
  out.labels.resize(ranges.size());
  // Every window's member list and label count is checked before any linking, so a mismatched
  // labelling throws before labels are assigned.
  for (std::size_t w = 0; w < ranges.size(); ++w) {
    out.labels[w].members = windowMembers(span, ranges[w]);
    if (local[w].size() != out.labels[w].members.size())
      throw std::invalid_argument("one label per trajectory of the window needed");
    out.labels[w].labels.assign(local[w].size(), -1);
  }
  // nextGlobal hands out global labels in the order clusters first appear. prevLabels and
  // prevGlobal pair window w - 1's local labels with the global labels they received.
  int nextGlobal = 0;
  std::vector<int> prevLabels, prevGlobal;  // of the previous window
  for (std::size_t w = 0; w < ranges.size(); ++w) {
    const std::vector<int>& members = out.labels[w].members;
    WindowInfo info;
    info.range = ranges[w];
    const std::vector<int> labels = labelsOf(local[w]);
    const int cols = static_cast<int>(labels.size());
    std::vector<int> count(labels.size(), 0);
    for (int l : local[w])
      if (l >= 0) ++count[indexOf(labels, l)];
    // global[j] is the global label of local label labels[j], and stays -1 until decided.
    std::vector<int> global(labels.size(), -1);
    for (int j = 0; j < cols; ++j) {
      WindowCluster c;
      c.local = labels[j];
      c.trajectories = count[j];
      info.clusters.push_back(c);
    }
    // Every cluster of the first window starts its own global label: 0, 1, ... in local-label
    // order.
    if (w == 0) {
      for (int j = 0; j < cols; ++j) {
        global[j] = nextGlobal++;
        info.clusters[j].decision = "first";
      }
    } else {
      const std::vector<int>& before = local[w - 1];
      const std::vector<int>& beforeMembers = out.labels[w - 1].members;
      const int rows = static_cast<int>(prevLabels.size());
      // Row a stands for the previous window's a-th label and column b for this window's b-th
      // label. overlapRow and overlapCol count how many trajectories in both windows carry each
      // label.
      std::vector<long long> shared(static_cast<std::size_t>(rows) * cols, 0);
      std::vector<long long> overlapRow(rows, 0), overlapCol(cols, 0);
      // The trajectories of both windows (both member lists ascend).
      for (std::size_t p = 0, q = 0; p < beforeMembers.size() && q < members.size();) {
        if (beforeMembers[p] < members[q]) {
          ++p;
        } else if (members[q] < beforeMembers[p]) {
          ++q;
        } else {
          // A member unlabelled in one window still advances the merge, but it counts only toward
          // the side where it has a label.
          const int a = before[p] < 0 ? -1 : indexOf(prevLabels, before[p]);
          const int b = local[w][q] < 0 ? -1 : indexOf(labels, local[w][q]);
          if (a >= 0) ++overlapRow[a];
          if (b >= 0) ++overlapCol[b];
          if (a >= 0 && b >= 0) ++shared[static_cast<std::size_t>(a) * cols + b];
          ++p;
          ++q;
        }
      }
      std::vector<std::int64_t> weights(shared.size(), 0);
      for (int a = 0; a < rows; ++a)
        for (int b = 0; b < cols; ++b) {
          const long long s = shared[static_cast<std::size_t>(a) * cols + b];
          // A pair is a candidate only when the shared trajectories reach kMinLinkShare of both
          // clusters' parts in the overlap; all other pairs keep weight 0.
          if (meetsShare(s, overlapRow[a]) && meetsShare(s, overlapCol[b]))
            weights[static_cast<std::size_t>(a) * cols + b] = s;
        }
      // With no rows or no columns nothing can match; a negative entry means the row has no match.
      const std::vector<int> match =
          rows > 0 && cols > 0 ? maxWeightAssignment(weights, rows, cols) : std::vector<int>(rows, -1);
      for (int a = 0; a < rows; ++a) {
        const int b = match[a];
        // Pairs of weight 0 are never taken as continuations, even when the assignment pairs them.
        if (b < 0 || weights[static_cast<std::size_t>(a) * cols + b] <= 0) continue;
        global[b] = prevGlobal[a];
        info.clusters[b].previous = prevLabels[a];
        info.clusters[b].shared = static_cast<int>(shared[static_cast<std::size_t>(a) * cols + b]);
        info.clusters[b].decision = "continued";
      }
      // Each cluster still without a label either splits from the previous cluster it mostly came
      // from (or resumes an older label), or it is new.
      for (int b = 0; b < cols; ++b) {
        if (global[b] >= 0) continue;
        int parent = -1;
        // parent is the previous cluster that shares the most trajectories with b; on ties the
        // lowest row wins.
        for (int a = 0; a < rows; ++a) {
          const long long s = shared[static_cast<std::size_t>(a) * cols + b];
          if (s > 0 && (parent < 0 || s > shared[static_cast<std::size_t>(parent) * cols + b])) parent = a;
        }
        WindowCluster& c = info.clusters[b];
        const long long s = parent < 0 ? 0 : shared[static_cast<std::size_t>(parent) * cols + b];
        // Unlike the matching, the share here is taken of b's full size count[b], which includes
        // trajectories that were not in the previous window.
        if (parent >= 0 && meetsShare(s, count[b])) {
          c.previous = prevLabels[parent];
          c.shared = static_cast<int>(s);
          // The latest earlier window (before w - 1) where most of its
          // trajectories carried another label than the parent's.
          int resumed = -1;
          // v runs from w - 2 down to 0. The first window with a qualifying other label ends the
          // search, and that label is resumed only when no cluster of this window already holds
          // it; otherwise a fresh label is taken.
          for (std::size_t v = w - 1; v-- > 0;) {
            const int earlier = earlierLabel(out, v, members, local[w], labels[b], count[b]);
            if (earlier < 0 || earlier == prevGlobal[parent]) continue;
            if (std::find(global.begin(), global.end(), earlier) == global.end()) resumed = earlier;
            break;
          }
          global[b] = resumed >= 0 ? resumed : nextGlobal++;
          c.decision = resumed >= 0 ? "resumed" : "split";
          // Its trajectories take its label back through the earlier
          // windows for as long as they carried the parent's label there:
          // the motion that sets them apart now was theirs before, too
          // small or too short there to be told from the parent's.
          for (std::size_t k = 0; k < members.size(); ++k) {
            if (local[w][k] != labels[b]) continue;
            // Walks back from window w - 1 and stops at the first window the trajectory is not in,
            // or where it already carries another label, so only one unbroken run is rewritten.
            for (std::size_t v = w; v-- > 0;) {
              const long at = memberIndex(out.labels[v], members[k]);
              if (at < 0) break;
              int& earlier = out.labels[v].labels[static_cast<std::size_t>(at)];
              if (earlier != prevGlobal[parent]) break;
              earlier = global[b];
            }
          }
        } else {
          global[b] = nextGlobal++;
          c.decision = "new";
        }
      }
    }
    // Members with local label -1 keep global label -1.
    for (int j = 0; j < cols; ++j) info.clusters[j].global = global[j];
    for (std::size_t k = 0; k < members.size(); ++k)
      if (local[w][k] >= 0) out.labels[w].labels[k] = global[indexOf(labels, local[w][k])];
    out.windows.push_back(std::move(info));
    // Saved only after all decisions for window w, so the next window links to its final global
    // labels.
    prevLabels = labels;
    prevGlobal = global;
  }

  // The window where a trajectory has the most frames, the earlier on ties.
  out.final.assign(n, -1);
  // best starts at 0 and only a strictly larger frame count replaces it, so ties keep the earlier
  // window and a trajectory unlabelled everywhere keeps -1.
  std::vector<int> best(n, 0);
  for (std::size_t w = 0; w < ranges.size(); ++w) {
    const WindowLabels& window = out.labels[w];
    for (std::size_t k = 0; k < window.members.size(); ++k) {
      if (window.labels[k] < 0) continue;
      const std::size_t i = static_cast<std::size_t>(window.members[k]);
      const int frames = framesIn(span[i], ranges[w]);
      if (frames > best[i]) {
        best[i] = frames;
        out.final[i] = window.labels[k];
      }
    }
  }
  return out;
}

// Copies the part of t inside [first, end) into cut, counting frames from first; returns false
// when fewer than two frames lie inside. Point j of mX is frame mStartFrame + j + 1. Example:
// start 3 with 5 points (frames 3..8) in window {5, 8} gives from 5, to 7 and k 2. The new start
// is mX[1], and mX[2] and mX[3] are copied, so cut starts at frame 0 with two points.
bool cutTrack(const CTrack& t, int first, int end, CTrack& cut) {
  const int stored =
      static_cast<int>(std::min(t.mX.size(), std::min(t.mY.size(), t.mFlowVariation.size())));
  const int from = std::max(t.mStartFrame, first);
  const int to = std::min(t.mStartFrame + stored, end - 1);  // last frame inside
  if (to - from < 1) return false;
  const int k = from - t.mStartFrame;  // index of the new start point (0: the old one)
  const float x0 = k == 0 ? static_cast<float>(t.mStartX) : t.mX[k - 1];
  const float y0 = k == 0 ? static_cast<float>(t.mStartY) : t.mY[k - 1];
  const float v0 = k == 0 ? 0.0f : t.mFlowVariation[k - 1];
  // The start point must be integral, so it is rounded and every copied point is shifted by the
  // same dx, dy, which keeps the steps between frames unchanged; flow variations become relative
  // to the new start's.
  const int sx = static_cast<int>(std::lround(x0)), sy = static_cast<int>(std::lround(y0));
  const float dx = static_cast<float>(sx) - x0, dy = static_cast<float>(sy) - y0;
  cut = CTrack(sx, sy, from - first, t.mLevel);
  cut.mStopped = t.mStopped;
  for (int j = k; j < to - t.mStartFrame; ++j) {
    cut.mX.push_back(t.mX[j] + dx);
    cut.mY.push_back(t.mY[j] + dy);
    cut.mFlowVariation.push_back(t.mFlowVariation[j] - v0);
  }
  return true;
}

std::vector<std::pair<int, int>> spansOf(const CTrajectoryStore& tracks) {
  std::vector<std::pair<int, int>> span(tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) span[i] = tracks.span(i);
  return span;
}

// Reads and cuts one trajectory at a time and keeps only the cut copies, so memory follows the
// window rather than the whole range. The selection matches windowMembers, so the returned
// local[k] lines up with the window's members[k].
std::vector<int> clusterWindow(const CTrajectoryStore& tracks, const WindowClustering& p, int w,
                               const std::function<void()>& checkpoint) {
  const std::vector<WindowRange> ranges = windowRanges(p.frames, p.window, p.overlap);
  if (w < 0 || w >= static_cast<int>(ranges.size()))
    throw std::invalid_argument("window " + std::to_string(w) + " of " +
                                std::to_string(ranges.size()));
  const WindowRange& range = ranges[static_cast<std::size_t>(w)];
  std::vector<CTrack> cut;
  CTrack whole, c;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (framesIn(tracks.span(i), range) < 2) continue;
    tracks.read(i, whole);
    // The test above already requires two frames inside, which is the same condition cutTrack
    // checks.
    if (!cutTrack(whole, range.first, range.end, c))
      throw std::logic_error("a member of a window has fewer than two frames in it");
    cut.push_back(std::move(c));
  }
  const std::unique_ptr<ClusteringVelo> clustering =
      makeClustering(p.clustering, CMergeRule::parse(p.merge), 0, range.end - range.first,
                     p.spacing, p.width, p.height, p.regions, p.nu);
  clustering->mCheckpoint = checkpoint;
  clustering->run(cut);
  std::vector<int> local(cut.size());
  // Returns the labels the clustering set on the cut copies, in member order.
  for (std::size_t k = 0; k < cut.size(); ++k) local[k] = cut[k].mLabel;
  return local;
}

WindowedLabels linkClusters(const CTrajectoryStore& tracks, const WindowClustering& p,
                            const std::vector<std::vector<int>>& local) {
  return linkWindows(windowRanges(p.frames, p.window, p.overlap), local, spansOf(tracks));
}

WindowedLabels clusterWindows(const CTrajectoryStore& tracks, const WindowClustering& p,
                              const std::function<void(int, int)>& onWindow,
                              const std::function<void()>& checkpoint) {
  // Windows are clustered one after another; onWindow receives the number done and the total, for
  // example (1, 3) after the first of three.
  const int count = static_cast<int>(windowRanges(p.frames, p.window, p.overlap).size());
  std::vector<std::vector<int>> local;
  for (int w = 0; w < count; ++w) {
    local.push_back(clusterWindow(tracks, p, w, checkpoint));
    if (onWindow) onWindow(w + 1, count);
  }
  return linkClusters(tracks, p, local);
}

namespace {

const char* const kWindowHeader = "motionseg window labels 1\n";

template <typename T>
void put(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Reads the fields written with put; throws `damaged` past the end.
class CReader {
 public:
  // mData is held by reference, so the string must outlive the reader.
  CReader(const std::string& data, std::size_t at, std::runtime_error damaged)
      : mData(data), mAt(at), mDamaged(std::move(damaged)) {}
  template <typename T>
  T get() {
    T value;
    // Compares the bytes left with the field size, so a read at or near the end throws instead of
    // running past it.
    if (mData.size() - mAt < sizeof(T)) throw mDamaged;
    std::memcpy(&value, mData.data() + mAt, sizeof(T));
    mAt += sizeof(T);
    return value;
  }
  std::size_t left() const { return mData.size() - mAt; }
  const std::runtime_error& damaged() const { return mDamaged; }

 private:
  const std::string& mData;
  std::size_t mAt;
  std::runtime_error mDamaged;
};

// Header, then the 8-byte stamp length in this machine's byte order, then the stamp bytes.
std::string withStamp(const char* header, const std::string& stamp) {
  std::string out = header;
  put(out, static_cast<std::uint64_t>(stamp.size()));
  out += stamp;
  return out;
}

// Where the payload starts when data begins with header and stamp; 0 when
// it holds another stamp; throws `damaged` when it is no such data.
std::size_t payloadOf(const std::string& data, const char* header, const std::string& stamp,
                      const std::runtime_error& damaged) {
  const std::size_t h = std::strlen(header);
  // When data is shorter than the header the comparison is nonzero, so short data counts as
  // damage.
  if (data.compare(0, h, header) != 0) throw damaged;
  CReader reader(data, h, damaged);
  const std::uint64_t size = reader.get<std::uint64_t>();
  // The stamp length is checked against the bytes left, so a corrupt length fails as damage
  // instead of reading past the end.
  if (size > reader.left()) throw damaged;
  const std::size_t at = h + sizeof(std::uint64_t);
  // 0 can signal another stamp because a real payload starts at least h + 8 bytes in.
  if (size != stamp.size() || data.compare(at, stamp.size(), stamp) != 0) return 0;
  return at + stamp.size();
}

}  // namespace

// After the header and stamp come the window index (int32), the label count (uint64) and one int32
// per label; parseWindowLabelsData checks each of these.
std::string windowLabelsData(const std::vector<int>& labels, int w, const std::string& stamp) {
  std::string out = withStamp(kWindowHeader, stamp);
  put(out, static_cast<std::int32_t>(w));
  put(out, static_cast<std::uint64_t>(labels.size()));
  for (int l : labels) put(out, static_cast<std::int32_t>(l));
  return out;
}

bool parseWindowLabelsData(const std::string& data, const std::string& stamp, int w,
                           std::size_t members, const std::string& name,
                           std::vector<int>& labels) {
  const std::runtime_error damaged(name + ": the window's labels are damaged");
  const std::size_t at = payloadOf(data, kWindowHeader, stamp, damaged);
  if (at == 0) return false;
  CReader reader(data, at, damaged);
  // A file for another window, or for another member count, is reported as such rather than as
  // damage.
  if (reader.get<std::int32_t>() != w)
    throw std::runtime_error(name + ": holds the labels of another window");
  const std::uint64_t count = reader.get<std::uint64_t>();
  if (count != members)
    throw std::runtime_error(name + ": labels " + std::to_string(count) + " trajectories, not " +
                             std::to_string(members));
  // Exactly the labels must remain, so extra or missing bytes count as damage, and so does any
  // label below -1.
  if (reader.left() != count * sizeof(std::int32_t)) throw damaged;
  labels.resize(static_cast<std::size_t>(count));
  for (int& l : labels) {
    l = reader.get<std::int32_t>();
    if (l < -1) throw damaged;
  }
  return true;
}

// Among the windows that contain frame, picks the one whose centre is nearest; strict < keeps the
// earlier one on ties. With windows {0,4} and {3,7}, frame 3 lies 1.5 from both centres (1.5 and
// 4.5), so window 0 wins. Returns -1 when no window holds the frame.
int windowOfFrame(const std::vector<WindowInfo>& windows, int frame) {
  int best = -1;
  double bestDistance = 0.0;
  for (std::size_t w = 0; w < windows.size(); ++w) {
    const WindowRange& r = windows[w].range;
    if (frame < r.first || frame >= r.end) continue;
    const double d = std::fabs(frame - 0.5 * (r.first + r.end - 1));
    if (best < 0 || d < bestDistance) {
      best = static_cast<int>(w);
      bestDistance = d;
    }
  }
  return best;
}

namespace {

json windowsJson(const WindowedLabels& labels) {
  json list = json::array();
  for (const WindowInfo& w : labels.windows) {
    json clusters = json::array();
    for (const WindowCluster& c : w.clusters)
      clusters.push_back({{"label", c.local},
                          {"global_label", c.global},
                          {"trajectories", c.trajectories},
                          {"decision", c.decision},
                          {"previous", c.previous},
                          {"shared", c.shared}});
    // last_frame is inclusive (end - 1); parseWindowsText adds the 1 back.
    list.push_back({{"first_frame", w.range.first},
                    {"last_frame", w.range.end - 1},
                    {"clusters", clusters}});
  }
  return list;
}

}  // namespace

std::string windowsSummary(const WindowedLabels& labels) { return windowsJson(labels).dump(); }

std::string windowsText(const WindowedLabels& labels) {
  // Each row: the first window the trajectory belongs to, then its labels in
  // that window and the following ones it belongs to.
  std::vector<std::vector<int>> rows(labels.final.size());
  for (std::size_t w = 0; w < labels.labels.size(); ++w) {
    const WindowLabels& window = labels.labels[w];
    for (std::size_t k = 0; k < window.members.size(); ++k) {
      // at() throws when a member index lies beyond the size of final.
      std::vector<int>& row = rows.at(static_cast<std::size_t>(window.members[k]));
      if (row.empty()) row.push_back(static_cast<int>(w));
      // Windows a trajectory belongs to are consecutive.
      while (row[0] + static_cast<int>(row.size()) - 1 < static_cast<int>(w)) row.push_back(-1);
      row.push_back(window.labels[k]);
    }
  }
  json tracks = json::array();
  // Only trajectories with a final label are listed, and each row's storage is released once moved
  // into the JSON.
  for (std::size_t i = 0; i < labels.final.size(); ++i) {
    if (labels.final[i] < 0) continue;
    tracks.push_back(std::move(rows[i]));
    std::vector<int>().swap(rows[i]);
  }
  json state = {{"min_link_share", kMinLinkShare},
                {"windows", windowsJson(labels)},
                {"tracks", std::move(tracks)}};
  return state.dump() + "\n";
}

WindowedLabels parseWindowsText(const std::string& text, const std::string& name) {
  // Parsing without exceptions yields a discarded value on bad text, which is turned into the
  // damage error below.
  const json state = json::parse(text, nullptr, false);
  const auto damaged = [&name]() { return std::runtime_error(name + ": the window state is damaged"); };
  if (state.is_discarded() || !state.is_object()) throw damaged();
  WindowedLabels out;
  // Missing keys or wrong types make at() and get() throw json exceptions, all reported as the
  // same damage.
  try {
    for (const json& w : state.at("windows")) {
      WindowInfo info;
      info.range.first = w.at("first_frame").get<int>();
      info.range.end = w.at("last_frame").get<int>() + 1;
      for (const json& c : w.at("clusters")) {
        WindowCluster cluster;
        cluster.local = c.at("label").get<int>();
        cluster.global = c.at("global_label").get<int>();
        cluster.trajectories = c.at("trajectories").get<int>();
        cluster.decision = c.at("decision").get<std::string>();
        cluster.previous = c.at("previous").get<int>();
        cluster.shared = c.at("shared").get<int>();
        info.clusters.push_back(cluster);
      }
      out.windows.push_back(std::move(info));
    }
    const json& tracks = state.at("tracks");
    const std::size_t windows = out.windows.size();
    out.labels.resize(windows);
    out.final.assign(tracks.size(), 0);
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      const json& row = tracks[i];
      // A row needs its first window and at least one label, and first plus the number of labels
      // may not pass the window count.
      if (!row.is_array() || row.size() < 2) throw damaged();
      const long first = row[0].get<long>();
      if (first < 0 || static_cast<std::size_t>(first) + row.size() - 1 > windows) throw damaged();
      // List entry i becomes member i of each window in its row; because i ascends, every window's
      // members ascend.
      for (std::size_t k = 1; k < row.size(); ++k) {
        WindowLabels& window = out.labels[static_cast<std::size_t>(first) + k - 1];
        window.members.push_back(static_cast<int>(i));
        window.labels.push_back(row[k].get<int>());
      }
    }
  } catch (const json::exception&) {
    throw damaged();
  }
  return out;
}

std::vector<NTrackFile::Trajectory> tracksForFrame(const std::vector<NTrackFile::Trajectory>& tracks,
                                                   const WindowedLabels& labels, int frame) {
  // Uses the window whose centre is nearest the frame; the track file must hold one trajectory per
  // final label.
  const int w = windowOfFrame(labels.windows, frame);
  if (w < 0 || labels.final.size() != tracks.size())
    throw std::runtime_error("the window state does not fit the track file");
  std::vector<NTrackFile::Trajectory> out;
  const WindowLabels& window = labels.labels[static_cast<std::size_t>(w)];
  for (std::size_t k = 0; k < window.members.size(); ++k) {
    const int label = window.labels[k];
    const std::vector<NTrackFile::Point>& points = tracks[static_cast<std::size_t>(window.members[k])].points;
    if (label < 0 || points.empty()) continue;
    // The points of a trajectory are consecutive frames.
    const long j = static_cast<long>(frame) - points.front().frame;
    if (j < 0 || j >= static_cast<long>(points.size())) continue;
    // Each output trajectory holds only its point at this frame, with its label in the chosen
    // window.
    out.push_back({label, {points[static_cast<std::size_t>(j)]}});
  }
  return out;
}

}  // namespace motionseg
