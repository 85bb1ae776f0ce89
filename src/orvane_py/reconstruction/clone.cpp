/*
 * Builds a changed copy of a reconstruction from Python keyword arguments. clone_with_changes
 * copies the receiver and walks the keywords in the order written, offering each to the point,
 * image and observation appliers in turn until one answers Own. An applier checks the value's type
 * and shape, then either writes it into the working copy or records it in DeferredChanges when it
 * has to be judged together with other keywords. finalize receives both and produces the result.
 * Since length checks look at the working copy as it stands, a keyword that resizes must come
 * before those that fill the new size. A refusal throws, which discards the working copy and
 * leaves the receiver as it was.
 */
#include "orvane_py/reconstruction/clone.hpp"

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>

#include "orvane_core/patch/cloud/patch_cloud.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/rig_frame.hpp"
#include "orvane_py/patches/cloud.hpp"

namespace orvane_py::reconstruction::clone {

namespace h = orvane_py::helpers;
namespace core = orvane_core::reconstruction;
using orvane_core::camera::intrinsics::CameraIntrinsics;

namespace {

// One text covers both failures that require_contiguous looks for, wrong memory layout and
// misaligned data.
constexpr const char* kNotContiguous = "The given array is not contiguous or is misaligned.";
// The run of spaces two observation-confidence sentences carry.
const std::string kThirtySpaces(30, ' ');

// Feeds error messages, so a Python error during the lookup becomes "unknown" instead of replacing
// the refusal being written.
std::string qualified_type_name(py::handle value) {
  try {
    return py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__qualname__"))
        .cast<std::string>();
  } catch (py::error_already_set&) {
    return "unknown";
  }
}

// T has to be the array's real element type. The callers here ensure that by passing arrays that
// typed_array<T> has accepted.
template <class T>
std::vector<T> copy_elements(const py::array& a) {
  return h::copy_elements<T>(a);
}

// Row-major copy of a 2-D array's values.
template <class T>
NdArray<T> copy_nd(const py::array& a) {
  // The shape is read from however many axes the array has, so the 4-D thumbnails pass through as
  // well as the 2-D keypoints.
  std::vector<std::size_t> shape;
  for (py::ssize_t d = 0; d < a.ndim(); ++d) shape.push_back(static_cast<std::size_t>(a.shape(d)));
  return NdArray<T>(std::move(shape), copy_elements<T>(a));
}

std::size_t rows(const py::array& a) { return static_cast<std::size_t>(a.shape(0)); }

// ---- per point ----

void apply_positions(ZuvoReconstruction& w, py::handle value) {
  // typed_array has settled that there are two axes, which is what makes reading shape(1) on the
  // next line valid.
  const py::array a = typed_array<double>(value, 2,
                                          "clone_with_changes(): 'positions' must be a 2D contiguous ndarray "
                                          "with dtype f64, got {} with dtype {}");
  const auto cols = a.shape(1);
  if (cols != 3 && cols != 4)
    h::raise_value_error(
        fmt::format("clone_with_changes(): 'positions' must have shape (N, 3) [Euclidean] or (N, 4) "
                    "[homogeneous], got shape "
                    "({}, {})",
                    a.shape(0), cols));
  const std::size_t n = rows(a);
  auto& points = w.point_set.points;
  // Sets the point count that later keywords are measured against. Points that survive the resize
  // keep their colour, error and normal: going from 5 rows to 3 drops the last two points, and
  // going to 7 appends two default ones.
  points.resize(n);
  h::ArrayElements<double> v(a);
  const auto k = static_cast<std::size_t>(cols);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = v[k * i], y = v[k * i + 1], z = v[k * i + 2];
    auto& p = points[i].position_xyzw;
    // Three columns are plain positions, stored with w = 1.
    if (k == 3) {
      p = {x, y, z, 1.0};
      continue;
    }
    const double wt = v[k * i + 3];
    // A finite point may arrive at any scale and is stored with w = 1: the row (2, 4, 6, 2)
    // becomes (1, 2, 3, 1).
    if (wt != 0.0) {
      p = {x / wt, y / wt, z / wt, 1.0};
      continue;
    }
    // With w = 0 the row is a direction. It needs a non-zero length, because the normalisation
    // below divides by the square root of this sum.
    const double s = x * x + y * y + z * z;
    if (s == 0.0)
      h::raise_value_error(
          fmt::format("clone_with_changes(): 'positions' row {} is the all-zero homogeneous coordinate (0, "
                      "0, 0, 0), which "
                      "denotes no point; a point at infinity (w = 0) needs a non-zero direction",
                      i));
    const double norm = std::sqrt(s);
    // Directions are stored at unit length with w kept at 0: (3, 0, 4, 0) has s = 25 and norm 5,
    // and becomes (0.6, 0, 0.8, 0).
    p = {x / norm, y / norm, z / norm, 0.0};
  }
}

void apply_colors(ZuvoReconstruction& w, py::handle value) {
  const py::array a = typed_array<std::uint8_t>(
      value, 2,
      "clone_with_changes(): 'colors' must be a 2D contiguous ndarray with dtype u8, got {} with dtype {}");
  if (a.shape(1) != 3)
    h::raise_value_error(fmt::format(
        "clone_with_changes(): 'colors' must have shape (N, 3), got shape ({}, {})", a.shape(0), a.shape(1)));
  auto& points = w.point_set.points;
  // Compared with the working copy, not the receiver. For a receiver of 3 points, 5 colour rows
  // pass if a 5-row positions came earlier in the call and are refused if it comes later.
  if (rows(a) != points.size())
    h::raise_value_error(
        fmt::format("clone_with_changes(): 'colors' length ({}) must match point count ({}). Hint: pass "
                    "'positions' first if "
                    "changing point count.",
                    rows(a), points.size()));
  h::ArrayElements<std::uint8_t> v(a);
  for (std::size_t i = 0; i < points.size(); ++i)
    points[i].color_rgb = {v[3 * i], v[3 * i + 1], v[3 * i + 2]};
}

void apply_errors(ZuvoReconstruction& w, py::handle value) {
  const py::array a = typed_array<float>(
      value, 1,
      "clone_with_changes(): 'errors' must be a contiguous ndarray with dtype f32, got {} with dtype {}");
  // Needed because the values are read below through a raw pointer; a strided view such as a[::2]
  // would otherwise yield the wrong elements.
  require_contiguous(a, "clone_with_changes(): 'errors' must be C-contiguous: {}");
  auto& points = w.point_set.points;
  if (rows(a) != points.size())
    h::raise_value_error(
        fmt::format("clone_with_changes(): 'errors' length ({}) must match point count ({}). Hint: pass "
                    "'positions' first if "
                    "changing point count.",
                    rows(a), points.size()));
  const auto* v = static_cast<const float*>(a.data());
  for (std::size_t i = 0; i < points.size(); ++i) points[i].error = v[i];
}

void apply_normals(ZuvoReconstruction& w, py::handle value) {
  auto& ps = w.point_set;
  // None removes the normals: the flag is cleared and the stored vectors are zeroed too, so no old
  // values linger behind a false flag.
  if (value.is_none()) {
    ps.has_normals = false;
    for (auto& p : ps.points) p.normal = {0.0f, 0.0f, 0.0f};
    return;
  }
  const py::array a = typed_array<float>(
      value, 2,
      "clone_with_changes(): 'normals' must be a 2D contiguous ndarray with dtype f32, got {} with dtype {}");
  if (a.shape(1) != 3)
    h::raise_value_error(
        fmt::format("clone_with_changes(): 'normals' must have shape (N, 3), got shape ({}, {})", a.shape(0),
                    a.shape(1)));
  if (rows(a) != ps.points.size())
    h::raise_value_error(
        fmt::format("clone_with_changes(): 'normals' length ({}) must match point count ({})", rows(a),
                    ps.points.size()));
  h::ArrayElements<float> v(a);
  // Set after the checks have passed, next to the loop that fills the vectors, so that flag and
  // data change together.
  ps.has_normals = true;
  for (std::size_t i = 0; i < ps.points.size(); ++i)
    ps.points[i].normal = {v[3 * i], v[3 * i + 1], v[3 * i + 2]};
}

void apply_normal_confidence(ZuvoReconstruction& w, py::handle value) {
  auto& ps = w.point_set;
  // None drops the whole column, which differs from a column of zeros.
  if (value.is_none()) {
    ps.normal_confidence.reset();
    return;
  }
  const py::array a = typed_array<std::uint8_t>(value, 1,
                                                "clone_with_changes(): 'normal_confidence' must be a "
                                                "contiguous ndarray with dtype u8, got {} with dtype {}");
  require_contiguous(a, "clone_with_changes(): 'normal_confidence' must be C-contiguous: {}");
  if (rows(a) != ps.points.size())
    h::raise_value_error(
        fmt::format("clone_with_changes(): 'normal_confidence' length ({}) must match point count ({})",
                    rows(a), ps.points.size()));
  ps.normal_confidence = copy_elements<std::uint8_t>(a);
}

template <class T>
void record_constraint(ConstraintSlot<T>& slot, py::handle value, const char* refusal) {
  // given tells "passed as None" apart from "not passed": None leaves given true with no values,
  // while an absent keyword leaves the slot untouched. Lengths are not compared here, since the
  // three constraint columns belong together and may come in any order.
  slot.given = true;
  if (value.is_none()) {
    slot.values.reset();
    return;
  }
  slot.values = copy_elements<T>(typed_array<T>(value, 1, refusal));
}

void apply_patches(ZuvoReconstruction& w, py::handle value) {
  auto& ps = w.point_set;
  // The two half-vector arrays and the bitmaps describe one patch frame, so None removes the three
  // of them together.
  if (value.is_none()) {
    ps.patch_u_halfvec_xyz.reset();
    ps.patch_v_halfvec_xyz.reset();
    ps.patch_bitmaps_y_x_rgba.reset();
    return;
  }
  if (!py::isinstance<patches::PyPatchCloud>(value))
    h::raise_type_error("clone_with_changes(): 'patches' must be a PatchCloud or None");
  const auto& cloud = value.cast<const patches::PyPatchCloud&>();
  // Held while the cloud's value is read, up to the end of the function.
  h::BorrowFlag::Shared read(cloud.borrow);
  // The current point count sizes both arrays, so a positions keyword that changes the count has
  // to precede patches.
  const std::size_t p = ps.points.size();
  auto [u, v] = cloud.value.to_halfvec_arrays(p);
  ps.patch_u_halfvec_xyz = NdArray<float>({p, 3}, std::move(u));
  ps.patch_v_halfvec_xyz = NdArray<float>({p, 3}, std::move(v));
  // The bitmaps belonged to the old frame.
  ps.patch_bitmaps_y_x_rgba.reset();
}

// ---- per image ----

void apply_cameras(ZuvoReconstruction& w, py::handle value) {
  const auto records = h::extract_cameras_as_zuvo(value);
  // Cameras are converted into a local list first, and the table is replaced in one step after the
  // last one succeeds. The first record that fails to convert raises with its own message.
  std::vector<CameraIntrinsics> cameras;
  cameras.reserve(records.size());
  for (const auto& record : records) {
    auto camera = CameraIntrinsics::try_from(record);
    if (!camera)
      h::raise_value_error(
          fmt::format("clone_with_changes(): failed to convert camera: {}", camera.error().message()));
    cameras.push_back(std::move(*camera));
  }
  w.image_table.cameras = std::move(cameras);
}

void apply_quaternions(ZuvoReconstruction& w, py::handle value) {
  const py::array a = typed_array<double>(value, 2,
                                          "clone_with_changes(): 'quaternions_wxyz' must be a 2D contiguous "
                                          "ndarray with dtype f64, got {} with dtype {}");
  if (a.shape(1) != 4)
    h::raise_value_error(
        fmt::format("clone_with_changes(): 'quaternions_wxyz' must have shape (N, 4), got shape ({}, {})",
                    a.shape(0), a.shape(1)));
  auto& images = w.image_table.images;
  // Sets the image count that a later translations is checked against. Images that survive the
  // resize keep their other fields.
  images.resize(rows(a));
  h::ArrayElements<double> v(a);
  // Columns 0 to 3 are w, x, y, z in that order.
  for (std::size_t i = 0; i < images.size(); ++i)
    images[i].quaternion_wxyz =
        core::unit_quaternion_preserving(v[4 * i], v[4 * i + 1], v[4 * i + 2], v[4 * i + 3]);
}

void apply_translations(ZuvoReconstruction& w, py::handle value) {
  const py::array a = typed_array<double>(value, 2,
                                          "clone_with_changes(): 'translations' must be a 2D contiguous "
                                          "ndarray with dtype f64, got {} with dtype {}");
  auto& images = w.image_table.images;
  // The length is compared just when there are three columns, so an array with the wrong column
  // count falls through to the shape message below. With 5 images, (4, 3) gets the length message
  // and (4, 2) the shape message.
  if (a.shape(1) == 3 && rows(a) != images.size())
    h::raise_value_error(
        fmt::format("clone_with_changes(): 'translations' length ({}) must match image count ({}). Hint: "
                    "pass 'quaternions_wxyz' "
                    "or 'image_names' first to resize.",
                    rows(a), images.size()));
  if (a.shape(1) != 3)
    h::raise_value_error(
        fmt::format("clone_with_changes(): 'translations' must have shape (N, 3), got shape ({}, {})",
                    a.shape(0), a.shape(1)));
  h::ArrayElements<double> v(a);
  for (std::size_t i = 0; i < images.size(); ++i)
    images[i].translation_xyz = {v[3 * i], v[3 * i + 1], v[3 * i + 2]};
}

void apply_thumbnails(ZuvoReconstruction& w, py::handle value) {
  auto& it = w.image_table;
  // None drops the thumbnails for the whole image table.
  if (value.is_none()) {
    it.thumbnails_y_x_rgb.reset();
    return;
  }
  constexpr std::size_t T = core::THUMBNAIL_SIZE;
  const std::string shape_text = fmt::format("uint8 and shape (N, {}, {}, 3)", T, T);
  // The text is formatted twice. The doubled braces come out of this pass as plain {} pairs, which
  // typed_array then fills with the value's type and dtype names.
  const std::string refusal = fmt::format(
      "clone_with_changes(): 'thumbnails_y_x_rgb' must be a 4D contiguous ndarray with dtype {}, got {{}} "
      "with dtype {{}}",
      shape_text);
  const py::array a = typed_array<std::uint8_t>(value, 4, refusal.c_str());
  if (static_cast<std::size_t>(a.shape(1)) != T || static_cast<std::size_t>(a.shape(2)) != T ||
      a.shape(3) != 3)
    h::raise_value_error(
        fmt::format("clone_with_changes(): 'thumbnails_y_x_rgb' must have shape (N, {}, {}, 3), got shape {}",
                    T, T, shape_list(a)));
  // Allocates a new const block and points the working copy at it, so a block shared with the
  // receiver is replaced, not written to.
  it.thumbnails_y_x_rgb = std::make_shared<const NdArray<std::uint8_t>>(copy_nd<std::uint8_t>(a));
}

// ---- per observation ----

void apply_keypoints(ZuvoReconstruction& w, DeferredChanges& d, py::handle value, bool tracks_replaced) {
  auto& ps = w.point_set;
  if (value.is_none()) {
    // Keypoints can be dropped only while the observation source is SiftFiles; get_if gives null
    // for another source, which is refused.
    auto* sift = std::get_if<core::SiftFiles>(&ps.observation_source);
    if (sift == nullptr)
      h::raise_value_error(
          "clone_with_changes(): an embedded_patches reconstruction cannot drop keypoints_xy");
    sift->keypoints_xy.reset();
    // Tells the finalisation that the keypoints were removed on purpose, which the empty optional
    // alone would not show.
    d.keypoints_dropped = true;
    return;
  }
  const py::array a = typed_array<float>(value, 2,
                                         "clone_with_changes(): 'keypoints_xy' must be a 2D contiguous "
                                         "ndarray with dtype f32, got {} with dtype {}");
  if (a.shape(1) != 2)
    h::raise_value_error(fmt::format(
        "clone_with_changes(): 'keypoints_xy' must have shape (K, 2), got shape {}", shape_list(a)));
  // When the call also replaces the tracks, the working copy still holds the old observations, so
  // its count says nothing about the K to expect and the check is skipped here.
  if (!tracks_replaced && rows(a) != w.observation_count())
    h::raise_value_error(
        fmt::format("clone_with_changes(): 'keypoints_xy' must have shape (K, 2) with K = observation count "
                    "({}), got shape {}",
                    w.observation_count(), shape_list(a)));
  // Held back instead of being stored, because the rows have to match the observations as they
  // stand after any track change.
  d.keypoints = copy_nd<float>(a);
  d.keypoints_given = true;
}

void apply_observation_counts(ZuvoReconstruction& w, py::handle value) {
  const py::array a = typed_array<std::uint32_t>(value, 1,
                                                 "clone_with_changes(): 'observation_counts' must be a "
                                                 "contiguous ndarray with dtype u32, got {} with dtype {}");
  // Refuses strided or misaligned input before the counts are copied into the point set.
  require_contiguous(a, "clone_with_changes(): 'observation_counts' must be C-contiguous: {}");
  w.point_set.observation_counts = copy_elements<std::uint32_t>(a);
}

void apply_observation_confidence(ZuvoReconstruction& w, py::handle value, bool tracks_replaced) {
  auto& ps = w.point_set;
  if (value.is_none()) {
    ps.observation_confidence.reset();
    return;
  }
  const py::array a = typed_array<std::uint8_t>(value, 1,
                                                "clone_with_changes(): 'observation_confidence' must be a "
                                                "contiguous ndarray with dtype u8, got {} with dtype {}");
  // The run of spaces is part of the message text, here and in the length message below. The
  // string is a named local so that its c_str() stays valid through the call.
  const std::string contiguity =
      "clone_with_changes(): 'observation_confidence' must be" + kThirtySpaces + "C-contiguous: {}";
  require_contiguous(a, contiguity.c_str());
  // Same rule as for keypoints: with replaced tracks the old observation count is no measure for
  // the new column.
  if (!tracks_replaced && rows(a) != w.observation_count())
    h::raise_value_error(
        fmt::format("clone_with_changes(): 'observation_confidence' length ({}){}must match observation "
                    "count ({})",
                    rows(a), kThirtySpaces, w.observation_count()));
  ps.observation_confidence = copy_elements<std::uint8_t>(a);
}

// Used twice: to find out in advance whether a call replaces the tracks, and to accept these keys
// in apply_observation_field. A new track column has to be added here for both to see it.
bool is_track_keyword(const std::string& key) {
  return key == "track_image_indexes" || key == "track_feature_indexes" || key == "track_point_indexes";
}

}  // namespace

// Demands the exact dtype and number of axes and converts nothing, so a list or a float32 array
// given for float64 raises TypeError, as does a wrong axis count. The returned array is the
// caller's own with one more reference, not a copy.
py::array typed_array(py::handle value, const py::dtype& dtype, int ndim, const char* refusal) {
  if (py::isinstance<py::array>(value)) {
    auto a = py::reinterpret_borrow<py::array>(value);
    if (a.ndim() == ndim && a.dtype().equal(dtype)) return a;
  }
  // refusal is a run-time format string with two {} places, the type name first and the dtype name
  // second. The raise must not return, since no value follows it.
  h::raise_type_error(
      fmt::format(fmt::runtime(refusal), qualified_type_name(value), h::dtype_name_or_unknown(value)));
}

// typed_array does not look at memory layout, so callers that need packed data call this after it.
// The refusal text has a single {} place for the reason.
void require_contiguous(const py::array& a, const char* refusal) {
  const bool contiguous = (a.flags() & py::array::c_style) != 0;
  // An item size of 0 is let through first, because the remainder below would divide by it. For
  // 4-byte items, an address ending at 4098 leaves remainder 2 and counts as misaligned.
  const bool aligned =
      a.itemsize() == 0 ||
      reinterpret_cast<std::uintptr_t>(a.data()) % static_cast<std::uintptr_t>(a.itemsize()) == 0;
  if (!contiguous || !aligned) h::raise_value_error(fmt::format(fmt::runtime(refusal), kNotContiguous));
}

// A (5, 2) array gives "[5, 2]", a one-axis array "[5]", and an array without axes "[]".
std::string shape_list(const py::array& a) {
  std::string s = "[";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) s += (d ? ", " : "") + std::to_string(a.shape(d));
  return s + "]";
}

// NotOwn means the key is not a point field and nothing was touched, so the caller goes on to the
// next applier. The empty patch_bitmaps branch is needed: without it the key would reach the end
// of the chain and be refused as unknown.
Applied apply_point_field(ZuvoReconstruction& w, DeferredChanges& d, const std::string& key,
                          py::handle value) {
  if (key == "positions") {
    apply_positions(w, value);
  } else if (key == "colors") {
    apply_colors(w, value);
  } else if (key == "errors") {
    apply_errors(w, value);
  } else if (key == "normals") {
    apply_normals(w, value);
  } else if (key == "normal_confidence") {
    apply_normal_confidence(w, value);
  } else if (key == "point_constraints") {
    // The three constraint columns are recorded, not applied, so they may be written in any order
    // within the call.
    record_constraint(
        d.point_constraints, value,
        "clone_with_changes(): 'point_constraints' must be a contiguous ndarray with dtype u8, got {} "
        "with dtype {}");
  } else if (key == "constraint_distances") {
    record_constraint(
        d.constraint_distances, value,
        "clone_with_changes(): 'constraint_distances' must be a contiguous ndarray with dtype f64, got {} "
        "with dtype {}");
  } else if (key == "constraint_reference_images") {
    record_constraint(
        d.constraint_reference_images, value,
        "clone_with_changes(): 'constraint_reference_images' must be a contiguous ndarray with dtype "
        "u32, got {} with dtype {}");
  } else if (key == "patches") {
    apply_patches(w, value);
  } else if (key == "patch_bitmaps") {
    // Read by the finalisation, after any `patches` of the same call.
  } else {
    return Applied::NotOwn;
  }
  return Applied::Own;
}

Applied apply_image_field(ZuvoReconstruction& w, DeferredChanges& d, const std::string& key,
                          py::handle value) {
  if (key == "cameras") {
    apply_cameras(w, value);
  } else if (key == "image_names") {
    // Only recorded at this step; the images in the working copy keep their names and their number
    // until the finalisation.
    d.image_names = h::to_str_list(value);
  } else if (key == "quaternions_wxyz") {
    apply_quaternions(w, value);
  } else if (key == "translations") {
    apply_translations(w, value);
  } else if (key == "camera_indexes") {
    const py::array a = typed_array<std::uint32_t>(value, 1,
                                                   "clone_with_changes(): 'camera_indexes' must be a "
                                                   "contiguous ndarray with dtype u32, got {} with dtype {}");
    require_contiguous(a, "clone_with_changes(): 'camera_indexes' must be C-contiguous: {}");
    // Recorded instead of applied, so the indexes need not come after the cameras or images they
    // refer to.
    d.camera_indexes = copy_elements<std::uint32_t>(a);
  } else if (key == "rig_frame_data") {
    if (value.is_none()) {
      w.image_table.rig_frame_data.reset();
    } else {
      // extract_rig_frame_data looks the value up under its key in a dict, so the bare value is
      // wrapped in one first.
      py::dict wrapper;
      wrapper["rig_frame_data"] = value;
      w.image_table.rig_frame_data = h::extract_rig_frame_data(wrapper);
    }
  } else if (key == "thumbnails_y_x_rgb") {
    apply_thumbnails(w, value);
  } else if (key == "feature_tool_hashes") {
    d.feature_tool_hashes = h::py_to_u128_bytes(value);
  } else if (key == "sift_content_hashes") {
    d.sift_content_hashes = h::py_to_u128_bytes(value);
  } else if (key == "image_file_hashes") {
    // None is accepted and records nothing in the deferred changes, whereas the two hash keywords
    // above hand whatever they get to the converter.
    if (!value.is_none()) d.image_file_hashes = h::py_to_u128_bytes(value);
  } else if (key == "world_space_unit") {
    // None clears the unit; a string replaces it.
    if (value.is_none())
      w.metadata.world_space_unit.reset();
    else
      w.metadata.world_space_unit = h::to_str(value);
  } else if (key == "feature_source") {
    d.feature_source = h::to_str(value);
  } else {
    return Applied::NotOwn;
  }
  return Applied::Own;
}

Applied apply_observation_field(ZuvoReconstruction& w, DeferredChanges& d, const std::string& key,
                                py::handle value, bool tracks_replaced) {
  // tracks_replaced is passed on to the two per-observation columns whose length depends on it;
  // observation_counts is per point and does not take it.
  if (key == "keypoints_xy") {
    apply_keypoints(w, d, value, tracks_replaced);
  } else if (key == "observation_counts") {
    apply_observation_counts(w, value);
  } else if (key == "observation_confidence") {
    apply_observation_confidence(w, value, tracks_replaced);
  } else if (is_track_keyword(key)) {
    // Read by the finalisation.
  } else {
    return Applied::NotOwn;
  }
  return Applied::Own;
}

ZuvoReconstruction clone_with_changes(const ZuvoReconstruction& receiver, const py::dict& keywords) {
  // A full working copy, so the appliers can write freely without reaching the receiver's own
  // fields.
  ZuvoReconstruction working = receiver;
  // Without keywords the copy goes back as it is, and finalize does not run.
  if (keywords.empty()) return working;
  bool tracks_replaced = false;
  // A separate pass over the keys, because keypoints_xy may be written before the track columns
  // and its length check already needs to know that they are coming.
  for (auto item : keywords)
    tracks_replaced = tracks_replaced || is_track_keyword(item.first.cast<std::string>());
  DeferredChanges deferred;
  // Dict order is the order written in the call, which is what lets positions or quaternions_wxyz
  // resize before later keywords are checked. It also decides which of several bad values is
  // reported.
  for (auto item : keywords) {
    const std::string key = item.first.cast<std::string>();
    const py::handle value = item.second;
    if (apply_point_field(working, deferred, key, value) == Applied::Own) continue;
    if (apply_image_field(working, deferred, key, value) == Applied::Own) continue;
    if (apply_observation_field(working, deferred, key, value, tracks_replaced) == Applied::Own) continue;
    // Reached when none of the three appliers owns the key. Keywords before it have already been
    // processed, so an earlier bad value is reported in preference to a later unknown name.
    h::raise_type_error(fmt::format("clone_with_changes() got unexpected keyword argument: '{}'", key));
  }
  // finalize needs the untouched receiver beside the changed copy, and the keywords themselves for
  // the track columns and patch_bitmaps, which the appliers accept without reading. The point
  // count is taken from the receiver because positions may have resized the working copy, which is
  // moved from here.
  return finalize(receiver, std::move(working), keywords, deferred, receiver.point_count(), tracks_replaced);
}

void add_clone_member(py::class_<PyZuvoReconstruction>& cls) {
  h::def_method(
      cls, "clone_with_changes",
      [](const PyZuvoReconstruction& self, py::args args, py::kwargs kwargs) -> py::object {
        h::BorrowFlag::Shared read(self.borrow);
        // Positional arguments are accepted by the signature just so they can be refused here with
        // a message in Python's own style: one argument gives "1 was given", two give "2 were
        // given".
        if (!args.empty())
          h::raise_type_error(fmt::format("clone_with_changes() takes 0 positional arguments but {} {} given",
                                          args.size(), args.size() == 1 ? "was" : "were"));
        py::dict keywords;
        // Copies into a plain dict in the same order, so the order the caller wrote survives into
        // clone_with_changes.
        for (auto item : kwargs) keywords[item.first] = item.second;
        return wrap(clone_with_changes(self.value, keywords));
      },
      "clone_with_changes($self, **kwargs)\n--\n\n"
      "A new reconstruction equal to this one except for the fields the keywords name.\n\n"
      "Parameters: **kwargs: keyword arguments only, applied in the order written (positions resizes the "
      "points, so colors, errors, normals and normal_confidence come after it; quaternions_wxyz resizes the "
      "images, so translations comes after it): positions (float64 (N, 3) or (N, 4), a w = 0 row a "
      "direction), colors (uint8 (P, 3)), errors (float32 (P,)), normals (float32 (P, 3) or None), "
      "normal_confidence (uint8 (P,) or None), point_constraints (uint8 (P,) or None), constraint_distances "
      "(float64 (P,) or None), constraint_reference_images (uint32 (P,) or None), the last three passed "
      "together; patches (PatchCloud or None), patch_bitmaps (uint8 (P, R, R, 4) or None, needs a patch "
      "frame); cameras (list of CameraIntrinsics), image_names (sequence of str, resizes the images), "
      "quaternions_wxyz (float64 (N, 4)), translations (float64 (I, 3)), camera_indexes (uint32 (I,)), "
      "rig_frame_data (dict or None), thumbnails_y_x_rgb (uint8 (I, 128, 128, 3) or None), "
      "feature_tool_hashes, sift_content_hashes, image_file_hashes (sequences of 16-byte bytes), "
      "world_space_unit (str or None), feature_source (\"sift_files\" or \"embedded_patches\"); keypoints_xy "
      "(float32 (K, 2) or None), observation_counts (uint32 (P,)), observation_confidence (uint8 (K,) or "
      "None), track_image_indexes, track_feature_indexes, track_point_indexes (uint32 (K,), all three "
      "together, grouped by increasing point).\n"
      "Returns: ZuvoReconstruction, a new object; this one is never changed. Without keywords, a plain "
      "copy.\n"
      "Conventions: poses are world-to-camera (p_cam = R*p + t); keypoints are full-resolution pixels in "
      "the pixel-centre convention. New tracks keep the pixels this reconstruction has for the same image "
      "name and feature index and read the rest from the .sift files.\n"
      "Raises: TypeError if a positional argument or an unknown keyword is given or a value has the wrong "
      "type or dtype; ValueError if a shape, length, count, index or contiguity is refused, naming the "
      "keyword or column.");
}

}  // namespace orvane_py::reconstruction::clone
