/*
 * Turns a ZuvoData record into a Python dictionary and uses the record up on the way. Cameras are
 * converted first, then metadata, names and digests are converted by reading them, and the large
 * columns are moved into arrays. Absent optional parts become None, so the set of keys is the same
 * for every record. It creates Python objects throughout, so the caller must hold the GIL.
 */
#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/json_bridge.hpp"
#include "orvane_py/helpers/paths.hpp"
#include "orvane_py/helpers/rig_frame.hpp"
#include "orvane_py/io/zuvo_convert.hpp"

namespace orvane_py::io {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace zf = orvane_zuvo_format;

namespace {

// Forwarding keeps a moved argument an rvalue, so the column can be adopted. The source is spent
// after the call and must not be read again.
template <class C>
py::object to_column(C&& c) {
  return h::adopt_column(std::forward<C>(c));
}

// None means absent; a column that is present but has no rows still becomes an array.
template <class C>
py::object to_optional_column(std::optional<C>&& c) {
  if (!c) return py::none();
  return to_column(std::move(*c));
}

// Taken by const reference, since digests are converted and not adopted; the record keeps its own.
py::object to_optional_digests(const std::optional<std::vector<zf::DigestBytes>>& d) {
  if (!d) return py::none();
  return h::u128_bytes_to_py(*d);
}

py::list cameras_to_py(const std::vector<zf::ZuvoCamera>& cameras) {
  py::list out;
  for (const auto& record : cameras) {
    auto camera = orvane_core::camera::intrinsics::CameraIntrinsics::try_from(record);
    // The first bad record ends the loop by exception, and the partly filled list goes with it.
    // The dereference below relies on this call not returning.
    if (!camera) h::raise_value_error(camera.error().message());
    out.append(geometry::wrap(*camera));
  }
  return out;
}

}  // namespace

py::dict zuvo_data_to_py(zf::ZuvoData&& data) {
  // Cameras first, so that a bad record refuses the file before anything is built.
  py::list cameras = cameras_to_py(data.cameras);
  py::dict d;
  // The py::object cast gives both arms of the conditional a common type, since py::none is a
  // class of its own.
  d["workspace_dir"] = data.workspace_dir ? py::object(h::path_to_py(*data.workspace_dir)) : py::none();
  d["metadata"] = h::record_to_py(data.metadata);
  d["content_hash"] = h::record_to_py(data.content_hash);
  d["cameras"] = cameras;
  d["depth_statistics"] = h::record_to_py(data.depth_statistics);
  py::list names;
  for (const auto& n : data.image_names) names.append(py::str(n));
  d["image_names"] = names;
  d["feature_tool_hashes"] = to_optional_digests(data.feature_tool_hashes);
  d["sift_content_hashes"] = to_optional_digests(data.sift_content_hashes);
  d["image_file_hashes"] = to_optional_digests(data.image_file_hashes);
  // From here on columns are moved out, one time each. An entry that needs a column's size or
  // contents has to be computed before the line that moves it.
  d["camera_indexes"] = to_column(std::move(data.camera_indexes));
  d["quaternions_wxyz"] = to_column(std::move(data.quaternions_wxyz));
  d["translations_xyz"] = to_column(std::move(data.translations_xyz));
  d["positions_xyzw"] = to_column(std::move(data.positions_xyzw));
  d["colors_rgb"] = to_column(std::move(data.colors_rgb));
  d["reprojection_errors"] = to_column(std::move(data.reprojection_errors));
  d["normals_xyz"] = to_optional_column(std::move(data.normals_xyz));
  d["normal_confidence"] = to_optional_column(std::move(data.normal_confidence));
  d["point_constraints"] = to_optional_column(std::move(data.point_constraints));
  d["constraint_distances"] = to_optional_column(std::move(data.constraint_distances));
  d["constraint_reference_images"] = to_optional_column(std::move(data.constraint_reference_images));
  d["patch_u_halfvec_xyz"] = to_optional_column(std::move(data.patch_u_halfvec_xyz));
  d["patch_v_halfvec_xyz"] = to_optional_column(std::move(data.patch_v_halfvec_xyz));
  d["patch_bitmaps_y_x_rgba"] = to_optional_column(std::move(data.patch_bitmaps_y_x_rgba));
  d["image_indexes"] = to_column(std::move(data.image_indexes));
  d["feature_indexes"] = to_optional_column(std::move(data.feature_indexes));
  d["keypoints_xy"] = to_optional_column(std::move(data.keypoints_xy));
  d["observation_confidence"] = to_optional_column(std::move(data.observation_confidence));
  d["point_indexes"] = to_column(std::move(data.point_indexes));
  d["observation_counts"] = to_column(std::move(data.observation_counts));
  d["observed_depth_histogram_counts"] = to_column(std::move(data.observed_depth_histogram_counts));
  d["thumbnails_y_x_rgb"] = to_optional_column(std::move(data.thumbnails_y_x_rgb));
  d["rig_frame_data"] = data.rig_frame_data ? py::object(h::rig_frame_data_to_py(*data.rig_frame_data)) : py::none();
  return d;
}

}  // namespace orvane_py::io
