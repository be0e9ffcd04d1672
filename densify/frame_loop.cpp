/*
 * Runs the densify program. densifyMain reads the configuration and the arguments, then either
 * densifies one frame or walks every image of the folder, taking each frame index from the image's
 * position in the listing. For each frame, readFramePoints turns that frame's track points into a
 * host label image. segmentFrame copies the labels to the device, has densify::labelFrame solve a
 * PDseg and paints the result with each trajectory's colour-code entry. After a whole folder,
 * writeDenseTrackFile reads the dense pictures back and writes every pixel as a one-point track,
 * in the format the reader accepts.
 */
#include "densify/frame_loop.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/config.h"
#include "core/atomic_file.h"
#include "core/utility.h"
#include "core/exceptions.h"
#include "core/tensor.h"
#include "densify/dense_labels.h"
#include "densify/pdseg.h"
#include "densify/seg_kernels.h"
#include "media/image_io.h"
#include "grid/timer.h"
#include "grid/tools.h"

namespace {

// Size of the colour table segmentFrame reads from pd->mColorCode. colorIndex folds any label into
// 0 ... 99, with a second modulo so negatives land inside too: 250 gives 50, -3 gives 97.
const int kColorCodeSize = 100;
// Largest coordinate magnitude of a track point: points lie in a frame, and
// no frame is a million pixels wide.
const float kMaxCoordinate = 1e6f;

// Colour-code entry of a trajectory label; labels outside the table wrap.
int colorIndex(int label) { return ((label % kColorCodeSize) + kColorCodeSize) % kColorCodeSize; }

// Everything from the last "/" on, without the extension; a name without "."
// stays as it is.
std::string outputName(const std::string& path) {
  // Example: "data/seq/frame.0001.ppm" gives "frame.0001". Only the last dot ends the name, so a
  // stem with dots keeps them.
  const std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

// "-" in the configuration means no directory, so the argument is used as given. Any other value
// gets a "/", so "data" and "img.ppm" make "data/img.ppm".
std::string prefixOf(const std::string& value) { return value == "-" ? "" : value + "/"; }

// Host arrays are linear and device arrays pitched; segmentFrame pairs one of each for the label
// image and copies between them.
template <class T>
grid::Array<T, 2> hostArray2D(unsigned width, unsigned height) {
  return grid::mallocHostArray<T>(make_uint2(width, height), grid::LINEAR);
}

template <class T>
grid::Array<T, 2> deviceArray2D(unsigned width, unsigned height) {
  return grid::mallocDeviceArray<T>(make_uint2(width, height), grid::PITCHED);
}

// Writes a float4 picture of the device as a PPM of its first three channels.
void savePicture(const grid::Array<float4, 2>& picture, const std::string& fileName) {
  // The three-plane buffer is made where the picture lives (device -1 is the host), so convert
  // works on one side and the buffer is handed to owned for the conversion and the save.
  grid::Array<float, 3> rgb;
  if (picture.device == -1)
    rgb = grid::mallocHostArray<float>(make_uint3(picture.extents.x, picture.extents.y, 3), grid::LINEAR);
  else
    rgb = grid::mallocDeviceArray<float>(make_uint3(picture.extents.x, picture.extents.y, 3), grid::PITCHED);
  grid::Owned<float, 3> owned(rgb);
  grid::convert(owned.a, picture);
  grid::saveImage(owned.a, fileName, false);
}

// Reads the points of `frame` into the host label image: -1 where no point
// is, else the position of the point's track label in trackLabels. Returns
// false when the frame has nothing to densify.
bool readFramePoints(const std::string& trackPath, int frame, grid::Array<float, 2>& labels,
                     std::vector<int>& trackLabels) {
  // A FIFO or device would block or never end.
  const std::string problem = utility::regularFileProblem(trackPath);
  // regularFileProblem yields empty text for a usable file. Of its other answers, only "does not
  // exist" is told apart, so that it raises EFileNotFound rather than a content error.
  if (!problem.empty() && problem != "does not exist")
    throw EInvalidFileContent(trackPath, "the track file " + problem);
  // Without its track file there is nothing to densify: a failure of the
  // run, not a frame to skip.
  if (!problem.empty()) throw EFileNotFound(trackPath);
  std::ifstream in(trackPath);
  if (!in) throw EFileNotFound(trackPath);
  // Values the track file writers never produce mean a damaged file.
  auto damaged = [&](const std::string& what) { throw EInvalidFileContent(trackPath, what); };
  // Layout read here: the frame count, the track count, then for each track its label and point
  // count, followed by that many "x y frame" triples.
  const unsigned width = labels.extents.x, height = labels.extents.y;
  int frames = 0;
  if (!(in >> frames)) {
    std::cout << "Warning: " << trackPath << " holds no track data" << std::endl;
    return false;
  }
  if (frames < 0) damaged("negative number of frames " + std::to_string(frames));
  // A frame past the file's last frame has no points, so a folder longer than the track file skips
  // its later frames this way.
  if (frame >= frames) return false;
  int tracks = 0;
  // From here on a read failure is not an error: complete turns false, the loops stop, and the
  // points already stored are kept.
  bool complete = static_cast<bool>(in >> tracks);
  if (complete && tracks < 0) damaged("negative number of tracks " + std::to_string(tracks));
  // Maps each track label to its dense index in order of first appearance in this frame. Labels 7,
  // 3, 7 give indices 0, 1, 0 and trackLabels {7, 3}, so trackLabels[i] is the trajectory of dense
  // label i.
  std::unordered_map<int, int> denseIndex;
  for (int k = 0; complete && k < tracks; ++k) {
    int label = 0, count = 0;
    if (!(in >> label >> count)) {
      complete = false;
      break;
    }
    if (label < 0) damaged("negative track label " + std::to_string(label));
    if (count < 1) damaged("track with " + std::to_string(count) + " points");
    for (int j = 0; j < count; ++j) {
      float x = 0.0f, y = 0.0f;
      int f = 0;
      if (!(in >> x >> y >> f)) {
        complete = false;
        break;
      }
      if (f < 0 || f >= frames) damaged("point in frame " + std::to_string(f) + " of a " +
                                        std::to_string(frames) + "-frame file");
      // Written as a negated <= so that NaN, which fails every comparison, counts as damaged too.
      if (!(std::fabs(x) <= kMaxCoordinate && std::fabs(y) <= kMaxCoordinate))
        damaged("point coordinate beyond " + std::to_string(static_cast<int>(kMaxCoordinate)));
      // Only points of this frame lying strictly inside the image are kept; x = 0, y = 0 and x =
      // width fall out. Truncation then picks the pixel, so 12.7 goes to column 12. Points of
      // other frames are still read, to reach the next track.
      if (f != frame || !(x < width) || !(y < height) || !(x > 0) || !(y > 0)) continue;
      auto found = denseIndex.find(label);
      if (found == denseIndex.end()) {
        found = denseIndex.emplace(label, static_cast<int>(trackLabels.size())).first;
        trackLabels.push_back(label);
      }
      // A later point on the same pixel overwrites the earlier one, whichever track it belongs to.
      grid::element(labels, static_cast<unsigned>(x), static_cast<unsigned>(y)) =
          static_cast<float>(found->second);
    }
  }
  if (!complete)
    std::cout << "Warning: " << trackPath
              << " ends early or holds something that is not a number; frame " << frame
              << " uses the points read before" << std::endl;
  // A file that runs short still counts: the frame is densified as long as one point was accepted.
  return !trackLabels.empty();
}

}  // namespace

grid::Array<float4, 2> loadImageFloat4(const std::string& path) {
  CTensor<float> image;
  media::readImage(path, image);
  return densify::float4Image(image);
}

void segmentFrame(const std::string& outputPrefix, grid::Array<float4, 2>& image,
                  const std::string& trackPath, int frame, int maxIter, float lambda) {
  const unsigned width = image.extents.x, height = image.extents.y;
  // The device image is set to -1 and copied down, so the host image starts all unlabelled before
  // readFramePoints writes into it.
  grid::Owned<float, 2> hostLabels(hostArray2D<float>(width, height));
  grid::Owned<float, 2> deviceLabels(deviceArray2D<float>(width, height));
  {
    grid::Array<float, 4> all = grid::reshape<4>(deviceLabels.a);
    grid::set(all, -1.0f);
  }
  grid::arrayCopy(hostLabels.a, deviceLabels.a);

  std::vector<int> trackLabels;
  // Nothing is written for a frame without points, so the folder run can end with fewer dense
  // pictures than images.
  if (!readFramePoints(trackPath, frame, hostLabels.a, trackLabels)) return;
  const int L = static_cast<int>(trackLabels.size());
  // Uploads the filled image, in which each pixel holds -1 or a dense index 0 ... L-1, and L is
  // the number of distinct tracks in the frame.
  grid::arrayCopy(deviceLabels.a, hostLabels.a);

  std::cout << "processing " << frame << "th frame: " << outputPrefix << std::endl;
  std::cout << "number of different labels in this frame: " << L << std::endl;
  // Checked before the solver, so a frame with too many tracks is skipped with a message and the
  // folder loop goes on with the next frame.
  if (L > densify::kMaxLabels) {
    std::cout << "frame " << frame << ": " << L << " labels exceed the solver's maximum of "
              << densify::kMaxLabels << "; the frame is skipped" << std::endl;
    return;
  }

  // pd owns the solver and its arrays until the function returns; its timings are printed right
  // after.
  const std::unique_ptr<PDseg> pd = densify::labelFrame(image, deviceLabels.a, L, maxIter, lambda, true);
  grid::timer::printToScreen("", grid::timer::COMMON_UNIT, grid::timer::BY_NAME, true);

  // Each dense label takes the colour of its trajectory label.
  std::vector<float4> colorCode(kColorCodeSize);
  // Host view (device -1) over colorCode's storage, so arrayCopy brings the solver's colour table
  // down into the vector.
  grid::Array<float4, 1> hostCode{colorCode.data(), sizeof(float4), kColorCodeSize, -1};
  grid::arrayCopy(hostCode, pd->mColorCode);
  std::vector<float4> colors(L);
  // Dense label i takes the colour of trajectory trackLabels[i], so a trajectory keeps its colour
  // across frames even when its dense index changes.
  for (int i = 0; i < L; ++i) colors[i] = colorCode[colorIndex(trackLabels[i])];
  // The label colour list left by labelFrame is freed and replaced by one with exactly L entries,
  // enough for the L layers that computeColorRepresentation checks.
  grid::freeArray(pd->mLabelColors);
  pd->mLabelColors = grid::mallocDeviceArray<float4>(L, grid::LINEAR);
  grid::Array<float4, 1> hostColors{colors.data(), sizeof(float4), static_cast<unsigned>(L), -1};
  grid::arrayCopy(pd->mLabelColors, hostColors);

  // Projects a copy of the one-hot labelling and paints it with mLabelColors (useColorCode false)
  // into mColorImage, which both pictures are then made from.
  pd->computeColorRepresentation(pd->mLabeling, true, false);
  savePicture(pd->mColorImage, outputPrefix + "_dense.ppm");
  savePicture(pd->getColorImageOverlay(0.4f), outputPrefix + "_overlay.ppm");
}

bool writeDenseTrackFile(const std::string& resultPath, const std::string& fileName) {
  std::cout << "write track file: " << fileName << std::endl;
  // Pictures are taken in the order utility::dir lists them, and that position becomes the frame
  // number written for each of their pixels.
  const std::vector<std::string> pictures = utility::dir(resultPath + "*dense*.ppm");
  if (pictures.empty()) {
    std::cout << "No dense picture (*dense*.ppm) in " << resultPath
              << "; the dense track file is not written" << std::endl;
    return false;
  }
  CTensor<float> picture;
  picture.readFromPPM(pictures[0].c_str());
  // The first picture fixes the size that every other picture must share.
  const int width = picture.xSize(), height = picture.ySize();
  // Nothing reaches fileName before commit(), so each early return below leaves any existing file
  // as it was.
  utility::CAtomicFile file(fileName);
  std::ostream& out = file.stream();
  if (!file.ok()) {
    std::cout << "Cannot write " << fileName << std::endl;
    return false;
  }
  // Header: the frame count, then the track count of one track per pixel per picture. It is
  // computed as long long, so 2000 pictures of 1920 x 1080, which make 4147200000 tracks, do not
  // overflow an int.
  const long long m = static_cast<long long>(pictures.size());
  out << m << "\n" << m * width * height << "\n";
  // keys persists across pictures, so a colour gets the same track label in every frame it appears
  // in. index is refilled for each picture.
  std::unordered_map<int, int> keys;
  std::vector<int> index(static_cast<std::size_t>(width) * height);
  for (std::size_t j = 0; j < pictures.size(); ++j) {
    if (j > 0) picture.readFromPPM(pictures[j].c_str());
    if (picture.xSize() != width || picture.ySize() != height || picture.zSize() != 3) {
      std::cout << "The dense picture " << pictures[j] << " differs in size from " << pictures[0]
                << "; the dense track file is not written" << std::endl;
      return false;  // the temporary goes with `file`
    }
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        // Combines the three channels into one number, r * 65025 + g * 255 + b; for (1, 2, 3) that
        // is 65025 + 510 + 3 = 65538.
        const float key = picture(x, y, 0) * 255.0f * 255.0f + picture(x, y, 1) * 255.0f + picture(x, y, 2);
        const int k = static_cast<int>(key);
        auto found = keys.find(k);
        // Each new key gets the next id, 0, 1, 2 ..., in order of first sight.
        if (found == keys.end()) found = keys.emplace(k, static_cast<int>(keys.size())).first;
        index[static_cast<std::size_t>(y) * width + x] = found->second;
      }
    // Each pixel becomes a track of one point: its label and count 1, then x, y and the picture's
    // index as the frame, the layout readFramePoints reads.
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        out << index[static_cast<std::size_t>(y) * width + x] << " 1\n" << x << " " << y << " " << j << "\n";
  }
  // The file only appears under its name once commit succeeds.
  if (!file.commit()) {
    std::cout << "Cannot write " << fileName << std::endl;
    return false;
  }
  return true;
}

// At least five arguments are needed; with fewer, the usage is printed and 0 returned.
int densifyMain(int argc, char** argv) {
  if (argc < 6) {
    std::cout << "usage:" << std::endl
              << "argument 1: filestructure" << std::endl
              << "argument 2: image_filename (relativ to data directory)" << std::endl
              << "argument 3: trackfile (relativ to tracks directory)" << std::endl
              << "argument 4: frame index (-1 process the whole folder with image_filename)"
              << std::endl
              << "argument 5: result directory (relative to result dir from filestructure)"
              << std::endl;
    return 0;
  }
  // The timers hold runtime events until they are cleared.
  struct TimerRelease {
    // Its destructor runs on every return below and when an exception leaves the function, so the
    // timers are cleared however the run ends.
    ~TimerRelease() { grid::timer::clear(); }
  } timers;
  try {
    std::map<std::string, keyvalue> config = loadConfigINI(argv[1]);
    // The result path always ends in "/", and output stems and the "*dense*.ppm" pattern are
    // appended to it.
    const std::string imagePath = prefixOf(config["dataDir"].text) + argv[2];
    const std::string trackPath = prefixOf(config["tracksDir"].text) + argv[3];
    const std::string resultPath = prefixOf(config["resultDir"].text) + argv[5] + "/";
    // Whole numbers in range only: "abc" is not frame 0 and 4294967297 is
    // not frame 1. Negative selects the whole folder.
    int frame = 0;
    if (!utility::parseInteger(argv[4], -2147483648LL, 2147483647LL, frame)) {
      std::cerr << "Error: FRAME must be an integer from -2147483648 to 2147483647 (negative: "
                   "the whole folder), not '"
                << argv[4] << "'" << std::endl;
      return 1;
    }
    // The solver settings must have their type and a sensible value: an 'f'
    // record read as an integer would run a billion iterations.
    const keyvalue& lambdaRecord = config["lambda"];
    const keyvalue& maxIterRecord = config["maxiter"];
    // A record of type 0 passes unchecked; any other record must have the right type and lie
    // inside the range.
    if (lambdaRecord.type != 0 &&
        (lambdaRecord.type != 'f' || !(lambdaRecord.value.f >= 0.0f && lambdaRecord.value.f <= 1e6f))) {
      std::cerr << "Error: configuration file " << argv[1]
                << ": lambda must be a float record (f) from 0 to 1000000" << std::endl;
      return 1;
    }
    if (maxIterRecord.type != 0 &&
        (maxIterRecord.type != 'i' || maxIterRecord.value.i < 0 || maxIterRecord.value.i > 1000000)) {
      std::cerr << "Error: configuration file " << argv[1]
                << ": maxiter must be an integer record (i) from 0 to 1000000" << std::endl;
      return 1;
    }
    const float lambda = lambdaRecord.value.f;
    const int maxIter = maxIterRecord.value.i;
    // mkdir's result is not used; is_directory decides, so a directory that already exists is
    // accepted.
    utility::mkdir(resultPath);
    // Pictures written into a file or a device would all fail.
    if (!std::filesystem::is_directory(resultPath)) {
      std::cerr << "Error: the result directory " << resultPath << " cannot be created" << std::endl;
      return 1;
    }

    // One frame: the output stem comes from the image argument, and the run returns 0 even when
    // segmentFrame wrote nothing.
    if (frame >= 0) {
      const std::string prefix = resultPath + outputName(argv[2]);
      grid::Owned<float4, 2> host(loadImageFloat4(imagePath));
      grid::Owned<float4, 2> device(deviceArray2D<float4>(host.a.extents.x, host.a.extents.y));
      grid::arrayCopy(device.a, host.a);
      segmentFrame(prefix, device.a, trackPath, frame, maxIter, lambda);
      return 0;
    }

    // parts[0] serves as the folder and parts[2] as the extension; every image with that extension
    // in the folder is a frame.
    const std::vector<std::string> parts = utility::getDFE(imagePath);
    const std::vector<std::string> images = utility::dir(parts[0] + "*." + parts[2]);
    if (images.empty()) {
      std::cerr << "Error: no image with the extension ." << parts[2] << " in the folder "
                << (parts[0].empty() ? std::string(".") : parts[0]) << std::endl;
      return 1;
    }
    // One device image, sized by the first image, is reused. Each frame is loaded on the host,
    // copied in, and the host copy released before segmenting.
    grid::Owned<float4, 2> device(grid::Array<float4, 2>{});
    {
      grid::Owned<float4, 2> first(loadImageFloat4(images[0]));
      device.a = deviceArray2D<float4>(first.a.extents.x, first.a.extents.y);
    }
    for (std::size_t n = 0; n < images.size(); ++n) {
      {
        grid::Owned<float4, 2> host(loadImageFloat4(images[n]));
        grid::arrayCopy(device.a, host.a);
      }
      // The frame number is the image's position in the listing, so the listing order must match
      // the frame order of the track file.
      segmentFrame(resultPath + outputName(images[n]), device.a, trackPath, static_cast<int>(n),
                   maxIter, lambda);
    }
    // The dense track file takes the track file's name, inside the result directory.
    const std::size_t slash = trackPath.rfind('/');
    const std::string trackName = slash == std::string::npos ? trackPath : trackPath.substr(slash + 1);
    return writeDenseTrackFile(resultPath, resultPath + trackName) ? 0 : 1;
  } catch (const EConfigFormat&) {
    std::cout << kConfigFormatLine << std::endl;
    return -1;
  } catch (const EException&) {
    return 1;  // the message is printed already
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}
