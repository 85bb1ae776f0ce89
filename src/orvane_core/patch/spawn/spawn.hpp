#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "orvane_core/patch/cloud/patch_cloud.hpp"
#include "orvane_core/patch/keypoint_localize/params.hpp"
#include "orvane_core/patch/keypoint_subpixel/params.hpp"

// Candidate tracks spawned beside existing patches: each request places the parent's frame moved within its
// own plane, finds it photometrically in the request's views, refines the keypoints, triangulates them and
// gates the result.
namespace orvane_core::patch::spawn {

using keypoint_subpixel::ProjectedImage;

struct SpawnOptions {
  double search = 6.0;             // the localiser's search half-width, in patch-grid cells
  double max_shift_px = 8.0;       // the localiser's shift gate
  double max_reproj_rms_px = 2.0;  // gate on the triangulated point's RMS reprojection error
  std::uint32_t resolution = 24;
  std::uint32_t subpixel_sweeps = 1;  // 0 triangulates the localiser's keypoints
  std::uint32_t min_views = 3;        // fewest views localisation must keep

  bool operator==(const SpawnOptions&) const = default;
};

enum class SpawnStatus : std::uint8_t { Spawned = 0, TooFewViews = 1, BadTriangulation = 2, HighReproj = 3 };

// One entry per request; observations in compressed rows (statuses 0, 2 and 3 report theirs), each
// candidate's in ascending view index.
struct SpawnedTracks {
  std::vector<std::uint8_t> status;
  std::vector<std::array<double, 3>> positions;          // NaN unless spawned
  std::vector<std::array<double, 3>> requested_centers;  // the synthetic patch's centre
  std::vector<double> reproj_rms_px;                     // statuses 0 and 3; +∞ when a view cannot project
  std::vector<std::uint32_t> n_views;
  std::vector<std::uint32_t> obs_offsets;  // n + 1, from 0
  std::vector<std::uint32_t> obs_view_indexes;
  std::vector<std::array<double, 2>> obs_keypoints_xy;

  bool operator==(const SpawnedTracks&) const = default;
};

// The fixed localisation and refinement options of spawning.
keypoint_localize::LocalizeOptions spawn_localize_options(const SpawnOptions& options);
keypoint_subpixel::KeypointRefineOptions spawn_refine_options(const SpawnOptions& options);

// The synthetic patch of each request: the parent with its centre moved by du·h_u·u + dv·h_v·v, finite
// (w = 1), with point indexes 0 … n − 1. Lists of different lengths or a parent past the cloud are a
// contract break.
cloud::PatchCloud synthetic_patches(const cloud::PatchCloud& cloud, std::span<const std::uint32_t> parents,
                                    std::span<const std::array<double, 2>> offsets_uv);

// What follows localisation: refinement of the candidates that kept at least min_views views, the stable
// sort by view index, one batch triangulation and the gates. `parent_at_infinity` marks requests whose parent
// has w = 0: they are never spawned (status 2, no observations).
SpawnedTracks assemble_spawned_tracks(std::span<const ProjectedImage> views,
                                      const cloud::PatchCloud& synthetic,
                                      std::span<const bool> parent_at_infinity,
                                      std::span<const keypoint_localize::KeypointLocalization> localizations,
                                      const SpawnOptions& options);

// Spawns one candidate per request (parent patch index, in-plane offset in units of the parent's half
// extents, view set) through localisation with the fixed options, refinement, triangulation and the gates. A
// localisation error (running out of memory) stops the call and is returned. `offsets_uv` and `view_sets`
// must be parallel to `parents`; a parent past the cloud or a view past the views is a contract break.
std::expected<SpawnedTracks, keypoint_localize::LocalizeError> spawn_candidate_tracks(
    std::span<const ProjectedImage> views, const cloud::PatchCloud& cloud,
    std::span<const std::uint32_t> parents, std::span<const std::array<double, 2>> offsets_uv,
    std::span<const std::vector<std::uint32_t>> view_sets, const SpawnOptions& options);

}  // namespace orvane_core::patch::spawn
