#include "orvane_core/spherical/tile_rig_camrig.hpp"

#include <fmt/format.h>

#include <cmath>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_camrig_format/camrig_read.hpp"
#include "orvane_camrig_format/camrig_write.hpp"
#include "orvane_core/camera/parameter_registry.hpp"
#include "orvane_core_base/numeric/readable.hpp"
#include "orvane_zuvo_format/zuvo_camera.hpp"

namespace orvane_core::spherical::tile_rig::camrig {

namespace {

using orvane_archive_io::JsonValue;
using orvane_core_base::readable::Readable;

CamRigConversionError conversion(CamRigConversionError::Kind kind, std::string text) {
  CamRigConversionError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}
CamRigConversionError invalid_data(std::string text) {
  return conversion(CamRigConversionError::Kind::InvalidData, std::move(text));
}
CamRigConversionError bad_attributes(std::string text) {
  return conversion(CamRigConversionError::Kind::BadAttributes, std::move(text));
}

std::string quoted(std::string_view key) { return orvane_archive_io::debug_quoted(key); }

const JsonValue* attr(const JsonValue& attrs, std::string_view key) {
  return attrs.is_object() ? attrs.find(key) : nullptr;
}

std::expected<double, CamRigConversionError> attr_f64(const JsonValue& attrs, std::string_view key) {
  const JsonValue* v = attr(attrs, key);
  if (!v || !v->is_number()) return std::unexpected(bad_attributes(fmt::format("missing or non-numeric {}", quoted(key))));
  return v->number_as_double();
}

std::expected<std::uint32_t, CamRigConversionError> attr_u32(const JsonValue& attrs, std::string_view key) {
  const JsonValue* v = attr(attrs, key);
  if (!v || !v->is_u64() || v->as_u64() > 4294967295u)
    return std::unexpected(bad_attributes(fmt::format("missing or out-of-range {}", quoted(key))));
  return static_cast<std::uint32_t>(v->as_u64());
}

std::expected<Vec3, CamRigConversionError> attr_vec3(const JsonValue& attrs, std::string_view key) {
  const JsonValue* v = attr(attrs, key);
  if (!v || !v->is_array()) return std::unexpected(bad_attributes(fmt::format("missing array {}", quoted(key))));
  const auto& a = v->as_array();
  if (a.size() != 3)
    return std::unexpected(bad_attributes(fmt::format("{} must have 3 elements, got {}", quoted(key), a.size())));
  Vec3 out{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!a[i].is_number())
      return std::unexpected(bad_attributes(fmt::format("{}[{}] is non-numeric", quoted(key), i)));
    out[i] = a[i].number_as_double();
  }
  return out;
}

struct TileParams {
  std::uint32_t patch_size;
  double half_fov_rad;
};

std::expected<TileParams, CamRigConversionError> tile_params_from_camera(const orvane_camrig_format::CamRigCamera& c) {
  orvane_zuvo_format::ZuvoCamera record;
  record.model = c.model;
  record.width = c.width;
  record.height = c.height;
  for (const auto& [k, v] : c.parameters) record.parameters.emplace(k, v);
  const auto cam = CameraIntrinsics::try_from(record);
  if (!cam) return std::unexpected(invalid_data("shared camera: " + cam.error().message()));
  const auto* pin = cam->model.get_if<camera::intrinsics::CameraModel::Pinhole>();
  if (!pin) return std::unexpected(invalid_data("shared camera must use the PINHOLE model"));
  if (cam->width != cam->height)
    return std::unexpected(invalid_data(fmt::format("shared camera must be square; got {}x{}", cam->width, cam->height)));
  if (cam->width == 0) return std::unexpected(invalid_data("shared camera has zero width/height"));
  const double fx = pin->fx, fy = pin->fy;
  if (!std::isfinite(fx) || !(fx > 0.0))
    return std::unexpected(invalid_data("shared camera focal length must be finite and > 0"));
  if (std::abs(fx - fy) > 1e-6 * fx)
    return std::unexpected(
        invalid_data(fmt::format("shared camera must have equal fx/fy; got {} and {}", Readable{fx}, Readable{fy})));
  const double half = static_cast<double>(cam->width) / 2.0;
  if (std::abs(pin->cx - half) > 1e-6 * half || std::abs(pin->cy - half) > 1e-6 * half)
    return std::unexpected(invalid_data(fmt::format("shared camera principal point must be centred at ({}, {}); got ({}, {})",
                                                    Readable{half}, Readable{half}, Readable{pin->cx},
                                                    Readable{pin->cy})));
  return TileParams{cam->width, std::atan(half / fx)};
}

// Direction and basis of a tile from its sensor-from-rig quaternion.
std::pair<Vec3, TileBasis> world_from_tile_parts(std::span<const double> q) {
  const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  const Mat3 m = RotQuaternion::unnormalized(q[0] / len, q[1] / len, q[2] / len, q[3] / len).to_rotation_matrix();
  const Vec3 d{-m[2][0], -m[2][1], -m[2][2]};
  return {d, TileBasis{Vec3{m[0][0], m[0][1], m[0][2]}, Vec3{m[1][0], m[1][1], m[1][2]}}};
}

}  // namespace

std::string CamRigConversionError::message() const {
  switch (kind) {
    case Kind::CamRig:
      return camrig.message();
    case Kind::WrongRigType:
      return fmt::format("rig_type is {}, expected \"spherical_tiles\"", orvane_archive_io::debug_quoted(text));
    case Kind::InvalidData:
      return "invalid spherical_tiles .camrig data: " + text;
    case Kind::BadAttributes:
      return "bad rig_attributes: " + text;
    case Kind::Rig:
      return rig.message();
  }
  return {};
}

std::array<double, 4> sensor_from_rig_quat(const Mat3& m) {
  const double tr = m[0][0] + m[1][1] + m[2][2];
  if (tr > 0.0) {
    const double s = 2.0 * std::sqrt(1.0 + tr);
    return {s / 4.0, (m[2][1] - m[1][2]) / s, (m[0][2] - m[2][0]) / s, (m[1][0] - m[0][1]) / s};
  }
  if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
    const double s = 2.0 * std::sqrt(1.0 + m[0][0] - m[1][1] - m[2][2]);
    return {(m[2][1] - m[1][2]) / s, s / 4.0, (m[0][1] + m[1][0]) / s, (m[0][2] + m[2][0]) / s};
  }
  if (m[1][1] > m[2][2]) {
    const double s = 2.0 * std::sqrt(1.0 + m[1][1] - m[0][0] - m[2][2]);
    return {(m[0][2] - m[2][0]) / s, (m[0][1] + m[1][0]) / s, s / 4.0, (m[1][2] + m[2][1]) / s};
  }
  const double s = 2.0 * std::sqrt(1.0 + m[2][2] - m[0][0] - m[1][1]);
  return {(m[1][0] - m[0][1]) / s, (m[0][2] + m[2][0]) / s, (m[1][2] + m[2][1]) / s, s / 4.0};
}

CamRigData to_camrig(const SphericalTileRig& rig, std::string_view name) {
  const std::size_t n = rig.len();
  CamRigData data;
  data.metadata.version = 2;
  data.metadata.name = std::string(name);
  data.metadata.rig_type = std::string(orvane_camrig_format::kSphericalTilesRigType);
  data.metadata.sensor_count = static_cast<std::uint32_t>(n);
  data.metadata.camera_count = 1;

  const auto record = camera::intrinsics::registry::zuvo_camera_from(rig.tile_camera());
  orvane_camrig_format::CamRigCamera cam;
  cam.model = record.model;
  cam.width = record.width;
  cam.height = record.height;
  for (const auto& [k, v] : record.parameters) cam.parameters.emplace(k, v);
  data.cameras.push_back(std::move(cam));

  data.camera_indexes.assign(n, 0);
  data.quaternions_wxyz = orvane_camrig_format::RowMajorArray(n, 4);
  data.translations_xyz = orvane_camrig_format::RowMajorArray(n, 3);
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3& d = rig.direction(i);
    const TileBasis& b = rig.basis(i);
    const Mat3 m{{b[0], b[1], Vec3{-d[0], -d[1], -d[2]}}};
    const auto q = sensor_from_rig_quat(m);
    for (std::size_t c = 0; c < 4; ++c) data.quaternions_wxyz(i, c) = q[c];
  }

  JsonValue attrs = JsonValue::object();
  const Vec3& c = rig.centre();
  attrs["atlas_cols"] = JsonValue(static_cast<std::uint64_t>(rig.atlas_cols()));
  attrs["centre"] = JsonValue(JsonValue::Array{JsonValue(c[0]), JsonValue(c[1]), JsonValue(c[2])});
  attrs["half_fov_rad"] = JsonValue(rig.half_fov_rad());
  attrs["measured_max_coverage_angle"] = JsonValue(rig.measured_max_coverage_angle());
  attrs["measured_max_nn_angle"] = JsonValue(rig.measured_max_nn_angle());
  attrs["patch_size"] = JsonValue(static_cast<std::uint64_t>(rig.patch_size()));
  data.metadata.rig_attributes = std::move(attrs);
  return data;
}

std::expected<void, CamRigError> write_camrig(const SphericalTileRig& rig, const std::filesystem::path& path,
                                              std::string_view name) {
  return orvane_camrig_format::write_camrig(path, to_camrig(rig, name), 3);
}

std::expected<SphericalTileRig, CamRigConversionError> from_camrig(const CamRigData& data) {
  using K = CamRigConversionError::Kind;
  if (data.metadata.rig_type != orvane_camrig_format::kSphericalTilesRigType)
    return std::unexpected(conversion(K::WrongRigType, data.metadata.rig_type));
  if (auto ok = data.validate(); !ok) return std::unexpected(invalid_data(ok.error().message()));
  if (data.cameras.size() != 1)
    return std::unexpected(invalid_data(fmt::format("expected exactly 1 shared camera, got {}", data.cameras.size())));
  for (std::uint32_t idx : data.camera_indexes)
    if (idx != 0) return std::unexpected(invalid_data("every sensor must reference the single shared camera (index 0)"));
  const std::size_t n = data.camera_indexes.size();
  for (std::size_t i = 0; i < n; ++i)
    for (double t : data.translations_xyz.row(i))
      if (!(t == 0.0))
        return std::unexpected(
            invalid_data(fmt::format("rig must be co-centric (all-zero translations); sensor {} is offset", i)));
  const auto tile = tile_params_from_camera(data.cameras[0]);
  if (!tile) return std::unexpected(tile.error());

  const JsonValue& attrs = data.metadata.rig_attributes;
  const auto centre = attr_vec3(attrs, "centre");
  if (!centre) return std::unexpected(centre.error());
  const auto nn = attr_f64(attrs, "measured_max_nn_angle");
  if (!nn) return std::unexpected(nn.error());
  const auto coverage = attr_f64(attrs, "measured_max_coverage_angle");
  if (!coverage) return std::unexpected(coverage.error());
  const auto cols = attr_u32(attrs, "atlas_cols");
  if (!cols) return std::unexpected(cols.error());

  SphericalTileRigParts parts;
  parts.directions.reserve(n);
  parts.bases.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto [d, b] = world_from_tile_parts(data.quaternions_wxyz.row(i));
    parts.directions.push_back(d);
    parts.bases.push_back(b);
  }
  parts.centre = *centre;
  parts.half_fov_rad = tile->half_fov_rad;
  parts.patch_size = tile->patch_size;
  parts.measured_max_nn_angle = *nn;
  parts.measured_max_coverage_angle = *coverage;
  parts.atlas_cols = *cols;
  auto rig = SphericalTileRig::from_parts(std::move(parts));
  if (!rig) {
    CamRigConversionError e;
    e.kind = K::Rig;
    e.rig = rig.error();
    return std::unexpected(std::move(e));
  }
  return std::move(*rig);
}

std::expected<SphericalTileRig, CamRigConversionError> read_camrig(const std::filesystem::path& path) {
  auto data = orvane_camrig_format::read_camrig(path);
  if (!data) {
    CamRigConversionError e;
    e.kind = CamRigConversionError::Kind::CamRig;
    e.camrig = std::move(data.error());
    return std::unexpected(std::move(e));
  }
  return from_camrig(*data);
}

}  // namespace orvane_core::spherical::tile_rig::camrig
