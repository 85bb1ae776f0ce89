/*
 * Drops points by a mask and renumbers the rest densely, for a whole reconstruction or for bare
 * track lists. Both functions use point_map_of for the new numbers, so kept points and
 * observations stay in their former order. They differ on a point index outside the mask: the
 * reconstruction treats it as a broken invariant, while the track lists drop the entry.
 */
#include "orvane_core/reconstruction/filter/point_filter.hpp"

#include <fmt/format.h>

#include "orvane_core/reconstruction/data/row_selection.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::reconstruction {

namespace {

// Gives each kept point its new index and leaves kNoImage as the marker for dropped ones: {true,
// false, true} becomes {0, kNoImage, 1}.
std::vector<std::uint32_t> point_map_of(const std::vector<bool>& mask) {
  std::vector<std::uint32_t> map(mask.size(), kNoImage);
  std::uint32_t next = 0;
  for (std::size_t p = 0; p < mask.size(); ++p)
    if (mask[p]) map[p] = next++;
  return map;
}

}  // namespace

ZuvoReconstruction ZuvoReconstruction::filter_points_by_mask(const std::vector<bool>& mask) const {
  if (mask.size() != point_count())
    throw orvane::ContractViolation(
        fmt::format("mask length ({}) must match point count ({})", mask.size(), point_count()));
  const PointSet& ps = point_set;
  ZuvoReconstruction out;
  out.workspace_dir = workspace_dir;
  out.metadata = metadata;
  out.content_hash = content_hash;
  out.image_table = image_table;
  PointSet& os = out.point_set;

  // One list of kept rows drives the selection of the per-point arrays, which keeps them parallel.
  std::vector<std::size_t> kept_points;
  for (std::size_t p = 0; p < mask.size(); ++p)
    if (mask[p]) kept_points.push_back(p);
  os.points.reserve(kept_points.size());
  os.observation_counts.reserve(kept_points.size());
  ORVANE_CHECK(ps.observation_counts.size() == ps.points.size(), "every point has an observation count");
  for (std::size_t p : kept_points) {
    os.points.push_back(ps.points[p]);
    os.observation_counts.push_back(ps.observation_counts[p]);
  }
  if (ps.patch_u_halfvec_xyz) os.patch_u_halfvec_xyz = select_rows(*ps.patch_u_halfvec_xyz, kept_points);
  if (ps.patch_v_halfvec_xyz) os.patch_v_halfvec_xyz = select_rows(*ps.patch_v_halfvec_xyz, kept_points);
  os.patch_bitmaps_y_x_rgba = select_patch_rows_u8(ps.patch_bitmaps_y_x_rgba, kept_points);
  os.normal_confidence = select_normal_confidence(ps.normal_confidence, kept_points);
  if (ps.constraints) os.constraints = ps.constraints->select(kept_points);

  const std::vector<std::uint32_t> point_map = point_map_of(mask);
  // Collects the old rows of the kept observations, so that confidences and sources below are
  // picked in the same order as the observations themselves.
  std::vector<std::size_t> kept_obs;
  kept_obs.reserve(ps.observations.size());
  os.observations.reserve(ps.observations.size());
  for (std::size_t row = 0; row < ps.observations.size(); ++row) {
    const TrackObservation& o = ps.observations[row];
    ORVANE_CHECK(o.point_index < mask.size(), "observation point index is below the point count");
    if (!mask[o.point_index]) continue;
    kept_obs.push_back(row);
    os.observations.push_back({o.image_index, point_map[o.point_index]});
  }
  os.observation_confidence = select_observation_confidence(ps.observation_confidence, kept_obs);
  os.observation_source = select_observation_source(ps.observation_source, kept_obs);
  os.has_normals = ps.has_normals;
  os.omit_patch_bitmaps = ps.omit_patch_bitmaps;
  // Must come last, as it works from the arrays filled above; the observation offsets, for one,
  // are not copied, since rows have shifted.
  out.rebuild_derived_fields();
  return out;
}

FilteredTracks filter_tracks_by_point_mask(const std::vector<bool>& mask,
                                           std::span<const std::uint32_t> images,
                                           std::span<const std::uint32_t> features,
                                           std::span<const std::uint32_t> points) {
  // The point list sets the length, and surplus entries of the other two lists are ignored.
  ORVANE_CHECK(images.size() >= points.size() && features.size() >= points.size(),
               "the image and feature lists cover the point list");
  const std::vector<std::uint32_t> point_map = point_map_of(mask);
  FilteredTracks out;
  out.image_indexes.reserve(points.size());
  out.feature_indexes.reserve(points.size());
  out.point_indexes.reserve(points.size());
  for (std::size_t j = 0; j < points.size(); ++j) {
    const std::uint32_t p = points[j];
    // The range test must come first, because indexing the mask past its end is undefined. With
    // mask {false, true}, points {1, 0, 5} keep just the first entry, renumbered to 0.
    if (p >= mask.size() || !mask[p]) continue;
    out.image_indexes.push_back(images[j]);
    out.feature_indexes.push_back(features[j]);
    out.point_indexes.push_back(point_map[p]);
  }
  return out;
}

}  // namespace orvane_core::reconstruction
