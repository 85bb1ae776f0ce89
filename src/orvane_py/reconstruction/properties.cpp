// The read-only columns of ZuvoReconstruction. Every array is a new copy except the thumbnails, a
// read-only view of the shared column.

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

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
py::object rows_numpy(const Records& records, Get get) {
  // All rows go into one flat buffer, row after row, which is the C order numpy expects for a
  // (rows, cols) shape. T fixes the dtype, so the array's element type does not follow the type of
  // the record's member.
  std::vector<T> v;
  v.reserve(records.size() * K);
  for (const auto& rec : records) {
    const auto row = get(rec);
    // The bound is K and not the row's own length, so a getter may ask for a prefix: positions
    // takes three of the four values of position_xyzw. A row must hold at least K values.
    for (std::size_t k = 0; k < K; ++k) v.push_back(static_cast<T>(row[k]));
  }
  const std::size_t cols = records.empty() ? 0 : K;
  return h::adopt_vector(std::move(v), {records.size(), cols});
}

// The one-dimensional counterpart of rows_numpy: get picks one value from each record, and no
// records give shape (0,). Record i of the sequence is element i of the array, so columns gathered
// from the same sequence line up.
template <class T, class Records, class Get>
py::object scalar_array(const Records& records, Get get) {
  std::vector<T> v;
  v.reserve(records.size());
  for (const auto& rec : records) v.push_back(get(rec));
  return h::adopt_vector(std::move(v), {v.size()});
}

// For a column the reconstruction already owns. The vector stays with the value, which is why this
// copies where scalar_array and rows_numpy hand over a vector they have just built.
template <class T>
py::object copy_vector(const std::vector<T>& v) {
  return h::copy_to_array(v, {v.size()});
}

// The values are stored flat next to their shape, so one helper serves arrays of different rank:
// keypoints of shape (K, 2) and patch bitmaps of shape (M, R, R, 4).
template <class T>
py::object properties_copy_nd(const core::NdArray<T>& a) {
  return h::copy_to_array(a.values, a.shape);
}

// None means the column is not carried. A column that is carried but has no rows comes back as an
// array of length 0, so callers should test for None and not for emptiness.
template <class T>
py::object optional_column(const std::optional<std::vector<T>>& v) {
  return v ? copy_vector(*v) : py::none();
}

// Null when the variant holds another alternative, so a caller tests the pointer before using it.
// It points into r and is good only as long as r keeps this source.
const core::SiftFiles* sift(const R& r) {
  return std::get_if<core::SiftFiles>(&r.point_set.observation_source);
}
// The variant holds one alternative at a time, so for a given value at most one of sift() and
// embedded() is non-null. The getters built on one return None whenever those built on the other
// have data.
const core::EmbeddedPatches* embedded(const R& r) {
  return std::get_if<core::EmbeddedPatches>(&r.point_set.observation_source);
}

// Needs both forms of the object: the C++ value to find the pixels, and the Python owner that the
// array must keep alive while it points at them.
py::object thumbnails(const PyZuvoReconstruction& self, py::handle owner) {
  // The other getters are handed a plain const R&; this one starts from the wrapper, so it takes
  // the shared borrow itself before it reads image_table.
  h::BorrowFlag::Shared read(self.borrow);
  const auto& t = self.value.image_table.thumbnails_y_x_rgb;
  if (!t) return py::none();
  // numpy extents are signed, so the stored shape is converted to ssize_t value by value.
  std::vector<py::ssize_t> shape(t->shape.begin(), t->shape.end());
  // With a base object pybind11 wraps the pointer instead of copying the data, and the array holds
  // a reference to owner. Without that argument the pixels would be copied. No strides are passed,
  // so the data is taken as C-contiguous.
  py::array view(py::dtype::of<std::uint8_t>(), shape, t->values.data(), owner);
  // pybind11 marks an array over a non-array base as writable. Clearing the flag stops Python code
  // from writing through the view into the stored column.
  view.attr("setflags")(py::arg("write") = false);
  return view;
}

}  // namespace

// Plain attributes are registered through get, the two callables metadata() and
// max_embedded_feature_size_per_point() through def_nullary, and the thumbnails through
// def_readonly. A getter that returns a column builds it anew on every read, so Python code that
// loops should read the attribute once and keep it.
void add_reconstruction_properties(py::class_<PyZuvoReconstruction>& cls) {
  using W = PyZuvoReconstruction;
  // Captures cls by reference, which holds because the lambda is used only inside this function.
  // Each f receives the const reconstruction and returns a Python object.
  auto get = [&cls](const char* name, auto f, const char* doc) { h::def_getter(cls, name, f, doc); };
  get(
      "image_count", [](const R& r) { return py::int_(r.image_count()); }, h::doc({R"doc(Number of images.

Returns: int N.)doc"}));
  get(
      "point_count", [](const R& r) { return py::int_(r.point_count()); }, h::doc({R"doc(Number of points.

Returns: int M, points at infinity included.)doc"}));
  get(
      "infinity_point_count", [](const R& r) { return py::int_(r.point_set.infinity_point_count); },
      h::doc({R"doc(Number of points at infinity (w = 0).

Returns: int, as the value keeps it.)doc"}));
  get(
      "observation_count", [](const R& r) { return py::int_(r.observation_count()); },
      h::doc({R"doc(Number of observations.

Returns: int K, the length of the track arrays.)doc"}));
  get(
      "camera_count", [](const R& r) { return py::int_(r.image_table.cameras.size()); },
      h::doc({R"doc(Number of cameras.

Returns: int C.)doc"}));
  get(
      "workspace_dir", [](const R& r) { return py::object(h::path_to_py(r.workspace_dir)); },
      h::doc({R"doc(The workspace directory.

Returns: str, bytes that are not UTF-8 replaced by U+FFFD.)doc"}));
  get(
      "content_xxh128", [](const R& r) { return py::str(r.content_hash.content_xxh128); },
      h::doc({R"doc(The content hash the value carries.

Returns: str of 32 lower-case hexadecimal digits for a loaded file; "" when it carries none, as after from_data.)doc"}));
  // metadata() and the source_metadata attribute both pass r.metadata through record_to_py, so a
  // change to that conversion shows in both.
  h::def_nullary(
      cls, "metadata", "ZuvoReconstruction.metadata()",
      [](const R& r) { return h::record_to_py(r.metadata); },
      h::doc({R"doc(metadata()
--

The top-level metadata as a new dict.

Returns: dict with keys, in order:
)doc", h::docs::kZuvoMetadataKeys, R"doc(
A copy: changing it changes nothing here.
Raises: the json module's error for metadata it cannot carry.)doc"}));
  get(
      "cameras",
      [](const R& r) {
        // A new list of new wrappers on each read: two reads give different CameraIntrinsics
        // objects, and appending to the list leaves the camera table as it was. The position in
        // the list is the number that camera_indexes refers to.
        py::list out;
        for (const auto& c : r.image_table.cameras) out.append(geometry::wrap(c));
        return py::object(out);
      },
      h::doc({R"doc(One new CameraIntrinsics per camera.

Returns: list of C CameraIntrinsics, in camera order, each a copy.)doc"}));
  get(
      "image_names",
      [](const R& r) {
        py::list out;
        for (const auto& im : r.image_table.images) out.append(py::str(im.name));
        return py::object(out);
      },
      h::doc({R"doc(Image names in image order.

Returns: list of N str.)doc"}));
  get(
      "camera_indexes",
      [](const R& r) {
        // The template argument is spelled out so that the dtype is uint32 whatever integer type
        // the record uses.
        return scalar_array<std::uint32_t>(r.image_table.images,
                                           [](const auto& im) { return im.camera_index; });
      },
      h::doc({R"doc(Camera of each image.

Returns: uint32 array (N,), indexes into cameras.)doc"}));
  get(
      "quaternions_wxyz",
      [](const R& r) {
        // The four components keep their stored order, w first, with no reordering or normalising
        // here.
        return rows_numpy<double, 4>(r.image_table.images, [](const auto& im) { return im.quaternion_wxyz; });
      },
      h::doc({R"doc(World-to-camera rotation of each image.

Returns: float64 array (N, 4), quaternions (w, x, y, z).
Conventions: )doc", h::docs::kPoses, R"doc(.)doc"}));
  get(
      "translations",
      [](const R& r) {
        // Gathered from the same image sequence as quaternions_wxyz, so row i of both arrays
        // belongs to one pose.
        return rows_numpy<double, 3>(r.image_table.images, [](const auto& im) { return im.translation_xyz; });
      },
      h::doc({R"doc(World-to-camera translation of each image.

Returns: float64 array (N, 3).
Conventions: )doc", h::docs::kPoses, R"doc(.)doc"}));
  get(
      "feature_tool_hashes",
      [](const R& r) {
        // The explicit py::object gives the conditional a type that py::none() converts to. The
        // pointer is dereferenced only in the branch where sift(r) was found non-null.
        return sift(r) ? py::object(h::u128_bytes_to_py(sift(r)->feature_tool_hashes)) : py::none();
      },
      h::doc({R"doc(Per-image feature-tool hashes.

Returns: list of N bytes, 16 each; None unless the feature source is "sift_files".)doc"}));
  get(
      "sift_content_hashes",
      [](const R& r) {
        // Read from the same SiftFiles alternative as feature_tool_hashes and
        // track_feature_indexes, so the three are None together.
        return sift(r) ? py::object(h::u128_bytes_to_py(sift(r)->sift_content_hashes)) : py::none();
      },
      h::doc({R"doc(Per-image .sift content hashes.

Returns: list of N bytes, 16 each; None unless the feature source is "sift_files".)doc"}));
  get(
      "feature_source",
      [](const R& r) {
        // This name tells a caller which of the source-dependent attributes hold data, without
        // trying them one by one.
        return py::str(std::string(core::feature_source_name(r.point_set.observation_source)));
      },
      h::doc({R"doc(Where the observations' pixels come from.

Returns: str, "sift_files" (observations name .sift rows) or "embedded_patches" (pixels carried inline).)doc"}));
  get(
      "keypoints_xy",
      [](const R& r) {
        // The test is on the keypoints and not on the kind of source, because a "sift_files" value
        // may carry inline keypoints too. Branching on sift(r) here would hide them.
        const auto* kp = core::inline_keypoints(r.point_set.observation_source);
        return kp ? properties_copy_nd(*kp) : py::none();
      },
      h::doc({R"doc(Inline keypoint of each observation.

Returns: float32 array (K, 2), (x, y) row for row with the track arrays; None for a "sift_files" value without inline keypoints.
Conventions: )doc", h::docs::kPixels, R"doc(.)doc"}));
  get(
      "observation_confidence",
      [](const R& r) { return optional_column(r.point_set.observation_confidence); }, h::doc({R"doc(Confidence byte of each observation.

Returns: uint8 array (K,); None when not carried.)doc"}));
  get(
      "image_file_hashes",
      [](const R& r) {
        // Read from the EmbeddedPatches alternative, so a value for which this is a list gives
        // None for the feature-tool and .sift hashes.
        return embedded(r) ? py::object(h::u128_bytes_to_py(embedded(r)->image_file_hashes)) : py::none();
      },
      h::doc({R"doc(Per-image source-image hashes.

Returns: list of N bytes, 16 each; None unless the feature source is "embedded_patches".)doc"}));
  h::def_nullary(
      cls, "max_embedded_feature_size_per_point", "ZuvoReconstruction.max_embedded_feature_size_per_point()",
      [](const R& r) -> py::object {
        // Computed on every call, unlike the stored columns around it. The result is a fresh
        // local, so its buffer is handed to the array rather than copied. A missing result, which
        // stands for no inline keypoints, becomes None.
        auto sizes = core::max_embedded_feature_size_per_point(r);
        if (!sizes) return py::none();
        return h::adopt_column(std::move(*sizes));
      },
      h::doc({R"doc(max_embedded_feature_size_per_point()
--

Each point's largest keypoint feature size its patch frame gives in an observing image.

Returns: float32 array (M,): for each point, the largest over its observations of the mean of the two
column lengths of the patch frame's projected 2x2 affine shape, in pixels; 0.0 for a point without a patch
frame or whose observations all project degenerately. None when the observations carry no inline keypoints
(a "sift_files" value without keypoints_xy).
Conventions: )doc", h::docs::kPixels, R"doc(.
Raises: TypeError if an argument is given; RuntimeError if the value is borrowed for writing.)doc"}));
  get(
      "positions",
      [](const R& r) {
        // Takes x, y and z and drops w without dividing by it. A finite point stored as (0, 0, 1,
        // 1) and a direction stored as (0, 0, 1, 0) both give the row (0, 0, 1);
        // point_is_at_infinity tells them apart.
        return rows_numpy<double, 3>(r.point_set.points, [](const auto& p) { return p.position_xyzw; });
      },
      h::doc({R"doc(Position of each point, or the unit direction of a point at infinity.

Returns: float64 array (M, 3), x, y, z as stored.)doc"}));
  get(
      "positions_xyzw",
      [](const R& r) {
        // Keeps w, so unlike positions this array alone is enough to separate points from
        // directions.
        return rows_numpy<double, 4>(r.point_set.points, [](const auto& p) { return p.position_xyzw; });
      },
      h::doc({R"doc(Homogeneous position of each point.

Returns: float64 array (M, 4), x, y, z, w with w = 0 for a point at infinity.)doc"}));
  get(
      "point_is_at_infinity",
      [](const R& r) {
        // The array is filled in place because std::vector<bool> has no contiguous bool buffer
        // that scalar_array could hand over. Its memory starts uninitialised, so the loop has to
        // write every element.
        py::array_t<bool> out(static_cast<py::ssize_t>(r.point_count()));
        auto* d = out.mutable_data();
        // The test is exact: a tiny non-zero w still counts as a finite point. The flags come from
        // w itself, while infinity_point_count returns the count stored in the value.
        for (std::size_t p = 0; p < r.point_count(); ++p)
          d[p] = r.point_set.points[p].position_xyzw[3] == 0.0;
        return py::object(out);
      },
      h::doc({R"doc(Which points lie at infinity.

Returns: bool array (M,), True where w equals 0.)doc"}));
  get(
      "colors",
      [](const R& r) {
        return rows_numpy<std::uint8_t, 3>(r.point_set.points, [](const auto& p) { return p.color_rgb; });
      },
      h::doc({R"doc(Colour of each point.

Returns: uint8 array (M, 3), red, green, blue.)doc"}));
  get(
      "errors",
      [](const R& r) {
        // The error as stored on the point; reading it does not measure the reprojection again.
        return scalar_array<float>(r.point_set.points, [](const auto& p) { return p.error; });
      },
      h::doc({R"doc(Mean reprojection error of each point.

Returns: float32 array (M,), in pixels.)doc"}));
  get(
      "normals",
      [](const R& r) {
        // has_normals is not consulted here: the stored members are gathered either way, so a
        // caller has to read has_normals to know whether the rows mean anything.
        return rows_numpy<float, 3>(r.point_set.points, [](const auto& p) { return p.normal; });
      },
      h::doc({R"doc(Normal of each point.

Returns: float32 array (M, 3); all zeros when the value carries no normals.)doc"}));
  get(
      "has_normals", [](const R& r) { return py::bool_(r.point_set.has_normals); },
      h::doc({R"doc(Whether normals are carried.

Returns: bool.)doc"}));
  get(
      "normal_confidence", [](const R& r) { return optional_column(r.point_set.normal_confidence); },
      h::doc({R"doc(Confidence in each point's normal.

Returns: uint8 array (M,); None when not carried.)doc"}));
  get(
      "point_constraints",
      [](const R& r) {
        // The three constraint columns live in one optional, so point_constraints,
        // constraint_distances and constraint_reference_images are all arrays or all None.
        return r.point_set.constraints ? copy_vector(r.point_set.constraints->point_constraints) : py::none();
      },
      h::doc({R"doc(Constraint code of each point.

Returns: uint8 array (M,), 0 free, 1 ranged, 2 held (io.POINT_CONSTRAINT_NAMES); None when the value constrains no point.)doc"}));
  get(
      "constraint_distances",
      [](const R& r) {
        // The +inf and NaN markers pass through unchanged. NaN compares unequal to itself, so rows
        // without a distance must be found with an isnan test.
        return r.point_set.constraints ? copy_vector(r.point_set.constraints->constraint_distances)
                                       : py::none();
      },
      h::doc({R"doc(Distance of each ranged point from its reference image's camera centre.

Returns: float64 array (M,), +inf for a ranged direction, NaN on free and held rows; None without point_constraints.)doc"}));
  get(
      "constraint_reference_images",
      [](const R& r) {
        // 4294967295 is the largest uint32 and marks a row without an image; mask such rows out
        // before indexing image_names or the pose arrays with this column.
        return r.point_set.constraints ? copy_vector(r.point_set.constraints->constraint_reference_images)
                                       : py::none();
      },
      h::doc({R"doc(Image each constraint distance is measured from.

Returns: uint32 array (M,), 4294967295 for a row that names none; None without point_constraints.)doc"}));
  get(
      "patches",
      [](const R& r) {
        // The result is tested before it is dereferenced, since a value without stored frames
        // yields no cloud. The cloud is a local, so it is moved into its Python wrapper.
        auto cloud = orvane_core::patch::cloud::PatchCloud::from_stored_frames(r);
        return cloud ? patches::wrap(std::move(*cloud)) : py::none();
      },
      h::doc({R"doc(The stored patch frames as a patch cloud.

Returns: PatchCloud of the stored patch frames (geometry only, no bitmaps), a new cloud on every read;
None when no frames are stored.)doc"}));
  get(
      "patch_bitmaps",
      [](const R& r) {
        // Copies the whole pixel block on each read, M * R * R * 4 bytes: 1000 points with R = 32
        // come to 4,096,000 bytes. Use patch_bitmap_resolution when only R is needed.
        return r.point_set.patch_bitmaps_y_x_rgba ? properties_copy_nd(*r.point_set.patch_bitmaps_y_x_rgba) : py::none();
      },
      h::doc({R"doc(RGBA patch bitmap of each point.

Returns: uint8 array (M, R, R, 4), rows then columns; None when none are stored.)doc"}));
  get(
      "patch_bitmap_resolution",
      [](const R& r) {
        // Bound by reference so that asking for the edge does not copy the bitmaps.
        const auto& b = r.point_set.patch_bitmaps_y_x_rgba;
        // The shape is (M, R, R, 4), so R is shape[1]; the size test keeps that index in range. A
        // column for zero points still reports its R, since the shape is read and not the pixels.
        return b && b->shape.size() > 1 ? py::object(py::int_(b->shape[1])) : py::none();
      },
      h::doc({R"doc(The patch-bitmap edge, read without touching the pixels.

Returns: int R; None when no bitmaps are stored.)doc"}));
  get(
      "track_image_indexes",
      [](const R& r) {
        // The image and point indexes are split out of the same observation records, so element k
        // of track_image_indexes and of track_point_indexes describes one observation.
        return scalar_array<std::uint32_t>(r.point_set.observations,
                                           [](const auto& o) { return o.image_index; });
      },
      h::doc({R"doc(Image of each observation.

Returns: uint32 array (K,).)doc"}));
  get(
      "track_feature_indexes",
      [](const R& r) { return sift(r) ? copy_vector(sift(r)->feature_indexes) : py::none(); },
      h::doc({R"doc(Row of each observation in its image's .sift file.

Returns: uint32 array (K,); None unless the feature source is "sift_files".)doc"}));
  get(
      "track_point_indexes",
      [](const R& r) {
        return scalar_array<std::uint32_t>(r.point_set.observations,
                                           [](const auto& o) { return o.point_index; });
      },
      h::doc({R"doc(Point of each observation.

Returns: uint32 array (K,); a point's observations are contiguous.)doc"}));
  get(
      "observation_counts", [](const R& r) { return copy_vector(r.point_set.observation_counts); },
      h::doc({R"doc(Number of observations of each point.

Returns: uint32 array (M,).)doc"}));
  // The getter takes the Python object itself, because the view has to reference that object as
  // its base; a plain const R& would give it nothing to keep alive.
  h::def_readonly(
      cls, "thumbnails_y_x_rgb", [](py::handle self) { return thumbnails(self.cast<const W&>(), self); },
      h::doc({R"doc(The stored thumbnails, without copying.

Returns: read-only uint8 array (N, T, T, 3) viewing the stored thumbnails, rows then columns, RGB; None without thumbnails.)doc"}));
  get(
      "depth_statistics", [](const R& r) { return h::record_to_py(r.image_table.depth_statistics); },
      h::doc({R"doc(The depth statistics as a dict.

Returns: dict with keys, in order:
)doc", h::docs::kDepthStatisticsKeys, ""}));
  get(
      "depth_histogram_counts",
      [](const R& r) {
        // The histograms are separate vectors, one per image, and have to be joined into one
        // block. The first row sets the column count that the others must match.
        const auto& rows = r.image_table.observed_depth_histogram_counts;
        std::vector<std::uint32_t> v;
        const std::size_t cols = rows.empty() ? 0 : rows.front().size();
        for (const auto& row : rows) {
          // Checked before the row is appended: a shorter row would shift all later counts and
          // leave the buffer at odds with the shape. Rows of 128, 128 and 64 buckets raise
          // "invalid length: 64, but expected 128".
          if (row.size() != cols)
            h::raise_value_error(fmt::format("invalid length: {}, but expected {}", row.size(), cols));
          v.insert(v.end(), row.begin(), row.end());
        }
        // No images give shape (0, 0); images whose histograms are all empty give (N, 0).
        return h::adopt_vector(std::move(v), {rows.size(), cols});
      },
      h::doc({R"doc(Per-image histogram of observed depths.

Returns: uint32 array (N, B), B the number of histogram buckets.)doc"}));
}

// Adds further attributes to the same class object as add_reconstruction_properties.
// source_metadata returns a dict equal to that of metadata(), but as an attribute instead of a
// call.
void add_source_properties(py::class_<PyZuvoReconstruction>& cls) {
  auto get = [&cls](const char* name, auto f, const char* doc) { h::def_getter(cls, name, f, doc); };
  get(
      "source_metadata", [](const R& r) { return h::record_to_py(r.metadata); },
      h::doc({R"doc(The top-level metadata as a dict, as metadata() returns it.

Returns: dict with keys, in order:
)doc", h::docs::kZuvoMetadataKeys, R"doc()doc"}));
  get(
      "rig_frame_data",
      [](const R& r) {
        // The optional is dereferenced only in the branch where it holds a value, so a
        // reconstruction without rigs gives None and not an empty dict.
        return r.image_table.rig_frame_data
                   ? py::object(h::rig_frame_data_to_py(*r.image_table.rig_frame_data))
                   : py::none();
      },
      h::doc({R"doc(The rigs and frames.

Returns: None when the value has no rigs, else a dict with keys, in order:
)doc", h::docs::kRigFrameKeys, R"doc(
Conventions: )doc", h::docs::kSensorPoses, ""}));
  get(
      "world_space_unit",
      [](const R& r) {
        return r.metadata.world_space_unit ? py::object(py::str(*r.metadata.world_space_unit)) : py::none();
      },
      h::doc({R"doc(The unit of world lengths.

Returns: str, the metadata's world_space_unit; None when it has none.)doc"}));
}

}  // namespace orvane_py::reconstruction
