#pragma once

// The geometric steps of a track fit that read no photograph: its preconditions, the square fitting
// patch, the triangulation of sightings, the observation update from the rounds' fits, and the placement
// of the new frame at the classified coordinate.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane_core/bench/classify.hpp"
#include "orvane_core/bench/fit_error.hpp"
#include "orvane_core/bench/track.hpp"
#include "orvane_core/reconstruction/triangulation/bundle_triangulation.hpp"

namespace orvane_core::reconstruction {
class EditedReconstruction;
}

namespace orvane_core::bench {

// The refusal a fit would meet before any image is read: none at the cluster stage; at the track stage
// no frame, else fewer than two in.
std::optional<FitError> fit_preconditions(const EditableTrack& track);

// The frame with both half extents replaced by their geometric mean.
OrientedPatch fitting_patch(const OrientedPatch& frame);

// The noise level the rays are weighted by: the given one (positive and finite), else the
// reconstruction's measured noise.
std::expected<double, FitError> settle_noise(const std::optional<double>& sigma_px,
                                             const reconstruction::EditedReconstruction& edited);

struct RayTriangulation {
  reconstruction::triangulation::Triangulation triangulation;
  TrackRays rays;
};
// The least-squares point of the sightings' rays; refuses fewer than two sightings, fewer than two rays
// or a coordinate that is not finite.
std::expected<RayTriangulation, FitError> triangulate_rays(std::span<const Sighting> sightings,
                                                           std::span<const ProjectedImage> views, double sigma_px);
// triangulate_rays over the in observations at their sites, skipping those without a view or a site.
std::expected<RayTriangulation, FitError> triangulate_in_seeds(const EditableTrack& track,
                                                               std::span<const ProjectedImage> views, double sigma_px);

// What a round found for one observation.
struct Fit {
  Vec2d position{0.0, 0.0};
  std::optional<double> zncc;
  std::optional<double> zncc_middle;
  std::optional<Grid9> zncc_grid;
};
using Fits = std::unordered_map<std::size_t, Fit>;

// How far, in patch-grid px of `patch` at `resolution`, an observation's fit lies from its site; NaN when
// it has no site or its image no view.
double walked_distance(const Observation& observation, const Fit& fit, std::span<const ProjectedImage> views,
                       const OrientedPatch& patch, std::uint32_t resolution);

// Moves every observation's keypoint to its fit, unless the fit lies further than the track's max shift
// (patch-grid px of `patch` at `resolution`) from its site, which keeps it with the walk recorded. Every
// observation ends with a track slot. Returns how many were kept at their seed.
std::size_t update_observations(EditableTrack& track, const Fits& fits, std::span<const ProjectedImage> views,
                                const OrientedPatch& patch, std::uint32_t resolution);

// The size in pixels of a patch as a view sees it: √(a·b) of the half spans of its projected axes.
std::optional<double> projected_size_px(const OrientedPatch& patch, const ProjectedImage& view);

// The new square frame at the classified coordinate X, shown in the in views at the fitting patch's
// geometric-mean size (a bearing that stays a bearing keeps its half extent).
OrientedPatch place_frame(const OrientedPatch& fitting, const Vec3& x, bool at_infinity,
                          std::span<const ProjectedImage> views, std::span<const std::uint32_t> in_images);

}  // namespace orvane_core::bench
