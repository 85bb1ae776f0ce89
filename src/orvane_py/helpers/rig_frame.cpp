/*
 * Carries rig and frame tables and camera lists between Python objects and the format's records.
 * rig_frame_data_to_py writes a dict of eight keys, and extract_rig_frame_data reads the same keys
 * from the dict stored under "rig_frame_data", so a key changed in one must change in the other.
 * Metadata travels through the JSON bridge, columns and matrices through NumPy arrays. Cameras are
 * copied out of their Python wrappers before they are converted.
 */
#include "orvane_py/helpers/rig_frame.hpp"

#include "orvane_core/camera/parameter_registry.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/json_bridge.hpp"

namespace py = pybind11;

namespace orvane_py::helpers {

namespace zf = orvane_zuvo_format;

py::dict rig_frame_data_to_py(const zf::RigFrameData& data) {
  py::dict d;
  d["rigs_metadata"] = record_to_py(data.rigs_metadata);
  // A column's only dimension is its length, while the matrices below bring their own shape.
  d["sensor_camera_indexes"] = copy_to_array(data.sensor_camera_indexes, {data.sensor_camera_indexes.size()});
  d["sensor_quaternions_wxyz"] = copy_to_array(data.sensor_quaternions_wxyz.values, data.sensor_quaternions_wxyz.shape);
  d["sensor_translations_xyz"] = copy_to_array(data.sensor_translations_xyz.values, data.sensor_translations_xyz.shape);
  d["frames_metadata"] = record_to_py(data.frames_metadata);
  d["rig_indexes"] = copy_to_array(data.rig_indexes, {data.rig_indexes.size()});
  d["image_sensor_indexes"] = copy_to_array(data.image_sensor_indexes, {data.image_sensor_indexes.size()});
  d["image_frame_indexes"] = copy_to_array(data.image_frame_indexes, {data.image_frame_indexes.size()});
  return d;
}

namespace {

// The lookup stands outside with_note, which covers the conversion alone.
std::vector<std::uint32_t> u32_column(const py::dict& d, const char* key) {
  const py::object v = get_item(d, key);
  return with_note(key, [&] { return copy_elements<std::uint32_t>(to_array<std::uint32_t>(v, 1)); });
}

zf::NdArray<double> f64_matrix(const py::dict& d, const char* key) {
  const py::object v = get_item(d, key);
  return with_note(key, [&] {
    const py::array a = to_array<double>(v, 2);
    zf::NdArray<double> out;
    // Shape and values are both taken from the converted array, not from the caller's object, so
    // they describe the same elements.
    out.shape = array_shape(a);
    out.values = copy_elements<double>(a);
    return out;
  });
}

}  // namespace

std::optional<zf::RigFrameData> extract_rig_frame_data(const py::dict& data) {
  const auto value = get_optional_item(data, "rig_frame_data");
  // Having no rig data is a valid answer and differs from a value of the wrong type, which raises.
  if (!value) return std::nullopt;
  if (!PyDict_Check(value->ptr())) raise_type_error("rig_frame_data must be a dict");
  // reinterpret_borrow checks nothing itself, so the PyDict_Check has to come first.
  const auto d = py::reinterpret_borrow<py::dict>(*value);

  zf::RigFrameData out;
  // Entries are read one after another, so of several bad ones the first in this order is
  // reported.
  out.rigs_metadata = py_to_record<zf::RigsMetadata>(get_item(d, "rigs_metadata"));
  out.sensor_camera_indexes = u32_column(d, "sensor_camera_indexes");
  out.sensor_quaternions_wxyz = f64_matrix(d, "sensor_quaternions_wxyz");
  out.sensor_translations_xyz = f64_matrix(d, "sensor_translations_xyz");
  out.frames_metadata = py_to_record<zf::FramesMetadata>(get_item(d, "frames_metadata"));
  out.rig_indexes = u32_column(d, "rig_indexes");
  out.image_sensor_indexes = u32_column(d, "image_sensor_indexes");
  out.image_frame_indexes = u32_column(d, "image_frame_indexes");
  return out;
}

std::vector<zf::ZuvoCamera> extract_cameras_as_zuvo(py::handle cameras) {
  // A list or a subclass of it passes; a tuple or another sequence is refused.
  if (!PyList_Check(cameras.ptr())) raise_type_error("cameras must be a list");
  const auto list = py::reinterpret_borrow<py::list>(cameras);
  std::vector<zf::ZuvoCamera> out;
  out.reserve(list.size());
  for (py::handle item : list) {
    if (!py::isinstance<geometry::PyCameraIntrinsics>(item)) {
      raise_type_error("cameras list must contain CameraIntrinsics objects");
    }
    const auto& wrapped = item.cast<const geometry::PyCameraIntrinsics&>();
    std::optional<orvane_core::camera::intrinsics::CameraIntrinsics> copy;
    try {
      // The shared borrow ends with this block: the value is copied under it, and the conversion
      // below works on the copy.
      BorrowFlag::Shared read(wrapped.borrow);
      copy = wrapped.value;
    } catch (py::error_already_set&) {
      raise_type_error("cameras list must contain CameraIntrinsics objects");
    }
    out.push_back(orvane_core::camera::intrinsics::registry::zuvo_camera_from(*copy));
  }
  return out;
}

}  // namespace orvane_py::helpers
