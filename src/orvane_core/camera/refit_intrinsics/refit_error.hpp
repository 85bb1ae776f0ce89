#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace orvane_core::camera::refit_intrinsics {

// Every refusal of a camera refit, each shown as one sentence. Angles are degrees.
struct RefitError {
  struct UnknownTarget {
    std::string name;  // trimmed and upper-cased
  };
  struct CoefficientCount {
    std::uint64_t count;
    std::string name;
  };
  struct CoefficientCountNotApplicable {
    std::string name;
  };
  struct FitAngleOutOfRange {
    double angle;
  };
  struct PastTrustedBound {
    double fit, bound;
  };
  struct PerspectiveReach {
    double fit;
  };
  // Built by the camera-model switch for an observation seen 90° or more off a perspective camera's axis.
  struct PerspectivePoint {
    std::uint32_t point;
    double angle;
  };
  struct SourceNoPixel {
    double angle;
  };
  struct SplineDomainOutOfRange {
    double angle;
  };
  struct NotMonotone {};
  struct PolynomialTrustedShort {
    double bound, fit;
  };
  struct NoSpline {
    std::string name;
  };
  struct Degenerate {
    std::string_view reason;  // one of the fixed reasons
  };
  // A source camera no ray can be projected through (a focal that is not a finite number above 0, a
  // parameter that is not finite): the shared camera rule's sentence.
  struct UnusableCamera {
    std::string sentence;
  };

  using Variant = std::variant<UnknownTarget, CoefficientCount, CoefficientCountNotApplicable, FitAngleOutOfRange,
                               PastTrustedBound, PerspectiveReach, PerspectivePoint, SourceNoPixel,
                               SplineDomainOutOfRange, NotMonotone, PolynomialTrustedShort, NoSpline, Degenerate,
                               UnusableCamera>;
  Variant value;

  template <class V>
  RefitError(V v) : value(std::move(v)) {}  // NOLINT: implicit from each variant

  std::string message() const;
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
};

// The fixed reasons of RefitError::Degenerate.
namespace degenerate {
inline constexpr std::string_view kNoImage = "the camera has no image";
inline constexpr std::string_view kNoDomainExtent = "the spline domain has no extent";
inline constexpr std::string_view kNoStartPixel = "the target has no pixel for a sampled ray at its starting parameters";
inline constexpr std::string_view kFittedNoPixel = "the fitted camera has no pixel for a sampled ray";
inline constexpr std::string_view kBaseNoPixel = "the target's base model has no pixel for a sampled ray";
inline constexpr std::string_view kUndetermined = "the samples do not determine every spline coefficient";
inline constexpr std::string_view kSolveFailed = "the spline solve failed";
inline constexpr std::string_view kFocalNotPositive = "the fitted focal is not positive";
inline constexpr std::string_view kCoefficientNotFinite = "a fitted coefficient is not finite";
inline constexpr std::string_view kNotConverged = "the monotonicity-constrained spline solve did not converge";
}  // namespace degenerate

// `value` with `decimals` decimals ("NaN", "inf", "-inf" for the special values).
std::string fixed_decimals(double value, int decimals);

}  // namespace orvane_core::camera::refit_intrinsics
