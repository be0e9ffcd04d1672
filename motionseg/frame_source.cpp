/*
 * Opens a sequence of frames from a folder of images, a ".bmf" list of image names, a single
 * image, a video file or an in-memory byte array, and gives them through the one CFrameSource
 * interface. openFrameSource checks the arguments, picks the source by what the input is, and each
 * constructor fixes the frame range and the output size before any frame is requested. frame(i)
 * then reads, checks and scales one frame at a time. fingerprint() folds the input's identity, the
 * selection and the output size into one string, so that equal strings mean equal frames.
 */
#include "motionseg/frame_source.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "media/image_io.h"
#include "media/video.h"
#include "motionseg/pipeline.h"
#include "motionseg/run_files.h"

namespace motionseg {

// Strict weak ordering usable by std::sort: "f9" < "f10" because the digit runs differ in length,
// and "f002.png" vs "f2.png" tie on value 2, so the final byte compare puts "f002.png" first
// because '0' < '2'.
bool naturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned char ca = a[i], cb = b[j];
    if (std::isdigit(ca) && std::isdigit(cb)) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      // Compare the digit runs by value: without leading zeros, the longer
      // run is larger, equal lengths compare digit by digit.
      std::size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      if (ei - si != ej - sj) return ei - si < ej - sj;
      const int c = a.compare(si, ei - si, b, sj, ej - sj);
      if (c != 0) return c < 0;
      i = ei;
      j = ej;
    } else {
      if (ca != cb) return ca < cb;
      ++i;
      ++j;
    }
  }
  // When the loop stops because one name ran out, the name with less left over sorts first, so "a"
  // comes before "a.png".
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  // Names equal under the natural order still get a fixed order, and identical names return false,
  // as sort needs.
  return a < b;
}

// Hidden entries (a leading '.') and files that media::isImageFile rejects are skipped. The names
// are sorted before the folder is prefixed, so the folder path itself never affects the order.
std::vector<std::string> listFrameFiles(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) throw EFileError(folder + ": cannot open the folder");
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    if (media::isImageFile(name)) names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end(), naturalLess);
  std::string prefix = folder;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  for (std::string& name : names) name = prefix + name;
  return names;
}

// A scaleWidth of 0 or the stored width keeps the size as it is, even an odd height. Example:
// 100x75 scaled to 50 gives h = 37.5, and llround(18.75) * 2 = 38.
void scaledSize(int width, int height, int scaleWidth, int& outWidth, int& outHeight) {
  if (scaleWidth <= 0 || scaleWidth == width) {
    outWidth = width;
    outHeight = height;
    return;
  }
  outWidth = scaleWidth;
  const double h = static_cast<double>(height) * scaleWidth / width;
  // Absurd widths must not overflow: the pixel limit refuses them after.
  outHeight = std::max(2, 2 * static_cast<int>(std::min(std::llround(h / 2.0), INT_MAX / 2LL)));
}

void scaleFrame(CTensor<float>& frame, int outWidth, int outHeight) {
  if (frame.xSize() == outWidth && frame.ySize() == outHeight) return;
  // Area shrinking is used only when neither side grows. A frame that gets wider but shorter goes
  // through bilinear resampling.
  if (outWidth <= frame.xSize() && outHeight <= frame.ySize())
    frame.downsample(outWidth, outHeight);
  else
    frame.upsampleBilinear(outWidth, outHeight);
}

double overlayRate(const CFrameSource& source) {
  const double rate = source.frameRate();
  // Image lists report a rate of 0, so their overlay plays at 25 frames a second.
  return rate > 0.0 && rate <= media::kMaxFrameRate ? rate : 25.0;
}

void checkOverlay(const CFrameSource& source, const std::string& outDir) {
  // A non-empty frameTimes() asks the check to cover per-frame timestamps as well as a fixed rate.
  media::CVideoWriter::check(outDir + "/overlay.mp4", source.width(), source.height(),
                             overlayRate(source), media::VideoCodec::Auto,
                             !source.frameTimes().empty());
}

void toColour(CTensor<float>& frame) {
  // Only plane 0 is copied, into all three planes, so a grey frame becomes an equal-channel colour
  // frame.
  if (frame.zSize() == 3) return;
  CTensor<float> colour(frame.xSize(), frame.ySize(), 3);
  CMatrix<float> plane(frame.xSize(), frame.ySize());
  frame.getMatrix(plane, 0);
  for (int z = 0; z < 3; ++z) colour.putMatrix(plane, z);
  frame = std::move(colour);
}

// The hash argument lets callers chain calls, feeding each piece into the running value, as the
// file-list fingerprint does.
std::uint64_t fnv1a(const void* data, std::size_t size, std::uint64_t hash) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= p[i];
    hash *= 1099511628211ULL;
  }
  return hash;
}

std::string hex64(std::uint64_t value) {
  // Holds 16 zero-padded hex digits plus the terminator.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

namespace {

std::string absolutePath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  // A path that cannot be resolved, for example one that does not exist, is used as given, so a
  // fingerprint can still be formed.
  if (resolved == nullptr) return path;
  std::string result = resolved;
  std::free(resolved);
  return result;
}

// Identity of a file's content as far as it matters for a cache: its path,
// size and modification time, and what copying tools cannot carry over when
// they restore the modification time (cp -p, rsync -a, tar x, touch -r): the
// inode and the change time. (The device number is left out: it differs
// between machines that mount one shared file system.)
std::string fileStamp(const std::string& path) {
  struct stat st {};
  // "|?" stands for a file that could not be stat'ed, so its stamp still differs from one that
  // could be.
  if (stat(path.c_str(), &st) != 0) return absolutePath(path) + "|?";
  std::ostringstream s;
  s << absolutePath(path) << '|' << static_cast<long long>(st.st_size) << '|'
    << static_cast<long long>(st.st_mtim.tv_sec) << '.' << st.st_mtim.tv_nsec << '|'
    << static_cast<unsigned long long>(st.st_ino) << '|'
    << static_cast<long long>(st.st_ctim.tv_sec) << '.' << st.st_ctim.tv_nsec;
  return s.str();
}

bool hasExtension(const std::string& path, const char* ext) {
  const std::size_t n = std::strlen(ext);
  if (path.size() < n) return false;
  // Only the path's tail is lowercased, so the extension must be passed in lower case. ".BMF"
  // matches ".bmf".
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(path[path.size() - n + i])) != ext[i]) return false;
  return true;
}

// Selects [start, start + frames) of `available` frames; frames < 0: to the end.
int selectCount(const std::string& input, int available, int start, int frames) {
  if (start < 0) throw EArgumentError("the start frame must not be negative");
  // frames is -1 for "to the end"; any other value below 1 is refused.
  if (frames == 0 || frames < -1) throw EArgumentError("the number of frames must be positive");
  if (start >= available)
    throw EArgumentError(input + ": start frame " + std::to_string(start) + " is past the last of " +
                         std::to_string(available) + " frames");
  const int rest = available - start;
  // Example: 12 available, start 10, frames 50 gives rest = 2, so 2 frames. frames = -1 gives all
  // 2.
  return frames < 0 ? rest : std::min(frames, rest);
}

// Refuses a scale width that makes frames larger than any frame we decode.
void checkScaledSize(const std::string& input, int width, int height) {
  // The product is taken in 64 bits so that huge widths cannot wrap around before the comparison.
  if (static_cast<long long>(width) * height > media::kMaxPixels)
    throw EArgumentError(input + ": frames scaled to " + std::to_string(width) + "x" +
                         std::to_string(height) + " pixels are above the limit of " +
                         std::to_string(media::kMaxPixels) + " pixels");
}

// As the tracker reads list entries: PNG and JPEG by extension, Netpbm
// otherwise.
void readImageFile(const std::string& path, CTensor<float>& image) {
  media::readFrame(path, image);
  if (image.zSize() != 1 && image.zSize() != 3)
    throw EFileError(path + ": " + std::to_string(image.zSize()) + " colour planes; 1 or 3 expected");
}

// Image files: a folder or the names of a ".bmf" list.
class CFileListSource final : public CFrameSource {
 public:
  CFileListSource(std::string input, std::vector<std::string> files, int start, int frames,
                  int width)
      : mInput(std::move(input)), mScaleWidth(width) {
    // Checked before selectCount so that an empty folder gets this message rather than a
    // start-frame error.
    if (files.empty()) throw EFileError(mInput + ": no image frames (.png .jpg .jpeg .ppm .pgm)");
    const int count = selectCount(mInput, static_cast<int>(files.size()), start, frames);
    mStart = start;
    // selectCount has already thrown when start is at or past the end, so this range stays inside
    // files.
    mFiles.assign(files.begin() + start, files.begin() + start + count);
    CTensor<float> first;
    // Only the first frame is read here, to learn the stored size. Later frames are checked
    // against it when frame() reads them.
    readImageFile(mFiles[0], first);
    mStoredWidth = first.xSize();
    mStoredHeight = first.ySize();
    scaledSize(mStoredWidth, mStoredHeight, width, mWidth, mHeight);
    checkScaledSize(mInput, mWidth, mHeight);
  }
  int frameCount() const override { return static_cast<int>(mFiles.size()); }
  int width() const override { return mWidth; }
  int height() const override { return mHeight; }
  double frameRate() const override { return 0.0; }
  void frame(int i, CTensor<float>& out) override {
    if (i < 0 || i >= frameCount()) throw EArgumentError("frame index out of range");
    // Each call reads the file from disk again; nothing is cached between calls.
    readImageFile(mFiles[i], out);
    if (out.xSize() != mStoredWidth || out.ySize() != mStoredHeight)
      throw EFileError(mFiles[i] + ": frame size " + std::to_string(out.xSize()) + "x" +
                       std::to_string(out.ySize()) + " differs from the first frame's " +
                       std::to_string(mStoredWidth) + "x" + std::to_string(mStoredHeight));
    // Frames are compared with the stored size first and only then scaled, so the check does not
    // depend on the scale width.
    scaleFrame(out, mWidth, mHeight);
  }
  std::string fingerprint() const override {
    // Each file's stamp, ending in '\n', is folded into one hash. Touching, replacing or copying
    // any selected file changes the fingerprint.
    std::uint64_t h = fnv1a("", 0);
    for (const std::string& f : mFiles) {
      const std::string stamp = fileStamp(f) + '\n';
      h = fnv1a(stamp.data(), stamp.size(), h);
    }
    std::ostringstream s;
    // The input is made absolute so that one folder named by different relative paths gives one
    // fingerprint. The scaled size is included, so each width gives its own fingerprint.
    s << "images " << absolutePath(mInput) << " start " << mStart << " frames " << mFiles.size()
      << " size " << mWidth << "x" << mHeight << " files " << hex64(h);
    return s.str();
  }
  std::string description() const override { return mInput; }

 private:
  std::string mInput;
  std::vector<std::string> mFiles;
  int mStart = 0;
  int mScaleWidth = 0;
  int mStoredWidth = 0, mStoredHeight = 0, mWidth = 0, mHeight = 0;
};

// The names of a ".bmf" list ("count unused" then the names, relative to
// the list's folder).
std::vector<std::string> readFrameList(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw EFileError(path + ": cannot open the frame list");
  // Both header numbers must parse. The second is read and then ignored.
  long long count = 0, unused = 0;
  if (!(in >> count >> unused) || count < 1)
    throw EFileError(path + ": the frame list does not announce at least one frame");
  const std::size_t slash = path.rfind('/');
  // Keeps the trailing '/', so names can be appended directly. A list path without a slash leaves
  // names relative to the working folder.
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::vector<std::string> names;
  std::string token;
  while (static_cast<long long>(names.size()) < count && in >> token) names.push_back(folder + token);
  if (static_cast<long long>(names.size()) < count)
    throw EFileError(path + ": the frame list announces " + std::to_string(count) +
                     " frames but names only " + std::to_string(names.size()));
  return names;
}

std::unique_ptr<media::CVideoReader> openVideo(const std::string& path, int width) {
  // With scaling asked for, a first reader gives the stored size, so an oversized width is refused
  // before the scaled reader is built.
  if (width > 0) {
    const media::CVideoReader stored(path);
    int w = 0, h = 0;
    scaledSize(stored.width(), stored.height(), width, w, h);
    checkScaledSize(path, w, h);
  }
  return std::make_unique<media::CVideoReader>(path, width);
}

class CVideoSource final : public CFrameSource {
 public:
  CVideoSource(const std::string& path, int start, int frames, int width)
      : mPath(path), mReaderOwner(openVideo(path, width)), mReader(*mReaderOwner), mStart(start) {
    if (start < 0) throw EArgumentError("the start frame must not be negative");
    // Container counts include frames an edit list hides and frames a cut
    // file lost: the range is decided by what decodes. A selection that
    // ends inside the video is confirmed by decoding its last frame (an
    // exact seek); otherwise the frames are counted up to its end.
    CTensor<float> scratch;
    const std::int64_t end =
        frames > 0 ? static_cast<std::int64_t>(start) + frames : static_cast<std::int64_t>(INT_MAX);
    std::int64_t available = 0;
    if (frames > 0) {
      // Example: start 10, frames 5 gives end 15. If frame 14 decodes, 15 frames are taken to
      // exist without counting.
      mReader.seek(end - 1);
      if (mReader.read(scratch)) available = end;
    }
    if (available == 0) {
      mReader.seek(0);
      while (available < end && mReader.read(scratch)) ++available;
    }
    // With frames = -1 the end is INT_MAX, and the clamp keeps the later int cast in range.
    if (available > INT_MAX) available = INT_MAX;
    mCount = selectCount(path, static_cast<int>(available), start, frames);
  }
  int frameCount() const override { return mCount; }
  int width() const override { return mReader.width(); }
  int height() const override { return mReader.height(); }
  double frameRate() const override { return mReader.frameRate(); }
  std::vector<double> frameTimes() const override {
    const std::vector<double> all = mReader.frameTimes();
    std::vector<double> times;
    // When the reader has too few timestamps for the selection, an empty list is returned, the
    // same as for a constant rate.
    if (all.size() < static_cast<std::size_t>(mStart) + mCount) return times;
    const double rate = mReader.frameRate();
    bool constant = rate > 0.0;
    for (int i = 0; i < mCount; ++i) {
      // Times are relative to the first selected frame.
      times.push_back(all[static_cast<std::size_t>(mStart) + i] - all[mStart]);
      // A frame counts as on time when it is within a quarter frame of i / rate. Example: at 25
      // per second, 0.04 s gives 1.0 against i = 1.
      if (std::fabs(times.back() * rate - i) > 0.25) constant = false;
    }
    // An empty list means the rate alone describes the timing.
    if (constant) times.clear();
    return times;
  }
  void frame(int i, CTensor<float>& out) override {
    if (i < 0 || i >= mCount) throw EArgumentError("frame index out of range");
    const std::int64_t wanted = static_cast<std::int64_t>(mStart) + i;
    // Seeking only when the reader is not already at the wanted frame lets in-order access decode
    // straight on.
    if (mReader.position() != wanted) mReader.seek(wanted);
    if (!mReader.read(out))
      throw EFileError(mPath + ": the video ends before frame " + std::to_string(wanted));
  }
  std::string fingerprint() const override {
    std::ostringstream s;
    // The video is identified by its file stamp, not by its decoded content.
    s << "video " << fileStamp(mPath) << " start " << mStart << " frames " << mCount << " size "
      << width() << "x" << height();
    return s.str();
  }
  std::string description() const override { return mPath; }

 private:
  std::string mPath;
  std::unique_ptr<media::CVideoReader> mReaderOwner;
  media::CVideoReader& mReader;
  int mStart;
  int mCount = 0;
};

class CArraySource final : public CFrameSource {
 public:
  // data must hold frames * height * width * 3 bytes: RGB interleaved, row by row, frame after
  // frame.
  CArraySource(const std::uint8_t* data, int frames, int height, int width, double rate)
      : mFrames(frames), mHeight(height), mWidth(width), mRate(rate) {
    if (frames < 1 || height < 1 || width < 1)
      throw EArgumentError("frames, height and width of the frame array must be positive");
    if (static_cast<long long>(width) * height > media::kMaxPixels)
      throw EArgumentError("frames of " + std::to_string(width) + "x" + std::to_string(height) +
                           " pixels are too large");
    if (data == nullptr) throw EArgumentError("the frame array is empty");
    const std::size_t n = static_cast<std::size_t>(frames) * height * width * 3;
    // The bytes are copied, so the caller's buffer may change or be freed after construction.
    mData.assign(data, data + n);
    // The hash covers every byte, so any change in the frames gives a different fingerprint.
    mHash = fnv1a(mData.data(), mData.size());
  }
  int frameCount() const override { return mFrames; }
  int width() const override { return mWidth; }
  int height() const override { return mHeight; }
  // The rate is kept as given; overlayRate falls back to 25 when it is out of range.
  double frameRate() const override { return mRate; }
  void frame(int i, CTensor<float>& out) override {
    if (i < 0 || i >= mFrames) throw EArgumentError("frame index out of range");
    out.setSize(mWidth, mHeight, 3);
    const std::size_t plane = static_cast<std::size_t>(mWidth) * mHeight;
    const std::uint8_t* p = mData.data() + plane * 3 * i;
    for (std::size_t k = 0; k < plane; ++k)
      for (int c = 0; c < 3; ++c) out.data()[k + plane * c] = p[3 * k + c];
  }
  std::string fingerprint() const override {
    std::ostringstream s;
    s << "array frames " << mFrames << " size " << mWidth << "x" << mHeight << " data "
      << hex64(mHash);
    return s.str();
  }
  std::string description() const override {
    return "array of " + std::to_string(mFrames) + " frames";
  }

 private:
  std::vector<std::uint8_t> mData;
  int mFrames, mHeight, mWidth;
  double mRate;
  std::uint64_t mHash = 0;
};

}  // namespace

std::unique_ptr<CFrameSource> openFrameSource(const std::string& input, int start, int frames,
                                              int width) {
  // The arguments are checked before the file system is touched, so bad arguments give argument
  // errors even for missing inputs.
  if (input.empty()) throw EArgumentError("no input given");
  if (width < 0) throw EArgumentError("the width must not be negative");
  if (start < 0) throw EArgumentError("the start frame must not be negative");
  if (frames == 0 || frames < -1) throw EArgumentError("the number of frames must be positive");
  struct stat st {};
  if (stat(input.c_str(), &st) != 0) throw EFileError(input + ": no such file or folder");
  // The order of the tests matters: a folder is checked first, then a list by its extension, then
  // a single image, and anything else is opened as a video.
  if (isDirectory(input))
    return std::make_unique<CFileListSource>(input, listFrameFiles(input), start, frames, width);
  if (hasExtension(input, ".bmf"))
    return std::make_unique<CFileListSource>(input, readFrameList(input), start, frames, width);
  // A single image becomes a one-entry list, so only start 0 is accepted.
  if (media::isImageFile(input))
    return std::make_unique<CFileListSource>(input, std::vector<std::string>{input}, start, frames,
                                             width);
  return std::make_unique<CVideoSource>(input, start, frames, width);
}

std::unique_ptr<CFrameSource> arrayFrameSource(const std::uint8_t* data, int frames, int height,
                                               int width, double frameRate) {
  return std::make_unique<CArraySource>(data, frames, height, width, frameRate);
}

}  // namespace motionseg
