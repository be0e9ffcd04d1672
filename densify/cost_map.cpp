/*
 * Fills PDseg's cost volume mCostMap from one of three inputs: a label array, a label image whose
 * distinct colours become the labels, or an image together with a colour list. Each entry point
 * first checks the input against mImage's size, then sizes the volume and sets mNumLabels. The
 * label-image path uploads the colours to mLabelColors and runs a device kernel chosen by
 * mCostMapType. The colour-list path computes the costs on the host and copies them over.
 */
#include "densify/cost_map.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "densify/cost_map_kernels.h"
#include "densify/pdseg.h"
#include "grid/tools.h"

namespace {

using grid::Owned;

grid::Array<float4, 2> mallocHostImage(unsigned int W, unsigned int H) {
  grid::Array<float4, 2> a = grid::mallocHostArray<float4>(make_uint2(W, H), grid::LINEAR);
  // Allocation failure shows up as a null data pointer and is turned into an exception.
  if (a.data == nullptr) throw std::runtime_error("PDseg: out of host memory");
  return a;
}

// A cost volume must cover exactly the image the object segments.
void checkInput(const char* method, const grid::Array<float4, 2>& image, const void* data, uint2 size) {
  if (data == nullptr) throw std::runtime_error(std::string("PDseg::") + method + "(): the input array is empty");
  if (size.x != image.extents.x || size.y != image.extents.y) {
    throw std::runtime_error(std::string("PDseg::") + method + "(): the input has " + std::to_string(size.x) + " x " +
                             std::to_string(size.y) + " pixels, the image " + std::to_string(image.extents.x) + " x " +
                             std::to_string(image.extents.y));
  }
}

// Channel value truncated toward zero for printing (clamped to the int range).
int truncated(float v) {
  // NaN is the only value not equal to itself and prints as 0. Values outside int are clamped
  // first, since casting them directly to int is undefined.
  if (!(v == v)) return 0;
  if (v >= 2147483647.0f) return 2147483647;
  if (v <= -2147483648.0f) return -2147483647 - 1;
  return static_cast<int>(v);
}

}  // namespace

namespace densify {

cudaError_t spatiallyVaryColorDistCostMap(grid::Array<float, 3>& cost, grid::Array<float4, 2>& labelImage,
                                          grid::Array<float4, 2>& image, grid::Array<float4, 1>& colors) {
  spatiallyVaryColorDistCostMap_kernel(cost, labelImage, image, colors);
  // cudaPeekAtLastError reports an error from the kernel launch without clearing it.
  return cudaPeekAtLastError();
}

}  // namespace densify

void PDseg::labelsToCostMap(grid::Array<float, 2>& labels, int numLabels) {
  checkInput("labelsToCostMap", mImage, labels.data, labels.extents);
  allocateCostVolume("labelsToCostMap", labels.extents.x, labels.extents.y, numLabels);
  mNumLabels = numLabels;
  densify::labelsToCostMap_kernel(mCostMap, labels);
  _CHECK_CUDA_ERROR(__FILE__, __LINE__);
}

void PDseg::labelImageToCostMap(grid::Array<float4, 2>& labelImage) {
  const char* method = "labelImageToCostMap";
  checkInput(method, mImage, labelImage.data, labelImage.extents);
  const unsigned int W = labelImage.extents.x, H = labelImage.extents.y;
  // The label image may be on the device, so it is copied into host memory before its pixels are
  // scanned.
  Owned<float4, 2> host(mallocHostImage(W, H));
  grid::arrayCopy(host.a, labelImage);

  // Distinct non-black colours in reading order; the fourth channel plays
  // no part in the comparison.
  std::vector<float4> colors;
  for (unsigned int y = 0; y < H; ++y) {
    for (unsigned int x = 0; x < W; ++x) {
      const float4 c = grid::element(host.a, x, y);
      if (densify::isBlack(c)) continue;
      bool known = false;
      for (const float4& k : colors)
        if (densify::sameRGB(c, k)) {
          known = true;
          break;
        }
      if (known) continue;
      // Example: with kMaxLabels at 3, a fourth new colour throws, while repeats of the first
      // three are skipped before this check.
      if (colors.size() == static_cast<std::size_t>(densify::kMaxLabels)) {
        throw std::runtime_error(std::string("PDseg::") + method + "(): the label image has more than " +
                                 std::to_string(densify::kMaxLabels) + " colours");
      }
      colors.push_back(c);
    }
  }
  const int L = static_cast<int>(colors.size());
  std::printf("depth = %d\n", L);
  std::printf("colors: \n");
  for (int i = 0; i < L; ++i)
    std::printf("%d -> %d , %d , %d\n", i, truncated(colors[i].x), truncated(colors[i].y), truncated(colors[i].z));
  std::fflush(stdout);

  allocateCostVolume(method, W, H, L);
  mNumLabels = L;
  // The colours of any earlier call are released before the new upload.
  grid::freeArray(mLabelColors);
  mLabelColors = grid::mallocDeviceArray<float4>(static_cast<unsigned>(L), grid::PITCHED);
  // This is a hand-built host view over the vector's storage, with device -1 marking host memory.
  // The vector stays alive until the copy ends.
  grid::Array<float4, 1> hostColors{};
  hostColors.data = colors.data();
  hostColors.strides = sizeof(float4);
  hostColors.extents = static_cast<unsigned>(L);
  hostColors.device = -1;
  grid::arrayCopy(mLabelColors, hostColors);

  // Only an image already on the device can use the spatially varying kernel. A host image is
  // uploaded to a temporary device array first and always gets the label-colour kernel.
  if (labelImage.device >= 0) {
    if (mCostMapType == COSTMAP_LABEL_COLORS) {
      densify::labelColorsToCostMap_kernel(mCostMap, labelImage, mLabelColors);
    } else if (mCostMapType == COSTMAP_SPATIALLY_VARYING) {
      std::printf("use spatially varying color distribution to create the cost map\n");
      std::fflush(stdout);
      densify::spatiallyVaryColorDistCostMap(mCostMap, labelImage, mImage, mLabelColors);
      const grid::Range all{0, -1}, first{0, 0};
      // Selects all x and y at index 0 of the last two axes, which is the first label layer. It is
      // copied to its own array and saved as "layer0.pgm".
      grid::Array<float, 2> layer0 = grid::reshape<2>(grid::block(grid::reshape<4>(mCostMap), all, all, first, first));
      Owned<float, 2> copy(grid::mallocDeviceArray<float>(make_uint2(W, H), grid::PITCHED));
      grid::arrayCopy(copy.a, layer0);
      grid::saveImage<float>(copy.a, "layer0.pgm", true);
    } else {
      throw EFailure("This choice of creating the cost map does not exist!");
    }
  } else {
    Owned<float4, 2> device(grid::mallocDeviceArray<float4>(make_uint2(W, H), grid::PITCHED));
    grid::arrayCopy(device.a, labelImage);
    densify::labelColorsToCostMap_kernel(mCostMap, device.a, mLabelColors);
  }
  _CHECK_CUDA_ERROR(__FILE__, __LINE__);
}

void PDseg::imageToCostMap(grid::Array<float4, 2>& image, float4* colors, int numColors) {
  const char* method = "imageToCostMap";
  checkInput(method, mImage, image.data, image.extents);
  if (colors == nullptr && numColors > 0)
    throw std::runtime_error(std::string("PDseg::") + method + "(): no colours given");
  const unsigned int W = image.extents.x, H = image.extents.y;
  allocateCostVolume(method, W, H, numColors);
  mNumLabels = numColors;
  // When numColors is 0, the host cost array has no layers and the loops below do nothing.
  const unsigned int L = static_cast<unsigned int>(numColors);
  Owned<float4, 2> host(mallocHostImage(W, H));
  grid::arrayCopy(host.a, image);
  Owned<float, 3> cost(grid::mallocHostArray<float>(make_uint3(W, H, L), grid::LINEAR));
  if (cost.a.data == nullptr) throw std::runtime_error("PDseg: out of host memory");
  for (unsigned int k = 0; k < L; ++k) {
    const float4 c = colors[k];
    for (unsigned int y = 0; y < H; ++y)
      for (unsigned int x = 0; x < W; ++x) {
        const float4 p = grid::element(host.a, x, y);
        const float dr = p.x - c.x, dg = p.y - c.y, db = p.z - c.z;
        // The cost is the Euclidean distance over red, green and blue only. Example: a pixel
        // (10,20,30) against the colour (13,24,30) costs sqrt(9+16) = 5.
        grid::element(cost.a, x, y, k) = sqrtf(dr * dr + dg * dg + db * db);
      }
  }
  grid::arrayCopy(mCostMap, cost.a);
}
