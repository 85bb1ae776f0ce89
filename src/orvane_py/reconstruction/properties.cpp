// The read-only columns of ZuvoReconstruction. Every array is a new copy except the thumbnails, a
// read-only view of the shared column.

#include <fmt/format.h>
#include <pybind11/numpy.h>

#include <cstring>

#include "orvane_core/patch/cloud/patch_cloud.hpp"
#include "orvane_core/reconstruction/recompute.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/json_bridge.hpp"
#include "orvane_py/helpers/paths.hpp"
#include "orvane_py/helpers/rig_frame.hpp"
#include "orvane_py/patches/cloud.hpp"
#include "orvane_py/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_py::reconstruction {

namespace h = orvane_py::helpers;
namespace core = orvane_core::reconstruction;

namespace {

using R = core::ZuvoReconstruction;

// Rows of K values gathered from records: (rows, K), or (0, 0) without rows.
template <class T, std::size_t K, class Records, class Get>
py::object rows_array(const Records& records, Get get) {
  std::vector<T> v;
  v.reserve(records.size() * K);
  for (const auto& rec : records) {
    const auto row = get(rec);
    for (std::size_t k = 0; k < K; ++k) v.push_back(static_cast<T>(row[k]));
  }
  const std::size_t cols = records.empty() ? 0 : K;
  return h::adopt_vector(std::move(v), {records.size(), cols});
}

template <class T, class Records, class Get>
py::object scalar_array(const Records& records, Get get) {
  std::vector<T> v;
  v.reserve(records.size());
  for (const auto& rec : records) v.push_back(get(rec));
  return h::adopt_vector(std::move(v), {v.size()});
}

template <class T>
py::object copy_column(const std::vector<T>& v) {
  return h::copy_to_array(v, {v.size()});
}

template <class T>
py::object copy_nd(const core::NdArray<T>& a) {
  return h::copy_to_array(a.values, a.shape);
}

template <class T>
py::object optional_column(const std::optional<std::vector<T>>& v) {
  return v ? copy_column(*v) : py::none();
}

const core::SiftFiles* sift(const R& r) {
  return std::get_if<core::SiftFiles>(&r.point_set.observation_source);
}
const core::EmbeddedPatches* embedded(const R& r) {
  return std::get_if<core::EmbeddedPatches>(&r.point_set.observation_source);
}

py::object thumbnails(const PyZuvoReconstruction& self, py::handle owner) {
  h::BorrowFlag::Shared read(self.borrow);
  const auto& t = self.value.image_table.thumbnails_y_x_rgb;
  if (!t) return py::none();
  std::vector<py::ssize_t> shape(t->shape.begin(), t->shape.end());
  py::array view(py::dtype::of<std::uint8_t>(), shape, t->values.data(), owner);
  view.attr("setflags")(py::arg("write") = false);
  return view;
}

}  // namespace

void add_reconstruction_properties(py::class_<PyZuvoReconstruction>& cls) {
  using W = PyZuvoReconstruction;
  auto get = [&cls](const char* name, auto f, const char* doc) { h::def_getter(cls, name, f, doc); };
  get(
      "image_count", [](const R& r) { return py::int_(r.image_count()); }, "Number of images.");
  get(
      "point_count", [](const R& r) { return py::int_(r.point_count()); }, "Number of points.");
  get(
      "infinity_point_count", [](const R& r) { return py::int_(r.point_set.infinity_point_count); },
      "Number of points at infinity (w = 0).");
  get(
      "observation_count", [](const R& r) { return py::int_(r.observation_count()); },
      "Number of observations.");
  get(
      "camera_count", [](const R& r) { return py::int_(r.image_table.cameras.size()); },
      "Number of cameras.");
  get(
      "workspace_dir", [](const R& r) { return py::object(h::path_to_py(r.workspace_dir)); },
      "The workspace directory.");
  get(
      "content_xxh128", [](const R& r) { return py::str(r.content_hash.content_xxh128); },
      "The content hash the value carries; empty when it carries none.");
  h::def_nullary(
      cls, "metadata", "ZuvoReconstruction.metadata()",
      [](const R& r) { return h::record_to_py(r.metadata); },
      "metadata()\n--\n\nThe top-level metadata as a new dict.");
  get(
      "cameras",
      [](const R& r) {
        py::list out;
        for (const auto& c : r.image_table.cameras) out.append(geometry::wrap(c));
        return py::object(out);
      },
      "One new CameraIntrinsics per camera.");
  get(
      "image_names",
      [](const R& r) {
        py::list out;
        for (const auto& im : r.image_table.images) out.append(py::str(im.name));
        return py::object(out);
      },
      "Image names in image order.");
  get(
      "camera_indexes",
      [](const R& r) {
        return scalar_array<std::uint32_t>(r.image_table.images,
                                           [](const auto& im) { return im.camera_index; });
      },
      "uint32 (N,): camera of each image.");
  get(
      "quaternions_wxyz",
      [](const R& r) {
        return rows_array<double, 4>(r.image_table.images, [](const auto& im) { return im.quaternion_wxyz; });
      },
      "float64 (N, 4): world-to-camera rotations, W X Y Z.");
  get(
      "translations",
      [](const R& r) {
        return rows_array<double, 3>(r.image_table.images, [](const auto& im) { return im.translation_xyz; });
      },
      "float64 (N, 3): world-to-camera translations.");
  get(
      "feature_tool_hashes",
      [](const R& r) {
        return sift(r) ? py::object(h::u128_bytes_to_py(sift(r)->feature_tool_hashes)) : py::none();
      },
      "Per-image feature-tool hashes (16 bytes each), or None.");
  get(
      "sift_content_hashes",
      [](const R& r) {
        return sift(r) ? py::object(h::u128_bytes_to_py(sift(r)->sift_content_hashes)) : py::none();
      },
      "Per-image .sift content hashes (16 bytes each), or None.");
  get(
      "feature_source",
      [](const R& r) {
        return py::str(std::string(core::feature_source_name(r.point_set.observation_source)));
      },
      "\"sift_files\" or \"embedded_patches\".");
  get(
      "keypoints_xy",
      [](const R& r) {
        const auto* kp = core::inline_keypoints(r.point_set.observation_source);
        return kp ? copy_nd(*kp) : py::none();
      },
      "float32 (K, 2): inline keypoint of each observation, or None.");
  get(
      "observation_confidence",
      [](const R& r) { return optional_column(r.point_set.observation_confidence); }, "uint8 (K,) or None.");
  get(
      "image_file_hashes",
      [](const R& r) {
        return embedded(r) ? py::object(h::u128_bytes_to_py(embedded(r)->image_file_hashes)) : py::none();
      },
      "Per-image source-image hashes (16 bytes each), or None.");
  h::def_nullary(
      cls, "max_embedded_feature_size_per_point", "ZuvoReconstruction.max_embedded_feature_size_per_point()",
      [](const R& r) -> py::object {
        auto sizes = core::max_embedded_feature_size_per_point(r);
        if (!sizes) return py::none();
        return h::adopt_column(std::move(*sizes));
      },
      "max_embedded_feature_size_per_point($self)\n--\n\n"
      "Each point's largest keypoint feature size its patch frame gives in an observing image.\n\n"
      "Parameters: none.\n"
      "Returns: float32 (M,) or None. For each point, the largest over its observations of the mean of the "
      "two column lengths of the patch frame's projected 2x2 affine shape, in pixels; 0.0 for a point "
      "without a patch frame or whose observations all project degenerately. None when the observations "
      "carry no inline keypoints (a \"sift_files\" reconstruction without keypoints_xy).\n"
      "Conventions: pixels of the observing image, pixel-centre convention.\n"
      "Raises: TypeError if an argument is given; RuntimeError if the reconstruction is borrowed for "
      "writing.");
  get(
      "positions",
      [](const R& r) {
        return rows_array<double, 3>(r.point_set.points, [](const auto& p) { return p.position_xyzw; });
      },
      "float64 (M, 3): positions, or unit directions of points at infinity.");
  get(
      "positions_xyzw",
      [](const R& r) {
        return rows_array<double, 4>(r.point_set.points, [](const auto& p) { return p.position_xyzw; });
      },
      "float64 (M, 4).");
  get(
      "point_is_at_infinity",
      [](const R& r) {
        py::array_t<bool> out(static_cast<py::ssize_t>(r.point_count()));
        auto* d = out.mutable_data();
        for (std::size_t p = 0; p < r.point_count(); ++p)
          d[p] = r.point_set.points[p].position_xyzw[3] == 0.0;
        return py::object(out);
      },
      "bool (M,): w equals 0.");
  get(
      "colors",
      [](const R& r) {
        return rows_array<std::uint8_t, 3>(r.point_set.points, [](const auto& p) { return p.color_rgb; });
      },
      "uint8 (M, 3).");
  get(
      "errors",
      [](const R& r) {
        return scalar_array<float>(r.point_set.points, [](const auto& p) { return p.error; });
      },
      "float32 (M,): mean reprojection error in pixels.");
  get(
      "normals",
      [](const R& r) {
        return rows_array<float, 3>(r.point_set.points, [](const auto& p) { return p.normal; });
      },
      "float32 (M, 3); zeros when the value carries no normals.");
  get(
      "has_normals", [](const R& r) { return py::bool_(r.point_set.has_normals); },
      "Whether normals are carried.");
  get(
      "normal_confidence", [](const R& r) { return optional_column(r.point_set.normal_confidence); },
      "uint8 (M,) or None.");
  get(
      "point_constraints",
      [](const R& r) {
        return r.point_set.constraints ? copy_column(r.point_set.constraints->point_constraints) : py::none();
      },
      "uint8 (M,): 0 free, 1 ranged, 2 held; or None.");
  get(
      "constraint_distances",
      [](const R& r) {
        return r.point_set.constraints ? copy_column(r.point_set.constraints->constraint_distances)
                                       : py::none();
      },
      "float64 (M,) or None.");
  get(
      "constraint_reference_images",
      [](const R& r) {
        return r.point_set.constraints ? copy_column(r.point_set.constraints->constraint_reference_images)
                                       : py::none();
      },
      "uint32 (M,) or None.");
  get(
      "patches",
      [](const R& r) {
        auto cloud = orvane_core::patch::cloud::PatchCloud::from_stored_frames(r);
        return cloud ? patches::wrap(std::move(*cloud)) : py::none();
      },
      "PatchCloud of the stored patch frames (geometry only, no bitmaps), a new cloud on every read; None "
      "when no frames are stored.");
  get(
      "patch_bitmaps",
      [](const R& r) {
        return r.point_set.patch_bitmaps_y_x_rgba ? copy_nd(*r.point_set.patch_bitmaps_y_x_rgba) : py::none();
      },
      "uint8 (M, R, R, 4) or None.");
  get(
      "patch_bitmap_resolution",
      [](const R& r) {
        const auto& b = r.point_set.patch_bitmaps_y_x_rgba;
        return b && b->shape.size() > 1 ? py::object(py::int_(b->shape[1])) : py::none();
      },
      "The bitmap edge R, or None.");
  get(
      "track_image_indexes",
      [](const R& r) {
        return scalar_array<std::uint32_t>(r.point_set.observations,
                                           [](const auto& o) { return o.image_index; });
      },
      "uint32 (K,).");
  get(
      "track_feature_indexes",
      [](const R& r) { return sift(r) ? copy_column(sift(r)->feature_indexes) : py::none(); },
      "uint32 (K,) or None.");
  get(
      "track_point_indexes",
      [](const R& r) {
        return scalar_array<std::uint32_t>(r.point_set.observations,
                                           [](const auto& o) { return o.point_index; });
      },
      "uint32 (K,).");
  get(
      "observation_counts", [](const R& r) { return copy_column(r.point_set.observation_counts); },
      "uint32 (M,).");
  h::def_readonly(
      cls, "thumbnails_y_x_rgb", [](py::handle self) { return thumbnails(self.cast<const W&>(), self); },
      "uint8 (N, 128, 128, 3): a read-only view of the stored thumbnails, or None.");
  get(
      "depth_statistics", [](const R& r) { return h::record_to_py(r.image_table.depth_statistics); },
      "The depth statistics as a dict.");
  get(
      "depth_histogram_counts",
      [](const R& r) {
        const auto& rows = r.image_table.observed_depth_histogram_counts;
        std::vector<std::uint32_t> v;
        const std::size_t cols = rows.empty() ? 0 : rows.front().size();
        for (const auto& row : rows) {
          if (row.size() != cols)
            h::raise_value_error(fmt::format("invalid length: {}, but expected {}", row.size(), cols));
          v.insert(v.end(), row.begin(), row.end());
        }
        return h::adopt_vector(std::move(v), {rows.size(), cols});
      },
      "uint32 (N, B).");
}

void add_source_properties(py::class_<PyZuvoReconstruction>& cls) {
  auto get = [&cls](const char* name, auto f, const char* doc) { h::def_getter(cls, name, f, doc); };
  get(
      "source_metadata", [](const R& r) { return h::record_to_py(r.metadata); },
      "The top-level metadata as a dict.");
  get(
      "rig_frame_data",
      [](const R& r) {
        return r.image_table.rig_frame_data
                   ? py::object(h::rig_frame_data_to_py(*r.image_table.rig_frame_data))
                   : py::none();
      },
      "The rigs and frames as a dict, or None.");
  get(
      "world_space_unit",
      [](const R& r) {
        return r.metadata.world_space_unit ? py::object(py::str(*r.metadata.world_space_unit)) : py::none();
      },
      "The metadata's world_space_unit, or None.");
}

}  // namespace orvane_py::reconstruction
