// grid's compute side in one include: element-wise operations, reductions
// and flips (grid/algorithms/basic.h), conversions
// (grid/algorithms/conversion.h), named timers (grid/timer.h), and writing
// arrays as Netpbm images.
#ifndef GRID_TOOLS_H
#define GRID_TOOLS_H

#include <string>

#include "grid/access.h"
#include "grid/algorithms/basic.h"
#include "grid/algorithms/conversion.h"
#include "grid/timer.h"

namespace grid {

// Writes a three-layer array (host or device; T = float or unsigned char)
// as a colour image through the tensor writers, chosen by the file name's
// extension. With scale, samples are multiplied by 255 first (bytes in
// 8-bit arithmetic). Any other number of layers throws.
template <class T>
void saveImage(const Array<T, 3>& a, const std::string& fileName, bool scale);

// Writes a 2-D float array as a grey image (PGM names only).
template <class T>
void saveImage(const Array<T, 2>& a, const std::string& fileName, bool scale);

}  // namespace grid

#endif  // GRID_TOOLS_H
