// Middlebury ".flo" files, the flow colour coding and the angular error.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/exceptions.h"
#include "core/utility.h"
#include "flow/optic_flow.h"

namespace {

// A float constant; cartesianToRGB widens it to double for both the angle and the sector bounds,
// so both are built from the same rounded value and the boundary case at the last sector works out
// exactly.
constexpr float kPi = 3.1415927f;
// Compared and written as four raw bytes with no terminator; the two 32-bit sizes that follow are
// in the host's byte order, and the pixel data starts at byte 12.
constexpr char kTag[4] = {'P', 'I', 'E', 'H'};

// Deleter for the File alias, so every early return in readFlowFile closes the stream; a null
// handle from a failed fopen is skipped.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The tests compare printed text exactly, including the newline that std::endl adds.
void say(const char* a, const char* b = "") { std::cout << a << b << std::endl; }

// Tag, sizes, then u and v interleaved row by row. Returns false when the
// header could not be written; data errors show in the stream's state.
bool writeFlowData(std::ostream& out, const CTensor<float>& flow) {
  const int width = flow.xSize();
  const int height = flow.ySize();
  out.write(kTag, 4);
  const std::int32_t w = width;
  const std::int32_t h = height;
  out.write(reinterpret_cast<const char*>(&w), sizeof(w));
  out.write(reinterpret_cast<const char*>(&h), sizeof(h));
  // Success is judged on the header alone, taken before the rows are written; a failed row write
  // leaves the stream in a failed state but does not change the return value.
  const bool header = static_cast<bool>(out);
  // A tensor with a zero side writes only the 12-byte header.
  if (width > 0 && height > 0) {
    // One buffer holds a row with u and v interleaved, so each row needs one write: a 3-wide row
    // is 6 floats, 24 bytes.
    std::vector<float> line(2 * static_cast<std::size_t>(width));
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        line[2 * x] = flow(x, y, 0);
        line[2 * x + 1] = flow(x, y, 1);
      }
      out.write(reinterpret_cast<const char*>(line.data()),
                static_cast<std::streamsize>(line.size() * sizeof(float)));
    }
  }
  return header;
}

// Reads a ".flo" file; on failure returns false with the problem (without
// the file name) and whether the file could be opened at all.
bool readFlowFile(const char* filename, CTensor<float>& flow, std::string& problem, bool& opened) {
  // A device or FIFO in the cache would block or never end.
  const std::string kind = utility::regularFileProblem(filename);
  // The "does not exist" answer is reported with ENOENT's message, so it reads like a failed
  // fopen, and opened stays false.
  if (kind == "does not exist") {
    opened = false;
    problem = std::string("cannot open (") + std::strerror(ENOENT) + ")";
    return false;
  }
  // Any other non-empty answer counts as opened, so the verbose reader prints this text instead of
  // "Could not open".
  if (!kind.empty()) {
    opened = true;
    problem = kind;
    return false;
  }
  File file(std::fopen(filename, "rb"));
  opened = static_cast<bool>(file);
  if (!file) {
    problem = std::string("cannot open (") + std::strerror(errno) + ")";
    return false;
  }
  // Stores the reason and yields false, so each check below fits on one line.
  auto reject = [&problem](const char* what) {
    problem = what;
    return false;
  };
  char tag[4];
  std::int32_t header[2];
  if (std::fread(tag, 1, 4, file.get()) != 4 || std::fread(header, sizeof(std::int32_t), 2, file.get()) != 2)
    return reject("flow file header is truncated");
  if (std::memcmp(tag, kTag, 4) != 0) return reject("not a flow file (tag is not PIEH)");
  const std::int32_t width = header[0];
  const std::int32_t height = header[1];
  if (width <= 0 || height <= 0) return reject("flow field size is not positive");
  // The product is taken in 64 bits, so 0x7fffffff squared cannot overflow, and the limit keeps 2
  // * pixels within int range; 1<<30 by 1<<30 is refused before any allocation.
  const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
  if (pixels > std::numeric_limits<int>::max() / 2) return reject("flow field size is too large");
  // The size check comes before any allocation, so a damaged header cannot
  // ask for more memory than the file could fill.
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return reject("cannot seek");
  const long length = std::ftell(file.get());
  // The length is found by seeking to the end, then the position returns to byte 12, just past the
  // header.
  if (length < 0 || std::fseek(file.get(), 12, SEEK_SET) != 0) return reject("cannot seek");
  // The length must match exactly: a 2 by 1 field needs 12 + 2 * 8 = 28 bytes, so 24 and 32 bytes
  // are both rejected.
  if (static_cast<std::int64_t>(length) != 12 + 8 * pixels)
    return reject("file length does not match the flow field size");
  std::vector<float> data(2 * static_cast<std::size_t>(pixels));
  if (std::fread(data.data(), sizeof(float), data.size(), file.get()) != data.size())
    return reject("flow data are truncated");
  // The tensor is resized only after the whole body has been read, so any rejection above leaves
  // the caller's tensor untouched.
  flow.setSize(width, height, 2);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Rows are stored top to bottom with two floats per pixel: pixel (1, 0) of a 3-wide field
      // starts at index 2.
      const std::size_t i = 2 * (static_cast<std::size_t>(y) * width + x);
      flow(x, y, 0) = data[i];
      flow(x, y, 1) = data[i + 1];
    }
  return true;
}

}  // namespace

// Printing variant. A wrong extension only warns. strrchr finds the last dot anywhere in the path,
// so "a.flo.bak" and "old.dir/c" warn, while "old.dir/a.flo" does not.
bool COpticFlow::writeMiddlebury(CTensor<float>& flow, const char* filename) {
  const char* dot = std::strrchr(filename, '.');
  if (dot == nullptr || std::strcmp(dot, ".flo") != 0)
    say(filename, " should have extension '.flo'");
  // A single plane is refused only for a non-empty field; an empty tensor is written as a bare
  // header.
  if (flow.zSize() < 2 && flow.xSize() > 0 && flow.ySize() > 0) {
    say("Could not write a flow field without two planes to ", filename);
    return false;
  }
  // Written under a temporary name and renamed when complete: a cache entry
  // under the final name is always whole.
  utility::CAtomicFile file(filename);
  if (!file.ok()) {
    say("Could not open ", filename);
    return false;
  }
  // A header failure is printed, but the file is still committed, and only the commit decides the
  // result.
  if (!writeFlowData(file.stream(), flow)) say("Problem writing header");
  if (!file.commit()) {
    say("Problem writing ", filename);
    return false;
  }
  return true;
}

// Reporting variant: it checks no extension and prints nothing; every message it leaves in problem
// starts with the file name.
bool COpticFlow::writeMiddlebury(const CTensor<float>& flow, const char* filename,
                                 std::string& problem) {
  if (flow.zSize() < 2 && flow.xSize() > 0 && flow.ySize() > 0) {
    problem = std::string(filename) + ": a flow field needs two planes";
    return false;
  }
  utility::CAtomicFile file(filename);
  if (!file.ok()) {
    problem = std::string(filename) + ": cannot open for writing (" + std::strerror(errno) + ")";
    return false;
  }
  writeFlowData(file.stream(), flow);
  if (!file.commit()) {
    problem = std::string(filename) + ": write failed";
    return false;
  }
  return true;
}

// With verbose false, nothing is printed; opened selects between the generic open message and
// "name: problem".
bool COpticFlow::readMiddlebury(const char* filename, CTensor<float>& flow, bool verbose) {
  std::string problem;
  bool opened = false;
  if (readFlowFile(filename, flow, problem, opened)) return true;
  if (verbose) {
    if (!opened)
      say("Could not open ", filename);
    else
      std::cout << filename << ": " << problem << std::endl;
  }
  return false;
}

bool COpticFlow::readMiddlebury(const char* filename, CTensor<float>& flow, std::string& problem) {
  bool opened = false;
  if (readFlowFile(filename, flow, problem, opened)) return true;
  // With the name prefixed, the text equals the verbose reader's printed line without its newline.
  problem = std::string(filename) + ": " + problem;
  return false;
}

void COpticFlow::cartesianToRGB(float x, float y, float& r, float& g, float& b) {
  float m = static_cast<float>(std::sqrt(static_cast<double>(x * x + y * y)));
  // The magnitude saturates at 1, so (3, 0) gives the same full red as (1, 0).
  if (m > 1.0f) m = 1.0f;
  const double pi = kPi;
  float theta;
  // theta is brought into [0, 2π): for example, atan(-1) + 2π = 7π/4 for (1, -1), and atan(1) + π
  // = 5π/4 for (-1, -1).
  if (x > 0.0f) {
    const double base = std::atan(static_cast<double>(y / x));
    theta = static_cast<float>(y >= 0.0f ? base : base + 2.0 * pi);
  } else if (x < 0.0f) {
    theta = static_cast<float>(std::atan(static_cast<double>(y / x)) + pi);
  } else {
    theta = static_cast<float>(y >= 0.0f ? 0.5 * pi : 1.5 * pi);
  }
  // Half of theta lies in [0, π) and is matched against the sector bounds, which are given as
  // fractions of π.
  const double a = static_cast<double>(theta * 0.5f);

  struct Sector {
    double start, end;
    double from[3], to[3];
  };
  // Each sector blends linearly from one colour to the next over its span of a/π. The first four
  // sectors cover an eighth each, and the last two a quarter each.
  static const Sector sectors[6] = {
      {0.0, 0.125, {255, 0, 0}, {255, 0, 255}},       {0.125, 0.25, {255, 0, 255}, {64, 64, 255}},
      {0.25, 0.375, {64, 64, 255}, {0, 255, 255}},    {0.375, 0.5, {0, 255, 255}, {0, 255, 0}},
      {0.5, 0.75, {0, 255, 0}, {255, 255, 0}},        {0.75, 1.0, {255, 255, 0}, {255, 0, 0}},
  };
  float rgb[3] = {0.0f, 0.0f, 0.0f};
  // Non-finite input (NaN components, or both infinite) has no direction and
  // stays black.
  if (std::isfinite(m) && std::isfinite(theta)) {
    for (int s = 0; s < 6; ++s) {
      const double lo = sectors[s].start * pi;
      const double hi = sectors[s].end * pi;
      // Sectors exclude their end, except the last one. For (1, -1e-30), theta rounds to exactly
      // 2·kPi, so a equals the last sector's hi, and t = 1 gives red, the same colour as angle 0.
      if (a < lo || (s < 5 ? a >= hi : a > hi)) continue;
      const double t = (a - lo) / ((sectors[s].end - sectors[s].start) * pi);
      for (int c = 0; c < 3; ++c) {
        const double v = (sectors[s].from[c] * (1.0 - t) + sectors[s].to[c] * t) * m;
        // The value is truncated, not rounded: (0.5, 0) gives 255 * 0.5 = 127.5, stored as 127.
        rgb[c] = static_cast<float>(static_cast<int>(v));
      }
      break;
    }
  }
  for (float& c : rgb) c = c < 0.0f ? 0.0f : (c > 255.0f ? 255.0f : c);
  r = rgb[0];
  g = rgb[1];
  b = rgb[2];
}

// Each vector is scaled by factor, which shrinks as scale grows, before it is coded. The image is
// resized to three colour planes. A non-empty field with one plane throws.
void COpticFlow::flowToImage(CTensor<float>& flow, CTensor<float>& image, float scale) {
  if (flow.zSize() < 2 && flow.size() > 0)
    throw EInvalidArgument("COpticFlow::flowToImage: a flow field needs two planes");
  const float factor = static_cast<float>(0.3535533905932738 / scale);
  image.setSize(flow.xSize(), flow.ySize(), 3);
  for (int y = 0; y < flow.ySize(); ++y)
    for (int x = 0; x < flow.xSize(); ++x)
      cartesianToRGB(flow(x, y, 0) * factor, flow(x, y, 1) * factor, image(x, y, 0),
                     image(x, y, 1), image(x, y, 2));
}

float COpticFlow::angularError(CTensor<float>& flow, CTensor<float>& reference) {
  if (reference.xSize() != flow.xSize() || reference.ySize() != flow.ySize())
    throw ETensorIncompatibleSize(flow.xSize(), flow.ySize(), reference.xSize(),
                                  reference.ySize());
  if ((flow.zSize() < 2 || reference.zSize() < 2) && flow.size() > 0)
    throw EInvalidArgument("COpticFlow::angularError: flow fields need two planes");
  float sum = 0.0f;
  int count = 0;
  for (int y = 0; y < flow.ySize(); ++y)
    for (int x = 0; x < flow.xSize(); ++x) {
      const float ur = reference(x, y, 0);
      const float vr = reference(x, y, 1);
      // A reference component beyond 1e9 in magnitude marks the pixel as unknown; it is left out
      // of both sum and count.
      if (std::fabs(ur) > 1e9f || std::fabs(vr) > 1e9f) continue;
      const float u = flow(x, y, 0);
      const float v = flow(x, y, 1);
      const float dot = u * ur + v * vr;
      const float lenRef = ur * ur + vr * vr;
      const float len = u * u + v * v;
      // The +1 terms treat each vector as (u, v, 1). Identical vectors give c = 1 and zero error;
      // (1, 0) against (0, 0) gives 1 / sqrt(2), which is 45 degrees, as the test expects.
      float c = static_cast<float>((static_cast<double>(dot) + 1.0) /
                                   std::sqrt((static_cast<double>(lenRef) + 1.0) *
                                             (static_cast<double>(len) + 1.0)));
      // Rounding can push c slightly past ±1, where acos would return NaN.
      if (c > 1.0f) c = 1.0f;
      if (c < -1.0f) c = -1.0f;
      sum += static_cast<float>(std::acos(static_cast<double>(c)) * 57.29577866666166);
      ++count;
    }
  // If every reference pixel is unknown, count stays 0, and 0/0 gives NaN.
  return sum / static_cast<float>(count);
}
