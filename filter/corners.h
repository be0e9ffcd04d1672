// Corner measure of an image: the smaller eigenvalue of its structure tensor.
#ifndef FILTER_CORNERS_H
#define FILTER_CORNERS_H

#include "core/matrix.h"
#include "core/tensor.h"

namespace NFilter {

// Cornerness map: the smaller eigenvalue of the structure tensor of image
// (central differences, summed over the channels), integrated with a
// recursive Gaussian of standard deviation rho. corners is resized to the
// image's width x height; values are in squared intensity per pixel^2.
void cornerMeasure(CTensor<float>& image, CMatrix<float>& corners, float rho);

}  // namespace NFilter

#endif  // FILTER_CORNERS_H
