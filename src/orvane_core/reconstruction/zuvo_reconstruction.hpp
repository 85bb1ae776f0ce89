#pragma once

// The in-memory reconstruction: cameras, posed images, points with their tracks and the observation
// source, plus the lookups derived from the observations.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/reconstruction/feature_map.hpp"
#include "orvane_zuvo_format/zuvo_records.hpp"

namespace orvane_core::reconstruction {

using orvane_zuvo_format::DigestBytes;
using orvane_zuvo_format::NdArray;

// The edge of the stored RGB thumbnails.
inline constexpr std::size_t THUMBNAIL_SIZE = 128;
inline constexpr std::uint32_t kNoImage = 4294967295u;

struct ZuvoImage {
  std::string name;  // relative to the workspace, "/" separated
  std::uint32_t camera_index = 0;
  std::array<double, 4> quaternion_wxyz{1.0, 0.0, 0.0, 0.0};  // world-to-camera rotation R
  std::array<double, 3> translation_xyz{0.0, 0.0, 0.0};       // camera point = R·X + t

  // −Rᵀ·t.
  std::array<double, 3> camera_center() const;
  // Rᵀ, row by row.
  std::array<double, 9> camera_to_world_rotation_flat() const;
  bool operator==(const ZuvoImage&) const = default;
};

struct Point3D {
  std::array<double, 4> position_xyzw{0.0, 0.0, 0.0, 1.0};  // w = 1 finite, w = 0 unit direction
  float error = 0.0f;
  std::array<float, 3> normal{0.0f, 0.0f, 0.0f};
  std::array<std::uint8_t, 3> color_rgb{0, 0, 0};
  bool operator==(const Point3D&) const = default;
};

struct TrackObservation {
  std::uint32_t image_index = 0;
  std::uint32_t point_index = 0;
  bool operator==(const TrackObservation&) const = default;
};

// Each observation names a feature of its image's `.sift` file.
struct SiftFiles {
  std::vector<std::uint32_t> feature_indexes;    // (M)
  std::vector<DigestBytes> feature_tool_hashes;  // (I)
  std::vector<DigestBytes> sift_content_hashes;  // (I)
  std::optional<NdArray<float>> keypoints_xy;    // (M, 2), filled from the `.sift` files
  bool operator==(const SiftFiles&) const = default;
};

// Each observation carries its pixel inline.
struct EmbeddedPatches {
  std::vector<DigestBytes> image_file_hashes;  // (I)
  NdArray<float> keypoints_xy;                 // (M, 2)
  bool operator==(const EmbeddedPatches&) const = default;
};

using ObservationSource = std::variant<SiftFiles, EmbeddedPatches>;

// The wire word of the source: "sift_files" or "embedded_patches".
std::string_view feature_source_name(const ObservationSource& source);
// The inline keypoints of either source, or null.
const NdArray<float>* inline_keypoints(const ObservationSource& source);

// All three or none.
struct PointConstraintColumns {
  std::vector<std::uint8_t> point_constraints;  // 0 free, 1 ranged, 2 held
  std::vector<double> constraint_distances;
  std::vector<std::uint32_t> constraint_reference_images;  // kNoImage for none
  bool operator==(const PointConstraintColumns&) const = default;

  // The rows of the kept points, in the order given.
  PointConstraintColumns select(std::span<const std::size_t> rows) const;
  // Reference images through an old-to-new image map; a point whose reference image is not mapped
  // becomes free (code 0, distance NaN, no reference image).
  void remap_images(std::span<const std::optional<std::uint32_t>> image_map);
};

using SharedU8Array = std::shared_ptr<const NdArray<std::uint8_t>>;

struct ImageTable {
  std::vector<camera::intrinsics::CameraIntrinsics> cameras;
  std::vector<ZuvoImage> images;
  orvane_zuvo_format::DepthStatistics depth_statistics;
  std::vector<std::vector<std::uint32_t>> observed_depth_histogram_counts;  // I lists of B
  std::optional<orvane_zuvo_format::RigFrameData> rig_frame_data;
  SharedU8Array thumbnails_y_x_rgb;  // (I, 128, 128, 3), shared by copies; null when absent

  // Distance of a world point from the mean camera centre (from the origin with no images).
  double placement_scale(const std::array<double, 3>& point) const;
  // The unit world direction of the ray through a pixel of an image, or nothing.
  std::optional<std::array<double, 3>> world_ray(std::uint32_t image_index, double u, double v) const;
  // The camera rule's sentence for the first camera an image is taken through that cannot be computed
  // with, or nothing; a camera no image uses is not looked at.
  std::optional<std::string> unusable_camera() const;
};

struct PointSet {
  std::vector<Point3D> points;
  std::vector<TrackObservation> observations;  // grouped by point, ascending
  std::vector<std::uint32_t> observation_counts;
  std::vector<std::size_t> observation_offsets;  // derived: P + 1 prefix sums
  std::vector<FeatureMap> feature_to_point;      // derived, SiftFiles
  std::vector<std::uint32_t> max_feature_index;  // derived, SiftFiles
  ObservationSource observation_source;
  std::optional<std::vector<std::uint8_t>> normal_confidence;
  std::optional<PointConstraintColumns> constraints;
  std::optional<std::vector<std::uint8_t>> observation_confidence;
  std::optional<NdArray<float>> patch_u_halfvec_xyz;  // (P, 3)
  std::optional<NdArray<float>> patch_v_halfvec_xyz;  // (P, 3)
  SharedU8Array patch_bitmaps_y_x_rgba;               // (P, R, R, 4), shared by copies; null when absent
  std::size_t infinity_point_count = 0;               // derived
  bool omit_patch_bitmaps = false;
  bool has_normals = false;

  // Recomputes the offsets, the feature maps, the largest feature indexes and the count at infinity.
  void rebuild_derived_fields(std::size_t image_count);
  // The row of a point's observation in an image with a feature index; nothing for EmbeddedPatches.
  std::optional<std::size_t> observation_row(std::uint32_t image_index, std::uint32_t point_index,
                                             std::uint32_t feature_index) const;
  // Nothing, or the first sentence about a per-observation or per-image column of the wrong length.
  std::optional<std::string> validate_observation_columns(std::size_t image_count) const;
};

// The failure of an operation that reads `.sift` files, computes with the cameras or can be stopped.
struct ReconstructionError {
  enum class Kind { SiftRead, Invalid, Cancelled, UnusableCamera };
  Kind kind = Kind::Invalid;
  std::filesystem::path path;  // SiftRead
  std::string text;            // SiftRead: the reader's message; Invalid, UnusableCamera: the sentence

  static ReconstructionError sift_read(std::filesystem::path path, std::string message);
  static ReconstructionError invalid(std::string sentence);
  static ReconstructionError unusable_camera(std::string sentence);
  static ReconstructionError cancelled();
  std::string message() const;
};

struct ZuvoReconstruction {
  std::filesystem::path workspace_dir;
  orvane_zuvo_format::ZuvoMetadata metadata;
  orvane_zuvo_format::ContentHash content_hash;
  ImageTable image_table;
  PointSet point_set;

  std::size_t image_count() const { return image_table.images.size(); }
  std::size_t point_count() const { return point_set.points.size(); }
  std::size_t observation_count() const { return point_set.observations.size(); }

  void rebuild_derived_fields() { point_set.rebuild_derived_fields(image_count()); }
  std::optional<std::string> validate_observation_columns() const {
    return point_set.validate_observation_columns(image_count());
  }
  // Nothing, or the first sentence about the constraint columns.
  std::optional<std::string> validate_point_columns() const;
  std::span<const TrackObservation> observations_for_point(std::uint32_t point_index) const;
  // workspace_dir / <name's directory> / feature_prefix_dir / <name's file>.sift. Nothing for a name that
  // is absolute or holds a ".." component, so that no path leads out of the workspace.
  std::optional<std::filesystem::path> sift_path_for_image(std::uint32_t image_index) const;
  // A copy whose content hash is empty.
  ZuvoReconstruction clone_for_edit() const;
  // Every image's camera centre, in image order.
  std::vector<std::array<double, 3>> camera_centers() const;

  // A reconstruction of the chosen images, in the order given, with everything that refers to images
  // renumbered; with drop_orphaned_points the points left without observations go too.
  std::expected<ZuvoReconstruction, ReconstructionError> subset_by_image_indices(
      std::span<const std::uint32_t> image_indices, bool drop_orphaned_points) const;
  // A reconstruction of the points whose mask entry is true, renumbered densely; the mask holds one
  // entry per point.
  ZuvoReconstruction filter_points_by_mask(const std::vector<bool>& mask) const;
};

// P + 1 prefix sums of the counts.
std::vector<std::size_t> compute_observation_offsets(std::span<const std::uint32_t> counts);
// (w, x, y, z) / norm, except that an input within 2^-50 of its normalisation per component is kept.
std::array<double, 4> unit_quaternion_preserving(double w, double x, double y, double z);
// Sixteen bytes from exactly 32 hexadecimal digits (either case), or nothing.
std::optional<DigestBytes> decode_xxh128_hex(std::string_view text);

}  // namespace orvane_core::reconstruction
