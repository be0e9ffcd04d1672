// CMatching: image measures and descriptor matching, one class of static
// functions (flow/matching.cpp).
#ifndef FLOW_MATCHING_H
#define FLOW_MATCHING_H

#include <vector>

#include "core/matrix.h"
#include "core/tensor.h"
#include "flow/flow_parameters.h"

// One descriptor match: the point (x, y) of the first image and, once
// matched, its partner (x2, y2) in the second image.
struct CMatch {
  CMatch() = default;
  CMatch(int px, int py) : x(px), y(py), x2(px), y2(py) {}
  int x = 0;
  int y = 0;
  int x2 = 0;
  int y2 = 0;
  int motion = -1;
  bool invalid = false;
  float confidence = 0.0f;  // distinctiveness of the match
};

// Wall-clock seconds spent in the stages of one large-displacement flow.
struct CHogFlowTimes {
  double range = 0.0;          // corner map and search-range estimation
  double matching = 0.0;       // forward and backward grid matching
  double pyramids = 0.0;       // reduced images shared by both solves
  double forwardSolve = 0.0;   // variational solve, first to second image
  double backwardSolve = 0.0;  // variational solve, second to first image
  double total = 0.0;
};

class CMatching {
 public:
  // Cornerness map of image (see NFilter::cornerMeasure, filter/corners.h).
  static void computeCorners(CTensor<float>& image, CMatrix<float>& corners, float rho);

  // Dense field of gradient-orientation histograms: hog becomes
  // width x height x 15, bins of 24 degrees over the signed direction,
  // smoothed across bins and averaged over 7 x 7 pixels.
  static void computeHOG(CTensor<float>& image, CTensor<float>& hog);
  // Matches every valid match's 3 x 3 block of histograms (cells 4 pixels
  // apart) against the second image within displacements [minX, maxX] x
  // [minY, maxY] where allowed(dx - minX, dy - minY) is true, with a reverse
  // check; fills x2, y2 and confidence or sets invalid. Points closer than 4
  // pixels to the border cannot be described and become invalid.
  static void hogMatching(std::vector<CMatch>& matches, CTensor<float>& image1,
                          CTensor<float>& image2, CTensor<float>& hog1, CTensor<float>& hog2,
                          CMatrix<float>& sum1, CMatrix<float>& sum2, int minX, int minY,
                          int maxX, int maxY, CMatrix<bool>& allowed);
  // Coarse-to-fine estimate of the search range and allowed displacements
  // (outputs) from grid matches on textured points of image1.
  static void findMotions(CTensor<float>& image1, CTensor<float>& image2, CTensor<float>& hog1,
                          CTensor<float>& hog2, CMatrix<float>& sum1, CMatrix<float>& sum2,
                          CMatrix<float>& corners, float meanCornerness, int& minX, int& minY,
                          int& maxX, int& maxY, CMatrix<bool>& allowed);
  // Forward (image1 to image2) and backward flow, each width x height x 2,
  // from descriptor matches and the variational solver. times, if given,
  // receives the wall-clock split of the work.
  static void hogFlow(CTensor<float>& image1, CTensor<float>& image2, CTensor<float>& hog1,
                      CTensor<float>& hog2, CMatrix<float>& sum1, CMatrix<float>& sum2,
                      CTensor<float>& forwardFlow, CTensor<float>& backwardFlow);
  static void hogFlow(CTensor<float>& image1, CTensor<float>& image2, CTensor<float>& hog1,
                      CTensor<float>& hog2, CMatrix<float>& sum1, CMatrix<float>& sum2,
                      CTensor<float>& forwardFlow, CTensor<float>& backwardFlow,
                      CHogFlowTimes* times);
  // The same with other settings of the variational solves (a cheaper
  // schedule, say); checked first (CFlowParameters::check).
  static void hogFlow(CTensor<float>& image1, CTensor<float>& image2, CTensor<float>& hog1,
                      CTensor<float>& hog2, CMatrix<float>& sum1, CMatrix<float>& sum2,
                      CTensor<float>& forwardFlow, CTensor<float>& backwardFlow,
                      const CFlowParameters& parameters, CHogFlowTimes* times);
};

#endif  // FLOW_MATCHING_H
