/*
 * Builds a ZuvoData record from a Python reconstruction dictionary. parse_zuvo_data_from_dict
 * walks the keys in order, while the small templates above it pair a lookup by element type and
 * rank with a copy into a std::vector or NdArray, so the record owns its columns. Absent optional
 * columns become empty optionals. A flag decides whether depth statistics, normals and histograms
 * are read or filled with placeholders, and the placeholders are sized from the metadata, which is
 * therefore parsed first.
 */
#include <fmt/format.h>

#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/json_bridge.hpp"
#include "orvane_py/helpers/rig_frame.hpp"
#include "orvane_py/io/io_args.hpp"
#include "orvane_py/io/zuvo_convert.hpp"

namespace orvane_py::io {

namespace h = orvane_py::helpers;
namespace zf = orvane_zuvo_format;

namespace {

// Used for both the placeholder statistics and the histogram's second axis, so the two agree: 10
// images give a 10 x 128 array of zeros.
constexpr std::uint32_t kPlaceholderBuckets = 128;

template <class T>
std::vector<T> vec_of(const py::array& a) {
  return h::copy_elements<T>(a);
}

// Shape and elements come from the same array, so a (10, 3) input gives shape {10, 3} with 30
// elements.
template <class T>
zf::NdArray<T> nd_of(const py::array& a) {
  return zf::NdArray<T>(h::array_shape(a), h::copy_elements<T>(a));
}

template <class T>
std::vector<T> required_vec(const py::dict& d, const char* key) {
  return vec_of<T>(required_array<T>(d, key, 1));
}

template <class T>
zf::NdArray<T> required_nd(const py::dict& d, const char* key) {
  return nd_of<T>(required_array<T>(d, key, 2));
}

template <class T>
std::optional<std::vector<T>> optional_vec(const py::dict& d, const char* key) {
  auto a = optional_array<T>(d, key, 1);
  if (!a) return std::nullopt;
  return vec_of<T>(*a);
}

// The rank is a parameter here because optional columns differ in it: 2 for keypoints, 4 for
// thumbnails.
template <class T>
std::optional<zf::NdArray<T>> zuvo_optional_nd(const py::dict& d, const char* key, int ndim) {
  auto a = optional_array<T>(d, key, ndim);
  if (!a) return std::nullopt;
  return nd_of<T>(*a);
}

std::optional<std::vector<zf::DigestBytes>> optional_digests(const py::dict& d, const char* key) {
  auto v = h::get_optional_item(d, key);
  if (!v) return std::nullopt;
  // The note adds the key to a conversion failure; the lookup above stays outside it.
  return h::with_note(key, [&] { return h::py_to_u128_bytes(*v); });
}

// "[10, 2]".
std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string out = "[";
  // The separator goes before each element but the first, so an empty shape gives "[]".
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// An absent array passes. The rank is tested before shape[1] is read, so a shape with fewer axes
// is never indexed past its end.
void check_patch_axes(const std::optional<zf::NdArray<float>>& a, const char* key) {
  if (a && a->shape.size() == 2 && a->shape[1] == 3) return;
  if (!a) return;
  h::raise_value_error(fmt::format("'{}' must have shape (P, 3), got shape {}", key,
                                   shape_text(a->shape)));
}

}  // namespace

zf::ZuvoData parse_zuvo_data_from_dict(const py::dict& data, bool skip_recompute_depth_stats) {
  zf::ZuvoData out;
  // Must stay ahead of the placeholder branch below, which takes point_count and image_count from
  // it.
  out.metadata = h::py_to_record<zf::ZuvoMetadata>(h::get_item(data, "metadata"));
  out.cameras = h::extract_cameras_as_zuvo(h::get_item(data, "cameras"));
  {
    const py::object names = h::get_item(data, "image_names");
    out.image_names = h::with_note("image_names", [&] { return h::to_str_list(names); });
  }

  out.camera_indexes = required_vec<std::uint32_t>(data, "camera_indexes");
  out.quaternions_wxyz = required_nd<double>(data, "quaternions_wxyz");
  out.translations_xyz = required_nd<double>(data, "translations_xyz");
  out.positions_xyzw = required_nd<double>(data, "positions_xyzw");
  out.colors_rgb = required_nd<std::uint8_t>(data, "colors_rgb");
  out.reprojection_errors = required_vec<float>(data, "reprojection_errors");
  out.image_indexes = required_vec<std::uint32_t>(data, "image_indexes");
  out.point_indexes = required_vec<std::uint32_t>(data, "point_indexes");
  out.observation_counts = required_vec<std::uint32_t>(data, "observation_counts");

  out.feature_indexes = optional_vec<std::uint32_t>(data, "feature_indexes");
  out.keypoints_xy = zuvo_optional_nd<float>(data, "keypoints_xy", 2);

  out.feature_tool_hashes = optional_digests(data, "feature_tool_hashes");
  out.sift_content_hashes = optional_digests(data, "sift_content_hashes");
  out.image_file_hashes = optional_digests(data, "image_file_hashes");

  out.thumbnails_y_x_rgb = zuvo_optional_nd<std::uint8_t>(data, "thumbnails_y_x_rgb", 4);

  // With the flag set, the statistics and the histogram become required keys, while normals stay
  // optional.
  if (skip_recompute_depth_stats) {
    out.depth_statistics = h::py_to_record<zf::DepthStatistics>(h::get_item(data, "depth_statistics"));
    out.normals_xyz = zuvo_optional_nd<float>(data, "normals_xyz", 2);
    out.observed_depth_histogram_counts = nd_of<std::uint32_t>(
        required_array<std::uint32_t>(data, "observed_depth_histogram_counts", 2));
  } else {
    // Only whether normals are wanted is read here; the writer estimates them.
    py::str key("normals_xyz");
    // Gives a borrowed reference, or null both for a missing key and for a failed lookup, hence
    // the PyErr_Occurred test. A missing key is not Py_None, so it counts as wanting normals; only
    // an explicit None leaves them empty. With 500 points the placeholder is 500 x 3 zeros.
    PyObject* normals = PyDict_GetItemWithError(data.ptr(), key.ptr());
    if (normals == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (normals != Py_None) out.normals_xyz = zf::NdArray<float>::zeros({out.metadata.point_count, 3});
    out.depth_statistics = zf::DepthStatistics{kPlaceholderBuckets, {}};
    out.observed_depth_histogram_counts =
        zf::NdArray<std::uint32_t>::zeros({out.metadata.image_count, kPlaceholderBuckets});
  }

  out.normal_confidence = optional_vec<std::uint8_t>(data, "normal_confidence");
  out.observation_confidence = optional_vec<std::uint8_t>(data, "observation_confidence");
  out.point_constraints = optional_vec<std::uint8_t>(data, "point_constraints");
  out.constraint_distances = optional_vec<double>(data, "constraint_distances");
  out.constraint_reference_images = optional_vec<std::uint32_t>(data, "constraint_reference_images");
  out.patch_u_halfvec_xyz = zuvo_optional_nd<float>(data, "patch_u_halfvec_xyz", 2);
  out.patch_v_halfvec_xyz = zuvo_optional_nd<float>(data, "patch_v_halfvec_xyz", 2);

  check_patch_axes(out.patch_u_halfvec_xyz, "patch_u_halfvec_xyz");
  check_patch_axes(out.patch_v_halfvec_xyz, "patch_v_halfvec_xyz");

  out.patch_bitmaps_y_x_rgba = zuvo_optional_nd<std::uint8_t>(data, "patch_bitmaps_y_x_rgba", 4);
  // Indexing up to shape[3] relies on the rank of 4 asked for above. (5, 16, 16, 4) passes, while
  // (5, 16, 8, 4) and (5, 16, 16, 3) are refused.
  if (const auto& b = out.patch_bitmaps_y_x_rgba; b && (b->shape[1] != b->shape[2] || b->shape[3] != 4)) {
    h::raise_value_error(fmt::format("'patch_bitmaps_y_x_rgba' must have shape (P, R, R, 4), got shape {}",
                                     shape_text(b->shape)));
  }

  out.rig_frame_data = h::extract_rig_frame_data(data);
  // A content_hash in the dictionary is not read; the record leaves with a default one.
  out.content_hash = zf::ContentHash{};
  return out;
}

}  // namespace orvane_py::io
