#pragma once

// The in-memory camera rig and the layout of a `.camrig` file: seven entries, written in this order,
//   1 "metadata.json.zst"                       CamRigMetadata
//   2 "cameras/metadata.json.zst"               [CamRigCamera, ...]
//   3 "sensors/image_file_patterns.json.zst"    [pattern, ...] or [] for a geometry-only rig
//   4 "sensors/camera_indexes.<S>.uint32.zst"   S camera indexes
//   5 "sensors/quaternions_wxyz.<S>.4.float64.zst"
//   6 "sensors/translations_xyz.<S>.3.float64.zst"
//   7 "content_hash.json.zst"                   CamRigContentHash
// with S the sensor count in decimal.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane_archive_io/json_value.hpp"
#include "orvane_camrig_format/camrig_error.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_camrig_format {

// The format version written; versions kCamRigMinVersion to kCamRigVersion are read.
inline constexpr std::uint32_t kCamRigVersion = 2;
inline constexpr std::uint32_t kCamRigMinVersion = 1;
// The rig type whose version-1 poses keep their rig (sphere) frame on conversion.
inline constexpr std::string_view kSphericalTilesRigType = "spherical_tiles";
inline constexpr int kDefaultZstdLevel = 3;

inline constexpr std::string_view kMetadataEntry = "metadata.json.zst";
inline constexpr std::string_view kCamerasEntry = "cameras/metadata.json.zst";
inline constexpr std::string_view kImagePatternsEntry = "sensors/image_file_patterns.json.zst";
inline constexpr std::string_view kContentHashEntry = "content_hash.json.zst";
// "sensors/camera_indexes.<S>.uint32.zst".
std::string camera_indexes_entry(std::uint64_t sensor_count);
// "sensors/quaternions_wxyz.<S>.4.float64.zst".
std::string quaternions_entry(std::uint64_t sensor_count);
// "sensors/translations_xyz.<S>.3.float64.zst".
std::string translations_entry(std::uint64_t sensor_count);

// The record of "metadata.json.zst".
struct CamRigMetadata {
  std::uint32_t version = kCamRigVersion;
  std::string name;
  std::uint32_t sensor_count = 0;
  std::uint32_t camera_count = 0;
  std::string rig_type;                         // a hint; only "spherical_tiles" is treated specially
  orvane_archive_io::JsonValue rig_attributes;  // free-form

  friend bool operator==(const CamRigMetadata&, const CamRigMetadata&) = default;
};

// One camera: model name (stored unchecked), image size and parameters by name.
struct CamRigCamera {
  std::string model;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::map<std::string, double> parameters;

  friend bool operator==(const CamRigCamera&, const CamRigCamera&) = default;
};

// The record of "content_hash.json.zst": XXH3-128 digests as 32 lower-case hex digits.
struct CamRigContentHash {
  std::string metadata_xxh128;  // of the metadata entry's JSON text
  std::string content_xxh128;   // section digest of entries 1 to 6, in file order

  friend bool operator==(const CamRigContentHash&, const CamRigContentHash&) = default;
};

// A row-major array of doubles with its shape; values().size() is always rows() * cols().
class RowMajorArray {
 public:
  RowMajorArray() = default;
  // A rows × cols array of zeros.
  RowMajorArray(std::size_t rows, std::size_t cols);
  // Takes `values` as rows × cols; a contract violation when the sizes disagree.
  RowMajorArray(std::size_t rows, std::size_t cols, std::vector<double> values);

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::array<std::size_t, 2> shape() const { return {rows_, cols_}; }
  std::span<const double> values() const { return values_; }
  std::span<double> values() { return values_; }
  std::span<const double> row(std::size_t r) const {
    return std::span<const double>(values_).subspan(r * cols_, cols_);
  }
  std::span<double> row(std::size_t r) { return std::span<double>(values_).subspan(r * cols_, cols_); }
  double operator()(std::size_t r, std::size_t c) const { return values_[r * cols_ + c]; }
  double& operator()(std::size_t r, std::size_t c) { return values_[r * cols_ + c]; }

  friend bool operator==(const RowMajorArray&, const RowMajorArray&) = default;

 private:
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::vector<double> values_;
};

// One whole rig with S sensors and C cameras. A sensor's pose is sensor-from-rig: a rig point p lies
// at R(q)·p + t in the sensor's camera frame, which (from version 2 on) looks along −Z.
struct CamRigData {
  CamRigMetadata metadata;
  CamRigContentHash content_hash;                  // as read; the writer computes fresh digests
  std::vector<CamRigCamera> cameras;               // C cameras, shared by any number of sensors
  std::vector<std::string> sensor_image_patterns;  // empty (geometry only) or one per sensor
  std::vector<std::uint32_t> camera_indexes;       // per sensor, its camera; length S
  RowMajorArray quaternions_wxyz;                  // S × 4, unit quaternions (w, x, y, z)
  RowMajorArray translations_xyz;                  // S × 3

  // The structural rules, in order; the first broken one as InvalidFormat or ShapeMismatch.
  std::expected<void, CamRigError> validate() const;

  // Hands f(std::array<double, 4>& q_wxyz, std::array<double, 3>& t_xyz) a copy of each sensor's
  // pose in sensor order and writes both back. The arrays must have S rows of 4 and of 3.
  template <class F>
  void map_sensor_poses(F&& f);

  friend bool operator==(const CamRigData&, const CamRigData&) = default;
};

template <class F>
void CamRigData::map_sensor_poses(F&& f) {
  const std::size_t n = camera_indexes.size();
  ORVANE_CHECK(quaternions_wxyz.rows() == n && quaternions_wxyz.cols() == 4 && translations_xyz.rows() == n &&
                   translations_xyz.cols() == 3,
               "map_sensor_poses needs S x 4 quaternions and S x 3 translations");
  for (std::size_t i = 0; i < n; ++i) {
    std::array<double, 4> q{quaternions_wxyz(i, 0), quaternions_wxyz(i, 1), quaternions_wxyz(i, 2),
                            quaternions_wxyz(i, 3)};
    std::array<double, 3> t{translations_xyz(i, 0), translations_xyz(i, 1), translations_xyz(i, 2)};
    f(q, t);
    for (std::size_t c = 0; c < 4; ++c) quaternions_wxyz(i, c) = q[c];
    for (std::size_t c = 0; c < 3; ++c) translations_xyz(i, c) = t[c];
  }
}

}  // namespace orvane_camrig_format
