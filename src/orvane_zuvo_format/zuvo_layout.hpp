#pragma once

// Where each record and column of a `.zuvo` file is stored: format version, fixed sizes and the
// entry names. Array names carry their shape: "<section>/<field>.<d0>.<d1>....<type>.zst".

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane_zuvo_format {

// The format version the writer produces; the reader accepts 0 to this.
inline constexpr std::uint32_t kZuvoFormatVersion = 11;
// Thumbnails are always 128 x 128 RGB.
inline constexpr std::uint32_t kThumbnailSide = 128;
// Buckets of a computed depth histogram.
inline constexpr std::uint32_t kDepthHistogramBuckets = 128;
// zstd level of every entry unless the caller chooses another.
inline constexpr int kDefaultZstdLevel = 3;
// First version that keeps the depth statistics under "derived/" (older ones under "images/").
inline constexpr std::uint32_t kFirstDerivedSectionVersion = 10;
// First version with homogeneous positions and "tracks/point_indexes" (older: positions_xyz,
// points3d_indexes).
inline constexpr std::uint32_t kFirstHomogeneousVersion = 2;
// First version with "points3d/normals_xyz" behind has_normals (older: estimated_normals_xyz, always).
inline constexpr std::uint32_t kFirstOptionalNormalsVersion = 3;

namespace entries {

// Fixed names.
inline constexpr std::string_view kWritten = "written.json.zst";
inline constexpr std::string_view kMetadata = "metadata.json.zst";
inline constexpr std::string_view kCamerasMetadata = "cameras/metadata.json.zst";
inline constexpr std::string_view kRigsMetadata = "rigs/metadata.json.zst";
inline constexpr std::string_view kFramesMetadata = "frames/metadata.json.zst";
inline constexpr std::string_view kDerivedDepthStatistics = "derived/depth_statistics.json.zst";
inline constexpr std::string_view kImagesDepthStatistics =
    "images/depth_statistics.json.zst";  // before version 10
inline constexpr std::string_view kImagesMetadata = "images/metadata.json.zst";
inline constexpr std::string_view kImagesNames = "images/names.json.zst";
inline constexpr std::string_view kPoints3dMetadata = "points3d/metadata.json.zst";
inline constexpr std::string_view kTracksMetadata = "tracks/metadata.json.zst";
inline constexpr std::string_view kContentHash = "content_hash.json.zst";
// Prefix of every frames-section entry.
inline constexpr std::string_view kFramesPrefix = "frames/";

// Builders whose name has an older form (`older_form` set).
// points3d/positions_xyzw.{P}.4.float64.zst | points3d/positions_xyz.{P}.3.float64.zst
std::string points3d_positions(bool older_form, std::uint64_t p);
// points3d/normals_xyz.{P}.3.float32.zst | points3d/estimated_normals_xyz.{P}.3.float32.zst
std::string points3d_normals(bool older_form, std::uint64_t p);
// tracks/point_indexes.{M}.uint32.zst | tracks/points3d_indexes.{M}.uint32.zst
std::string tracks_point_indexes(bool older_form, std::uint64_t m);
// derived/observed_depth_histogram_counts.{N}.{B}.uint32.zst |
// images/observed_depth_histogram_counts.{N}.{B}.uint32.zst
std::string observed_depth_histogram_counts(bool older_form, std::uint64_t n, std::uint64_t b);
// images/thumbnails_y_x_rgb.{N}.128.128.3.uint8.zst
std::string images_thumbnails_y_x_rgb(std::uint64_t n);
// points3d/patch_bitmaps_y_x_rgba.{P}.{R}.{R}.4.uint8.zst
std::string points3d_patch_bitmaps_y_x_rgba(std::uint64_t p, std::uint64_t r);

// Single-count names, in write order.
std::string rigs_sensor_camera_indexes(std::uint64_t s);     // rigs/sensor_camera_indexes.{S}.uint32.zst
std::string rigs_sensor_quaternions_wxyz(std::uint64_t s);   // rigs/sensor_quaternions_wxyz.{S}.4.float64.zst
std::string rigs_sensor_translations_xyz(std::uint64_t s);   // rigs/sensor_translations_xyz.{S}.3.float64.zst
std::string frames_image_frame_indexes(std::uint64_t n);     // frames/image_frame_indexes.{N}.uint32.zst
std::string frames_image_sensor_indexes(std::uint64_t n);    // frames/image_sensor_indexes.{N}.uint32.zst
std::string frames_rig_indexes(std::uint64_t f);             // frames/rig_indexes.{F}.uint32.zst
std::string images_camera_indexes(std::uint64_t n);          // images/camera_indexes.{N}.uint32.zst
std::string images_feature_tool_hashes(std::uint64_t n);     // images/feature_tool_hashes.{N}.uint128.zst
std::string images_image_file_hashes(std::uint64_t n);       // images/image_file_hashes.{N}.uint128.zst
std::string images_quaternions_wxyz(std::uint64_t n);        // images/quaternions_wxyz.{N}.4.float64.zst
std::string images_sift_content_hashes(std::uint64_t n);     // images/sift_content_hashes.{N}.uint128.zst
std::string images_translations_xyz(std::uint64_t n);        // images/translations_xyz.{N}.3.float64.zst
std::string points3d_colors_rgb(std::uint64_t p);            // points3d/colors_rgb.{P}.3.uint8.zst
std::string points3d_constraint_distances(std::uint64_t p);  // points3d/constraint_distances.{P}.float64.zst
std::string points3d_constraint_reference_images(
    std::uint64_t p);  // points3d/constraint_reference_images.{P}.uint32.zst
std::string points3d_normal_confidence(std::uint64_t p);     // points3d/normal_confidence.{P}.uint8.zst
std::string points3d_patch_u_halfvec_xyz(std::uint64_t p);   // points3d/patch_u_halfvec_xyz.{P}.3.float32.zst
std::string points3d_patch_v_halfvec_xyz(std::uint64_t p);   // points3d/patch_v_halfvec_xyz.{P}.3.float32.zst
std::string points3d_point_constraints(std::uint64_t p);     // points3d/point_constraints.{P}.uint8.zst
std::string points3d_reprojection_errors(std::uint64_t p);   // points3d/reprojection_errors.{P}.float32.zst
std::string tracks_feature_indexes(std::uint64_t m);         // tracks/feature_indexes.{M}.uint32.zst
std::string tracks_image_indexes(std::uint64_t m);           // tracks/image_indexes.{M}.uint32.zst
std::string tracks_keypoints_xy(std::uint64_t m);            // tracks/keypoints_xy.{M}.2.float32.zst
std::string tracks_observation_confidence(std::uint64_t m);  // tracks/observation_confidence.{M}.uint8.zst
std::string tracks_observation_counts(std::uint64_t p);      // tracks/observation_counts.{P}.uint32.zst

}  // namespace entries
}  // namespace orvane_zuvo_format
