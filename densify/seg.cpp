/*
 * Builds and tears down the colour state shared by every segmentation and blends a labelling's
 * colour picture over its image. Seg fills a device table with the label colours by staging them
 * in a host array and copying it over. ImgSeg keeps the caller's image descriptor and allocates
 * two device pictures of that image's size, both cleared to zero. getColorImageOverlay blends
 * mColorImage with mImage into mOverlay, so a colour picture must be painted first for the overlay
 * to show labels. When a step inside a try block throws, the arrays taken so far are freed before
 * the exception goes on.
 */
#include "densify/seg.h"

#include "core/label_colors.h"
#include "densify/seg_kernels.h"
#include "grid/tools.h"

// The two array members start value-initialised; build_colorCode then replaces mColorCode, while
// mLabelColors stays empty until something else fills it.
Seg::Seg(const std::string& name) : mColorCode{}, mLabelColors{}, mName(name) { build_colorCode(); }

Seg::~Seg() {
  grid::freeArray(mColorCode);
  grid::freeArray(mLabelColors);
}

void Seg::build_colorCode() {
  const unsigned int n = NLabelColors::kCount;
  grid::Array<float4, 1> device = grid::mallocDeviceArray<float4>(n, grid::PITCHED);
  grid::Array<float4, 1> host = grid::mallocHostArray<float4>(n, grid::LINEAR);
  try {
    // Host allocation is checked for null, so a failed staging buffer ends in an exception rather
    // than a write through null.
    if (host.data == nullptr) throw std::runtime_error("Seg::build_colorCode(): out of host memory");
    for (unsigned int k = 0; k < n; ++k) {
      host.data[k] =
          make_float4(static_cast<float>(NLabelColors::channel(k, 0)), static_cast<float>(NLabelColors::channel(k, 1)),
                      static_cast<float>(NLabelColors::channel(k, 2)), 0.0f);
    }
    grid::arrayCopy(device, host);
  } catch (...) {
    grid::freeArray(host);
    grid::freeArray(device);
    throw;
  }
  // The old mColorCode is freed before the new table takes its place, so a second call to
  // build_colorCode replaces the table instead of keeping two.
  grid::freeArray(host);
  grid::freeArray(mColorCode);
  mColorCode = device;
}

ImgSeg::ImgSeg(const std::string& name, grid::Array<float4, 2>& image)
    : Seg(name), mImage(image), mColorImage{}, mOverlay{} {
  const uint2 size = image.extents;
  try {
    mColorImage = grid::mallocDeviceArray<float4>(size, grid::PITCHED);
    mOverlay = grid::mallocDeviceArray<float4>(size, grid::PITCHED);
    // Defined pictures even when no labelling is ever painted.
    grid::Array<float4, 4> color = grid::reshape<4>(mColorImage);
    grid::Array<float4, 4> overlay = grid::reshape<4>(mOverlay);
    grid::set<float4>(color, make_float4(0.0f, 0.0f, 0.0f, 0.0f));
    grid::set<float4>(overlay, make_float4(0.0f, 0.0f, 0.0f, 0.0f));
  } catch (...) {
    grid::freeArray(mColorImage);
    grid::freeArray(mOverlay);
    throw;
  }
}

ImgSeg::~ImgSeg() {
  grid::freeArray(mColorImage);
  grid::freeArray(mOverlay);
}

grid::Array<float4, 2>& ImgSeg::getColorImageOverlay(float alpha) {
  // The kernel reads mImage, the caller's descriptor, so that image must still be allocated here.
  // The blend covers the image's extents, which equal those of both owned pictures.
  densify::overlay_images_kernel(mOverlay, mColorImage, mImage, alpha);
  // Launches do not report their own errors, so the check right after the launch is what surfaces
  // a failure of the overlay kernel.
  _CHECK_CUDA_ERROR(__FILE__, __LINE__);
  return mOverlay;
}
