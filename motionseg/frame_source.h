// Frame sources behind openFrameSource and arrayFrameSource, and the helpers
// they share with the pipeline.
#ifndef MOTIONSEG_FRAME_SOURCE_H
#define MOTIONSEG_FRAME_SOURCE_H

#include <string>
#include <vector>

#include "core/tensor.h"

namespace motionseg {

// Natural order of names: runs of digits compare by their value, so
// "frame9" comes before "frame10"; ties fall back to byte order.
bool naturalLess(const std::string& a, const std::string& b);

// The image files of a folder (by extension, any letter case) in natural
// order of their names.
std::vector<std::string> listFrameFiles(const std::string& folder);

// Frame size after scaling to `width` (0 keeps the size): the height keeps
// the aspect ratio, rounded to an even number.
void scaledSize(int width, int height, int scaleWidth, int& outWidth, int& outHeight);
// Scales a frame to outWidth x outHeight (area averaging when shrinking,
// bilinear when enlarging); same size: untouched.
void scaleFrame(CTensor<float>& frame, int outWidth, int outHeight);
// Frames have 1 or 3 planes: three planes for the steps that need colour.
void toColour(CTensor<float>& frame);

class CFrameSource;
// The overlay plays at the source's rate; 25 frames a second when it has
// none or one no video can hold.
double overlayRate(const CFrameSource& source);
// Raises the error writing the overlay of these frames into outDir would,
// so that a run fails before its work rather than after.
void checkOverlay(const CFrameSource& source, const std::string& outDir);

// 64-bit FNV-1a, for fingerprints.
std::uint64_t fnv1a(const void* data, std::size_t size, std::uint64_t hash = 14695981039346656037ULL);
std::string hex64(std::uint64_t value);

}  // namespace motionseg

#endif  // MOTIONSEG_FRAME_SOURCE_H
