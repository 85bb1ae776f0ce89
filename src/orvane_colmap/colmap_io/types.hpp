#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane_archive_io/archive_io_error.hpp"
#include "orvane_zuvo_format/zuvo_camera.hpp"

namespace orvane_colmap::colmap_io {

using orvane_zuvo_format::NamedParameters;
using orvane_zuvo_format::ZuvoCamera;

// The error of the binary model reader and writer and of the model table. message():
//   Io                "I/O error: " + the system's text
//   FileAccess        operation + " '" + path + "': " + the system's text
//   UnknownModelId    "Unknown camera model ID: " + id
//   UnknownModelName  "Unknown camera model name: " + name
//   InvalidData       "Invalid data: " + sentence
struct ColmapIoError {
  enum class Kind { Io, FileAccess, UnknownModelId, UnknownModelName, InvalidData };
  Kind kind = Kind::Io;
  orvane_archive_io::IoError io;  // Io, FileAccess
  std::string operation;          // FileAccess: "Failed to open file" or "Failed to create file"
  std::string path;               // FileAccess
  std::int32_t model_id = 0;      // UnknownModelId
  std::string text;               // UnknownModelName: the name; InvalidData: the sentence

  static ColmapIoError io_error(orvane_archive_io::IoError e);
  static ColmapIoError file_access(std::string operation, std::string path, orvane_archive_io::IoError e);
  static ColmapIoError unknown_model_id(std::int32_t id);
  static ColmapIoError unknown_model_name(std::string name);
  static ColmapIoError invalid_data(std::string sentence);

  std::string message() const;
};

inline constexpr const char* kFailedToOpenFile = "Failed to open file";
inline constexpr const char* kFailedToCreateFile = "Failed to create file";

// One row of the COLMAP model table.
struct ColmapModel {
  std::string_view name;
  std::int32_t id;
  std::span<const std::string_view> params;  // names in array order
};

// The 11 rows, in id order (there is no id 7).
std::span<const ColmapModel> colmap_models();
// The row of a COLMAP name (exact, case-sensitive) or of an id; nothing when there is none.
const ColmapModel* find_colmap_model(std::string_view name);
const ColmapModel* find_colmap_model(std::int32_t id);

inline constexpr std::string_view kEquidistantFisheye = "EQUIDISTANT_FISHEYE";

// The COLMAP id of a table name or of EQUIDISTANT_FISHEYE (8); UnknownModelName otherwise.
std::expected<std::int32_t, ColmapIoError> colmap_model_id(std::string_view name);
// The parameter count of one of the 11 table names; UnknownModelName otherwise.
std::expected<std::size_t, ColmapIoError> colmap_num_params(std::string_view name);
// The camera's parameters in the table's order. EQUIDISTANT_FISHEYE uses the SIMPLE_RADIAL_FISHEYE row
// with a missing name read as 0; for other models a missing name is InvalidData.
std::expected<std::vector<double>, ColmapIoError> camera_params_to_array(const ZuvoCamera& camera);
// The parameter map of a table name from an array of exactly the row's count.
std::expected<NamedParameters, ColmapIoError> camera_params_from_array(std::string_view name,
                                                                       std::span<const double> values);
// A SIMPLE_RADIAL_FISHEYE whose radial_distortion_k1 equals 0 becomes EQUIDISTANT_FISHEYE without it.
ZuvoCamera claim_native_camera_model(ZuvoCamera camera);

// COLMAP's sensor kinds, stored as i32 codes.
struct ColmapSensorType {
  enum Value : std::int32_t { Camera = 0, Imu = 1 };
  Value value = Camera;

  constexpr ColmapSensorType() = default;
  constexpr ColmapSensorType(Value v) : value(v) {}  // NOLINT: implicit on purpose
  static std::expected<ColmapSensorType, ColmapIoError> from_i32(std::int32_t code);
  constexpr std::int32_t code() const { return static_cast<std::int32_t>(value); }
  constexpr bool operator==(const ColmapSensorType&) const = default;
};

// Quaternion W, X, Y, Z then translation X, Y, Z.
using Pose7 = std::array<double, 7>;

struct ColmapRigSensor {
  ColmapSensorType sensor_type;
  std::uint32_t sensor_id = 0;
  std::optional<Pose7> sensor_from_rig;
  bool operator==(const ColmapRigSensor&) const = default;
};

struct ColmapRig {
  std::uint32_t rig_id = 0;
  std::optional<std::pair<ColmapSensorType, std::uint32_t>> ref_sensor;
  std::vector<ColmapRigSensor> sensors;  // the sensors besides the reference sensor
  bool operator==(const ColmapRig&) const = default;
};

struct ColmapDataId {
  ColmapSensorType sensor_type;
  std::uint32_t sensor_id = 0;
  std::uint64_t data_id = 0;
  bool operator==(const ColmapDataId&) const = default;
};

struct ColmapFrame {
  std::uint32_t frame_id = 0;
  std::uint32_t rig_id = 0;
  Pose7 rig_from_world{1, 0, 0, 0, 0, 0, 0};
  std::vector<ColmapDataId> data_ids;
  bool operator==(const ColmapFrame&) const = default;
};

}  // namespace orvane_colmap::colmap_io
