/*
 * Holds the SIFT logging switches, the default gray formula and the conversions between a
 * keypoint's size and angle and its 2 × 2 affine shape, stored row by row.
 */
#include "orvane_core/features/sift/params.hpp"

#include <cmath>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::sift {

orvane_core_base::numeric::EnvSwitch SIFT_TIMING("ORVANE_SIFT_TIMING");
orvane_core_base::numeric::EnvSwitch SIFT_OPS("ORVANE_SIFT_OPS");

// The formula is parsed once, on the first call, and later calls copy the stored result; a
// SiftParams built with its defaults comes through here.
Expr SiftParams::default_gray_formula() {
  static const Expr parsed = [] {
    auto e = parse_gray_formula(kDefaultGrayFormula);
    ORVANE_CHECK(e.has_value(), "default gray formula must parse");
    return *e;
  }();
  return parsed;
}

// With σ = 1.6, 3 layers, octave 0, level 3 and a doubled image this gives 2 · 1.6 · 1 · 0.5 =
// 1.6.
float keypoint_size(double sigma, std::uint32_t octave_layers, std::int32_t octave, float level,
                    bool double_image) {
  const double k = std::exp2(1.0 / octave_layers);
  return static_cast<float>(std::pow(k, static_cast<double>(level)) * sigma * std::ldexp(1.0, octave) *
                            octave_unit(double_image));
}

float size_from_shape(const std::array<float, 4>& a) {
  const float c1 = std::sqrt(a[0] * a[0] + a[2] * a[2]);
  const float c2 = std::sqrt(a[1] * a[1] + a[3] * a[3]);
  return (c1 + c2) / 2.0f;
}

float angle_from_shape(const std::array<float, 4>& a) { return std::atan2(a[2], a[0]); }

std::array<float, 4> shape_from_similarity(float size, float angle) {
  float s = 0, c = 0;
  ::sincosf(angle, &s, &c);
  return {size * c, -(size * s), size * s, size * c};
}

}  // namespace orvane_core::features::sift
