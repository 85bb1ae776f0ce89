#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"

// A camera's translation with its rotation held: every observed ray must be parallel to R·X + t, a linear
// system in t written on rays (so any camera model serves), trimmed against a pixel gate.
namespace orvane_core::geometry::resect_translation {

using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;
using Pixel = std::array<double, 2>;

inline constexpr double kNoResidual = 1000000.0;

struct TranslationResection {
  Vec3 translation{};
  std::vector<std::uint8_t> inliers;
  std::vector<double> residual_norms;  // 1000000 where unusable or not projecting
};

// The pixel distance between `uv` and the projection of q + t, or 1000000 when that point is not in front
// (perspective: z < 0; wide-angle: on the side of its own ray d) or has no pixel.
double residual_norm(const CameraIntrinsics& camera, const Pixel& uv, const Vec3& d, const Vec3& q, const Vec3& t);

// At most three rounds of solve-then-gate (strictly below `max_error_px`), stopping when the set repeats;
// nothing when fewer than `min_inliers` (at least 1) survive any round.
std::optional<TranslationResection> resect_translation(const CameraIntrinsics& camera, const RotQuaternion& rotation,
                                                       std::span<const Vec3> points, std::span<const Pixel> uv,
                                                       double max_error_px, std::size_t min_inliers);

}  // namespace orvane_core::geometry::resect_translation
