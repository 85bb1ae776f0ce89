/*
 * Turns a refit refusal into the one sentence shown for it. RefitError::message visits the variant
 * and runs the handler of the alternative it holds. The handlers format their angles through two
 * small helpers, one exact and one with two decimals, and the second rests on fixed_decimals,
 * which the header also offers to other code. Nothing here keeps state, so equal errors give equal
 * sentences.
 */
#include "orvane_core/camera/refit_intrinsics/refit_error.hpp"

#include <cmath>

#include <fmt/format.h>

#include "orvane_zuvo_format/zuvo_text.hpp"

namespace orvane_core::camera::refit_intrinsics {

namespace {

// Joins the handlers' call operators into one overload set for std::visit. An alternative added to
// RefitError::Variant without a handler in message() fails to compile, so a refusal cannot end up
// without a sentence.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Prints angles refused for being out of range, where rounding could hide the reason: 180.001 with
// two decimals would read "at most 180°, not 180.00°".
std::string shortest(double v) { return orvane_zuvo_format::format_f64(v); }
std::string two(double v) { return fixed_decimals(v, 2); }

}  // namespace

std::string fixed_decimals(double value, int decimals) {
  // The special values are spelled out first because fmt prints a NaN in lower case, while the
  // sentences use "NaN".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The precision is itself a format argument: 97.123 with 2 decimals gives "97.12".
  return fmt::format("{:.{}f}", value, decimals);
}

std::string RefitError::message() const {
  return std::visit(
      Overloaded{
          [](const UnknownTarget& e) {
            return fmt::format("'{}' is not a model a camera can be refitted to; the targets are ORVANE_FISHEYE, "
                               "ORVANE_PINHOLE, EQUIDISTANT_FISHEYE and the COLMAP lens models",
                               e.name);
          },
          [](const CoefficientCount& e) {
            return fmt::format("{} takes 0 or 2 to 32 spline coefficients, not {}", e.name, e.count);
          },
          [](const CoefficientCountNotApplicable& e) {
            return fmt::format("a coefficient count applies only to ORVANE_FISHEYE and ORVANE_PINHOLE, not to {}",
                               e.name);
          },
          [](const FitAngleOutOfRange& e) {
            return fmt::format("the fit's largest angle must be above 0° and at most 180°, not {}°", shortest(e.angle));
          },
          [](const PastTrustedBound& e) {
            return fmt::format("the fit's largest angle {}° is past the source's trusted bound {}°; a fit past it "
                               "would copy the source's failure into the new model",
                               two(e.fit), two(e.bound));
          },
          [](const PerspectiveReach& e) {
            return fmt::format("a perspective model has no pixel for a ray at 90° or more, and the fit reaches {}°",
                               two(e.fit));
          },
          [](const PerspectivePoint& e) {
            return fmt::format("a perspective model has no pixel for a ray at 90° or more, and the ray to point {} is "
                               "{}° off the camera's axis, measured from the point's position rather than through "
                               "the lens",
                               e.point, two(e.angle));
          },
          [](const SourceNoPixel& e) {
            return fmt::format("the source model has no pixel for a ray at {}°, inside the fit", two(e.angle));
          },
          [](const SplineDomainOutOfRange& e) {
            return fmt::format("the spline domain must end above 0° and at most 180° (below 90° for a perspective "
                               "model), not {}°",
                               shortest(e.angle));
          },
          [](const NotMonotone&) {
            // std::visit needs the same return type from each handler, so this bare literal is
            // wrapped in a std::string.
            return std::string("the fitted spline is not strictly increasing even though the fit constrains it to "
                               "be, so it has no inverse");
          },
          [](const PolynomialTrustedShort& e) {
            return fmt::format("the fitted polynomial is trusted only to {}°, short of the fit's largest angle {}°",
                               two(e.bound), two(e.fit));
          },
          [](const NoSpline& e) {
            return fmt::format("a {} camera has no spline; only ORVANE_FISHEYE and ORVANE_PINHOLE carry one", e.name);
          },
          [](const Degenerate& e) { return fmt::format("the fit is degenerate: {}", e.reason); },
          [](const UnusableCamera& e) { return e.sentence; },
      },
      value);
}

}  // namespace orvane_core::camera::refit_intrinsics
