#include "densify/seg.h"

#include "core/label_colors.h"
#include "densify/seg_kernels.h"
#include "grid/tools.h"

Seg::Seg(const std::string& name) : mColorCode{}, mLabelColors{}, mName(name) { build_colorCode(); }

Seg::~Seg() {
  densify::release(mColorCode);
  densify::release(mLabelColors);
}

void Seg::build_colorCode() {
  const unsigned int n = NLabelColors::kCount;
  grid::Array<float4, 1> device = grid::internal::decreaseArrayDimension<float4, 4, 1>(
      grid::mallocDeviceArray<float4>(make_uint4(n, 1, 1, 1), grid::PITCHED));
  grid::Array<float4, 1> host = grid::internal::decreaseArrayDimension<float4, 4, 1>(
      grid::mallocHostArray<float4>(make_uint4(n, 1, 1, 1), grid::LINEAR));
  try {
    if (host.data == nullptr) throw std::runtime_error("Seg::build_colorCode(): out of host memory");
    for (unsigned int k = 0; k < n; ++k) {
      host.data[k] =
          make_float4(static_cast<float>(NLabelColors::channel(k, 0)), static_cast<float>(NLabelColors::channel(k, 1)),
                      static_cast<float>(NLabelColors::channel(k, 2)), 0.0f);
    }
    grid::arrayCopy(device, host);
  } catch (...) {
    densify::release(host);
    densify::release(device);
    throw;
  }
  densify::release(host);
  densify::release(mColorCode);
  mColorCode = device;
}

ImgSeg::ImgSeg(const std::string& name, grid::Array<float4, 2>& image)
    : Seg(name), mImage(image), mColorImage{}, mOverlay{} {
  const uint2 size = image.extents;
  try {
    mColorImage = grid::mallocDeviceArray<float4>(size, grid::PITCHED);
    mOverlay = grid::mallocDeviceArray<float4>(size, grid::PITCHED);
    // Defined pictures even when no labelling is ever painted.
    grid::Array<float4, 4> color = grid::internal::increaseArrayDimension<float4, 2, 4>(mColorImage);
    grid::Array<float4, 4> overlay = grid::internal::increaseArrayDimension<float4, 2, 4>(mOverlay);
    grid::set<float4>(color, make_float4(0.0f, 0.0f, 0.0f, 0.0f));
    grid::set<float4>(overlay, make_float4(0.0f, 0.0f, 0.0f, 0.0f));
  } catch (...) {
    densify::release(mColorImage);
    densify::release(mOverlay);
    throw;
  }
}

ImgSeg::~ImgSeg() {
  densify::release(mColorImage);
  densify::release(mOverlay);
}

grid::Array<float4, 2>& ImgSeg::getColorImageOverlay(float alpha) {
  densify::overlay_images_kernel(mOverlay, mColorImage, mImage, alpha);
  _CHECK_CUDA_ERROR(__FILE__, __LINE__);
  return mOverlay;
}
