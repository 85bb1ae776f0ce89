#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "orvane_core/features/sift/gray.hpp"
#include "orvane_core_base/numeric/env_switch.hpp"

namespace orvane_core::features::sift {

// The settings of one SIFT extraction. The stages do not validate them: callers refuse octave_layers or
// orientation_bins of 0, a non-positive or non-finite sigma, and a descriptor geometry other than 4 × 8.
struct SiftParams {
  std::uint32_t octave_layers = 3;
  double sigma = 1.6;
  double blur_radius_factor = 2.25;
  double input_sigma = 0.5;
  bool double_image = true;
  double contrast_threshold = 0.0067;
  double edge_threshold = 10.0;
  std::optional<std::size_t> max_num_features = 8192;  // absent: no cap
  std::uint32_t orientation_bins = 36;
  double peak_ratio = 0.8;
  std::uint32_t descriptor_width = 4;
  std::uint32_t descriptor_bins = 8;
  double descriptor_magnification = 3.0;
  double descriptor_clamp = 0.2;
  Expr gray_formula = default_gray_formula();

  static SiftParams default_params() { return SiftParams{}; }
  // The parsed "0.2126*R + 0.7152*G + 0.0722*B".
  static Expr default_gray_formula();
};

inline constexpr const char* kDefaultGrayFormula = "0.2126*R + 0.7152*G + 0.0722*B";

// A keypoint as detection localises it, in the pixel grid of its octave.
struct LocalizedKeypoint {
  float x = 0, y = 0;
  float size = 0;  // full-resolution pixels
  std::int32_t octave = 0;
  float level = 0;  // fractional difference-of-Gaussian level
  float response = 0;
  friend bool operator==(const LocalizedKeypoint&, const LocalizedKeypoint&) = default;
};

// An oriented keypoint in full-resolution pixel-centre coordinates (top-left pixel centred on (0.5, 0.5)).
struct SiftKeypoint {
  std::array<float, 4> affine_shape{};  // a11, a12, a21, a22
  float x = 0, y = 0;
  std::int32_t octave = 0;
  float level = 0;
  float response = 0;
  friend bool operator==(const SiftKeypoint&, const SiftKeypoint&) = default;
};

struct ScaleSpace;

// A keypoint supplied by a caller to be described.
struct QueryKeypoint {
  std::array<float, 4> affine_shape{};
  float x = 0, y = 0;
  // Octave and level chosen from the size, as a detection of that size would have them; response 0.
  SiftKeypoint to_sift_keypoint(const ScaleSpace& scale_space) const;
};

// d and c of the octave-to-image map X = 2^o·d·x + c.
inline double octave_unit(bool double_image) { return double_image ? 0.5 : 1.0; }
inline double pixel_offset(bool double_image) { return double_image ? 0.25 : 0.5; }

// pow(2^(1/L), level) · σ · 2^o · d in f64, rounded to f32.
float keypoint_size(double sigma, std::uint32_t octave_layers, std::int32_t octave, float level,
                    bool double_image);
// The mean of the two column norms of an affine shape.
float size_from_shape(const std::array<float, 4>& a);
// atan2(a21, a11).
float angle_from_shape(const std::array<float, 4>& a);
// [[s·cos θ, −s·sin θ], [s·sin θ, s·cos θ]].
std::array<float, 4> shape_from_similarity(float size, float angle);

// "ORVANE_SIFT_TIMING": stage timing lines on standard error.
extern orvane_core_base::numeric::EnvSwitch SIFT_TIMING;
// "ORVANE_SIFT_OPS": one line per scale-space operation on standard error.
extern orvane_core_base::numeric::EnvSwitch SIFT_OPS;

}  // namespace orvane_core::features::sift
