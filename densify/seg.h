// Base classes of the dense segmentation: Seg holds the label colour table
// and the colours of the labels in use, ImgSeg the input image and the two
// pictures derived from a labelling (its colours and their overlay on the
// image).
//
// All arrays are device arrays owned by the object, except mImage, which is
// the caller's descriptor and must outlive the object. Destructors are not
// virtual: objects are deleted through their concrete type.
#ifndef DENSIFY_SEG_H
#define DENSIFY_SEG_H

#include <string>

#include "grid/access.h"

class Seg {
 public:
  // Stores the name and builds mColorCode; mLabelColors stays empty.
  explicit Seg(const std::string& name);
  ~Seg();
  Seg(const Seg&) = delete;
  Seg& operator=(const Seg&) = delete;

  virtual void run() = 0;

  // Fills mColorCode with the 100 label colours as (red, green, blue, 0),
  // channel values 0 ... 255.
  void build_colorCode();

  grid::Array<float4, 1> mColorCode;    // 100 entries
  grid::Array<float4, 1> mLabelColors;  // one colour per label in use, or empty
  std::string mName;
};

class ImgSeg : public Seg {
 public:
  // Keeps the image descriptor (not owned) and allocates mColorImage and
  // mOverlay of the image's size, both cleared to zero.
  ImgSeg(const std::string& name, grid::Array<float4, 2>& image);
  ~ImgSeg();

  void run() override = 0;

  // mOverlay = alpha * mColorImage + (1 - alpha) * mImage in all four
  // channels; returns mOverlay.
  grid::Array<float4, 2>& getColorImageOverlay(float alpha);

  grid::Array<float4, 2> mImage;
  grid::Array<float4, 2> mColorImage;
  grid::Array<float4, 2> mOverlay;
};

#endif  // DENSIFY_SEG_H
