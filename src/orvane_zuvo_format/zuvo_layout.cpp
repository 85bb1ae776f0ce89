/*
 * Builds the names under which array columns are stored, by handing a path, a shape and an element
 * type to array_entry_name. Since shape and type are part of the name, a wrong count, dimension or
 * type names a different entry. Code that writes a column and code that looks it up must therefore
 * agree on the counts. The first four functions also choose between an older and a current form.
 */
#include "orvane_zuvo_format/zuvo_layout.hpp"

#include "orvane_archive_io/entry_name.hpp"

namespace orvane_zuvo_format::entries {
namespace {
using orvane_archive_io::array_entry_name;
using T = orvane_archive_io::ElementType;
}  // namespace

// Both name and width depend on the form: for five points the current name is
// points3d/positions_xyzw.5.4.float64.zst and the older one
// points3d/positions_xyz.5.3.float64.zst. A reader has to switch its column count along with this
// flag.
std::string points3d_positions(bool older_form, std::uint64_t p) {
  return older_form ? array_entry_name("points3d/positions_xyz", {p, 3}, T::float64)
                    : array_entry_name("points3d/positions_xyzw", {p, 4}, T::float64);
}
// Only the path differs; shape and type are the same in both forms. By the version constants in
// the header, the switch comes one version later than for positions, so a version 2 file has
// current positions but older normals.
std::string points3d_normals(bool older_form, std::uint64_t p) {
  return array_entry_name(older_form ? "points3d/estimated_normals_xyz" : "points3d/normals_xyz", {p, 3},
                          T::float32);
}
std::string tracks_point_indexes(bool older_form, std::uint64_t m) {
  return array_entry_name(older_form ? "tracks/points3d_indexes" : "tracks/point_indexes", {m}, T::uint32);
}
// Here the older form lies in another section, images/ instead of derived/. The bucket count b is
// part of the name, so it must be known before the entry can be looked up.
std::string observed_depth_histogram_counts(bool older_form, std::uint64_t n, std::uint64_t b) {
  return array_entry_name(
      older_form ? "images/observed_depth_histogram_counts" : "derived/observed_depth_histogram_counts",
      {n, b}, T::uint32);
}
// The literal 128s must stay equal to kThumbnailSide.
std::string images_thumbnails_y_x_rgb(std::uint64_t n) {
  return array_entry_name("images/thumbnails_y_x_rgb", {n, 128, 128, 3}, T::uint8);
}
// r is used for both sides, so the bitmaps are square and share one size across all points.
std::string points3d_patch_bitmaps_y_x_rgba(std::uint64_t p, std::uint64_t r) {
  return array_entry_name("points3d/patch_bitmaps_y_x_rgba", {p, r, r, 4}, T::uint8);
}

std::string rigs_sensor_camera_indexes(std::uint64_t s) {
  return array_entry_name("rigs/sensor_camera_indexes", {s}, T::uint32);
}
std::string rigs_sensor_quaternions_wxyz(std::uint64_t s) {
  return array_entry_name("rigs/sensor_quaternions_wxyz", {s, 4}, T::float64);
}
std::string rigs_sensor_translations_xyz(std::uint64_t s) {
  return array_entry_name("rigs/sensor_translations_xyz", {s, 3}, T::float64);
}
std::string frames_image_frame_indexes(std::uint64_t n) {
  return array_entry_name("frames/image_frame_indexes", {n}, T::uint32);
}
std::string frames_image_sensor_indexes(std::uint64_t n) {
  return array_entry_name("frames/image_sensor_indexes", {n}, T::uint32);
}
// Sized by f, unlike the two image columns above, which are sized by n.
std::string frames_rig_indexes(std::uint64_t f) {
  return array_entry_name("frames/rig_indexes", {f}, T::uint32);
}
std::string images_camera_indexes(std::uint64_t n) {
  return array_entry_name("images/camera_indexes", {n}, T::uint32);
}
// A hash is one uint128 element, so the shape is {n} with no separate byte dimension.
std::string images_feature_tool_hashes(std::uint64_t n) {
  return array_entry_name("images/feature_tool_hashes", {n}, T::uint128);
}
std::string images_image_file_hashes(std::uint64_t n) {
  return array_entry_name("images/image_file_hashes", {n}, T::uint128);
}
std::string images_quaternions_wxyz(std::uint64_t n) {
  return array_entry_name("images/quaternions_wxyz", {n, 4}, T::float64);
}
std::string images_sift_content_hashes(std::uint64_t n) {
  return array_entry_name("images/sift_content_hashes", {n}, T::uint128);
}
std::string images_translations_xyz(std::uint64_t n) {
  return array_entry_name("images/translations_xyz", {n, 3}, T::float64);
}
std::string points3d_colors_rgb(std::uint64_t p) {
  return array_entry_name("points3d/colors_rgb", {p, 3}, T::uint8);
}
std::string points3d_constraint_distances(std::uint64_t p) {
  return array_entry_name("points3d/constraint_distances", {p}, T::float64);
}
std::string points3d_constraint_reference_images(std::uint64_t p) {
  return array_entry_name("points3d/constraint_reference_images", {p}, T::uint32);
}
std::string points3d_normal_confidence(std::uint64_t p) {
  return array_entry_name("points3d/normal_confidence", {p}, T::uint8);
}
std::string points3d_patch_u_halfvec_xyz(std::uint64_t p) {
  return array_entry_name("points3d/patch_u_halfvec_xyz", {p, 3}, T::float32);
}
std::string points3d_patch_v_halfvec_xyz(std::uint64_t p) {
  return array_entry_name("points3d/patch_v_halfvec_xyz", {p, 3}, T::float32);
}
std::string points3d_point_constraints(std::uint64_t p) {
  return array_entry_name("points3d/point_constraints", {p}, T::uint8);
}
std::string points3d_reprojection_errors(std::uint64_t p) {
  return array_entry_name("points3d/reprojection_errors", {p}, T::float32);
}
std::string tracks_feature_indexes(std::uint64_t m) {
  return array_entry_name("tracks/feature_indexes", {m}, T::uint32);
}
std::string tracks_image_indexes(std::uint64_t m) {
  return array_entry_name("tracks/image_indexes", {m}, T::uint32);
}
std::string tracks_keypoints_xy(std::uint64_t m) {
  return array_entry_name("tracks/keypoints_xy", {m, 2}, T::float32);
}
std::string tracks_observation_confidence(std::uint64_t m) {
  return array_entry_name("tracks/observation_confidence", {m}, T::uint8);
}
// Takes the point count, while the other tracks columns take m: it holds one value per point.
std::string tracks_observation_counts(std::uint64_t p) {
  return array_entry_name("tracks/observation_counts", {p}, T::uint32);
}

}  // namespace orvane_zuvo_format::entries
