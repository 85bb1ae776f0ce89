/*
 * Holds the fixed table that maps camera model names and ids to ordered parameter names, and
 * converts camera parameters between name-keyed maps and flat arrays by walking a table row. A
 * name is resolved to its row first, then the row's order decides which array slot belongs to
 * which parameter. One extra model name, EQUIDISTANT_FISHEYE, has no row and is mapped onto the
 * SIMPLE_RADIAL_FISHEYE row when going to ids or arrays. Failures come back as error values built
 * by small factories whose text is formatted only when message() is called.
 */
#include "orvane_colmap/colmap_io/types.hpp"

#include <fmt/format.h>

namespace orvane_colmap::colmap_io {

namespace {

using P = std::string_view;
// The order inside these lists is the data format: position i names element i of the parameter
// array. Swapping two names would still compile but would silently assign values to the wrong
// parameters.
constexpr P kSimplePinhole[] = {"focal_length", "principal_point_x", "principal_point_y"};
constexpr P kPinhole[] = {"focal_length_x", "focal_length_y", "principal_point_x", "principal_point_y"};
constexpr P kSimpleRadial[] = {"focal_length", "principal_point_x", "principal_point_y",
                               "radial_distortion_k1"};
constexpr P kRadial[] = {"focal_length", "principal_point_x", "principal_point_y", "radial_distortion_k1",
                         "radial_distortion_k2"};
constexpr P kOpencv[] = {"focal_length_x",           "focal_length_y",          "principal_point_x",
                         "principal_point_y",        "radial_distortion_k1",    "radial_distortion_k2",
                         "tangential_distortion_p1", "tangential_distortion_p2"};
constexpr P kOpencvFisheye[] = {"focal_length_x",       "focal_length_y",       "principal_point_x",
                                "principal_point_y",    "radial_distortion_k1", "radial_distortion_k2",
                                "radial_distortion_k3", "radial_distortion_k4"};
// The third and later radial terms come after the tangential pair, so radial_distortion_k3 is
// element 8 here but element 6 in the OPENCV_FISHEYE list.
constexpr P kFullOpencv[] = {"focal_length_x",           "focal_length_y",           "principal_point_x",
                             "principal_point_y",        "radial_distortion_k1",     "radial_distortion_k2",
                             "tangential_distortion_p1", "tangential_distortion_p2", "radial_distortion_k3",
                             "radial_distortion_k4",     "radial_distortion_k5",     "radial_distortion_k6"};
constexpr P kSimpleRadialFisheye[] = {"focal_length", "principal_point_x", "principal_point_y",
                                      "radial_distortion_k1"};
constexpr P kRadialFisheye[] = {"focal_length", "principal_point_x", "principal_point_y",
                                "radial_distortion_k1", "radial_distortion_k2"};
constexpr P kThinPrismFisheye[] = {
    "focal_length_x",       "focal_length_y",       "principal_point_x",        "principal_point_y",
    "radial_distortion_k1", "radial_distortion_k2", "tangential_distortion_p1", "tangential_distortion_p2",
    "radial_distortion_k3", "radial_distortion_k4", "thin_prism_sx1",           "thin_prism_sy1"};
// Radial, tangential and prism names count from 0 in this list, so radial_distortion_k1 is element
// 5 here, while in the OPENCV list it is element 4.
constexpr P kRadTanThinPrismFisheye[] = {"focal_length_x",
                                         "focal_length_y",
                                         "principal_point_x",
                                         "principal_point_y",
                                         "radial_distortion_k0",
                                         "radial_distortion_k1",
                                         "radial_distortion_k2",
                                         "radial_distortion_k3",
                                         "radial_distortion_k4",
                                         "radial_distortion_k5",
                                         "tangential_distortion_p0",
                                         "tangential_distortion_p1",
                                         "thin_prism_s0",
                                         "thin_prism_s1",
                                         "thin_prism_s2",
                                         "thin_prism_s3"};

// Each row only views its name list, which works because the lists have static storage. Ids are
// stored explicitly and are not row positions: SIMPLE_RADIAL_FISHEYE sits at position 7 but has id
// 8, so look rows up by id instead of indexing with it.
constexpr ColmapModel kModels[] = {
    {"SIMPLE_PINHOLE", 0, kSimplePinhole},
    {"PINHOLE", 1, kPinhole},
    {"SIMPLE_RADIAL", 2, kSimpleRadial},
    {"RADIAL", 3, kRadial},
    {"OPENCV", 4, kOpencv},
    {"OPENCV_FISHEYE", 5, kOpencvFisheye},
    {"FULL_OPENCV", 6, kFullOpencv},
    {"SIMPLE_RADIAL_FISHEYE", 8, kSimpleRadialFisheye},
    {"RADIAL_FISHEYE", 9, kRadialFisheye},
    {"THIN_PRISM_FISHEYE", 10, kThinPrismFisheye},
    {"RAD_TAN_THIN_PRISM_FISHEYE", 11, kRadTanThinPrismFisheye},
};

}  // namespace

// Leaves kind at its default, Io, which is what makes message() pick the plain system text.
ColmapIoError ColmapIoError::io_error(orvane_archive_io::IoError e) {
  ColmapIoError out;
  out.io = std::move(e);
  return out;
}
// Sets the operation and path besides the system error, since message() joins all three for this
// kind.
ColmapIoError ColmapIoError::file_access(std::string operation, std::string path,
                                         orvane_archive_io::IoError e) {
  ColmapIoError out;
  out.kind = Kind::FileAccess;
  out.operation = std::move(operation);
  out.path = std::move(path);
  out.io = std::move(e);
  return out;
}
ColmapIoError ColmapIoError::unknown_model_id(std::int32_t id) {
  ColmapIoError out;
  out.kind = Kind::UnknownModelId;
  out.model_id = id;
  return out;
}
ColmapIoError ColmapIoError::unknown_model_name(std::string name) {
  ColmapIoError out;
  out.kind = Kind::UnknownModelName;
  out.text = std::move(name);
  return out;
}
ColmapIoError ColmapIoError::invalid_data(std::string sentence) {
  ColmapIoError out;
  out.kind = Kind::InvalidData;
  out.text = std::move(sentence);
  return out;
}

// Reads only the fields that belong to the current kind; the others keep their defaults.
std::string ColmapIoError::message() const {
  switch (kind) {
    case Kind::Io:
      return "I/O error: " + io.text;
    case Kind::FileAccess:
      return fmt::format("{} '{}': {}", operation, path, io.text);
    case Kind::UnknownModelId:
      return fmt::format("Unknown camera model ID: {}", model_id);
    case Kind::UnknownModelName:
      return "Unknown camera model name: " + text;
    case Kind::InvalidData:
      return "Invalid data: " + text;
  }
  // Reached only if kind holds a value outside the enumerators; the result is then an empty
  // string.
  return {};
}

std::span<const ColmapModel> colmap_models() { return kModels; }

// A linear scan is enough for a table this short. The returned pointer refers to the static table,
// so it stays valid and must not be freed.
const ColmapModel* find_colmap_model(std::string_view name) {
  for (const auto& m : kModels)
    if (m.name == name) return &m;
  return nullptr;
}

const ColmapModel* find_colmap_model(std::int32_t id) {
  for (const auto& m : kModels)
    if (m.id == id) return &m;
  return nullptr;
}

std::expected<std::int32_t, ColmapIoError> colmap_model_id(std::string_view name) {
  // The alias must be handled before the lookup, because the table has no row for it. It shares id
  // 8 with SIMPLE_RADIAL_FISHEYE, so the id alone cannot tell the two apart.
  if (name == kEquidistantFisheye) return 8;
  const ColmapModel* m = find_colmap_model(name);
  if (m == nullptr) return std::unexpected(ColmapIoError::unknown_model_name(std::string(name)));
  return m->id;
}

// Has no alias step, so EQUIDISTANT_FISHEYE is an unknown name here although colmap_model_id
// accepts it.
std::expected<std::size_t, ColmapIoError> colmap_num_params(std::string_view name) {
  const ColmapModel* m = find_colmap_model(name);
  if (m == nullptr) return std::unexpected(ColmapIoError::unknown_model_name(std::string(name)));
  return m->params.size();
}

// Walks the row and not the camera's map, so the output has exactly the row's length and order,
// and parameters the row does not name are ignored.
std::expected<std::vector<double>, ColmapIoError> camera_params_to_array(const ZuvoCamera& camera) {
  // Filling gaps with zero applies to this one model. Its cameras normally lack
  // radial_distortion_k1, so a focal length of 500 and a principal point of 320, 240 become {500,
  // 320, 240, 0}.
  const bool lenient = camera.model == kEquidistantFisheye;
  const ColmapModel* m =
      find_colmap_model(lenient ? std::string_view("SIMPLE_RADIAL_FISHEYE") : std::string_view(camera.model));
  if (m == nullptr) return std::unexpected(ColmapIoError::unknown_model_name(camera.model));
  std::vector<double> out;
  out.reserve(m->params.size());
  for (const std::string_view name : m->params) {
    const auto it = camera.parameters.find(name);
    if (it != camera.parameters.end()) {
      out.push_back(it->second);
    } else if (lenient) {
      out.push_back(0.0);
    } else {
      return std::unexpected(ColmapIoError::invalid_data(
          fmt::format("Camera model {} missing parameter '{}'", camera.model, name)));
    }
  }
  return out;
}

std::expected<NamedParameters, ColmapIoError> camera_params_from_array(std::string_view name,
                                                                       std::span<const double> values) {
  const ColmapModel* m = find_colmap_model(name);
  if (m == nullptr) return std::unexpected(ColmapIoError::unknown_model_name(std::string(name)));
  // The count is checked before the loop because the loop indexes the row by position in values.
  if (values.size() != m->params.size()) {
    return std::unexpected(ColmapIoError::invalid_data(
        fmt::format("Model {} expects {} params, got {}", name, m->params.size(), values.size())));
  }
  NamedParameters out;
  for (std::size_t i = 0; i < values.size(); ++i) out.emplace(std::string(m->params[i]), values[i]);
  return out;
}

// Undoes the zero filling of camera_params_to_array after a camera has been read back under its
// table name. The camera is taken by value, so the caller's object is not changed.
ZuvoCamera claim_native_camera_model(ZuvoCamera camera) {
  if (camera.model != "SIMPLE_RADIAL_FISHEYE") return camera;
  const auto it = camera.parameters.find(std::string_view("radial_distortion_k1"));
  // The negated comparison keeps a NaN coefficient in place, since NaN never equals 0. Negative
  // zero does equal 0 and is converted. There is no tolerance: 1e-12 counts as real distortion.
  if (it == camera.parameters.end() || !(it->second == 0.0)) return camera;
  camera.parameters.erase(it);
  camera.model = std::string(kEquidistantFisheye);
  return camera;
}

// Checks the code before making the enum value, so a number other than 0 or 1 becomes InvalidData
// instead of an unnamed sensor kind.
std::expected<ColmapSensorType, ColmapIoError> ColmapSensorType::from_i32(std::int32_t code) {
  if (code == 0) return ColmapSensorType(Camera);
  if (code == 1) return ColmapSensorType(Imu);
  return std::unexpected(ColmapIoError::invalid_data(fmt::format("Unknown sensor type: {}", code)));
}

}  // namespace orvane_colmap::colmap_io
