// Conversions between an interleaved four-channel image (2-D array of
// float4 / uchar4) and planar channel layers (3-D array whose third extent,
// 3 or 4, counts the channels), and element-type conversions of 4-D arrays.
//
// Both arrays must be on the same device, or both on the host (then the
// conversion runs on the calling thread's CPU). Device work is queued on
// the given stream.
#ifndef GRID_ALGORITHMS_CONVERSION_H
#define GRID_ALGORITHMS_CONVERSION_H

#include <stdexcept>
#include <string>

#include "grid/access.h"

namespace grid {

namespace internal {

// Throws "<signature>:  arrays '<nameA>' and '<nameB>' must be on the same
// device." followed by the device of each array when a and b differ.
template <class A, class B>
void check_arguments_same_device(const char* file, int line, const char* signature, const A& a, const B& b,
                                 const char* nameA, const char* nameB) {
  (void)file;
  (void)line;
  if (a.device == b.device) return;
  auto where = [](int device) { return device == -1 ? std::string("HOST") : std::to_string(device); };
  throw std::runtime_error(std::string(signature) + ":  " + "arrays '" + nameA + "' and '" + nameB +
                           "' must be on the same device." + " '" + nameA + "' is on device " + where(a.device) +
                           "\n" + " '" + nameB + "' is on device " + where(b.device) + "\n");
}

}  // namespace internal

// out(x, y, k) = component k of in(x, y); k = 3 only when out has 4 layers.
void convert(Array<float, 3>& out, const Array<float4, 2>& in, cudaStream_t stream = 0);
void convert(Array<unsigned char, 3>& out, const Array<uchar4, 2>& in, cudaStream_t stream = 0);

// out(x, y) = (in(x, y, 0), in(x, y, 1), in(x, y, 2), in(x, y, 3) or fill).
void convert(Array<float4, 2>& out, const Array<float, 3>& in, float fill, cudaStream_t stream = 0);
void convert(Array<uchar4, 2>& out, const Array<unsigned char, 3>& in, unsigned char fill, cudaStream_t stream = 0);

// Bytes to T (float or double), divided by 255 when normalize is set.
template <class T>
void convert(Array<T, 3>& out, const Array<uchar4, 2>& in, bool normalize, cudaStream_t stream = 0);

// T (float or double) to bytes: with normalize clamped to [0, 1], scaled by
// 255 and rounded to nearest; without it a plain numeric conversion.
template <class T>
void convert(Array<uchar4, 2>& out, const Array<T, 3>& in, bool normalize, unsigned char fill, cudaStream_t stream = 0);

// Component-wise numeric conversion of equally sized 4-D arrays. Pairs
// (Tout, Tin) of unsigned char, int and float in every combination, and
// the same for their 2- and 4-component vector types. Float to integer
// truncates toward zero and saturates (NaN gives 0); to unsigned char the
// low 8 bits of the unsigned result remain.
template <class Tout, class Tin>
void convert(Array<Tout, 4>& out, const Array<Tin, 4>& in, cudaStream_t stream = 0);

}  // namespace grid

#endif  // GRID_ALGORITHMS_CONVERSION_H
