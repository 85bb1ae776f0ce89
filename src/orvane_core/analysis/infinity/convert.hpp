#pragma once

// Moving points of a reconstruction between finite positions and directions (points at infinity):
// classification by the point-or-bearing verdict of each point's observed rays, and materialisation
// of every direction at the distance where its parallax becomes invisible.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "orvane_core/analysis/point_or_bearing/point_or_bearing.hpp"
#include "orvane_core/reconstruction/noise/reprojection_noise.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_core::analysis::infinity {

using point_or_bearing::ObservationPixel;
using point_or_bearing::Vec3;
using point_or_bearing::PointOrBearingError;

struct ClassifySummary {
  std::optional<double> sigma_px;  // absent when none was given and none could be measured
  std::optional<reconstruction::noise::ReprojectionNoise> noise;  // whenever the noise was measured
  std::size_t promoted = 0;
  std::size_t demoted = 0;
  std::size_t kept = 0;
  std::size_t refitted = 0;
  std::size_t bearing_behind_camera = 0;
  std::size_t no_usable_point = 0;
  std::size_t left_unusable = 0;
  std::size_t unscored = 0;
};

// A copy of `r` with every point stored as its verdict at 25 says (at `sigma_px`, or the measured noise):
// directions with a usable fitted point promoted, finite points explained by a direction in front of
// their cameras demoted, finite points behind or on a camera re-fitted. Changed points get a zero
// normal, a recomputed error (NaN with no measurable residual), a released constraint and a converted
// patch frame; the content hash is blanked. Without a measurable noise the copy is unchanged. Fails,
// before any change, on a bad sigma or unreadable pixels.
std::expected<std::pair<reconstruction::ZuvoReconstruction, ClassifySummary>, PointOrBearingError>
classify_points_at_infinity(const reconstruction::ZuvoReconstruction& r, std::optional<double> sigma_px);

// A copy of `r` with every point at infinity (a non-zero direction d) moved to c + D·d, c the camera
// centroid and D the largest distance at which one of its cameras still sees a pixel of parallax
// against c (else max(1, the largest camera distance from c)). Without images, an unchanged copy. A
// camera an image is taken through that cannot be computed with is refused before any work.
std::expected<reconstruction::ZuvoReconstruction, reconstruction::ReconstructionError> materialize_points_at_infinity(
    const reconstruction::ZuvoReconstruction& r);

// The mean reprojection error of a point at `position_xyzw` over the observations with finite pixels
// whose residual has a finite length; NaN when none has.
float mean_reprojection_error(const reconstruction::ZuvoReconstruction& r,
                              std::span<const ObservationPixel> observations,
                              const std::array<double, 4>& position_xyzw);

// The mean of the camera centres of all images; the origin without images.
Vec3 camera_centroid(const reconstruction::ZuvoReconstruction& r);

// Points with w exactly 0 counted into the point set and the metadata.
void recount_points_at_infinity(reconstruction::ZuvoReconstruction& r);

// Code 0, distance NaN, no reference image, where the columns exist.
void release_constraint(reconstruction::PointSet& ps, std::size_t point);

}  // namespace orvane_core::analysis::infinity
