#pragma once

// Bundle adjustment of a whole reconstruction: the poses of its posed images, the points they observe
// and each camera's released lens values, solved by the staged adjustment of the geometry library. The
// answer is written into a copy; points the solve leaves without support are deleted from it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvane_core/edit/outermost_keypoint/outermost_keypoint.hpp"
#include "orvane_core/geometry/bundle_adjust/bundle_adjust.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::edit::bundle_adjust {

using orvane_core::reconstruction::ZuvoReconstruction;

using geometry::bundle_adjust::CameraRelease;
using geometry::bundle_adjust::FreePointDecision;

struct BundleAdjustOptions {
  std::vector<CameraRelease> releases;  // one per camera of the table, or empty to hold every camera
  std::vector<std::pair<double, double>> schedule{{50.0, 5.0}, {12.0, 2.0}, {4.0, 1.0}};  // (trim px, loss)
  std::size_t max_iters = 60;
  std::size_t min_track = 2;
  std::size_t min_obs = 12;
  bool free_points_cross = true;
};

struct CameraAdjustment {
  std::size_t camera = 0;
  std::size_t images = 0;
  double focal_before = 0.0;
  double focal_after = 0.0;
  bool focal_released = false;
  bool distortion_released = false;
  std::optional<outermost_keypoint::OutermostKeypoint> outermost_observed;
};

struct BundleAdjustReport {
  std::size_t images = 0;
  std::size_t points = 0;
  std::size_t observations = 0;
  std::size_t points_deleted = 0;
  double median_residual_before = 0.0;
  double median_residual_after = 0.0;
  std::vector<CameraAdjustment> cameras;
  std::optional<FreePointDecision> free_point_decision;
  // The points removed from the result, ascending input indexes.
  std::vector<std::uint32_t> deleted;
};

struct BundleAdjustError {
  enum class Kind {
    NoPixels,
    ReleaseCount,
    FocalNotReleasable,
    DistortionWithoutFocal,
    NoReleasableDistortion,
    UnusableCamera,
    NoPosedImage,
    NoObservation,
    EmptySchedule,
    Constraints,
    Cancelled,
    Degenerate,
  };
  Kind kind = Kind::NoPixels;
  std::size_t first = 0;   // ReleaseCount: releases; camera index; Degenerate: observations
  std::size_t second = 0;  // ReleaseCount: cameras; Degenerate: min_obs
  std::string model;       // the camera's model name
  std::string constraint;  // Constraints and UnusableCamera: the refusal's sentence

  std::string message() const;
};

// Never changes `r`. The phases "gather arrays", "residuals before", "solve" and "write back" take
// 0.04, 0.04, 0.90 and 0.02 of the progress range; the cancellation flag is polled inside the solve.
std::expected<std::pair<ZuvoReconstruction, BundleAdjustReport>, BundleAdjustError> bundle_adjust(
    const ZuvoReconstruction& r, const BundleAdjustOptions& options, const orvane_progress::Progress& progress);

// The number of finite values and their median (NaN when there is none).
std::pair<std::size_t, double> median_finite(std::span<const double> values);

// The median of the finite residuals whose point is kept, pairing residuals with point indexes up to
// the shorter list; NaN when none qualifies. A point index past `keep` is a contract break.
double median_residual(std::span<const double> residuals, std::span<const std::uint32_t> obs_point,
                       const std::vector<bool>& keep);

}  // namespace orvane_core::edit::bundle_adjust
