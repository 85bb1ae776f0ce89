// read_colmap_binary and write_colmap_binary.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvane_colmap/colmap_io/read.hpp"
#include "orvane_colmap/colmap_io/write.hpp"
#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/rig_frame.hpp"
#include "orvane_py/io/areas.hpp"
#include "orvane_py/io/colmap_args.hpp"
#include "orvane_py/io/colmap_rigs_frames.hpp"
#include "orvane_py/io/io_args.hpp"

namespace orvane_py::io {

namespace h = orvane_py::helpers;
namespace ci = orvane_colmap::colmap_io;

namespace {

template <class T, std::size_t K>
py::array rows_array(const std::vector<std::array<T, K>>& rows) {
  std::vector<T> flat;
  flat.reserve(rows.size() * K);
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  return h::adopt_vector(std::move(flat), {rows.size(), K});
}

py::object read_colmap_binary(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("read_colmap_binary()", {h::req("dir")}, args, kwargs);
  const std::filesystem::path dir = path_arg(a, 0);
  auto model = h::without_gil([&] { return ci::read_colmap_binary(dir); });
  if (!model) h::raise(PyExc_OSError, model.error().message());
  const std::size_t n = model->image_names.size();

  py::dict d;
  py::list cameras;
  for (const auto& record : model->cameras) {
    auto camera = orvane_core::camera::intrinsics::CameraIntrinsics::try_from(record);
    if (!camera) h::raise_value_error(camera.error().message());
    cameras.append(geometry::wrap(*camera));
  }
  d["cameras"] = cameras;
  py::list names;
  for (const auto& name : model->image_names) names.append(py::str(name));
  d["image_names"] = names;
  std::optional<py::object> rig_frame_data;
  if (model->rigs && model->frames)
    rig_frame_data = colmap_rigs_frames_to_py(*model->rigs, *model->frames, n);

  d["camera_indexes"] = h::adopt_vector(std::move(model->camera_indexes), {n});
  d["quaternions_wxyz"] = rows_array(model->quaternions_wxyz);
  d["translations_xyz"] = rows_array(model->translations_xyz);
  py::list keypoints;
  for (const auto& image : model->keypoints_per_image) {
    std::vector<double> rows;
    rows.reserve(image.size() * 3);
    for (const auto& k : image)
      rows.insert(rows.end(), {k.x, k.y, k.point3d_index ? static_cast<double>(*k.point3d_index) : -1.0});
    keypoints.append(h::adopt_vector(std::move(rows), {image.size(), 3}));
  }
  d["keypoints_per_image"] = keypoints;

  const std::size_t p = model->positions_xyz.size();
  d["positions_xyz"] = rows_array(model->positions_xyz);
  d["colors_rgb"] = rows_array(model->colors_rgb);
  std::vector<float> errors(model->reprojection_errors.begin(), model->reprojection_errors.end());
  d["reprojection_errors"] = h::adopt_vector(std::move(errors), {p});
  std::vector<std::uint32_t> images, features, points, counts;
  for (std::size_t i = 0; i < p; ++i) {
    for (const auto& [image, feature] : model->tracks[i]) {
      images.push_back(image);
      features.push_back(feature);
      points.push_back(static_cast<std::uint32_t>(i));
    }
    counts.push_back(static_cast<std::uint32_t>(model->tracks[i].size()));
  }
  const std::size_t m = images.size();
  d["track_image_indexes"] = h::adopt_vector(std::move(images), {m});
  d["track_feature_indexes"] = h::adopt_vector(std::move(features), {m});
  d["track_point3d_indexes"] = h::adopt_vector(std::move(points), {m});
  d["observation_counts"] = h::adopt_vector(std::move(counts), {p});
  if (rig_frame_data) d["rig_frame_data"] = *rig_frame_data;
  return d;
}

py::object write_colmap_binary(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("write_colmap_binary()", {h::req("dir"), h::req("data")}, args, kwargs);
  const std::filesystem::path dir = path_arg(a, 0);
  const py::dict data = dict_arg(a, 1);

  const auto cameras = h::extract_cameras_as_zuvo(h::get_item(data, "cameras"));
  const auto names = h::to_str_list(h::get_item(data, "image_names"));
  const py::array camera_indexes = required_array<std::uint32_t>(data, "camera_indexes", 1);
  const py::array quaternions = required_array<double>(data, "quaternions_wxyz", 2);
  const py::array translations = required_array<double>(data, "translations_xyz", 2);
  const py::array positions = required_array<double>(data, "positions_xyz", 2);
  const py::array colors = required_array<std::uint8_t>(data, "colors_rgb", 2);
  const py::array errors = required_array<float>(data, "reprojection_errors", 1);
  const py::array track_images = required_array<std::uint32_t>(data, "track_image_indexes", 1);
  const py::array track_features = required_array<std::uint32_t>(data, "track_feature_indexes", 1);
  const py::array track_points = required_array<std::uint32_t>(data, "track_point3d_indexes", 1);
  const py::object keypoints_obj = h::get_item(data, "keypoints_per_image");
  if (!py::isinstance<py::list>(keypoints_obj)) h::raise_type_error("keypoints_per_image must be a list");
  std::vector<py::array> keypoint_arrays;
  for (const py::handle item : keypoints_obj)
    keypoint_arrays.push_back(array_value<double>(item, "keypoints_per_image", 2));
  for (const py::array* c : {&camera_indexes, &track_images, &track_features, &track_points})
    require_c_contiguous(*c);

  // Rows beyond N (or P) are ignored; fewer rows reach the writer, whose length check refuses them.
  const std::size_t n = names.size();
  const std::size_t p = static_cast<std::size_t>(positions.shape(0));
  require_columns(quaternions, "quaternions_wxyz", 4);
  require_columns(translations, "translations_xyz", 3);
  require_columns(positions, "positions_xyz", 3);
  require_columns(colors, "colors_rgb", 3);
  for (std::size_t i = 0; i < keypoint_arrays.size(); ++i)
    require_columns(keypoint_arrays[i], fmt::format("keypoints_per_image[{}]", i).c_str(), 2);
  const auto rows_of = [](const py::array& arr, std::size_t want) {
    return std::min(want, static_cast<std::size_t>(arr.shape(0)));
  };
  const auto q = leading_rows<4>(quaternions, rows_of(quaternions, n));
  const auto t = leading_rows<3>(translations, rows_of(translations, n));
  const auto xyz = leading_rows<3>(positions, p);
  std::vector<std::array<std::uint8_t, 3>> rgb(rows_of(colors, p));
  {
    const h::ArrayElements<std::uint8_t> e(colors);
    const auto cols = static_cast<std::size_t>(colors.shape(1));
    for (std::size_t r = 0; r < rgb.size(); ++r)
      for (std::size_t c = 0; c < 3; ++c) rgb[r][c] = e[r * cols + c];
  }
  std::vector<double> err;
  {
    const h::ArrayElements<float> e(errors);
    err.assign(e.span().begin(), e.span().begin() + static_cast<std::ptrdiff_t>(rows_of(errors, p)));
  }
  std::vector<std::vector<std::array<double, 2>>> keypoints;
  for (const py::array& k : keypoint_arrays)
    keypoints.push_back(leading_rows<2>(k, static_cast<std::size_t>(k.shape(0))));
  const auto cam_idx = h::copy_elements<std::uint32_t>(camera_indexes);
  const auto ti = h::copy_elements<std::uint32_t>(track_images);
  const auto tf = h::copy_elements<std::uint32_t>(track_features);
  const auto tp = h::copy_elements<std::uint32_t>(track_points);

  // With a short pose column the writer's length check refuses the call before any frame is built.
  std::optional<std::pair<std::vector<ci::ColmapRig>, std::vector<ci::ColmapFrame>>> rigs_frames;
  if (q.size() == n && t.size() == n) rigs_frames = extract_colmap_rigs_frames(data, q, t);

  ci::ColmapBinaryWriteInput in;
  in.cameras = cameras;
  in.image_names = names;
  in.camera_indexes = cam_idx;
  in.quaternions_wxyz = q;
  in.translations_xyz = t;
  in.keypoints_per_image = keypoints;
  in.positions_xyz = xyz;
  in.colors_rgb = rgb;
  in.reprojection_errors = err;
  in.track_image_indexes = ti;
  in.track_feature_indexes = tf;
  in.track_point3d_indexes = tp;
  if (rigs_frames) {
    in.rigs = &rigs_frames->first;
    in.frames = &rigs_frames->second;
  }
  const auto written = h::without_gil([&] { return ci::write_colmap_binary(dir, in); });
  if (!written) h::raise(PyExc_OSError, written.error().message());
  return py::none();
}

}  // namespace

void register_colmap_binary(py::module_& m) {
  h::def_function(m, "read_colmap_binary", &read_colmap_binary, h::doc({R"doc(read_colmap_binary(dir)
--

Reads a COLMAP binary model directory into the model dictionary; poses as stored.

Parameters: dir: the directory holding cameras.bin, images.bin and points3D.bin (rigs.bin and frames.bin where
present), a str or path-like.
Returns: dict with keys, in order:
)doc", h::docs::kColmapModelKeys, h::indented(h::docs::kRigFrameKeys, 2), R"doc(
N images (ascending by name), P points, M observations, S rig sensors, F frames. The track columns are
grouped by point, each point's run observation_counts[p] long.
Conventions: )doc", h::docs::kColmapConventions, R"doc(.
Raises: OSError with the COLMAP reader's sentence for a missing, truncated or malformed file or an unknown
camera model; ValueError with the camera's sentence for a camera record that makes no valid camera, or for
a frame that names an unknown rig, image or sensor; TypeError for a dir that is neither a str nor
path-like.)doc"}));
  h::def_function(m, "write_colmap_binary", &write_colmap_binary, h::doc({R"doc(write_colmap_binary(dir, data)
--

Writes cameras.bin, images.bin, points3D.bin, rigs.bin and frames.bin from the model dictionary; poses as given.

Parameters: dir: the target directory, a str or path-like; data: dict with the keys read_colmap_binary
returns: cameras, image_names, camera_indexes, quaternions_wxyz, translations_xyz, keypoints_per_image (each
(K, 2) or wider, only x and y used), positions_xyz, colors_rgb, reprojection_errors and the three track
columns are required, the four uint32 index columns C-contiguous; observation_counts is not read;
rig_frame_data missing or None writes trivial rigs and frames; other keys are ignored.
Returns: None. Cameras, images and points get the ids row + 1; a keypoint no track observes is written
without a point.
Conventions: )doc", h::docs::kColmapConventions, R"doc(.
Raises: KeyError naming a missing required key; TypeError "cameras must be a list", "cameras list must
contain CameraIntrinsics objects", "Can't extract `str` to `Vec`", "keypoints_per_image must be a list",
"rig_frame_data must be a dict", "The given array is not contiguous or is misaligned." or for an array of
another dtype or number of dimensions; ValueError for an array with too few columns or a rig_frame_data that
does not decode; OSError with the COLMAP writer's sentence for columns whose lengths disagree ("Invalid
data: colors_rgb length ... != positions_xyz length ...") or a file that cannot be written; TypeError if
data is not a dict.)doc"}));
}

}  // namespace orvane_py::io
