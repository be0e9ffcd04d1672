// The densify program: per frame, the labels of the trajectory points of a
// track file become a dense labelling, written as a colour picture and as an
// overlay on the frame; after a whole folder, the dense labels are written
// back as a track file.
#ifndef DENSIFY_FRAME_LOOP_H
#define DENSIFY_FRAME_LOOP_H

#include <string>

#include "grid/access.h"

// Reads a PPM or PGM image into a host W x H float4 array (channels 0 ... 255
// as floats, 1 in the fourth channel). Grey images are refused by the
// conversion, which needs three or four channels.
grid::Array<float4, 2> loadImageFloat4(const std::string& path);

// Densifies the labels of frame `frame` of the track file over the device
// image and writes outputPrefix + "_dense.ppm" and "_overlay.ppm". A frame
// without accepted points produces nothing.
void segmentFrame(const std::string& outputPrefix, grid::Array<float4, 2>& image,
                  const std::string& trackPath, int frame, int maxIter, float lambda);

// Writes the dense track file `fileName` from the "*dense*.ppm" pictures in
// resultPath. Returns false (after a message) when there is nothing to write
// or the pictures do not fit together; no partial file is left behind.
bool writeDenseTrackFile(const std::string& resultPath, const std::string& fileName);

// The program: densify CONFIG IMAGE TRACKFILE FRAME RESULTDIR.
int densifyMain(int argc, char** argv);

#endif  // DENSIFY_FRAME_LOOP_H
