// COpticFlow: dense optical flow fields (width x height x 2 tensors, plane 0
// horizontal and plane 1 vertical displacement in pixels).
//
// Flow files, colour coding and error measure live in flow/flow_file.cpp.
#ifndef FLOW_OPTIC_FLOW_H
#define FLOW_OPTIC_FLOW_H

#include <string>
#include <vector>

#include "core/matrix.h"
#include "core/tensor.h"
#include "flow/flow_parameters.h"

class COpticFlow {
 public:
  // Writes planes 0 and 1 as a Middlebury ".flo" file (tag "PIEH", width,
  // height, then u and v interleaved row by row, host byte order) under a
  // temporary name, renamed when complete. Problems are reported on standard
  // output and give false; nothing is thrown.
  static bool writeMiddlebury(CTensor<float>& flow, const char* filename);
  // Reads a ".flo" file into flow (resized to width x height x 2). Returns
  // false, leaving flow untouched, when the file cannot be opened or is not a
  // complete flow file (wrong tag, sizes, length); verbose reports why.
  static bool readMiddlebury(const char* filename, CTensor<float>& flow, bool verbose);
  // The same for callers that report errors themselves: on failure they
  // return false and set problem to one line naming the file and the
  // problem. The writer checks neither the extension nor writes the
  // message of a failed open to standard output.
  static bool readMiddlebury(const char* filename, CTensor<float>& flow, std::string& problem);
  static bool writeMiddlebury(const CTensor<float>& flow, const char* filename,
                              std::string& problem);

  // Colour of one flow vector: hue from the direction, brightness from the
  // length (full at length 1); channels are integers 0..255.
  static void cartesianToRGB(float x, float y, float& r, float& g, float& b);
  // Colours every pixel; vectors of length 2*sqrt(2)*scale or more are at
  // full brightness. image becomes width x height x 3.
  static void flowToImage(CTensor<float>& flow, CTensor<float>& image, float scale);
  // Mean angular error in degrees against reference; reference components
  // above 1e9 in magnitude mark unknown pixels, which are skipped.
  static float angularError(CTensor<float>& flow, CTensor<float>& reference);

  // Variational flow from image1 to image2 by coarse-to-fine warping
  // (flow/optic_flow.cpp) with the given parameters, which are checked
  // first (CFlowParameters::check). The images are taken by value because
  // sigma > 0 smooths them. flow becomes width x height x 2. matchU, matchV
  // and matchConf (width x height x K, or empty for none) pull the flow
  // towards matched displacements where the confidence is positive; mask
  // (or null) weakens the smoothness where it is large.
  static void warpingGeometric(CTensor<float> image1, CTensor<float> image2, CTensor<float>& flow,
                               const CTensor<float>& matchU, const CTensor<float>& matchV,
                               const CTensor<float>& matchConf, const CMatrix<float>* mask,
                               const CFlowParameters& parameters);
  // The same with the parameters in the order of CFlowParameters (sigma,
  // alpha, beta, gamma, maskWeight, eta, outerIterations, innerIterations,
  // omega, delta) and its default number of full-resolution solves.
  static void warpingGeometric(CTensor<float> image1, CTensor<float> image2, CTensor<float>& flow,
                               CTensor<float>& matchU, CTensor<float>& matchV,
                               CTensor<float>& matchConf, CMatrix<float>* mask, float sigma,
                               float alpha, float beta, float gamma, float maskWeight, float eta,
                               int outerIterations, int innerIterations, float omega, float delta);
  // The reduced images of every visited pyramid level above 0 of
  // warpingGeometric (index = level), and warpingGeometric without
  // presmoothing (sigma is ignored) on such precomputed pyramids, which lets
  // several solves on the same images share them.
  static void buildPyramid(const CTensor<float>& image, float eta,
                           std::vector<CTensor<float>>& levels);
  static void warpingGeometricPyramids(const CTensor<float>& image1, const CTensor<float>& image2,
                                       const std::vector<CTensor<float>>& pyramid1,
                                       const std::vector<CTensor<float>>& pyramid2,
                                       CTensor<float>& flow, const CTensor<float>& matchU,
                                       const CTensor<float>& matchV,
                                       const CTensor<float>& matchConf, const CMatrix<float>* mask,
                                       const CFlowParameters& parameters);
  static void warpingGeometricPyramids(const CTensor<float>& image1, const CTensor<float>& image2,
                                       const std::vector<CTensor<float>>& pyramid1,
                                       const std::vector<CTensor<float>>& pyramid2,
                                       CTensor<float>& flow, CTensor<float>& matchU,
                                       CTensor<float>& matchV, CTensor<float>& matchConf,
                                       CMatrix<float>* mask, float alpha, float beta, float gamma,
                                       float maskWeight, float eta, int outerIterations,
                                       int innerIterations, float omega, float delta);
  // One pyramid level: computes an increment for flow with the fixed-point
  // iterations and SOR sweeps and adds it. All containers have the level's
  // size; inside is 1 where the warp stayed inside the second image.
  static void nonlinearIteration(CTensor<float>& image1, CTensor<float>& warped2,
                                 CMatrix<float>& inside, CTensor<float>& matchU,
                                 CTensor<float>& matchV, CTensor<float>& matchConf,
                                 CTensor<float>& flow, CMatrix<float>* mask, float alpha,
                                 float beta, float gamma, float maskWeight, int outerIterations,
                                 int innerIterations, float omega, float delta);
  // Smoothness weights of flow + increment: gX(x, y) between (x, y) and
  // (x+1, y), gY(x, y) between (x, y) and (x, y+1).
  static void diffusivity(CTensor<float>& flow, CTensor<float>& increment, CMatrix<float>& gX,
                          CMatrix<float>& gY, CMatrix<float>* mask, float maskWeight);
  // Index of the coarsest pyramid level of warpingGeometric (about 15 pixels
  // on the shorter side; 0 when that side is 15 pixels or less) and the size
  // of level l (negative indices are full resolution).
  static int maxPyramidLevel(int width, int height, float eta);
  static void pyramidLevelSize(int width, int height, float eta, int level, int& w, int& h);
  // Backward warping of image by flow with bilinear interpolation; outside
  // marks pixels whose footprint leaves the image (their value is image's).
  static void warp(const CTensor<float>& image, CTensor<float>& warped, CMatrix<bool>& outside,
                   CTensor<float>& flow);
};

#endif  // FLOW_OPTIC_FLOW_H
