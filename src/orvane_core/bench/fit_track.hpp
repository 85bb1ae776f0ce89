#pragma once

// The track-stage fit: rounds of localisation and sub-pixel refinement, the observation update,
// triangulation, the point-or-bearing decision, a new square frame and bitmap, and a closing reading of
// the result. The photograph kernels are the caller's.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvane_core/bench/classify.hpp"
#include "orvane_core/bench/evaluate.hpp"
#include "orvane_core/bench/fit_error.hpp"
#include "orvane_core/bench/fit_geometry.hpp"

namespace orvane_core::bench {

struct FitReport {
  EvaluateReport evaluate;
  std::optional<Vec3> placement;
  std::optional<double> condition_number;
  std::optional<TrackClassification> classification;
  std::size_t placed = 0;
  std::size_t kept_at_seed = 0;

  // "placed {}, {} kept at seed, {classification}, {reading}" at the track stage; the reading alone otherwise.
  std::string to_string() const;
};

// One round's localised and refined keypoints, per image; refuses with OutOfMemory or Cancelled.
using RoundFitter = std::function<std::expected<std::vector<std::pair<std::uint32_t, Fit>>, FitError>(
    const OrientedPatch& patch, std::span<const ProjectedImage> views, std::span<const RoundMember> members,
    const orvane_progress::Progress& progress)>;

struct FusedBitmap {
  PatchBitmap bitmap;
  std::array<std::uint8_t, 3> color{0, 0, 0};
};
// The consensus bitmap of a frame over the given in observations at their keypoints, or none.
using BitmapFuser = std::function<std::optional<FusedBitmap>(
    const std::vector<Observation>& observations, std::span<const ProjectedImage> views, const OrientedPatch& frame,
    std::span<const std::size_t> in_indexes)>;

struct FitKernels {
  RoundFitter fit_round;
  // The same rounds without the middle and grid ZNCCs, which only an observation kept at its seed
  // records: when set, the rounds run with it and only a round that keeps one is run again with
  // `fit_round`. The kernels must find the same positions and scores with either.
  RoundFitter fit_round_unscored;
  BitmapFuser fuse;
  RoundLocalizer localize;  // the closing reading's
};

struct TrackFitOptions {
  std::optional<double> sigma_px;
  double depth_likelihood_ratio_threshold = 25.0;
  PlanSettings plan;            // the fit's localiser grazing bar and R, the reading's max_seed_offset_px
  TrackReadingOptions reading;  // the closing reading
};

// The fit's refusal of a reading's refusal.
FitError fit_error_of(const EvaluateError& error);

// Fits a track-stage track from `start` (its own frame for a fit, a built one for a stage upgrade). A
// contested round writes only its contested observation: the ins of the other images keep the fit of
// the first round, as a reading keeps their first reading.
std::expected<std::pair<EditableTrack, FitReport>, FitError> fit_track(
    const EditableTrack& track, const reconstruction::EditedReconstruction& edited,
    std::span<const ProjectedImage> views, const OrientedPatch& start, const TrackFitOptions& options,
    const FitKernels& kernels, const orvane_progress::Progress& progress);

}  // namespace orvane_core::bench
