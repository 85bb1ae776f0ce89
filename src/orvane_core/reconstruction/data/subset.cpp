// Cutting a reconstruction down to a list of images.

#include <fmt/format.h>

#include "orvane_core/reconstruction/data/row_selection.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::reconstruction {

namespace {

// Picks a per-image column in the order of the selection, so entry j of the result belongs to new
// image j.
template <class T>
std::vector<T> gather(const std::vector<T>& v, std::span<const std::uint32_t> idx) {
  std::vector<T> out;
  out.reserve(idx.size());
  for (std::uint32_t i : idx) {
    ORVANE_CHECK(i < v.size(), "a per-image column covers every image");
    out.push_back(v[i]);
  }
  return out;
}

}  // namespace

// The position of an image in the list becomes its new index. Bad selections and uneven identity
// columns are returned as errors before the result is built; inconsistent observations fail a
// check. When orphaned points are kept, the point numbering stays the same and some points may end
// with no observations.
std::expected<ZuvoReconstruction, ReconstructionError> ZuvoReconstruction::subset_by_image_indices(
    std::span<const std::uint32_t> image_indices, bool drop_orphaned_points) const {
  const std::size_t n_images = image_count();
  // Maps old image numbers to new ones: selecting {3, 1} out of four images gives {none, 1, none,
  // 0}.
  std::vector<std::optional<std::uint32_t>> image_map(n_images);
  for (std::size_t j = 0; j < image_indices.size(); ++j) {
    const std::uint32_t v = image_indices[j];
    if (v >= n_images)
      return std::unexpected(ReconstructionError::invalid(
          fmt::format("image index {} out of bounds (image_count={})", v, n_images)));
    // An old index can map to one new index only, so a repeated image would leave its observations
    // with just one of the copies.
    if (image_map[v])
      return std::unexpected(
          ReconstructionError::invalid(fmt::format("duplicate image index {} in selection", v)));
    image_map[v] = static_cast<std::uint32_t>(j);
  }

  // A per-image identity column that does not cover every image cannot follow the selection. The depth
  // statistics and histograms are measurements: out of step with the images, they are left out instead.
  const auto uneven = [&](const char* what, std::size_t size) {
    return ReconstructionError::invalid(fmt::format(
        "cannot select images: the {} hold {} entries, but the reconstruction has {} images", what, size, n_images));
  };
  if (const auto* s = std::get_if<SiftFiles>(&point_set.observation_source)) {
    if (s->feature_tool_hashes.size() != n_images)
      return std::unexpected(uneven("feature tool hashes", s->feature_tool_hashes.size()));
    if (s->sift_content_hashes.size() != n_images)
      return std::unexpected(uneven(".sift content hashes", s->sift_content_hashes.size()));
  } else if (const auto& e = std::get<EmbeddedPatches>(point_set.observation_source);
             e.image_file_hashes.size() != n_images) {
    return std::unexpected(uneven("image file hashes", e.image_file_hashes.size()));
  }

  ZuvoReconstruction out;
  out.workspace_dir = workspace_dir;
  out.metadata = metadata;
  out.content_hash = content_hash;

  const ImageTable& it = image_table;
  ImageTable& ot = out.image_table;
  ot.cameras = it.cameras;
  ot.images = gather(it.images, image_indices);
  if (it.thumbnails_y_x_rgb) {
    // The helper takes wider row numbers and selects along the first dimension, which for
    // thumbnails is the image.
    std::vector<std::size_t> rows(image_indices.begin(), image_indices.end());
    ot.thumbnails_y_x_rgb = select_patch_rows_u8(it.thumbnails_y_x_rgb, rows);
  }
  // The bucket count is kept even when the per-image statistics are left out.
  ot.depth_statistics.num_histogram_buckets = it.depth_statistics.num_histogram_buckets;
  if (it.depth_statistics.images.size() == n_images)
    ot.depth_statistics.images = gather(it.depth_statistics.images, image_indices);
  if (it.observed_depth_histogram_counts.size() == n_images)
    ot.observed_depth_histogram_counts = gather(it.observed_depth_histogram_counts, image_indices);
  if (it.rig_frame_data) ot.rig_frame_data = subset_rig_frame_data(*it.rig_frame_data, image_indices);

  const PointSet& ps = point_set;
  PointSet& os = out.point_set;
  const std::size_t n_points = point_count();
  // Holds the old row numbers of the surviving observations. Confidences, feature indexes and
  // keypoints are all selected with this list, which keeps them aligned with the new observations.
  std::vector<std::size_t> kept_obs;
  kept_obs.reserve(ps.observations.size());
  os.observations.reserve(ps.observations.size());
  std::vector<std::uint32_t> counts(n_points, 0);
  for (std::size_t row = 0; row < ps.observations.size(); ++row) {
    const TrackObservation& o = ps.observations[row];
    ORVANE_CHECK(o.image_index < n_images, "observation image index is below the image count");
    ORVANE_CHECK(o.point_index < n_points, "observation point index is below the point count");
    if (!image_map[o.image_index]) continue;
    kept_obs.push_back(row);
    // The image number is already new here, but the point number is still the old one until
    // orphaned points are removed below.
    os.observations.push_back({*image_map[o.image_index], o.point_index});
    ++counts[o.point_index];
  }
  os.observation_confidence = select_observation_confidence(ps.observation_confidence, kept_obs);

  if (!drop_orphaned_points) {
    os.points = ps.points;
    // The counts are the recounted ones, since a point may have lost some or all of its
    // observations.
    os.observation_counts = std::move(counts);
    os.normal_confidence = ps.normal_confidence;
    os.constraints = ps.constraints;
    os.patch_u_halfvec_xyz = ps.patch_u_halfvec_xyz;
    os.patch_v_halfvec_xyz = ps.patch_v_halfvec_xyz;
    os.patch_bitmaps_y_x_rgba = ps.patch_bitmaps_y_x_rgba;
  } else {
    // With counts {2, 0, 1} the kept points are {0, 2} and the map is {0, kNoImage, 1}. Points
    // that had no observations to begin with are dropped as well.
    std::vector<std::uint32_t> point_map(n_points, kNoImage);
    std::vector<std::size_t> kept_points;
    for (std::size_t p = 0; p < n_points; ++p) {
      if (counts[p] == 0) continue;
      point_map[p] = static_cast<std::uint32_t>(kept_points.size());
      kept_points.push_back(p);
    }
    // Each observation kept above raised its point's count, so this lookup cannot meet the
    // kNoImage filler.
    for (TrackObservation& o : os.observations) o.point_index = point_map[o.point_index];
    os.points.reserve(kept_points.size());
    os.observation_counts.reserve(kept_points.size());
    for (std::size_t p : kept_points) {
      os.points.push_back(ps.points[p]);
      os.observation_counts.push_back(counts[p]);
    }
    os.normal_confidence = select_normal_confidence(ps.normal_confidence, kept_points);
    if (ps.constraints) os.constraints = ps.constraints->select(kept_points);
    if (ps.patch_u_halfvec_xyz) os.patch_u_halfvec_xyz = select_rows(*ps.patch_u_halfvec_xyz, kept_points);
    if (ps.patch_v_halfvec_xyz) os.patch_v_halfvec_xyz = select_rows(*ps.patch_v_halfvec_xyz, kept_points);
    os.patch_bitmaps_y_x_rgba = select_patch_rows_u8(ps.patch_bitmaps_y_x_rgba, kept_points);
  }
  // Both branches leave constraints that still use the old image numbers, so the translation has
  // to follow them.
  if (os.constraints) os.constraints->remap_images(image_map);

  // select_observation_source would copy the per-image hashes whole; here they must follow the
  // image selection while the feature indexes and keypoints follow the observations.
  if (const auto* s = std::get_if<SiftFiles>(&ps.observation_source)) {
    SiftFiles ns;
    ns.feature_indexes.reserve(kept_obs.size());
    for (std::size_t row : kept_obs) {
      ORVANE_CHECK(row < s->feature_indexes.size(), "feature indexes cover the observations");
      ns.feature_indexes.push_back(s->feature_indexes[row]);
    }
    if (s->keypoints_xy) ns.keypoints_xy = select_rows(*s->keypoints_xy, kept_obs);
    ns.feature_tool_hashes = gather(s->feature_tool_hashes, image_indices);
    ns.sift_content_hashes = gather(s->sift_content_hashes, image_indices);
    os.observation_source = std::move(ns);
  } else {
    const auto& e = std::get<EmbeddedPatches>(ps.observation_source);
    EmbeddedPatches ne;
    ne.keypoints_xy = select_rows(e.keypoints_xy, kept_obs);
    ne.image_file_hashes = gather(e.image_file_hashes, image_indices);
    os.observation_source = std::move(ne);
  }
  os.has_normals = ps.has_normals;
  os.omit_patch_bitmaps = ps.omit_patch_bitmaps;
  // Runs last, when points, observations and images have their final numbering.
  out.rebuild_derived_fields();
  return out;
}

}  // namespace orvane_core::reconstruction
