// Scores of a segmentation against ground-truth masks, so that runs,
// parameters and methods can be compared on annotated sequences.
//
// Ground truth: one mask image per annotated frame (PGM, PPM or PNG) in a
// folder; a mask belongs to the frame given by the last number in its file
// name, and GT frame `start` is frame 0 of the result. Every distinct grey
// value or colour is one region, black (0) being the background region,
// which is scored like the others. Frames without a mask are not scored.
//
// Sparse scores (labelled trajectories). A point counts when its frame has a
// mask and its position rounded half up (floor(x + 0.5)) lies inside the
// image; it falls in the region of that pixel. Clusters are the distinct
// labels, trajectories with a negative label forming one more cluster.
// O(cluster, region) counts points; clusters and regions are paired one to
// one maximising the total overlap. Per region P = O / points of its
// cluster, R = O / points in the region (both 0 without a cluster, and for a
// region or cluster without points), F = 2PR / (P + R) (0 when P + R = 0).
// precision and recall are the means of P and R over the regions, f_measure
// = 2 precision recall / (precision + recall), density = counted points /
// (annotated frames * pixels per frame), objects = non-background regions,
// objects_extracted = those with F >= 0.75, clusters = number of clusters.
// The annotated frames are the masks that fall inside the track file's
// sequence.
//
// Dense scores (label masks). Every mask value is a label, 0 (unlabelled)
// included. Labels and regions are paired one to one by their pixel overlap
// over all scored frames (the frames with both masks) together.
// pixel_accuracy = pixels whose label is paired with their region / scored
// pixels; IoU of a region = O / (pixels of label + pixels of region - O).
// Boundary F-measure of a region: in every scored frame the boundary pixels
// of a region (or label) are its pixels with a 4-neighbour inside the image
// that is not in it (the image border is no boundary). A boundary pixel is
// matched when a boundary pixel of the paired label (region) lies within
// Euclidean distance d, d = 0.008 * image diagonal rounded up to whole
// pixels. Counts are summed over the frames; boundary precision = matched
// label boundary / label boundary and boundary recall = matched region
// boundary / region boundary, each 1 when that boundary is empty, and the
// F-measure 2PR / (P + R). mean_iou and boundary_f average over the regions.
//
// In every assignment a pair of zero overlap is no pair, and a region
// without a pair scores 0. Scores are fractions here and percentages (times
// 100) in the JSON and the tables.
#ifndef MOTIONSEG_EVALUATION_H
#define MOTIONSEG_EVALUATION_H

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "motionseg/pipeline.h"
#include "tracking/track.h"

namespace motionseg {

// Grey images read as value v * 0x010101 and colour images as 0xRRGGBB, so
// that grey and colour masks of one folder agree on the region of a value;
// grey values above 255 (16-bit masks) as 0x1000000 + v (greyKey).
inline std::uint32_t greyKey(std::uint32_t v) { return v <= 255 ? v * 0x010101u : 0x1000000u + v; }

struct LabelImage {
  int width = 0;
  int height = 0;
  bool colour = false;                // read from three planes
  std::vector<std::uint32_t> values;  // row-major
};

// Label images of some frames, read on demand (a long sequence never sits in
// memory as a whole). Frame numbers are distinct and ascending.
class CLabelImages {
 public:
  virtual ~CLabelImages() = default;
  const std::vector<int>& frames() const { return mFrames; }
  // Image of frames()[index]; throws EFileError for unreadable files.
  virtual void read(std::size_t index, LabelImage& image) const = 0;
  // File (or description) of frames()[index], for messages.
  virtual std::string name(std::size_t index) const = 0;
  // Some image read so far had three planes: values then print as colours.
  bool colourSeen() const { return mColourSeen; }

 protected:
  std::vector<int> mFrames;
  mutable bool mColourSeen = false;
};

// The mask images (.pgm .ppm .png, any letter case) of a folder, other files
// ignored. Throws EFileError for a missing or unreadable folder, a folder
// without masks, a mask name without a number and two masks of one frame.
std::unique_ptr<CLabelImages> labelFolder(const std::string& folder);
// frames x height x width 8-bit values, frame i numbered i. The data is not
// copied and must outlive the images.
std::unique_ptr<CLabelImages> labelArray(const std::uint16_t* data, int frames, int height,
                                         int width);

// The last run of decimal digits in a file name without its folder and
// extension, or -1 when there is none (or it does not fit an int).
int frameNumberOf(const std::string& fileName);

// Boundary tolerance in pixels: the smallest d >= 0.008 * sqrt(w^2 + h^2),
// computed exactly in integers.
int boundaryTolerance(int width, int height);

struct SparseRegion {
  std::uint32_t value = 0;
  long long points = 0;  // counted points in the region
  bool paired = false;
  int cluster = 0;  // label of the paired cluster, -1 for the unlabelled one
  double precision = 0.0, recall = 0.0, fMeasure = 0.0;
};

struct SparseScores {
  int frames = 0;  // annotated frames scored
  int width = 0, height = 0;
  long long points = 0;  // counted points
  int clusters = 0;
  int objects = 0;
  int objectsExtracted = 0;
  double precision = 0.0, recall = 0.0, fMeasure = 0.0, density = 0.0;
  std::vector<SparseRegion> regions;  // ascending value
};

struct DenseRegion {
  std::uint32_t value = 0;
  long long pixels = 0;
  bool paired = false;
  std::uint32_t label = 0;  // value of the paired label
  double iou = 0.0, boundaryF = 0.0;
};

struct DenseScores {
  int frames = 0;  // frames with both masks
  int width = 0, height = 0;
  int labels = 0;  // distinct label values, unlabelled included
  int tolerance = 0;
  double pixelAccuracy = 0.0, meanIoU = 0.0, boundaryF = 0.0;
  std::vector<DenseRegion> regions;  // ascending value
};

struct SequenceScores {
  std::string result;  // what was scored, for tables
  std::string gt;
  int start = 0;
  bool colour = false;       // some GT mask was a colour image
  bool labelColour = false;  // some result mask was a colour image
  bool hasSparse = false, hasDense = false;
  SparseScores sparse;
  DenseScores dense;
};

// Trajectories of a track file of sequenceLength frames against gt.
// Throws EFileError for masks of different sizes, when no mask falls inside
// the sequence, and for a point more than a pixel outside the masks (a track
// file does not record its frame size; such points mean another size). name
// (the track file) appears in that message.
SparseScores scoreTracks(const std::vector<NTrackFile::Trajectory>& tracks, int sequenceLength,
                         const CLabelImages& gt, int start,
                         const std::string& name = "the trajectories");
// Label masks (frame numbers of the result) against gt. Throws EFileError
// for masks of different sizes and when no frame has both masks.
DenseScores scoreMasks(const CLabelImages& masks, const CLabelImages& gt, int start,
                       bool* labelColour = nullptr);

// result: a track file, a folder of label masks, or an OUTDIR of motionseg
// (its tracks.dat and masks/, whichever exist, are both scored). Throws
// EArgumentError for a negative start and EFileError for file problems,
// among them a result of another frame size than the ground truth: the
// masks' size, or the size an OUTDIR's summary.json records.
SequenceScores evaluate(const std::string& result, const std::string& gtFolder, int start = 0);
// An in-memory result: its tracks are scored when there are any, its masks
// (frames x height x width) when there are any.
SequenceScores evaluate(const Result& result, const std::string& gtFolder, int start = 0);

// One sequence: precision, recall, f_measure, density, objects_extracted,
// objects, clusters (sparse) and pixel_accuracy, mean_iou, boundary_f
// (dense) in percent, plus frame counts and the regions array.
nlohmann::json toJson(const SequenceScores& scores);
// Mean of every summary key over the sequences that have it.
nlohmann::json meanJson(const std::vector<SequenceScores>& sequences);
// Per-region table and summary of one sequence.
std::string sequenceTable(const SequenceScores& scores);
// One row per sequence and a mean row.
std::string summaryTable(const std::vector<SequenceScores>& sequences);

// toJson(evaluate(...)).dump(): the JSON object of one sequence.
std::string evaluateJson(const std::string& result, const std::string& gtFolder, int start = 0);
std::string evaluateJson(const Result& result, const std::string& gtFolder, int start = 0);

}  // namespace motionseg

#endif  // MOTIONSEG_EVALUATION_H
