#pragma once

// The in-memory records of a `.zuvo` reconstruction file and the JSON records stored in it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "orvane_archive_io/digest.hpp"
#include "orvane_archive_io/json_record.hpp"
#include "orvane_archive_io/json_value.hpp"
#include "orvane_archive_io/workspace.hpp"
#include "orvane_zuvo_format/zuvo_camera.hpp"
#include "orvane_zuvo_format/zuvo_lineage.hpp"

namespace orvane_zuvo_format {

// A dense row-major array: `shape` outermost first, `values` holding the product of the shape.
// Writers check the shape against the counts and the value count against the shape.
template <class T>
struct NdArray {
  std::vector<std::size_t> shape;
  std::vector<T> values;

  NdArray() = default;
  NdArray(std::vector<std::size_t> dims, std::vector<T> data)
      : shape(std::move(dims)), values(std::move(data)) {}
  // A zero-filled array of the given shape.
  static NdArray zeros(std::vector<std::size_t> dims) {
    std::size_t n = 1;
    for (std::size_t d : dims) n *= d;
    return NdArray(std::move(dims), std::vector<T>(n, T{}));
  }

  // First dimension (0 for a shape without dimensions).
  std::size_t rows() const { return shape.empty() ? 0 : shape[0]; }
  // Product of the shape's dimensions; nullopt on overflow. An empty shape counts 0 elements.
  std::optional<std::size_t> shape_element_count() const {
    if (shape.empty()) return std::size_t{0};
    std::size_t n = 1;
    for (std::size_t d : shape) {
      if (d != 0 && n > SIZE_MAX / d) return std::nullopt;
      n *= d;
    }
    return n;
  }
  // True when `values` holds exactly the elements the shape names.
  bool consistent() const {
    auto n = shape_element_count();
    return n && *n == values.size();
  }
  bool has_shape(std::initializer_list<std::size_t> dims) const {
    return shape.size() == dims.size() && std::equal(shape.begin(), shape.end(), dims.begin());
  }

  bool operator==(const NdArray&) const = default;
};

using orvane_archive_io::DigestBytes;  // one 128-bit digest, most significant byte first

// The "reference image" of every point that is not measured from an image.
inline constexpr std::uint32_t kNoReferenceImage = 4294967295u;

inline constexpr std::string_view kSiftFiles = "sift_files";
inline constexpr std::string_view kEmbeddedPatches = "embedded_patches";

// "sift_files".
std::string default_feature_source();

// ---- JSON records ----

// The top-level metadata (metadata.json).
struct ZuvoMetadata {
  std::uint32_t version = 0;
  std::string operation;
  std::string tool;
  std::string tool_version;
  orvane_archive_io::JsonValue tool_options = orvane_archive_io::JsonValue::object();
  orvane_archive_io::WorkspaceMetadata workspace;
  std::string timestamp;  // "" when missing; left out when empty
  std::uint32_t image_count = 0;
  std::uint32_t point_count = 0;  // also read from "points3d_count"
  std::uint32_t infinity_point_count = 0;
  std::uint32_t observation_count = 0;
  std::uint32_t camera_count = 0;
  std::optional<std::uint32_t> rig_count;
  std::optional<std::uint32_t> sensor_count;
  std::optional<std::uint32_t> frame_count;
  std::optional<std::string> world_space_unit;
  std::string feature_source = std::string(kSiftFiles);
  std::vector<LineageEntry> lineage;  // left out when empty

  bool operator==(const ZuvoMetadata&) const = default;
};

// The digests of content_hash.json, each 32 lower-case hexadecimal digits.
struct ContentHash {
  std::string metadata_xxh128;
  std::string cameras_xxh128;
  std::optional<std::string> rigs_xxh128;
  std::optional<std::string> frames_xxh128;
  std::string images_xxh128;
  std::string points3d_xxh128;
  std::string tracks_xxh128;
  std::optional<std::string> derived_xxh128;
  std::string content_xxh128;

  bool operator==(const ContentHash&) const = default;
};

// written.json: the time of the write.
struct WriteRecord {
  std::string timestamp;
  bool operator==(const WriteRecord&) const = default;
};

struct RigDefinition {
  std::string name;
  std::uint32_t sensor_count = 0;
  std::uint32_t sensor_offset = 0;  // row of the rig's first sensor in the sensor columns
  std::string ref_sensor_name;
  std::vector<std::string> sensor_names;
  bool operator==(const RigDefinition&) const = default;
};

struct RigsMetadata {
  std::uint32_t rig_count = 0;
  std::uint32_t sensor_count = 0;
  std::vector<RigDefinition> rigs;
  bool operator==(const RigsMetadata&) const = default;
};

struct FramesMetadata {
  std::uint32_t frame_count = 0;
  bool operator==(const FramesMetadata&) const = default;
};

// Depth values of one image's observed points in front of its camera; absent values write null.
struct ObservedDepthStats {
  std::uint32_t count = 0;
  std::uint32_t infinity_count = 0;  // 0 when missing
  std::optional<double> min_z;
  std::optional<double> max_z;
  std::optional<double> median_z;
  std::optional<double> mean_z;
  bool operator==(const ObservedDepthStats&) const = default;
};

struct ImageDepthStats {
  std::optional<double> histogram_min_z;
  std::optional<double> histogram_max_z;
  ObservedDepthStats observed;
  bool operator==(const ImageDepthStats&) const = default;
};

struct DepthStatistics {
  std::uint32_t num_histogram_buckets = 0;
  std::vector<ImageDepthStats> images;
  bool operator==(const DepthStatistics&) const = default;
};

// ---- columns ----

// Rigs, sensors and frames. S sensors, F frames, N images.
struct RigFrameData {
  RigsMetadata rigs_metadata;
  std::vector<std::uint32_t> sensor_camera_indexes;  // (S)
  NdArray<double> sensor_quaternions_wxyz;           // (S, 4)
  NdArray<double> sensor_translations_xyz;           // (S, 3)
  FramesMetadata frames_metadata;
  std::vector<std::uint32_t> rig_indexes;           // (F)
  std::vector<std::uint32_t> image_sensor_indexes;  // (N)
  std::vector<std::uint32_t> image_frame_indexes;   // (N)
  bool operator==(const RigFrameData&) const = default;
};

// The kind of a point's constraint; the value is its canonical code.
enum class PointConstraint : std::uint8_t { Free = 0, Ranged = 1, Held = 2 };

// "free", "ranged", "held".
std::string_view legend_name(PointConstraint kind);
inline constexpr std::uint8_t canonical_code(PointConstraint kind) { return static_cast<std::uint8_t>(kind); }
// The canonical legend [free, ranged, held]: position k is the kind of canonical code k.
inline constexpr PointConstraint kCanonicalLegend[3] = {PointConstraint::Free, PointConstraint::Ranged,
                                                        PointConstraint::Held};

// A whole reconstruction. N images, P points, M observations, C cameras, B histogram buckets,
// R patch-bitmap side. Optional columns are present with the shape given or absent.
struct ZuvoData {
  std::optional<std::filesystem::path> workspace_dir;  // found on reading; not used by the writer
  ZuvoMetadata metadata;
  ContentHash content_hash;  // as stored; the writer computes new digests
  std::vector<ZuvoCamera> cameras;
  std::optional<RigFrameData> rig_frame_data;

  // images
  std::vector<std::string> image_names;                         // (N)
  std::vector<std::uint32_t> camera_indexes;                    // (N)
  NdArray<double> quaternions_wxyz;                             // (N, 4) world-to-camera, W X Y Z
  NdArray<double> translations_xyz;                             // (N, 3)
  std::optional<std::vector<DigestBytes>> feature_tool_hashes;  // (N) "sift_files"
  std::optional<std::vector<DigestBytes>> sift_content_hashes;  // (N) "sift_files"
  std::optional<std::vector<DigestBytes>> image_file_hashes;    // (N) "embedded_patches"
  std::optional<NdArray<std::uint8_t>> thumbnails_y_x_rgb;      // (N, 128, 128, 3)

  // points
  NdArray<double> positions_xyzw;                                         // (P, 4); w = 0 at infinity
  NdArray<std::uint8_t> colors_rgb;                                       // (P, 3)
  std::vector<float> reprojection_errors;                                 // (P)
  std::optional<NdArray<float>> normals_xyz;                              // (P, 3)
  std::optional<std::vector<std::uint8_t>> normal_confidence;             // (P), needs normals
  std::optional<std::vector<std::uint8_t>> point_constraints;             // (P) canonical codes
  std::optional<std::vector<double>> constraint_distances;                // (P)
  std::optional<std::vector<std::uint32_t>> constraint_reference_images;  // (P)
  std::optional<NdArray<float>> patch_u_halfvec_xyz;                      // (P, 3)
  std::optional<NdArray<float>> patch_v_halfvec_xyz;                      // (P, 3)
  std::optional<NdArray<std::uint8_t>> patch_bitmaps_y_x_rgba;            // (P, R, R, 4)

  // observations, sorted by point then image in written files
  std::vector<std::uint32_t> image_indexes;                         // (M)
  std::optional<std::vector<std::uint32_t>> feature_indexes;        // (M)
  std::optional<NdArray<float>> keypoints_xy;                       // (M, 2) pixels
  std::optional<std::vector<std::uint8_t>> observation_confidence;  // (M)
  std::vector<std::uint32_t> point_indexes;                         // (M)
  std::vector<std::uint32_t> observation_counts;                    // (P)

  // derived
  DepthStatistics depth_statistics;
  NdArray<std::uint32_t> observed_depth_histogram_counts;  // (N, B)

  bool operator==(const ZuvoData&) const = default;
};

}  // namespace orvane_zuvo_format

// ---- JSON forms ----

namespace orvane_archive_io {

template <>
struct JsonRecord<orvane_zuvo_format::ZuvoCamera> {
  using R = orvane_zuvo_format::ZuvoCamera;
  static constexpr std::string_view name = "ZuvoCamera";
  static constexpr auto fields =
      std::tuple{json_field("model", &R::model), json_field("width", &R::width),
                 json_field("height", &R::height), json_field("parameters", &R::parameters)};
};

template <>
struct JsonRecord<orvane_zuvo_format::ZuvoMetadata> {
  using R = orvane_zuvo_format::ZuvoMetadata;
  static constexpr std::string_view name = "ZuvoMetadata";
  static constexpr auto fields = std::tuple{
      json_field("version", &R::version),
      json_field("operation", &R::operation),
      json_field("tool", &R::tool),
      json_field("tool_version", &R::tool_version),
      json_field("tool_options", &R::tool_options),
      json_field("workspace", &R::workspace),
      json_field("timestamp", &R::timestamp).or_default().omit_when(json_omit_empty<std::string>),
      json_field("image_count", &R::image_count),
      json_field("point_count", &R::point_count).also_reads("points3d_count"),
      json_field("infinity_point_count", &R::infinity_point_count).or_default(),
      json_field("observation_count", &R::observation_count),
      json_field("camera_count", &R::camera_count),
      json_field("rig_count", &R::rig_count).omit_when(json_omit_absent<std::uint32_t>),
      json_field("sensor_count", &R::sensor_count).omit_when(json_omit_absent<std::uint32_t>),
      json_field("frame_count", &R::frame_count).omit_when(json_omit_absent<std::uint32_t>),
      json_field("world_space_unit", &R::world_space_unit).omit_when(json_omit_absent<std::string>),
      json_field("feature_source", &R::feature_source).or_default(),
      json_field("lineage", &R::lineage)
          .or_default()
          .omit_when(json_omit_empty<std::vector<orvane_zuvo_format::LineageEntry>>)};
};

template <>
struct JsonRecord<orvane_zuvo_format::ContentHash> {
  using R = orvane_zuvo_format::ContentHash;
  static constexpr std::string_view name = "ContentHash";
  static constexpr auto fields =
      std::tuple{json_field("metadata_xxh128", &R::metadata_xxh128),
                 json_field("cameras_xxh128", &R::cameras_xxh128),
                 json_field("rigs_xxh128", &R::rigs_xxh128).omit_when(json_omit_absent<std::string>),
                 json_field("frames_xxh128", &R::frames_xxh128).omit_when(json_omit_absent<std::string>),
                 json_field("images_xxh128", &R::images_xxh128),
                 json_field("points3d_xxh128", &R::points3d_xxh128),
                 json_field("tracks_xxh128", &R::tracks_xxh128),
                 json_field("derived_xxh128", &R::derived_xxh128).omit_when(json_omit_absent<std::string>),
                 json_field("content_xxh128", &R::content_xxh128)};
};

template <>
struct JsonRecord<orvane_zuvo_format::WriteRecord> {
  static constexpr std::string_view name = "WriteRecord";
  static constexpr auto fields =
      std::tuple{json_field("timestamp", &orvane_zuvo_format::WriteRecord::timestamp)};
};

template <>
struct JsonRecord<orvane_zuvo_format::RigDefinition> {
  using R = orvane_zuvo_format::RigDefinition;
  static constexpr std::string_view name = "RigDefinition";
  static constexpr auto fields = std::tuple{
      json_field("name", &R::name), json_field("sensor_count", &R::sensor_count),
      json_field("sensor_offset", &R::sensor_offset), json_field("ref_sensor_name", &R::ref_sensor_name),
      json_field("sensor_names", &R::sensor_names)};
};

template <>
struct JsonRecord<orvane_zuvo_format::RigsMetadata> {
  using R = orvane_zuvo_format::RigsMetadata;
  static constexpr std::string_view name = "RigsMetadata";
  static constexpr auto fields =
      std::tuple{json_field("rig_count", &R::rig_count), json_field("sensor_count", &R::sensor_count),
                 json_field("rigs", &R::rigs)};
};

template <>
struct JsonRecord<orvane_zuvo_format::FramesMetadata> {
  static constexpr std::string_view name = "FramesMetadata";
  static constexpr auto fields =
      std::tuple{json_field("frame_count", &orvane_zuvo_format::FramesMetadata::frame_count)};
};

template <>
struct JsonRecord<orvane_zuvo_format::ObservedDepthStats> {
  using R = orvane_zuvo_format::ObservedDepthStats;
  static constexpr std::string_view name = "ObservedDepthStats";
  static constexpr auto fields = std::tuple{
      json_field("count", &R::count),       json_field("infinity_count", &R::infinity_count).or_default(),
      json_field("min_z", &R::min_z),       json_field("max_z", &R::max_z),
      json_field("median_z", &R::median_z), json_field("mean_z", &R::mean_z)};
};

template <>
struct JsonRecord<orvane_zuvo_format::ImageDepthStats> {
  using R = orvane_zuvo_format::ImageDepthStats;
  static constexpr std::string_view name = "ImageDepthStats";
  static constexpr auto fields =
      std::tuple{json_field("histogram_min_z", &R::histogram_min_z),
                 json_field("histogram_max_z", &R::histogram_max_z), json_field("observed", &R::observed)};
};

template <>
struct JsonRecord<orvane_zuvo_format::DepthStatistics> {
  using R = orvane_zuvo_format::DepthStatistics;
  static constexpr std::string_view name = "DepthStatistics";
  static constexpr auto fields = std::tuple{json_field("num_histogram_buckets", &R::num_histogram_buckets),
                                            json_field("images", &R::images)};
};

}  // namespace orvane_archive_io
