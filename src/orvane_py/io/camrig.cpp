// read_camrig_metadata, read_camrig, verify_camrig and write_camrig.

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "orvane_camrig_format/camrig_json.hpp"
#include "orvane_camrig_format/camrig_read.hpp"
#include "orvane_camrig_format/camrig_verify.hpp"
#include "orvane_camrig_format/camrig_write.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/errors.hpp"
#include "orvane_py/helpers/json_bridge.hpp"
#include "orvane_py/io/areas.hpp"
#include "orvane_py/io/io_args.hpp"

namespace orvane_py::io {

namespace h = orvane_py::helpers;
namespace cf = orvane_camrig_format;

namespace {

constexpr int kDefaultCamrigLevel = 3;

py::dict stored_metadata_to_py(const cf::CamRigMetadata& metadata, const cf::CamRigContentHash& hash) {
  py::dict d;
  d["metadata"] = h::record_to_py(metadata);
  d["content_hash"] = h::record_to_py(hash);
  return d;
}

py::array rows_to_py(const cf::RowMajorArray& a) {
  std::vector<double> values(a.values().begin(), a.values().end());
  return h::adopt_vector(std::move(values), {a.rows(), a.cols()});
}

py::object read_camrig_metadata(py::args args, py::kwargs kwargs) {
  const auto stored =
      on_path("read_camrig_metadata()", args, kwargs,
              [](const auto& path) { return cf::read_camrig_metadata(path); });
  if (!stored) h::raise_camrig_error_as_os_error(stored.error());
  return stored_metadata_to_py(stored->metadata, stored->content_hash);
}

py::object read_camrig(py::args args, py::kwargs kwargs) {
  const auto rig =
      on_path("read_camrig()", args, kwargs, [](const auto& path) { return cf::read_camrig(path); });
  if (!rig) h::raise_camrig_error(rig.error());
  py::dict d = stored_metadata_to_py(rig->metadata, rig->content_hash);
  d["cameras"] = h::record_to_py(rig->cameras);
  py::list patterns;
  for (const auto& p : rig->sensor_image_patterns) patterns.append(py::str(p));
  d["sensor_image_patterns"] = patterns;
  py::list indexes;
  for (std::uint32_t i : rig->camera_indexes) indexes.append(py::int_(i));
  d["camera_indexes"] = indexes;
  d["quaternions_wxyz"] = rows_to_py(rig->quaternions_wxyz);
  d["translations_xyz"] = rows_to_py(rig->translations_xyz);
  return d;
}

py::object verify_camrig(py::args args, py::kwargs kwargs) {
  const auto verdict =
      on_path("verify_camrig()", args, kwargs, [](const auto& path) { return cf::verify_camrig(path); });
  if (!verdict) h::raise_camrig_error_as_os_error(verdict.error());
  return verdict_tuple(verdict->is_valid, verdict->problems);
}

cf::RowMajorArray rows_from(const py::array& a) {
  const auto shape = h::array_shape(a);
  return cf::RowMajorArray(shape[0], shape[1], h::copy_elements<double>(a));
}

py::object write_camrig(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("write_camrig()",
                        {h::req("path"), h::req("name"), h::req("rig_type"), h::req("cameras"),
                         h::req("sensor_image_patterns"), h::req("camera_indexes"), h::req("quaternions_wxyz"),
                         h::req("translations_xyz"), h::opt("rig_attributes"), h::opt("zstd_level")},
                        args, kwargs);
  const auto path = path_arg(a, 0);
  cf::CamRigData rig;
  rig.metadata.name = str_arg(a, 1);
  rig.metadata.rig_type = str_arg(a, 2);
  const py::handle cameras = a[3];
  rig.sensor_image_patterns = io_arg(a, 4, h::to_str_list);
  rig.camera_indexes = io_arg(a, 5, h::to_u32_list);
  const py::array quaternions =
      io_arg(a, 6, [](py::handle v) { return array_value<double>(v, "quaternions_wxyz", 2); });
  const py::array translations =
      io_arg(a, 7, [](py::handle v) { return array_value<double>(v, "translations_xyz", 2); });
  const bool has_attributes = a.given(8);
  const int level = zstd_level_arg(a, 9, kDefaultCamrigLevel);

  // The JSON bridge would refuse a NaN or an infinity by its column in the text; name the camera and
  // the parameter instead.
  if (py::isinstance<py::list>(cameras) || py::isinstance<py::tuple>(cameras)) {
    std::size_t c = 0;
    for (py::handle camera : cameras) {
      const py::dict fields = py::isinstance<py::dict>(camera) ? camera.cast<py::dict>() : py::dict();
      if (fields.contains("parameters")) {
        const py::object params = fields["parameters"];
        const std::string model = fields.contains("model") && py::isinstance<py::str>(fields["model"])
                                      ? fields["model"].cast<std::string>()
                                      : std::string();
        if (py::isinstance<py::dict>(params))
          for (auto [key, value] : params.cast<py::dict>())
            if (py::isinstance<py::str>(key) && py::isinstance<py::float_>(value) &&
                !std::isfinite(value.cast<double>()))
              h::raise_value_error(
                  cf::non_finite_camera_parameter(c, model, key.cast<std::string>(), value.cast<double>()).message());
      }
      ++c;
    }
  }
  rig.cameras = h::py_to_record<std::vector<cf::CamRigCamera>>(cameras);
  rig.metadata.rig_attributes =
      has_attributes ? h::py_to_record<orvane_archive_io::JsonValue>(a[8]) : orvane_archive_io::JsonValue::object();
  rig.metadata.version = cf::kCamRigVersion;
  rig.metadata.sensor_count = static_cast<std::uint32_t>(rig.camera_indexes.size());
  rig.metadata.camera_count = static_cast<std::uint32_t>(rig.cameras.size());
  rig.quaternions_wxyz = rows_from(quaternions);
  rig.translations_xyz = rows_from(translations);

  const auto written = h::without_gil([&] { return cf::write_camrig(path, rig, level); });
  if (!written) h::raise_camrig_error(written.error());
  return py::none();
}

}  // namespace

void register_camrig(py::module_& m) {
  h::def_function(m, "read_camrig_metadata", &read_camrig_metadata, h::doc({R"doc(read_camrig_metadata(path)
--

Reads only the metadata and content hash of a .camrig file; no array is read.

Parameters: path: the .camrig file, a str or path-like.
Returns: dict with keys, in order:
)doc", h::docs::kCamrigRecordKeys, R"doc(
Raises: OSError with the reader's sentence for a missing, unreadable or malformed file; TypeError for a path
that is neither a str nor path-like.)doc"}));
  h::def_function(m, "read_camrig", &read_camrig, h::doc({R"doc(read_camrig(path)
--

Reads and validates a .camrig camera-rig file into the rig dictionary.

Parameters: path: the .camrig file, a str or path-like.
Returns: dict with keys, in order:
)doc", h::docs::kCamrigRecordKeys, "\n", h::docs::kCamrigColumnKeys, R"doc(
S is the number of sensors.
Conventions: )doc", h::docs::kSensorPoses, R"doc(.
Raises: ValueError with the library's sentence for a file that breaks a structural rule ("Shape mismatch:
..." for a count or shape unlike the sensor or camera count, "Invalid format: ..." otherwise, such as "rig
must have at least one sensor"); OSError for a missing or unreadable file; TypeError for a path that is
neither a str nor path-like.)doc"}));
  h::def_function(m, "verify_camrig", &verify_camrig, h::doc({R"doc(verify_camrig(path)
--

Checks a .camrig file: its entries, structure and digests.

Parameters: path: the .camrig file, a str or path-like.
Returns: )doc", h::docs::kVerdict, R"doc(.
Raises: OSError with the verifier's sentence only when it cannot run at all, as for a missing file; the
problems of a readable file come back in the list.)doc"}));
  h::def_function(
      m, "write_camrig", &write_camrig,
      h::doc({R"doc(write_camrig(path, name, rig_type, cameras, sensor_image_patterns, camera_indexes, quaternions_wxyz, translations_xyz, rig_attributes=None, zstd_level=3)
--

Writes a version-2 .camrig file from columns; the digests are computed by the writer.

Parameters: path: the target, a str or path-like; name: the rig's name, a str; rig_type: a str such as
"multi_camera"; cameras: a list of dicts as read_camrig returns them ("model", "width", "height",
"parameters"); sensor_image_patterns: a sequence of str, one image-path pattern per sensor, or empty for a
geometry-only rig; camera_indexes: a sequence of ints, each sensor's camera, its length the sensor count S;
quaternions_wxyz: float64 (S, 4), each sensor's sensor-from-rig rotation; translations_xyz: float64 (S, 3),
its translation; rig_attributes (default None): any JSON value, None for an empty object; zstd_level
(default 3): zstd level of every entry, a 32-bit int.
Returns: None. The metadata's sensor_count and camera_count are the lengths of camera_indexes and cameras.
Conventions: )doc", h::docs::kSensorPoses, R"doc(.
Raises: ValueError with the library's sentence for a rig that breaks a structural rule, nothing written
("Shape mismatch: ..." for a pattern count other than 0 or S or arrays not (S, 4) and (S, 3), "Invalid
format: ..." for a camera index out of range, a quaternion not of unit length, or several sensors whose
patterns lack a frame field), or with the decoder's message for cameras or rig_attributes that do not
decode; TypeError naming the argument for a value of the wrong type ("Can't extract `str` to `Vec`" for one
str as sensor_image_patterns); OSError for a file that cannot be created or written.)doc"}));
}

}  // namespace orvane_py::io
