// Image files of every format the toolkit reads: Netpbm (through core), PNG
// and JPEG. Frames come out as the Netpbm reader gives them: a float tensor
// with one plane per channel (1 for grey, 3 for RGB), values 0..255.
#ifndef MEDIA_IMAGE_IO_H
#define MEDIA_IMAGE_IO_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/tensor.h"

namespace media {

// Raised for unreadable, corrupt, truncated or unsupported media and for
// failed writes. what() is one line naming the file and the problem.
class EMediaError : public std::runtime_error {
 public:
  EMediaError(const std::string& file, const std::string& problem)
      : std::runtime_error(file + ": " + problem) {}
};

// Images and video frames above this many pixels (8192 x 8192; 8K video is
// half of it) are refused before any pixel memory is allocated: a few bytes
// of PNG or JPEG header can otherwise demand gigabytes (decompression bombs).
constexpr long long kMaxPixels = 1LL << 26;

// True when the extension (any letter case) is one readImage accepts:
// .ppm .pgm .png .jpg .jpeg
bool isImageFile(const std::string& path);

// Reads an image by its extension. PPM/PGM exactly as core's Netpbm reader
// (readFromPPM, readFromPGM, with their errors). PNG: grey -> 1 plane,
// grey+alpha -> 1 plane (alpha dropped), RGB -> 3, RGBA -> 3 (alpha
// dropped), palette -> 3 (transparency dropped), 16-bit samples -> the high
// byte (value >> 8, truncating), sub-byte grey scaled to 0..255 (1-bit: 0 and
// 255, 2-bit: steps of 85, 4-bit: steps of 17); gamma and colour profiles are
// ignored (stored values). JPEG: grey -> 1, colour (YCbCr, CMYK, YCCK) -> 3
// RGB; CMYK samples count as Adobe's inverted ones (255 - ink) when the file
// carries Adobe's marker, as ink otherwise, and R = (255 - C)(255 - K)/255.
// Any other extension, and corrupt, truncated or oversized PNG/JPEG files,
// raise EMediaError.
void readImage(const std::string& path, CTensor<float>& image);

// A label image: as readImage, but the samples of a 16-bit grey (or
// grey+alpha) PNG keep their whole value (0..65535), which 16-bit label
// masks need; 16-bit colour keeps the high byte, as readImage.
void readLabelImage(const std::string& path, CTensor<float>& image);

// A frame named in a sequence list: PNG and JPEG by extension as readImage,
// every other name through core's readFromPPM ("P6" or "P5", whatever the
// extension), which is how Netpbm frames have always been read.
void readFrame(const std::string& path, CTensor<float>& image);

// Writes a 1- or 3-plane float image as 8-bit PNG or JPEG (values rounded
// and clamped to 0..255), under a temporary name renamed when complete.
// JPEG uses 4:4:4 chroma at quality 90 and above, 4:2:0 below.
void writePNG(const std::string& path, const CTensor<float>& image);
void writeJPEG(const std::string& path, const CTensor<float>& image, int quality = 95);

// 8-bit label image (one value per pixel, row-major, width*height values)
// as a grey PNG, written under a temporary name and renamed when complete.
void writeLabelPNG(const std::string& path, const std::vector<std::uint8_t>& labels, int width,
                   int height);
// The same as a 16-bit grey PNG, for label values above 255.
void writeLabelPNG(const std::string& path, const std::vector<std::uint16_t>& labels, int width,
                   int height);

}  // namespace media

#endif  // MEDIA_IMAGE_IO_H
