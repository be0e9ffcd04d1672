// PNG and JPEG through libpng and libjpeg, Netpbm through core.
//
// Both C libraries report errors by calling back into us; we leave their
// frames with longjmp (the mechanism they are written for) and turn the
// message into an EMediaError once we are back in C++ code. Warnings are
// never printed: libpng's are dropped, libjpeg's mark the data as corrupt.
#include "media/image_io.h"
#include "core/atomic_file.h"
#include "core/utility.h"

#include <png.h>
#include <jpeglib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace media {

namespace {

using utility::lowerExtension;

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

File openForReading(const std::string& path) {
  // A device would feed the decoder forever and a FIFO would block the open.
  const std::string problem = utility::regularFileProblem(path);
  if (!problem.empty() && problem != "does not exist") throw EMediaError(path, problem);
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) throw EMediaError(path, std::string("cannot open: ") + std::strerror(errno));
  return f;
}

void checkPixelCount(const std::string& path, unsigned long long width,
                     unsigned long long height) {
  if (width == 0 || height == 0) throw EMediaError(path, "image has zero width or height");
  if (width > static_cast<unsigned long long>(kMaxPixels) ||
      height > static_cast<unsigned long long>(kMaxPixels) ||
      width * height > static_cast<unsigned long long>(kMaxPixels))
    throw EMediaError(path, "image of " + std::to_string(width) + "x" + std::to_string(height) +
                                " pixels is above the limit of " + std::to_string(kMaxPixels) +
                                " pixels");
}

// Interleaved 8-bit samples to one float plane per channel, keeping the first
// `keep` of `stride` channels (alpha is dropped).
void toTensor(const std::vector<unsigned char>& samples, int width, int height, int stride,
              int keep, CTensor<float>& image) {
  CTensor<float> result(width, height, keep);
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  float* out = result.data();
  const unsigned char* s = samples.data();
  for (std::size_t i = 0; i < plane; ++i, s += stride)
    for (int z = 0; z < keep; ++z) out[i + plane * z] = s[z];
  image = std::move(result);
}

// Rounded to nearest and clamped to 0..255; NaN becomes 0.
inline unsigned char clampByte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<unsigned char>(std::lround(v));
}

// Interleaved bytes of a 1- or 3-plane image for the writers.
std::vector<unsigned char> interleave(const std::string& path, const CTensor<float>& image,
                                      int& channels) {
  if (image.xSize() <= 0 || image.ySize() <= 0)
    throw EMediaError(path, "cannot write an empty image");
  if (image.zSize() != 1 && image.zSize() != 3)
    throw EMediaError(path, "cannot write an image of " + std::to_string(image.zSize()) +
                                " planes (1 or 3 are written)");
  channels = image.zSize();
  const std::size_t plane = static_cast<std::size_t>(image.xSize()) * image.ySize();
  std::vector<unsigned char> bytes(plane * channels);
  const float* in = image.data();
  for (std::size_t i = 0; i < plane; ++i)
    for (int z = 0; z < channels; ++z) bytes[i * channels + z] = clampByte(in[i + plane * z]);
  return bytes;
}

// Output under the atomic writer's temporary name, renamed over path by
// commit(); removed when the writer is left without commit().
class CPartialFile {
 public:
  explicit CPartialFile(const std::string& path) : mName(path) {
    mFile = std::fopen(mName.temporaryPath().c_str(), "wb");
    if (!mFile) throw EMediaError(path, std::string("cannot write: ") + std::strerror(errno));
  }
  ~CPartialFile() {
    if (mFile) std::fclose(mFile);
  }
  FILE* get() const { return mFile; }
  void commit() {
    const bool ok = !std::ferror(mFile);
    const bool closed = std::fclose(mFile) == 0;
    mFile = nullptr;
    if (!ok || !closed) throw EMediaError(mName.path(), "cannot write: the file could not be completed");
    if (!mName.commit())
      throw EMediaError(mName.path(), std::string("cannot write: ") + std::strerror(errno));
  }

 private:
  utility::CAtomicPath mName;
  FILE* mFile = nullptr;
};

// ---- PNG ------------------------------------------------------------------

struct PngError {
  std::jmp_buf jump;
  char message[200] = "";
};

void pngError(png_structp png, png_const_charp message) {
  PngError* e = static_cast<PngError*>(png_get_error_ptr(png));
  std::snprintf(e->message, sizeof e->message, "%s", message);
  std::longjmp(e->jump, 1);
}

void pngWarning(png_structp, png_const_charp) {}

struct PngReadGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReadGuard() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct PngWriteGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriteGuard() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// Reads into samples (interleaved, 8 bits, or 16 bits big-endian when keep16
// and the file is 16-bit grey: sixteen is set then); returns false with e.message set
// on a libpng error. Every C++ object it touches lives in the caller, so the
// longjmp skips no destructor.
bool decodePNG(FILE* f, const std::string& path, PngReadGuard& g, PngError& e,
               std::vector<unsigned char>& samples, std::vector<png_bytep>& rows, int& width,
               int& height, int& channels, bool keep16, bool& sixteen) {
  if (setjmp(e.jump)) return false;
  png_init_io(g.png, f);
  // The size limit is ours (checked below); libpng's own would fire first
  // with a less helpful message.
  png_set_user_limits(g.png, 0x7fffffff, 0x7fffffff);
  png_read_info(g.png, g.info);
  const png_uint_32 w = png_get_image_width(g.png, g.info);
  const png_uint_32 h = png_get_image_height(g.png, g.info);
  checkPixelCount(path, w, h);  // throws before any pixel memory exists
  const int colorType = png_get_color_type(g.png, g.info);
  const int depth = png_get_bit_depth(g.png, g.info);
  sixteen = depth == 16 && keep16 && (colorType & PNG_COLOR_MASK_COLOR) == 0;
  if (depth == 16 && !sixteen) png_set_strip_16(g.png);  // the high byte
  if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(g.png);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(g.png);
  png_set_interlace_handling(g.png);
  png_read_update_info(g.png, g.info);
  channels = png_get_channels(g.png, g.info);
  const std::size_t rowBytes = png_get_rowbytes(g.png, g.info);
  if (rowBytes != static_cast<std::size_t>(w) * channels * (sixteen ? 2 : 1)) {
    std::snprintf(e.message, sizeof e.message, "unexpected PNG sample layout");
    return false;
  }
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  samples.resize(rowBytes * h);
  rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = samples.data() + rowBytes * y;
  png_read_image(g.png, rows.data());
  png_read_end(g.png, nullptr);
  return true;
}

void readPNG(const std::string& path, CTensor<float>& image, bool keep16) {
  File file = openForReading(path);
  // Signature and the IHDR chunk that must follow it: the size is checked
  // here, since libpng reads on to the first image data before reporting it.
  unsigned char head[24];
  const std::size_t got = std::fread(head, 1, sizeof head, file.get());
  if (got < 8 || png_sig_cmp(head, 0, 8) != 0) throw EMediaError(path, "not a PNG file");
  if (got == sizeof head && std::memcmp(head + 12, "IHDR", 4) == 0) {
    const auto word = [&](int at) {
      return (static_cast<unsigned long long>(head[at]) << 24) | (head[at + 1] << 16) |
             (head[at + 2] << 8) | head[at + 3];
    };
    checkPixelCount(path, word(16), word(20));
  }
  if (std::fseek(file.get(), 8, SEEK_SET) != 0) throw EMediaError(path, "cannot read the file");
  PngError e;
  PngReadGuard g;
  g.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &e, pngError, pngWarning);
  if (!g.png) throw EMediaError(path, "out of memory");
  g.info = png_create_info_struct(g.png);
  if (!g.info) throw EMediaError(path, "out of memory");
  png_set_sig_bytes(g.png, 8);
  std::vector<unsigned char> samples;
  std::vector<png_bytep> rows;
  int width = 0, height = 0, channels = 0;
  bool sixteen = false;
  if (!decodePNG(file.get(), path, g, e, samples, rows, width, height, channels, keep16, sixteen))
    throw EMediaError(path, std::string("corrupt or truncated PNG: ") + e.message);
  // Grey (+alpha) keeps one plane, RGB (+alpha) three.
  const int keep = channels <= 2 ? 1 : 3;
  if (!sixteen) {
    toTensor(samples, width, height, channels, keep, image);
    return;
  }
  CTensor<float> result(width, height, keep);
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  const unsigned char* s = samples.data();
  for (std::size_t i = 0; i < plane; ++i, s += 2 * channels)
    for (int z = 0; z < keep; ++z) result.data()[i + plane * z] = static_cast<float>(s[2 * z] << 8 | s[2 * z + 1]);
  image = std::move(result);
}

// bytes: interleaved samples of `depth` bits (8, or 16 big-endian).
bool encodePNG(FILE* f, PngWriteGuard& g, PngError& e, const std::vector<unsigned char>& bytes,
               int width, int height, int channels, int depth) {
  if (setjmp(e.jump)) return false;
  png_init_io(g.png, f);
  png_set_IHDR(g.png, g.info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), depth,
               channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(g.png, g.info);
  const std::size_t rowBytes = static_cast<std::size_t>(width) * channels * (depth / 8);
  for (int y = 0; y < height; ++y)
    png_write_row(g.png, const_cast<png_bytep>(bytes.data() + rowBytes * y));
  png_write_end(g.png, nullptr);
  return true;
}

void writePNGBytes(const std::string& path, const std::vector<unsigned char>& bytes, int width,
                   int height, int channels, int depth = 8) {
  CPartialFile out(path);
  PngError e;
  PngWriteGuard g;
  g.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &e, pngError, pngWarning);
  if (!g.png) throw EMediaError(path, "out of memory");
  g.info = png_create_info_struct(g.png);
  if (!g.info) throw EMediaError(path, "out of memory");
  if (!encodePNG(out.get(), g, e, bytes, width, height, channels, depth))
    throw EMediaError(path, std::string("cannot write PNG: ") + e.message);
  out.commit();
}

// ---- JPEG -----------------------------------------------------------------

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = "";
  bool corrupt = false;  // a warning on read: damaged or truncated data
};

void jpegErrorExit(j_common_ptr info) {
  JpegError* e = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, e->message);
  std::longjmp(e->jump, 1);
}

// Level -1 is a warning about the data (for instance a premature end of
// file, which libjpeg fills with grey); other levels are trace messages.
void jpegEmitMessage(j_common_ptr info, int level) {
  JpegError* e = reinterpret_cast<JpegError*>(info->err);
  if (level < 0 && !e->corrupt) {
    e->corrupt = true;
    (*info->err->format_message)(info, e->message);
  }
}

void jpegSilent(j_common_ptr) {}

jpeg_error_mgr* jpegErrors(JpegError& e) {
  jpeg_std_error(&e.mgr);
  e.mgr.error_exit = jpegErrorExit;
  e.mgr.emit_message = jpegEmitMessage;
  e.mgr.output_message = jpegSilent;
  return &e.mgr;
}

struct JpegDecompressGuard {
  jpeg_decompress_struct info;
  bool created = false;
  ~JpegDecompressGuard() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

bool decodeJPEG(FILE* f, const std::string& path, JpegDecompressGuard& g, JpegError& e,
                std::vector<unsigned char>& samples, int& width, int& height, int& channels) {
  if (setjmp(e.jump)) return false;
  jpeg_create_decompress(&g.info);
  g.created = true;
  jpeg_stdio_src(&g.info, f);
  jpeg_read_header(&g.info, TRUE);
  checkPixelCount(path, g.info.image_width, g.info.image_height);
  // Grey stays grey; YCbCr and the rest come out as RGB. libjpeg gives
  // CMYK (and YCCK) only as CMYK: converted to RGB after.
  const bool cmyk = g.info.jpeg_color_space == JCS_CMYK || g.info.jpeg_color_space == JCS_YCCK;
  g.info.out_color_space = g.info.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE
                           : cmyk                                  ? JCS_CMYK
                                                                   : JCS_RGB;
  jpeg_start_decompress(&g.info);
  width = static_cast<int>(g.info.output_width);
  height = static_cast<int>(g.info.output_height);
  channels = g.info.output_components;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * channels;
  samples.resize(rowBytes * height);
  while (g.info.output_scanline < g.info.output_height) {
    JSAMPROW row = samples.data() + rowBytes * g.info.output_scanline;
    jpeg_read_scanlines(&g.info, &row, 1);
  }
  jpeg_finish_decompress(&g.info);
  if (cmyk && channels == 4) {
    // Adobe's files (the ones with its marker) store 255 - ink; others
    // store the ink. With w = 255 - ink per channel, R = wC * wK / 255.
    const bool inverted = g.info.saw_Adobe_marker;
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    for (std::size_t i = 0; i < pixels; ++i) {
      const unsigned char* in = samples.data() + 4 * i;
      const int k = inverted ? in[3] : 255 - in[3];
      for (int c = 0; c < 3; ++c) {
        const int w = inverted ? in[c] : 255 - in[c];
        samples[3 * i + c] = static_cast<unsigned char>((w * k + 127) / 255);
      }
    }
    samples.resize(pixels * 3);
    channels = 3;
  }
  return true;
}

void readJPEG(const std::string& path, CTensor<float>& image) {
  File file = openForReading(path);
  JpegError e;
  JpegDecompressGuard g;
  g.info.err = jpegErrors(e);
  std::vector<unsigned char> samples;
  int width = 0, height = 0, channels = 0;
  if (!decodeJPEG(file.get(), path, g, e, samples, width, height, channels))
    throw EMediaError(path, std::string("corrupt or unsupported JPEG: ") + e.message);
  if (e.corrupt) throw EMediaError(path, std::string("corrupt or truncated JPEG: ") + e.message);
  if (channels != 1 && channels != 3)
    throw EMediaError(path, "unsupported JPEG colour layout");
  toTensor(samples, width, height, channels, channels, image);
}

struct JpegCompressGuard {
  jpeg_compress_struct info;
  bool created = false;
  ~JpegCompressGuard() {
    if (created) jpeg_destroy_compress(&info);
  }
};

bool encodeJPEG(FILE* f, JpegCompressGuard& g, JpegError& e,
                const std::vector<unsigned char>& bytes, int width, int height, int channels,
                int quality) {
  if (setjmp(e.jump)) return false;
  jpeg_create_compress(&g.info);
  g.created = true;
  jpeg_stdio_dest(&g.info, f);
  g.info.image_width = static_cast<JDIMENSION>(width);
  g.info.image_height = static_cast<JDIMENSION>(height);
  g.info.input_components = channels;
  g.info.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&g.info);
  jpeg_set_quality(&g.info, quality, TRUE);
  if (quality >= 90 && channels == 3) {
    // Full-resolution chroma: at high quality the subsampling would be the
    // largest error left (edges of label colours, fine texture).
    for (int c = 0; c < g.info.num_components; ++c)
      g.info.comp_info[c].h_samp_factor = g.info.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&g.info, TRUE);
  const std::size_t rowBytes = static_cast<std::size_t>(width) * channels;
  while (g.info.next_scanline < g.info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(bytes.data() + rowBytes * g.info.next_scanline);
    jpeg_write_scanlines(&g.info, &row, 1);
  }
  jpeg_finish_compress(&g.info);
  return true;
}

}  // namespace

bool isImageFile(const std::string& path) {
  const std::string ext = lowerExtension(path);
  return ext == "ppm" || ext == "pgm" || ext == "png" || ext == "jpg" || ext == "jpeg";
}

void readImage(const std::string& path, CTensor<float>& image) {
  const std::string ext = lowerExtension(path);
  if (ext == "png")
    readPNG(path, image, false);
  else if (ext == "jpg" || ext == "jpeg")
    readJPEG(path, image);
  else if (ext == "ppm")
    image.readFromPPM(path.c_str());
  else if (ext == "pgm")
    image.readFromPGM(path.c_str());
  else
    throw EMediaError(path, "Image file format not supported (expected .ppm, .pgm, .png, .jpg "
                            "or .jpeg)");
}

void readLabelImage(const std::string& path, CTensor<float>& image) {
  if (lowerExtension(path) == "png")
    readPNG(path, image, true);
  else
    readImage(path, image);
}

void readFrame(const std::string& path, CTensor<float>& image) {
  const std::string ext = lowerExtension(path);
  if (ext == "png" || ext == "jpg" || ext == "jpeg")
    readImage(path, image);
  else
    image.readFromPPM(path.c_str());
}

void writePNG(const std::string& path, const CTensor<float>& image) {
  int channels = 0;
  const std::vector<unsigned char> bytes = interleave(path, image, channels);
  writePNGBytes(path, bytes, image.xSize(), image.ySize(), channels);
}

void writeJPEG(const std::string& path, const CTensor<float>& image, int quality) {
  if (quality < 1 || quality > 100)
    throw EMediaError(path, "JPEG quality " + std::to_string(quality) + " is not in 1..100");
  int channels = 0;
  const std::vector<unsigned char> bytes = interleave(path, image, channels);
  if (image.xSize() > JPEG_MAX_DIMENSION || image.ySize() > JPEG_MAX_DIMENSION)
    throw EMediaError(path, "image is too large for JPEG");
  CPartialFile out(path);
  JpegError e;
  JpegCompressGuard g;
  g.info.err = jpegErrors(e);
  if (!encodeJPEG(out.get(), g, e, bytes, image.xSize(), image.ySize(), channels, quality))
    throw EMediaError(path, std::string("cannot write JPEG: ") + e.message);
  out.commit();
}

namespace {

void checkLabelImage(const std::string& path, std::size_t values, int width, int height) {
  if (width <= 0 || height <= 0) throw EMediaError(path, "cannot write an empty label image");
  if (values != static_cast<std::size_t>(width) * height)
    throw EMediaError(path, "label image holds " + std::to_string(values) + " values, not " +
                                std::to_string(width) + "x" + std::to_string(height));
}

}  // namespace

void writeLabelPNG(const std::string& path, const std::vector<std::uint8_t>& labels, int width,
                   int height) {
  checkLabelImage(path, labels.size(), width, height);
  writePNGBytes(path, labels, width, height, 1);
}

void writeLabelPNG(const std::string& path, const std::vector<std::uint16_t>& labels, int width,
                   int height) {
  checkLabelImage(path, labels.size(), width, height);
  std::vector<unsigned char> bytes(2 * labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    bytes[2 * i] = static_cast<unsigned char>(labels[i] >> 8);
    bytes[2 * i + 1] = static_cast<unsigned char>(labels[i] & 0xff);
  }
  writePNGBytes(path, bytes, width, height, 1, 16);
}

}  // namespace media
