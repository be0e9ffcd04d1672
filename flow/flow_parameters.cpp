/*
 * Checks each flow parameter against its allowed range and throws EInvalidArgument at the first
 * value outside it. check() tests the fields in declaration order, and the helpers below build the
 * message.
 */
#include "flow/flow_parameters.h"

#include <cmath>
#include <string>

#include "core/exceptions.h"

namespace {

// Counts also go through double, so std::to_string prints 5 as "5.000000".
void require(bool ok, const char* name, const char* range, double value) {
  if (!ok)
    throw EInvalidArgument(std::string("flow parameter ") + name + " must be " + range + ", not " +
                           std::to_string(value));
}

void requireWeight(float value, const char* name) {
  require(std::isfinite(value) && value >= 0.0f, name, "a finite value of 0 or more", value);
}

void requireCount(int value, const char* name) {
  require(value >= 0 && value <= 1000000, name, "a count from 0 to 1000000", value);
}

}  // namespace

void CFlowParameters::check() const {
  // Sigma may be negative or zero, which means no presmoothing.
  require(std::isfinite(sigma), "sigma", "finite", sigma);
  require(std::isfinite(alpha) && alpha > 0.0f, "alpha", "finite and above 0", alpha);
  requireWeight(beta, "beta");
  requireWeight(gamma, "gamma");
  requireWeight(maskWeight, "maskWeight");
  // NaN fails both comparisons, so it is rejected without an isfinite test.
  require(eta > 0.0f && eta < 1.0f, "eta", "in (0, 1)", eta);
  requireCount(outerIterations, "outerIterations");
  requireCount(innerIterations, "innerIterations");
  require(omega > 0.0f && omega < 2.0f, "omega", "in (0, 2)", omega);
  requireWeight(delta, "delta");
  requireCount(fullResolutionSolves, "fullResolutionSolves");
}
