#pragma once

// The bench's reading and fit over the real photograph kernels: `evaluate` reads a track as it stands,
// `fit` moves it, `fuse_bitmap` draws a frame's consensus bitmap.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core/bench/fit_track.hpp"
#include "orvane_core/bench/options.hpp"

namespace orvane_core::bench {

// Reads the track at its stage and repaints its unpinned verdicts by its bars.
std::expected<std::pair<EditableTrack, EvaluateReport>, EvaluateError> evaluate(
    const EditableTrack& track, const reconstruction::EditedReconstruction& edited,
    std::span<const ProjectedImage> views, const EvaluateOptions& options,
    const orvane_progress::Progress& progress);

// The cluster-stage reading without the repaint; the caller has checked the view count.
std::expected<std::pair<EditableTrack, EvaluateReport>, EvaluateError> evaluate_cluster(
    const EditableTrack& track, std::span<const ProjectedImage> views, const ClusterRefineOptions& refine,
    const orvane_progress::Progress& progress);

// The side and channel count of the reconstruction's stored patch bitmaps, when it stores them.
struct StoredBitmaps {
  std::uint32_t resolution = 0;
  std::uint32_t channels = 0;
};
std::optional<StoredBitmaps> stored_bitmaps(const reconstruction::EditedReconstruction& edited);

// The consensus bitmap of `frame` over the given in observations at their keypoints, R × R × C (the
// stored bitmaps' shape, else the refiner's R and RGBA), with its centre colour; none with fewer than two
// keypoints or when the fusion gives nothing.
std::optional<FusedBitmap> fuse_bitmap(const std::vector<Observation>& observations,
                                       const std::optional<StoredBitmaps>& stored,
                                       std::span<const ProjectedImage> views, const OrientedPatch& frame,
                                       std::span<const std::size_t> in_indexes, const FitOptions& options);

// A copy of a track-stage track with its bitmap fused afresh over its ins at its own frame; unchanged at
// the cluster stage, without a frame, or when nothing comes out.
EditableTrack fuse_bitmap_in_place(const EditableTrack& track, const reconstruction::EditedReconstruction& edited,
                                   std::span<const ProjectedImage> views, const FitOptions& options);

// The fit's own options from the bench's, and the closing reading's localisation, as the default
// kernels take them.
TrackFitOptions track_fit_options(const FitOptions& options, const reconstruction::EditedReconstruction& edited);
LocalizeOptions closing_localize_options(const FitOptions& options,
                                         const reconstruction::EditedReconstruction& edited);

// The track-stage fit from `start` over the default kernels, with the options as given.
std::expected<std::pair<EditableTrack, FitReport>, FitError> fit_track(
    const EditableTrack& track, const reconstruction::EditedReconstruction& edited,
    std::span<const ProjectedImage> views, const OrientedPatch& start, const FitOptions& options,
    const orvane_progress::Progress& progress);

// Fits the track: at the cluster stage the cluster reading alone (no repaint); at the track stage
// localisation, refinement, triangulation, a new frame and bitmap, and a closing reading.
std::expected<std::pair<EditableTrack, FitReport>, FitError> fit(const EditableTrack& track,
                                                                 const reconstruction::EditedReconstruction& edited,
                                                                 std::span<const ProjectedImage> views,
                                                                 const FitOptions& options,
                                                                 const orvane_progress::Progress& progress);

}  // namespace orvane_core::bench
