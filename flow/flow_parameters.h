// CFlowParameters: the settings of the coarse-to-fine variational flow
// (COpticFlow, flow/optic_flow.h). The defaults are the values the
// large-displacement flow solves with (CMatching::hogFlow).
#ifndef FLOW_FLOW_PARAMETERS_H
#define FLOW_FLOW_PARAMETERS_H

struct CFlowParameters {
  float sigma = 0.0f;       // Gaussian presmoothing of both images; none when not above 0
  float alpha = 70.0f;      // smoothness weight, above 0
  float beta = 400.0f;      // weight of the attraction towards the matches
  float gamma = 5.0f;       // gradient constancy weight at full resolution (times eta^level below)
  float maskWeight = 0.0f;  // how much a large mask value weakens the smoothness
  float eta = 0.95f;        // pyramid reduction factor per level, in (0, 1)
  int outerIterations = 3;  // fixed-point iterations per level
  int innerIterations = 5;  // over-relaxation sweeps per fixed-point iteration
  float omega = 1.85f;      // over-relaxation factor, in (0, 2)
  float delta = 1.0f;       // brightness constancy weight
  // Solves at full resolution after level 0, without the matching term and
  // with twice the sweeps.
  int fullResolutionSolves = 5;

  // Throws EInvalidArgument naming the first value out of its range: a
  // value that is not finite, a negative weight or count, alpha not above
  // 0, eta outside (0, 1), omega outside (0, 2), a count above 1000000.
  void check() const;
};

#endif  // FLOW_FLOW_PARAMETERS_H
