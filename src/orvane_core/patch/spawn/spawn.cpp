/*
 * Turns spawn requests into triangulated, gated tracks. spawn_candidate_tracks builds one
 * synthetic patch per request, localises them all together and passes the result to
 * assemble_spawned_tracks, which refines, sorts, triangulates and assigns a status. Request index
 * k links every intermediate list, so rejected requests keep empty entries instead of being
 * removed. Parents at infinity have to be noted from the original cloud, because the synthetic
 * patches are all made finite.
 */
#include "orvane_core/patch/spawn/spawn.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

#include "orvane_core/patch/keypoint_localize/localize.hpp"
#include "orvane_core/patch/keypoint_subpixel/refine_patch_keypoints.hpp"
#include "orvane_core/reconstruction/triangulation/bundle_triangulation.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::spawn {

using keypoint_subpixel::Pixel;
using orvane_core_base::geometry::Vec3;

namespace {
// Fills the position or error of a request that has none, which keeps the output lists one entry
// per request.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

// The caller sets the search width, the shift gate and the resolution; the other values assigned
// here are fixed. min_views and max_reproj_rms_px are not forwarded, as assemble_spawned_tracks
// applies them afterwards.
keypoint_localize::LocalizeOptions spawn_localize_options(const SpawnOptions& options) {
  keypoint_localize::LocalizeOptions o;
  o.max_iters = 5;
  o.search = options.search;
  o.max_shift_px = options.max_shift_px;
  o.min_relative_zncc = 0.7;
  o.min_absolute_zncc = 0.5;
  o.max_member_zncc_self_similarity_radius = 2.5;
  o.min_grazing_cos = 0.1;
  o.resolution = options.resolution;
  o.window = normal_refine::WindowKind::GaussianDisk;
  o.window_sigma = 0.6;
  o.sampler = normal_refine::Sampler::BilinearMip;
  o.robust_iters = 3;
  o.convergence_px = 0.05;
  o.search_resolution_multiplier = 1.0f;
  o.search_strategy = keypoint_localize::SearchStrategy::PlusDescent;
  o.basis_max_views = 0;
  o.basis_force_track_views = true;
  o.basis_pick = keypoint_localize::BasisPick::TopScore;
  return o;
}

// Fields not assigned here keep the defaults of KeypointRefineOptions. A sweep count of 0 does not
// reach the refiner, because assemble_spawned_tracks then skips it.
keypoint_subpixel::KeypointRefineOptions spawn_refine_options(const SpawnOptions& options) {
  keypoint_subpixel::KeypointRefineOptions o;
  o.resolution = options.resolution;
  o.max_outer_sweeps = options.subpixel_sweeps;
  return o;
}

cloud::PatchCloud synthetic_patches(const cloud::PatchCloud& cloud, std::span<const std::uint32_t> parents,
                                    std::span<const std::array<double, 2>> offsets_uv) {
  using namespace orvane_core_base::geometry::vec_ops;
  ORVANE_CHECK(offsets_uv.size() == parents.size(), "offsets_uv must be parallel to parents");
  cloud::PatchCloud out;
  out.patches.reserve(parents.size());
  for (std::size_t k = 0; k < parents.size(); ++k) {
    ORVANE_CHECK(parents[k] < cloud.patches.size(), "spawn_candidate_tracks: a parent lies beyond the cloud");
    // Works on a copy, so the parent stays unchanged and its axes and extents carry over to the
    // candidate.
    cloud::OrientedPatch p = cloud.patches[parents[k]];
    const auto [du, dv] = offsets_uv[k];
    // Offsets count in half extents: with half_extent[0] = 0.2, du = 0.5 moves the centre 0.1
    // along u_axis.
    p.center = p.center + (du * p.half_extent[0]) * p.u_axis + (dv * p.half_extent[1]) * p.v_axis;
    p.w = 1.0;
    out.patches.push_back(p);
    // Numbered by request, not by parent, so two requests beside the same parent get different
    // indexes.
    out.point_indexes.push_back(static_cast<std::uint32_t>(k));
  }
  return out;
}

SpawnedTracks assemble_spawned_tracks(std::span<const ProjectedImage> views,
                                      const cloud::PatchCloud& synthetic,
                                      std::span<const bool> parent_at_infinity,
                                      std::span<const keypoint_localize::KeypointLocalization> localizations,
                                      const SpawnOptions& options) {
  const std::size_t n = synthetic.patches.size();
  ORVANE_CHECK(localizations.size() == n && parent_at_infinity.size() == n,
               "spawn_candidate_tracks: one localisation per request");
  // Decided once, from the number of views the localiser kept. The refined lists are not compared
  // with min_views again.
  std::vector<bool> passes(n);
  for (std::size_t k = 0; k < n; ++k)
    passes[k] = !parent_at_infinity[k] && localizations[k].views.size() >= options.min_views;

  // Final observation lists: refined, or the localiser's own.
  std::vector<std::vector<std::uint32_t>> final_views(n);
  std::vector<std::vector<Pixel>> final_kps(n);
  if (options.subpixel_sweeps > 0) {
    // Requests that fail the gate leave their set and seeds empty, which keeps both lists parallel
    // to the synthetic patches, so that refined[k] belongs to request k.
    std::vector<std::vector<std::uint32_t>> sets(n);
    std::vector<std::vector<std::optional<Pixel>>> seeds(n);
    for (std::size_t k = 0; k < n; ++k)
      if (passes[k]) {
        sets[k] = localizations[k].views;
        seeds[k].assign(localizations[k].keypoints.begin(), localizations[k].keypoints.end());
      }
    const auto refined = keypoint_subpixel::refine_patch_cloud_keypoints(synthetic, views, sets, seeds,
                                                                         spawn_refine_options(options));
    for (std::size_t k = 0; k < n; ++k)
      if (passes[k]) {
        final_views[k] = refined[k].views;
        final_kps[k] = refined[k].keypoints;
      }
  } else {
    for (std::size_t k = 0; k < n; ++k)
      if (passes[k]) {
        final_views[k] = localizations[k].views;
        final_kps[k].assign(localizations[k].keypoints.begin(), localizations[k].keypoints.end());
      }
  }

  // Ascending view index, ties in their order; then one ray per observation.
  std::vector<Vec3> dirs, centers;
  // Request k owns the rays from offsets[k] up to, but not including, offsets[k + 1].
  std::vector<std::size_t> offsets{0};
  for (std::size_t k = 0; k < n; ++k) {
    std::vector<std::size_t> order(final_views[k].size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts positions instead of the views themselves, so that the keypoints can be reordered the
    // same way: views {3, 1, 0} give the order {2, 1, 0}.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return final_views[k][a] < final_views[k][b]; });
    std::vector<std::uint32_t> v;
    std::vector<Pixel> p;
    for (std::size_t i : order) {
      v.push_back(final_views[k][i]);
      p.push_back(final_kps[k][i]);
    }
    final_views[k] = std::move(v);
    final_kps[k] = std::move(p);
    if (passes[k])
      for (std::size_t i = 0; i < final_views[k].size(); ++i) {
        ORVANE_CHECK(final_views[k][i] < views.size(),
                     "spawn_candidate_tracks: a view index lies beyond the views");
        const ProjectedImage& view = views[final_views[k][i]];
        const Vec3 ray = view.camera.pixel_to_ray(final_kps[k][i]);
        // The transpose of a rotation is its inverse, so this takes the ray from the camera's
        // frame to the world frame, where the centres also lie.
        const auto rt = orvane_core_base::geometry::transpose(view.cam_from_world.to_rotation_matrix());
        dirs.push_back(orvane_core_base::geometry::mul(rt, ray));
        centers.push_back(view.cam_from_world.inverse_translation_origin());
      }
    // Also runs for requests that failed the gate. Their empty row keeps tris[k] aligned with
    // request k.
    offsets.push_back(dirs.size());
  }
  const auto tris = reconstruction::triangulation::triangulate_batch(dirs, centers, offsets);

  SpawnedTracks out;
  out.obs_offsets.push_back(0);
  for (std::size_t k = 0; k < n; ++k) {
    const auto& c = synthetic.patches[k].center;
    out.requested_centers.push_back({c[0], c[1], c[2]});
    out.n_views.push_back(passes[k] ? static_cast<std::uint32_t>(final_views[k].size()) : 0u);
    const std::array<double, 3> nan3{kNaN, kNaN, kNaN};
    // Infinity takes precedence over the view count: a request with an infinite parent and no
    // views reports BadTriangulation, not TooFewViews.
    if (!passes[k]) {
      out.status.push_back(static_cast<std::uint8_t>(parent_at_infinity[k] ? SpawnStatus::BadTriangulation
                                                                           : SpawnStatus::TooFewViews));
      out.positions.push_back(nan3);
      out.reproj_rms_px.push_back(kNaN);
      // Repeating the previous end gives this request an empty observation row.
      out.obs_offsets.push_back(static_cast<std::uint32_t>(out.obs_view_indexes.size()));
      continue;
    }
    // Observations are written before the triangulation is judged, so requests rejected further
    // down still report theirs.
    for (std::size_t i = 0; i < final_views[k].size(); ++i) {
      out.obs_view_indexes.push_back(final_views[k][i]);
      out.obs_keypoints_xy.push_back(final_kps[k][i]);
    }
    out.obs_offsets.push_back(static_cast<std::uint32_t>(out.obs_view_indexes.size()));
    const auto& t = tris[k];
    const bool finite = std::isfinite(t.point[0]) && std::isfinite(t.point[1]) && std::isfinite(t.point[2]);
    // The error stays NaN here because there is no usable point to reproject.
    if (!finite || !std::isfinite(t.condition_number) || !t.in_front_of_all_cameras) {
      out.status.push_back(static_cast<std::uint8_t>(SpawnStatus::BadTriangulation));
      out.positions.push_back(nan3);
      out.reproj_rms_px.push_back(kNaN);
      continue;
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < final_views[k].size(); ++i) {
      const ProjectedImage& view = views[final_views[k][i]];
      const auto px = view.camera.project_homogeneous(view.cam_from_world, t.point, 1.0);
      if (!px) {
        // An infinite sum makes the RMS infinite, which is above any finite limit, so the request
        // ends as HighReproj instead of losing the view from the mean.
        sum = std::numeric_limits<double>::infinity();
        break;
      }
      const double dx = (*px)[0] - final_kps[k][i][0], dy = (*px)[1] - final_kps[k][i][1];
      sum += dx * dx + dy * dy;
    }
    // The mean runs over observations, not coordinates: errors of (3, 4) and (0, 0) pixels in two
    // views give √(25 / 2) ≈ 3.54.
    const double rms = std::sqrt(sum / static_cast<double>(final_views[k].size()));
    out.reproj_rms_px.push_back(rms);
    // An RMS equal to the limit still spawns. The error was stored before this choice, so a
    // HighReproj request keeps it while its position becomes NaN.
    if (rms > options.max_reproj_rms_px) {
      out.status.push_back(static_cast<std::uint8_t>(SpawnStatus::HighReproj));
      out.positions.push_back(nan3);
    } else {
      out.status.push_back(static_cast<std::uint8_t>(SpawnStatus::Spawned));
      out.positions.push_back(t.point);
    }
  }
  return out;
}

std::expected<SpawnedTracks, keypoint_localize::LocalizeError> spawn_candidate_tracks(
    std::span<const ProjectedImage> views, const cloud::PatchCloud& cloud,
    std::span<const std::uint32_t> parents, std::span<const std::array<double, 2>> offsets_uv,
    std::span<const std::vector<std::uint32_t>> view_sets, const SpawnOptions& options) {
  ORVANE_CHECK(offsets_uv.size() == parents.size(), "offsets_uv must be parallel to parents");
  ORVANE_CHECK(view_sets.size() == parents.size(), "view_sets must be parallel to parents");
  const cloud::PatchCloud synthetic = synthetic_patches(cloud, parents, offsets_uv);
  const std::size_t n = parents.size();
  // A parent at infinity has no finite point to spawn beside: it is not localised and reports status 2.
  std::vector<char> infinite(n, 0);
  // A copy, because the sets of requests with infinite parents are emptied below while the
  // caller's lists must stay as they are.
  std::vector<std::vector<std::uint32_t>> sets(view_sets.begin(), view_sets.end());
  for (std::size_t k = 0; k < n; ++k)
    if (cloud.patches[parents[k]].w == 0.0) {
      infinite[k] = 1;
      sets[k].clear();
    }
  keypoint_localize::CloudLocalizeInputs inputs;
  inputs.view_sets = sets;
  auto localized = keypoint_localize::localize_patch_cloud_keypoints(
      synthetic, views, inputs, spawn_localize_options(options), nullptr);
  // The error is returned before any track is assembled, so the caller gets no partial result.
  if (!localized) return std::unexpected(localized.error());
  // std::vector<bool> packs its bits and cannot back a span of bool, so the flags go into a plain
  // array that lives until the assembly returns.
  const std::unique_ptr<bool[]> flags(new bool[std::max<std::size_t>(n, 1)]);
  for (std::size_t k = 0; k < n; ++k) flags[k] = infinite[k] != 0;
  return assemble_spawned_tracks(views, synthetic, std::span<const bool>(flags.get(), n), *localized,
                                 options);
}

}  // namespace orvane_core::patch::spawn
