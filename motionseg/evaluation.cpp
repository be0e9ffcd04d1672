/*
 * Scores a segmentation result against ground-truth label masks. Sparse scores count trajectory
 * points per (cluster, region) pair, and dense scores count result-mask pixels per (label, region)
 * pair. Both read frames through CLabelImages (a folder of PGM/PPM/PNG masks or an in-memory
 * uint16 array), score GT frame f against result frame f - start, and turn each pixel into a
 * uint32 value key. They then pair clusters or labels with regions one-to-one by
 * maxWeightAssignment on the overlap counts. evaluate chooses what to score from a path or a
 * Result, and toJson, meanJson, sequenceTable and summaryTable format the scores.
 */
#include "motionseg/evaluation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/exceptions.h"
#include "core/tensor.h"
#include "core/utility.h"
#include "media/image_io.h"
#include "motionseg/hungarian.h"

namespace motionseg {

namespace fs = std::filesystem;

namespace {

// More distinct values than this in the masks of one sequence are not a
// labelling (a photograph or a lossy file) and would make the assignment slow.
constexpr std::size_t kMaxRegions = 1000;

bool isMaskFile(const std::string& path) {
  const std::string ext = utility::lowerExtension(path);
  return ext == "pgm" || ext == "ppm" || ext == "png";
}

// Messages of the image readers name the file in most cases; make sure.
std::string naming(const std::string& path, const std::string& problem) {
  // Example: for path "a.png" and problem "damaged", the result is "a.png: damaged"; a message
  // that already holds the path is returned unchanged.
  if (problem.find(path) != std::string::npos) return problem;
  return path + ": " + problem;
}

// Fills image.values with one uint32 key per pixel: greyKey of the sample for one channel,
// 0xRRGGBB for three. Errors from either reader family become EFileError naming the file.
void readMaskFile(const std::string& path, LabelImage& image) {
  CTensor<float> planes;
  try {
    if (utility::lowerExtension(path) == "png")
      media::readLabelImage(path, planes);
    else  // PGM and PPM, either magic
      planes.readFromPPM(path.c_str());
  } catch (const EException& e) {
    throw EFileError(naming(path, e.what()));
  } catch (const std::runtime_error& e) {
    throw EFileError(naming(path, e.what()));
  }
  const int channels = planes.zSize();
  if (channels != 1 && channels != 3)
    throw EFileError(path + ": a mask needs one or three channels, not " +
                     std::to_string(channels));
  image.width = planes.xSize();
  image.height = planes.ySize();
  image.colour = channels == 3;
  // The planes lie one after another, so channel c of pixel i is at data[i + c * n].
  const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
  image.values.resize(n);
  const float* data = planes.data();
  // Clamps to 0..255 and truncates: 300.5 gives 255, 12.9 gives 12 and -3 gives 0.
  auto byte = [](float v) -> std::uint32_t {
    return v <= 0.0f ? 0u : (v >= 255.0f ? 255u : static_cast<std::uint32_t>(v));
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (channels == 1)  // 16-bit grey PNG samples reach 65535
      image.values[i] = greyKey(data[i] <= 0.0f ? 0u : static_cast<std::uint32_t>(std::min(data[i], 65535.0f)));
    else
      image.values[i] = byte(data[i]) << 16 | byte(data[i + n]) << 8 | byte(data[i + 2 * n]);
  }
}

// Mask images of a folder. The constructor lists the mask files, reads a frame number from each
// name and sorts by it, so frames() is ascending and read(i) opens the i-th path. read also
// records whether any colour mask was seen.
class CFolderImages : public CLabelImages {
 public:
  explicit CFolderImages(const std::string& folder) {
    std::error_code error;
    // The error_code overload makes a missing or unreadable folder yield the EFileError messages
    // below instead of a filesystem_error.
    const fs::file_status status = fs::status(folder, error);
    if (!fs::exists(status)) throw EFileError(folder + ": no such folder");
    if (!fs::is_directory(status)) throw EFileError(folder + ": not a folder");
    std::vector<std::pair<int, std::string>> files;
    fs::directory_iterator it(folder, error), end;
    if (error) throw EFileError(folder + ": cannot list the folder (" + error.message() + ")");
    // increment(error) reports a failure during listing as an EFileError too.
    for (; it != end; it.increment(error)) {
      if (error) throw EFileError(folder + ": cannot list the folder (" + error.message() + ")");
      const std::string path = it->path().string();
      // A folder whose name ends in .png or a similar extension is skipped, not read.
      if (!isMaskFile(path) || it->is_directory(error)) continue;
      const int frame = frameNumberOf(path);
      // A mask file without a digit in its name is an error rather than being skipped silently.
      if (frame < 0) throw EFileError(path + ": no frame number in the mask's name");
      files.emplace_back(frame, path);
    }
    if (files.empty()) throw EFileError(folder + ": no mask images (.pgm .ppm .png)");
    // Sorting by frame puts masks of the same frame next to each other, so one pass finds
    // duplicates such as 3.png and mask_03.pgm, which are both frame 3.
    std::sort(files.begin(), files.end());
    for (std::size_t i = 1; i < files.size(); ++i)
      if (files[i].first == files[i - 1].first)
        throw EFileError(folder + ": two masks of frame " + std::to_string(files[i].first) + ", " +
                         files[i - 1].second + " and " + files[i].second);
    for (const auto& f : files) {
      mFrames.push_back(f.first);
      mPaths.push_back(f.second);
    }
  }
  void read(std::size_t index, LabelImage& image) const override {
    readMaskFile(mPaths.at(index), image);
    mColourSeen = mColourSeen || image.colour;
  }
  std::string name(std::size_t index) const override { return mPaths.at(index); }

 private:
  std::vector<std::string> mPaths;
};

// Frames of a contiguous frames x height x width uint16 array, with frame i at offset i * height *
// width and frame numbers 0..frames-1. The array is only pointed to, so it must stay alive while
// this object is used.
class CArrayImages : public CLabelImages {
 public:
  CArrayImages(const std::uint16_t* data, int frames, int height, int width)
      : mWidth(width), mHeight(height), mData(data) {
    for (int i = 0; i < frames; ++i) mFrames.push_back(i);
  }
  void read(std::size_t index, LabelImage& image) const override {
    const std::size_t plane = static_cast<std::size_t>(mWidth) * mHeight;
    image.width = mWidth;
    image.height = mHeight;
    image.colour = false;
    image.values.resize(plane);
    // The same greyKey as for grey mask files turns each sample into its key.
    for (std::size_t i = 0; i < plane; ++i) image.values[i] = greyKey(mData[index * plane + i]);
  }
  std::string name(std::size_t index) const override {
    return "mask of frame " + std::to_string(mFrames.at(index));
  }

 private:
  int mWidth, mHeight;
  const std::uint16_t* mData;  // not owned
};

// All images of a sequence must have one size.
void checkSize(const CLabelImages& images, std::size_t index, const LabelImage& image, int& width,
               int& height, const std::string& firstName) {
  // The first image read (width still 0) fixes the size; every later one must match, and the error
  // names both files.
  if (width == 0) {
    width = image.width;
    height = image.height;
    return;
  }
  if (image.width != width || image.height != height)
    throw EFileError(images.name(index) + ": mask is " + std::to_string(image.width) + "x" +
                     std::to_string(image.height) + " but " + firstName + " is " +
                     std::to_string(width) + "x" + std::to_string(height));
}

// Dense index of values in ascending order.
struct ValueIndex {
  std::vector<std::uint32_t> values;
  // Binary search for v, which must be present: with values {0, 100, 200}, of(100) is 1. An absent
  // value would give its insertion point instead.
  int of(std::uint32_t v) const {
    return static_cast<int>(std::lower_bound(values.begin(), values.end(), v) - values.begin());
  }
};

ValueIndex sortedValues(const std::unordered_set<std::uint32_t>& set) {
  ValueIndex index;
  index.values.assign(set.begin(), set.end());
  std::sort(index.values.begin(), index.values.end());
  return index;
}

void collectValues(const LabelImage& image, std::unordered_set<std::uint32_t>& set,
                   const std::string& name) {
  std::uint32_t last = 0;
  bool first = true;
  // Equal neighbours are skipped, so set.insert runs once per run of one value instead of once per
  // pixel.
  for (std::uint32_t v : image.values) {
    if (!first && v == last) continue;
    first = false;
    last = v;
    set.insert(v);
  }
  // The limit applies to the values gathered over all frames so far; the error names the image
  // that crossed it.
  if (set.size() > kMaxRegions)
    throw EFileError(name + ": more than " + std::to_string(kMaxRegions) +
                     " distinct values; a mask holds one value per region");
}

// A zero or negative denominator gives 0 instead of dividing.
double ratio(long long a, long long b) { return b > 0 ? static_cast<double>(a) / b : 0.0; }
// F-measure of p and r: p = 0.8 and r = 0.6 give 0.96 / 1.4, about 0.686; both zero give 0.
double harmonic(double p, double r) { return p + r > 0.0 ? 2.0 * p * r / (p + r) : 0.0; }

std::string frameRange(const std::vector<int>& frames) {
  // The frames are ascending and must not be empty; front and back are the first and last.
  return std::to_string(frames.front()) + ".." + std::to_string(frames.back());
}

void checkStart(int start) {
  if (start < 0)
    throw EArgumentError("the start frame must be 0 or more, not " + std::to_string(start));
}

// Marks pixels with a 4-neighbour inside the image of another value.
void boundaryOf(const std::vector<int>& index, int width, int height, std::vector<char>& boundary) {
  // Both pixels of a differing pair are marked, so an edge between two regions is two pixels wide,
  // one on each side. Pixels on the image border count only against neighbours inside the image.
  boundary.assign(index.size(), 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::size_t p = static_cast<std::size_t>(y) * width + x;
      const int v = index[p];
      boundary[p] = (x > 0 && index[p - 1] != v) || (x + 1 < width && index[p + 1] != v) ||
                    (y > 0 && index[p - width] != v) || (y + 1 < height && index[p + width] != v);
    }
}

struct Offset {
  int dx, dy;
};

// Offsets within Euclidean distance d, nearest first (matches are usually
// close, so the search ends early).
std::vector<Offset> diskOffsets(int d) {
  std::vector<Offset> offsets;
  for (int dy = -d; dy <= d; ++dy)
    for (int dx = -d; dx <= d; ++dx)
      if (dx * dx + dy * dy <= d * d) offsets.push_back({dx, dy});
  // stable_sort keeps the dy-then-dx order among equal distances. d = 1 gives five offsets: (0,0)
  // first, then (0,-1), (-1,0), (1,0), (0,1).
  std::stable_sort(offsets.begin(), offsets.end(), [](const Offset& a, const Offset& b) {
    return a.dx * a.dx + a.dy * a.dy < b.dx * b.dx + b.dy * b.dy;
  });
  return offsets;
}

// True when a boundary pixel of `wanted` (in index) lies within the disk
// around (x, y).
bool boundaryNear(int x, int y, int wanted, const std::vector<int>& index,
                  const std::vector<char>& boundary, int width, int height,
                  const std::vector<Offset>& disk) {
  for (const Offset& o : disk) {
    const int qx = x + o.dx, qy = y + o.dy;
    if (qx < 0 || qy < 0 || qx >= width || qy >= height) continue;
    const std::size_t q = static_cast<std::size_t>(qy) * width + qx;
    if (boundary[q] && index[q] == wanted) return true;
  }
  return false;
}

// Replaces each key by its position in values. A binary search runs only when the key differs from
// the previous pixel's, and every key must be in values.
void indexImage(const LabelImage& image, const ValueIndex& values, std::vector<int>& index) {
  index.resize(image.values.size());
  std::uint32_t last = 0;
  int lastIndex = -1;
  for (std::size_t p = 0; p < image.values.size(); ++p) {
    const std::uint32_t v = image.values[p];
    if (lastIndex < 0 || v != last) {
      last = v;
      lastIndex = values.of(v);
    }
    index[p] = lastIndex;
  }
}

nlohmann::json valueJson(std::uint32_t value, bool colour) {
  // Grey keys become numbers: a key at or above 0x1000000 has that amount subtracted, and a
  // smaller one keeps its low byte. Colour keys become text "#rrggbb", so 0xff8000 gives
  // "#ff8000".
  if (!colour) return static_cast<int>(value >= 0x1000000u ? value - 0x1000000u : value & 0xff);
  char text[8];
  std::snprintf(text, sizeof text, "#%06x", static_cast<unsigned>(value & 0xffffff));
  return std::string(text);
}

std::string valueText(std::uint32_t value, bool colour) {
  const nlohmann::json j = valueJson(value, colour);
  // Same text as in the JSON; numbers are printed without quotes.
  return j.is_string() ? j.get<std::string>() : std::to_string(j.get<int>());
}

}  // namespace

// Takes the last run of digits in the name without its extension: "seq_012.png" gives 12 and
// "frame7b.pgm" gives 7. A name with no digit gives -1, as does a number above 2147483647.
int frameNumberOf(const std::string& fileName) {
  const std::string stem = fs::path(fileName).stem().string();
  std::size_t end = stem.size();
  while (end > 0 && !std::isdigit(static_cast<unsigned char>(stem[end - 1]))) --end;
  if (end == 0) return -1;
  std::size_t begin = end;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(stem[begin - 1]))) --begin;
  long long value = 0;
  for (std::size_t i = begin; i < end; ++i) {
    value = value * 10 + (stem[i] - '0');
    if (value > 2147483647LL) return -1;
  }
  return static_cast<int>(value);
}

int boundaryTolerance(int width, int height) {
  // d >= 0.008 * diagonal  <=>  (125 d)^2 >= w^2 + h^2
  const long long squared =
      static_cast<long long>(width) * width + static_cast<long long>(height) * height;
  // The floating estimate is only a start; the two loops move d to the smallest integer meeting
  // the inequality. For 640x480, squared is 640000 and the estimate is 6, but 750^2 = 562500 <
  // 640000, so d becomes 7. A 0x0 image gives 0.
  long long d = static_cast<long long>(std::sqrt(static_cast<double>(squared)) / 125.0);
  while (d > 0 && (125 * (d - 1)) * (125 * (d - 1)) >= squared) --d;
  while ((125 * d) * (125 * d) < squared) ++d;
  return static_cast<int>(d);
}

std::unique_ptr<CLabelImages> labelFolder(const std::string& folder) {
  return std::make_unique<CFolderImages>(folder);
}

std::unique_ptr<CLabelImages> labelArray(const std::uint16_t* data, int frames, int height,
                                         int width) {
  return std::make_unique<CArrayImages>(data, frames, height, width);
}

SparseScores scoreTracks(const std::vector<NTrackFile::Trajectory>& tracks, int sequenceLength,
                         const CLabelImages& gt, int start, const std::string& name) {
  // Clusters: the distinct labels, ascending, then the unlabelled one.
  std::vector<int> labels;
  bool unlabelled = false;
  for (const auto& t : tracks) {
    if (t.label < 0)
      unlabelled = true;
    else
      labels.push_back(t.label);
  }
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  const int clusterCount = static_cast<int>(labels.size()) + (unlabelled ? 1 : 0);
  auto clusterOf = [&](int label) {
    if (label < 0) return static_cast<int>(labels.size());
    return static_cast<int>(std::lower_bound(labels.begin(), labels.end(), label) - labels.begin());
  };

  // The annotated frames of the sequence and the points that fall in them.
  const std::vector<int>& gtFrames = gt.frames();
  std::vector<std::size_t> scored;
  std::unordered_map<int, std::size_t> slotOfFrame;
  for (std::size_t i = 0; i < gtFrames.size(); ++i) {
    // GT frame g is scored when g - start lies in the result's frames 0..sequenceLength-1. The
    // long long keeps g - start from overflowing, and slotOfFrame maps g to its position in
    // scored.
    const long long f = static_cast<long long>(gtFrames[i]) - start;
    if (f >= 0 && f < sequenceLength) {
      slotOfFrame[gtFrames[i]] = scored.size();
      scored.push_back(i);
    }
  }
  if (scored.empty())
    throw EFileError("no ground-truth mask (frames " + frameRange(gtFrames) +
                     ") falls on the result's frames " + std::to_string(start) + ".." +
                     std::to_string(static_cast<long long>(start) + sequenceLength - 1) +
                     " (start " + std::to_string(start) + ")");
  struct Point {
    float x, y;
    int cluster;
  };
  std::vector<std::vector<Point>> points(scored.size());
  // A point at result frame f counts only if GT frame f + start is annotated; points outside the
  // sequence length are dropped.
  for (const auto& t : tracks) {
    const int c = clusterOf(t.label);
    for (const auto& p : t.points) {
      if (p.frame < 0 || p.frame >= sequenceLength) continue;
      const auto slot = slotOfFrame.find(p.frame + start);
      if (slot != slotOfFrame.end()) points[slot->second].push_back({p.x, p.y, c});
    }
  }

  SparseScores s;
  s.frames = static_cast<int>(scored.size());
  s.clusters = clusterCount;
  // Ordered by (cluster, value), so the loop below numbers assignment rows in ascending cluster
  // order.
  std::map<std::pair<int, std::uint32_t>, long long> overlap;
  std::unordered_set<std::uint32_t> present;
  LabelImage image;
  std::string firstName;
  for (std::size_t k = 0; k < scored.size(); ++k) {
    // Each scored GT frame is read once; its values count as regions even when no point falls in
    // it.
    gt.read(scored[k], image);
    checkSize(gt, scored[k], image, s.width, s.height, firstName);
    if (firstName.empty()) firstName = gt.name(scored[k]);
    collectValues(image, present, gt.name(scored[k]));
    for (const Point& p : points[k]) {
      // A track file does not record the size of its frames: points beyond
      // the ground truth's frames (more than the pixel a point may reach
      // past the border) mean that the trajectories come from frames of
      // another size, and any score would be meaningless.
      if (!(p.x >= -1.0f && p.x <= static_cast<float>(s.width) && p.y >= -1.0f &&
            p.y <= static_cast<float>(s.height)))
        throw EFileError(name + ": a point at (" + std::to_string(p.x) + ", " + std::to_string(p.y) +
                         ") lies outside the " + std::to_string(s.width) + "x" +
                         std::to_string(s.height) + " ground-truth masks (" + gt.name(scored[k]) +
                         "); a track file does not record its frame size: were the trajectories "
                         "made from frames of another size?");
      // Rounded half up; NaN and huge values fail the range test.
      const double x = std::floor(static_cast<double>(p.x) + 0.5);
      const double y = std::floor(static_cast<double>(p.y) + 0.5);
      // Rounding keeps x = -0.4 (it becomes 0). It drops x = width - 0.5, which rounds to width,
      // even though it passed the range check above.
      if (!(x >= 0.0 && x < s.width && y >= 0.0 && y < s.height)) continue;
      const std::uint32_t v =
          image.values[static_cast<std::size_t>(y) * s.width + static_cast<std::size_t>(x)];
      // A point adds one to the count of its cluster and the GT value under it.
      ++overlap[{p.cluster, v}];
      ++s.points;
    }
  }

  const ValueIndex regions = sortedValues(present);
  const int regionCount = static_cast<int>(regions.values.size());
  // Only clusters with counted points take part in the assignment (the
  // others could only form pairs of zero overlap), which keeps it small.
  std::vector<int> rowOfCluster(clusterCount, -1), clusterOfRow;
  for (const auto& entry : overlap) {
    const int c = entry.first.first;
    if (rowOfCluster[c] < 0) {
      rowOfCluster[c] = static_cast<int>(clusterOfRow.size());
      clusterOfRow.push_back(c);
    }
  }
  const int rows = static_cast<int>(clusterOfRow.size());
  // Row-major rows x regionCount matrix of overlap counts; pairs that were never counted stay 0.
  std::vector<std::int64_t> weights(static_cast<std::size_t>(rows) * regionCount, 0);
  std::vector<long long> rowPoints(rows, 0), regionPoints(regionCount, 0);
  for (const auto& [key, count] : overlap) {
    const int row = rowOfCluster[key.first];
    const int r = regions.of(key.second);
    weights[static_cast<std::size_t>(row) * regionCount + r] = count;
    rowPoints[row] += count;
    regionPoints[r] += count;
  }
  // regionOfRow gives each row a region index or a negative value for none. A pairing with zero
  // overlap is ignored, so that region stays unpaired.
  const std::vector<int> regionOfRow = maxWeightAssignment(weights, rows, regionCount);
  std::vector<int> rowOfRegion(regionCount, -1);
  for (int row = 0; row < rows; ++row) {
    const int r = regionOfRow[row];
    if (r >= 0 && weights[static_cast<std::size_t>(row) * regionCount + r] > 0)
      rowOfRegion[r] = row;
  }

  double sumP = 0.0, sumR = 0.0;
  // Every region, paired or not, is a term of the averages below, which divide by regionCount.
  for (int r = 0; r < regionCount; ++r) {
    SparseRegion region;
    region.value = regions.values[r];
    region.points = regionPoints[r];
    const int row = rowOfRegion[r];
    if (row >= 0) {
      const long long o = weights[static_cast<std::size_t>(row) * regionCount + r];
      const int c = clusterOfRow[row];
      region.paired = true;
      // The extra unlabelled cluster has index labels.size() and is reported as cluster -1.
      region.cluster = c < static_cast<int>(labels.size()) ? labels[c] : -1;
      // Precision is the overlap over all counted points of the cluster; recall is the overlap
      // over all points in the region. A cluster of 80 points with 60 in a region of 100 points
      // gives P 0.75, R 0.6 and F about 0.667.
      region.precision = ratio(o, rowPoints[row]);
      region.recall = ratio(o, regionPoints[r]);
      region.fMeasure = harmonic(region.precision, region.recall);
    }
    sumP += region.precision;
    sumR += region.recall;
    // Value 0 is background; any other value is an object, extracted when its F-measure is at
    // least 0.75.
    if (region.value != 0) {
      ++s.objects;
      if (region.fMeasure >= 0.75) ++s.objectsExtracted;
    }
    s.regions.push_back(region);
  }
  s.precision = regionCount > 0 ? sumP / regionCount : 0.0;
  s.recall = regionCount > 0 ? sumR / regionCount : 0.0;
  // The overall F-measure is taken from the mean precision and the mean recall, not from the mean
  // of the regions' F-measures.
  s.fMeasure = harmonic(s.precision, s.recall);
  // Counted points per pixel of the scored frames: 600 points in 3 frames of 100x100 give 0.02.
  s.density = static_cast<double>(s.points) /
              (static_cast<double>(s.frames) * static_cast<double>(s.width) * s.height);
  return s;
}

DenseScores scoreMasks(const CLabelImages& masks, const CLabelImages& gt, int start,
                       bool* labelColour) {
  // Frames with both masks: (GT index, result index).
  std::vector<std::pair<std::size_t, std::size_t>> common;
  const std::vector<int>& resultFrames = masks.frames();
  for (std::size_t i = 0; i < gt.frames().size(); ++i) {
    const long long f = static_cast<long long>(gt.frames()[i]) - start;
    // Result frames are ascending, so a binary search finds the frame that GT frame g maps to (g -
    // start), if it exists.
    const auto it = std::lower_bound(resultFrames.begin(), resultFrames.end(), f);
    if (it != resultFrames.end() && *it == f)
      common.emplace_back(i, static_cast<std::size_t>(it - resultFrames.begin()));
  }
  if (common.empty())
    throw EFileError("no frame has both a result mask (frames " + frameRange(resultFrames) +
                     ") and a ground-truth mask (frames " + frameRange(gt.frames()) +
                     ") with start " + std::to_string(start));

  DenseScores s;
  s.frames = static_cast<int>(common.size());
  bool colour = false;
  // Pass 1: overlap counts of (label, region) value pairs.
  std::unordered_map<std::uint64_t, long long> overlap;
  std::unordered_set<std::uint32_t> regionSet, labelSet;
  LabelImage truth, result;
  std::string firstName;
  for (const auto& [gi, ri] : common) {
    gt.read(gi, truth);
    checkSize(gt, gi, truth, s.width, s.height, firstName);
    if (firstName.empty()) firstName = gt.name(gi);
    masks.read(ri, result);
    colour = colour || result.colour;
    // The ground truth is checked against its first frame and the result against its own
    // ground-truth frame, both before any counting.
    if (result.width != truth.width || result.height != truth.height)
      throw EFileError(masks.name(ri) + ": mask is " + std::to_string(result.width) + "x" +
                       std::to_string(result.height) + " but its ground truth " + gt.name(gi) +
                       " is " + std::to_string(truth.width) + "x" + std::to_string(truth.height));
    collectValues(truth, regionSet, gt.name(gi));
    collectValues(result, labelSet, masks.name(ri));
    // Runs of one pair are counted at once.
    std::uint64_t key = 0;
    long long run = 0;
    for (std::size_t p = 0; p < truth.values.size(); ++p) {
      const std::uint64_t k = static_cast<std::uint64_t>(result.values[p]) << 32 | truth.values[p];
      // The run is added to the map when the pair changes. Values A A A B add 3 to A and then,
      // after the loop, 1 to B.
      if (run > 0 && k != key) {
        overlap[key] += run;
        run = 0;
      }
      key = k;
      ++run;
    }
    if (run > 0) overlap[key] += run;
  }
  // labelColour is optional and receives whether any result mask was in colour.
  if (labelColour) *labelColour = colour;

  const ValueIndex regions = sortedValues(regionSet), labels = sortedValues(labelSet);
  const int regionCount = static_cast<int>(regions.values.size());
  const int labelCount = static_cast<int>(labels.values.size());
  s.labels = labelCount;
  std::vector<std::int64_t> weights(static_cast<std::size_t>(labelCount) * regionCount, 0);
  std::vector<long long> labelPixels(labelCount, 0), regionPixels(regionCount, 0);
  for (const auto& [key, count] : overlap) {
    const int l = labels.of(static_cast<std::uint32_t>(key >> 32));
    const int r = regions.of(static_cast<std::uint32_t>(key & 0xffffffffu));
    weights[static_cast<std::size_t>(l) * regionCount + r] = count;
    labelPixels[l] += count;
    regionPixels[r] += count;
  }
  // Each label gets one region at most; pairs with zero overlap are dropped below, as in
  // scoreTracks.
  const std::vector<int> regionOfLabel = maxWeightAssignment(weights, labelCount, regionCount);
  std::vector<int> labelOfRegion(regionCount, -1), pairedRegion(labelCount, -1);
  long long correct = 0;
  for (int l = 0; l < labelCount; ++l) {
    const int r = regionOfLabel[l];
    if (r < 0) continue;
    const long long o = weights[static_cast<std::size_t>(l) * regionCount + r];
    if (o == 0) continue;
    labelOfRegion[r] = l;
    pairedRegion[l] = r;
    correct += o;
  }
  // Pixel accuracy is the summed overlap of the paired (label, region) pairs over all scored
  // pixels. Two 10x10 frames with overlaps of 90 and 80 give 170 / 200 = 0.85.
  const long long total = static_cast<long long>(s.frames) * s.width * s.height;
  s.pixelAccuracy = ratio(correct, total);

  // Pass 2: boundary counts of every region and label.
  s.tolerance = boundaryTolerance(s.width, s.height);
  const std::vector<Offset> disk = diskOffsets(s.tolerance);
  std::vector<long long> regionBoundary(regionCount, 0), regionMatched(regionCount, 0);
  std::vector<long long> labelBoundary(labelCount, 0), labelMatched(labelCount, 0);
  std::vector<int> regionIndex, labelIndex;
  std::vector<char> regionEdge, labelEdge;
  // Each frame is read a second time, because pass 1 kept only counts and the dense indexes exist
  // only once all values are known.
  for (const auto& [gi, ri] : common) {
    gt.read(gi, truth);
    masks.read(ri, result);
    indexImage(truth, regions, regionIndex);
    indexImage(result, labels, labelIndex);
    boundaryOf(regionIndex, s.width, s.height, regionEdge);
    boundaryOf(labelIndex, s.width, s.height, labelEdge);
    for (int y = 0; y < s.height; ++y)
      for (int x = 0; x < s.width; ++x) {
        const std::size_t p = static_cast<std::size_t>(y) * s.width + x;
        // A region boundary pixel matches when its paired label has a boundary pixel inside the
        // disk. Pixels of unpaired regions are counted but never match.
        if (regionEdge[p]) {
          const int r = regionIndex[p];
          ++regionBoundary[r];
          const int l = labelOfRegion[r];
          if (l >= 0 && boundaryNear(x, y, l, labelIndex, labelEdge, s.width, s.height, disk))
            ++regionMatched[r];
        }
        // The same from the result side: label boundary pixels are matched against the boundary of
        // the paired region.
        if (labelEdge[p]) {
          const int l = labelIndex[p];
          ++labelBoundary[l];
          const int r = pairedRegion[l];
          if (r >= 0 && boundaryNear(x, y, r, regionIndex, regionEdge, s.width, s.height, disk))
            ++labelMatched[l];
        }
      }
  }

  double sumIoU = 0.0, sumF = 0.0;
  for (int r = 0; r < regionCount; ++r) {
    DenseRegion region;
    region.value = regions.values[r];
    region.pixels = regionPixels[r];
    const int l = labelOfRegion[r];
    if (l >= 0) {
      const long long o = weights[static_cast<std::size_t>(l) * regionCount + r];
      region.paired = true;
      region.label = labels.values[l];
      // IoU is overlap / union: a label of 50 pixels, a region of 40 and an overlap of 30 give 30
      // / (50 + 40 - 30) = 0.5.
      region.iou = ratio(o, labelPixels[l] + regionPixels[r] - o);
      // Boundary precision comes from the label's pixels and recall from the region's. A side with
      // no boundary pixels (one value filling every frame) counts as 1.
      const double p = labelBoundary[l] > 0 ? ratio(labelMatched[l], labelBoundary[l]) : 1.0;
      const double rc = regionBoundary[r] > 0 ? ratio(regionMatched[r], regionBoundary[r]) : 1.0;
      region.boundaryF = harmonic(p, rc);
    }
    sumIoU += region.iou;
    sumF += region.boundaryF;
    s.regions.push_back(region);
  }
  s.meanIoU = regionCount > 0 ? sumIoU / regionCount : 0.0;
  s.boundaryF = regionCount > 0 ? sumF / regionCount : 0.0;
  return s;
}

namespace {

std::string sizeText(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// A result whose frame size is known must have the ground truth's.
void checkFrameSize(const std::string& gtName, int gtWidth, int gtHeight, int width, int height) {
  // A size that is not positive means the result's frame size is unknown, so there is nothing to
  // check.
  if (width <= 0 || height <= 0) return;
  if (gtWidth != width || gtHeight != height)
    throw EFileError(gtName + ": masks are " + sizeText(gtWidth, gtHeight) +
                     " but the result's frames are " + sizeText(width, height));
}

void checkResultSize(const SequenceScores& s, const Result& result) {
  // The size found by the sparse scoring is used when there is one, otherwise the dense one.
  const int w = s.hasSparse ? s.sparse.width : s.dense.width;
  const int h = s.hasSparse ? s.sparse.height : s.dense.height;
  checkFrameSize(s.gt, w, h, result.width, result.height);
}

// The frame size a run folder's summary.json records; false without one.
bool summaryFrameSize(const fs::path& dir, int& width, int& height) {
  const fs::path path = dir / "summary.json";
  std::error_code error;
  // No summary means false. A summary that is present but cannot be parsed, or lacks an integer
  // width and height, is an EFileError instead.
  if (!fs::is_regular_file(path, error)) return false;
  std::ifstream in(path);
  // Parsing without exceptions: bad JSON yields a discarded value, checked next.
  const nlohmann::json summary = nlohmann::json::parse(in, nullptr, false);
  if (summary.is_discarded() || !summary.is_object())
    throw EFileError(path.string() + ": not a summary of a run (damaged JSON)");
  const auto w = summary.find("width"), h = summary.find("height");
  if (w == summary.end() || h == summary.end() || !w->is_number_integer() || !h->is_number_integer())
    throw EFileError(path.string() + ": the summary records no frame size");
  width = w->get<int>();
  height = h->get<int>();
  return true;
}

}  // namespace

// Chooses what to score from the path. A regular file is a track file. A folder contributes its
// tracks.dat and masks subfolder when present, and otherwise serves itself as the masks folder. An
// OUTDIR holding both is scored both ways.
SequenceScores evaluate(const std::string& result, const std::string& gtFolder, int start) {
  checkStart(start);
  SequenceScores s;
  s.result = result;
  s.gt = gtFolder;
  s.start = start;
  std::error_code error;
  const fs::file_status status = fs::status(result, error);
  std::string trackFile, masksFolder;
  if (fs::is_regular_file(status)) {
    trackFile = result;
  } else if (fs::is_directory(status)) {
    const fs::path dir(result);
    if (fs::is_regular_file(dir / "tracks.dat", error)) trackFile = (dir / "tracks.dat").string();
    if (fs::is_directory(dir / "masks", error)) masksFolder = (dir / "masks").string();
    if (trackFile.empty() && masksFolder.empty()) masksFolder = result;
  } else {
    throw EFileError(result + ": no such file or folder");
  }
  const std::unique_ptr<CLabelImages> gt = labelFolder(gtFolder);
  int width = 0, height = 0;
  // Only a run folder's summary gives the frame size, which is compared with the first GT mask
  // before anything is scored; the folder reader guarantees that mask exists.
  if (fs::is_directory(status) && summaryFrameSize(result, width, height)) {
    // The run's frames must have the ground truth's size, whatever parts
    // of the run are scored.
    LabelImage first;
    gt->read(0, first);
    checkFrameSize(gt->name(0), first.width, first.height, width, height);
  }
  if (!trackFile.empty()) {
    int length = 0;
    std::vector<NTrackFile::Trajectory> tracks;
    // read returns false for a file that is not a track file or is cut short; it sets length to
    // the result's number of frames.
    if (!NTrackFile::read(trackFile, length, tracks))
      throw EFileError(trackFile + ": not a track file, or a truncated one");
    s.sparse = scoreTracks(tracks, length, *gt, start, trackFile);
    s.hasSparse = true;
  }
  if (!masksFolder.empty()) {
    const std::unique_ptr<CLabelImages> masks = labelFolder(masksFolder);
    s.dense = scoreMasks(*masks, *gt, start, &s.labelColour);
    s.hasDense = true;
  }
  // colourSeen reflects every GT mask read by either score and decides how region values are
  // shown.
  s.colour = gt->colourSeen();
  return s;
}

SequenceScores evaluate(const Result& result, const std::string& gtFolder, int start) {
  checkStart(start);
  SequenceScores s;
  s.result = "(result in memory)";
  s.gt = gtFolder;
  s.start = start;
  const bool hasMasks = !result.masks.empty();
  if (result.tracks.empty() && !hasMasks)
    throw EArgumentError("the result holds neither trajectories nor masks");
  if (hasMasks) {
    // Negative dimensions count as 0: 10 frames of 48x64 need 30720 values.
    const std::size_t expected = static_cast<std::size_t>(std::max(result.frames, 0)) *
                                 std::max(result.height, 0) * std::max(result.width, 0);
    if (result.masks.size() != expected)
      throw EArgumentError("the result's masks hold " + std::to_string(result.masks.size()) +
                           " values, not frames x height x width = " + std::to_string(expected));
  }
  const std::unique_ptr<CLabelImages> gt = labelFolder(gtFolder);
  if (!result.tracks.empty()) {
    s.sparse = scoreTracks(result.tracks, result.frames, *gt, start);
    s.hasSparse = true;
  }
  if (hasMasks) {
    const std::unique_ptr<CLabelImages> masks =
        labelArray(result.masks.data(), result.frames, result.height, result.width);
    s.dense = scoreMasks(*masks, *gt, start, &s.labelColour);
    s.hasDense = true;
  }
  // The sizes to check are known only after scoring, so this comes last; the check above
  // guarantees at least one score exists.
  checkResultSize(s, result);
  s.colour = gt->colourSeen();
  return s;
}

// Fractions become percentages, and each score's keys appear only when that score was computed.
nlohmann::json toJson(const SequenceScores& s) {
  nlohmann::json j;
  j["result"] = s.result;
  j["gt"] = s.gt;
  j["start"] = s.start;
  if (s.hasSparse) {
    j["sparse_frames"] = s.sparse.frames;
    j["points"] = s.sparse.points;
    j["precision"] = 100.0 * s.sparse.precision;
    j["recall"] = 100.0 * s.sparse.recall;
    j["f_measure"] = 100.0 * s.sparse.fMeasure;
    j["density"] = 100.0 * s.sparse.density;
    j["objects_extracted"] = s.sparse.objectsExtracted;
    j["objects"] = s.sparse.objects;
    j["clusters"] = s.sparse.clusters;
  }
  if (s.hasDense) {
    j["dense_frames"] = s.dense.frames;
    j["labels"] = s.dense.labels;
    j["boundary_tolerance"] = s.dense.tolerance;
    j["pixel_accuracy"] = 100.0 * s.dense.pixelAccuracy;
    j["mean_iou"] = 100.0 * s.dense.meanIoU;
    j["boundary_f"] = 100.0 * s.dense.boundaryF;
  }
  // One entry per region of either score, ascending value.
  std::map<std::uint32_t, nlohmann::json> regions;
  for (const SparseRegion& r : s.sparse.regions) {
    nlohmann::json& e = regions[r.value];
    e["points"] = r.points;
    // Regions from both scores are merged by value, so one entry can hold both the sparse and the
    // dense fields; an unpaired region gets null.
    e["cluster"] = r.paired ? nlohmann::json(r.cluster) : nlohmann::json(nullptr);
    e["precision"] = 100.0 * r.precision;
    e["recall"] = 100.0 * r.recall;
    e["f_measure"] = 100.0 * r.fMeasure;
  }
  for (const DenseRegion& r : s.dense.regions) {
    nlohmann::json& e = regions[r.value];
    e["pixels"] = r.pixels;
    e["label"] = r.paired ? valueJson(r.label, s.labelColour) : nlohmann::json(nullptr);
    e["iou"] = 100.0 * r.iou;
    e["boundary_f"] = 100.0 * r.boundaryF;
  }
  nlohmann::json array = nlohmann::json::array();
  for (auto& [value, e] : regions) {
    // Region values are shown by the GT's colour flag, while paired labels use the result's
    // labelColour.
    e["region"] = valueJson(value, s.colour);
    e["background"] = value == 0;
    array.push_back(e);
  }
  j["regions"] = array;
  return j;
}

namespace {

// A key of the mean and summary: sparse decides which sequences count, and get reads that value as
// the JSON holds it.
struct MeanKey {
  const char* key;
  bool sparse;
  double (*get)(const SequenceScores&);
};

// The order is also the column order of summaryTable and must match its headers.
const MeanKey kMeanKeys[] = {
    {"precision", true, [](const SequenceScores& s) { return 100.0 * s.sparse.precision; }},
    {"recall", true, [](const SequenceScores& s) { return 100.0 * s.sparse.recall; }},
    {"f_measure", true, [](const SequenceScores& s) { return 100.0 * s.sparse.fMeasure; }},
    {"density", true, [](const SequenceScores& s) { return 100.0 * s.sparse.density; }},
    {"objects_extracted", true,
     [](const SequenceScores& s) { return static_cast<double>(s.sparse.objectsExtracted); }},
    {"objects", true,
     [](const SequenceScores& s) { return static_cast<double>(s.sparse.objects); }},
    {"clusters", true,
     [](const SequenceScores& s) { return static_cast<double>(s.sparse.clusters); }},
    {"pixel_accuracy", false,
     [](const SequenceScores& s) { return 100.0 * s.dense.pixelAccuracy; }},
    {"mean_iou", false, [](const SequenceScores& s) { return 100.0 * s.dense.meanIoU; }},
    {"boundary_f", false, [](const SequenceScores& s) { return 100.0 * s.dense.boundaryF; }},
};

std::string percent(double fraction) {
  char text[32];
  // 0.8567 gives "85.67".
  std::snprintf(text, sizeof text, "%.2f", 100.0 * fraction);
  return text;
}

std::string pad(const std::string& text, std::size_t width, bool right = true) {
  // Right-aligns by default and never truncates; text already as wide as width is returned as is.
  if (text.size() >= width) return text;
  const std::string fill(width - text.size(), ' ');
  return right ? fill + text : text + fill;
}

}  // namespace

// Each key is averaged only over the sequences that have its kind of score, and is left out when
// none has it. With three sequences of which two have masks, pixel_accuracy is the mean of two.
nlohmann::json meanJson(const std::vector<SequenceScores>& sequences) {
  nlohmann::json j;
  j["sequences"] = sequences.size();
  for (const MeanKey& k : kMeanKeys) {
    double sum = 0.0;
    int n = 0;
    for (const SequenceScores& s : sequences)
      if (k.sparse ? s.hasSparse : s.hasDense) {
        sum += k.get(s);
        ++n;
      }
    if (n > 0) j[k.key] = sum / n;
  }
  return j;
}

std::string sequenceTable(const SequenceScores& s) {
  std::string out = "result " + s.result + "\nground truth " + s.gt + " (start " +
                    std::to_string(s.start) + ")\n";
  if (s.hasSparse) {
    const SparseScores& sp = s.sparse;
    out += "\ntrajectories: " + std::to_string(sp.points) + " points counted in " +
           std::to_string(sp.frames) + " annotated frames, " + std::to_string(sp.clusters) +
           " clusters\n";
    out += "  region        points  cluster  precision%  recall%  F-measure%\n";
    for (const SparseRegion& r : sp.regions) {
      // Value 0 is marked as background.
      std::string name = valueText(r.value, s.colour) + (r.value == 0 ? " (bg)" : "");
      out += "  " + pad(name, 12, false) + pad(std::to_string(r.points), 8) +
             pad(r.paired ? std::to_string(r.cluster) : "-", 9) + pad(percent(r.precision), 12) +
             pad(percent(r.recall), 9) + pad(percent(r.fMeasure), 12) + "\n";
    }
    out += "  precision " + percent(sp.precision) + "%  recall " + percent(sp.recall) +
           "%  F-measure " + percent(sp.fMeasure) + "%  density " + percent(sp.density) +
           "%\n  objects extracted " + std::to_string(sp.objectsExtracted) + " of " +
           std::to_string(sp.objects) + "\n";
  }
  if (s.hasDense) {
    const DenseScores& d = s.dense;
    out += "\nmasks: " + std::to_string(d.frames) + " frames scored, " + std::to_string(d.labels) +
           " labels, boundary tolerance " + std::to_string(d.tolerance) + " px\n";
    out += "  region        pixels    label    IoU%  boundary F%\n";
    for (const DenseRegion& r : d.regions) {
      std::string name = valueText(r.value, s.colour) + (r.value == 0 ? " (bg)" : "");
      out += "  " + pad(name, 12, false) + pad(std::to_string(r.pixels), 8) +
             pad(r.paired ? valueText(r.label, s.labelColour) : "-", 9) + pad(percent(r.iou), 8) +
             pad(percent(r.boundaryF), 13) + "\n";
    }
    out += "  pixel accuracy " + percent(d.pixelAccuracy) + "%  mean IoU " + percent(d.meanIoU) +
           "%  boundary F " + percent(d.boundaryF) + "%\n";
  }
  return out;
}

std::string summaryTable(const std::vector<SequenceScores>& sequences) {
  static const char* headers[] = {"P%",      "R%",       "F%",        "density%", "extracted",
                                  "objects", "clusters", "accuracy%", "mIoU%",    "boundaryF%"};
  // The name column is at least 8 wide, or the longest result name plus 2.
  std::size_t nameWidth = 8;
  for (const SequenceScores& s : sequences) nameWidth = std::max(nameWidth, s.result.size() + 2);
  std::string out = pad("sequence", nameWidth, false);
  for (const char* h : headers) out += pad(h, 12);
  out += "\n";
  auto row = [&](const std::string& name, const nlohmann::json& j) {
    std::string line = pad(name, nameWidth, false);
    for (const MeanKey& k : kMeanKeys) {
      // A score the sequence does not have is shown as "-".
      if (!j.contains(k.key)) {
        line += pad("-", 12);
        continue;
      }
      // Counts of one sequence are whole numbers; means and percentages are not.
      char text[32];
      if (j[k.key].is_number_integer())
        std::snprintf(text, sizeof text, "%lld", j[k.key].get<long long>());
      else
        std::snprintf(text, sizeof text, "%.2f", j[k.key].get<double>());
      line += pad(text, 12);
    }
    return line + "\n";
  };
  // Each row is built from the same JSON that toJson writes, and the mean row from meanJson.
  for (const SequenceScores& s : sequences) out += row(s.result, toJson(s));
  out += row("mean", meanJson(sequences));
  return out;
}

std::string evaluateJson(const std::string& result, const std::string& gtFolder, int start) {
  // Compact JSON on one line, with invalid UTF-8 replaced instead of throwing.
  return toJson(evaluate(result, gtFolder, start))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string evaluateJson(const Result& result, const std::string& gtFolder, int start) {
  return toJson(evaluate(result, gtFolder, start))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace motionseg
