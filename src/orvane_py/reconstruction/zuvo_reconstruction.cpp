/*
 * Exposes the core's reconstruction to Python as the class ZuvoReconstruction: loading, building
 * from a dictionary, saving, transforming and printing. load, from_data and the transforms each
 * obtain a new core value and pass it to wrap, which makes the Python object. Methods on an
 * existing object first take its borrow flag, shared for reading and exclusive for save, so a read
 * can't overlap a change. Failures come back from the core as error values and are turned into
 * Python exceptions here. add_zuvo_reconstruction_class ties it together, registering these
 * methods, calling helpers for the remaining members and installing the hook behind transform @
 * recon.
 */
#include "orvane_py/reconstruction/zuvo_reconstruction.hpp"

#include <fmt/format.h>

#include <string>

#include "orvane_archive_io/json_reader.hpp"
#include "orvane_core/camera/zuvo_pose_convention.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/minimal.hpp"
#include "orvane_core/reconstruction/recompute.hpp"
#include "orvane_core/reconstruction/similarity_transform.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/errors.hpp"
#include "orvane_py/helpers/interruptible.hpp"
#include "orvane_py/helpers/json_bridge.hpp"
#include "orvane_py/helpers/paths.hpp"
#include "orvane_py/io/zuvo_convert.hpp"
#include "orvane_py/reconstruction/clone.hpp"
#include "orvane_zuvo_format/zuvo_writer.hpp"

namespace orvane_py::reconstruction {

namespace h = orvane_py::helpers;
namespace core = orvane_core::reconstruction;
namespace zf = orvane_zuvo_format;

namespace {

// Stamped as the tool version only when the tool is kDefaultTool. For any other tool name, save
// keeps the version already in the metadata.
constexpr const char* kModuleVersion = "0.3.0";
constexpr const char* kDefaultTool = "orvane";
// The last version whose poses and points follow the COLMAP convention. In from_data, version 4 is
// converted and version 5 is left as it is.
constexpr std::uint32_t kLastColmapConventionVersion = 4;
constexpr std::uint32_t kCurrentVersion = 11;

// Carries the core's sentence unchanged into an OSError. Being marked noreturn, it lets callers
// use the result right after the check without an else branch.
[[noreturn]] void raise_zuvo_os_error(const std::string& message) { h::raise(PyExc_OSError, message); }

// None and a missing argument both give an empty optional, while an empty string counts as given.
std::optional<std::string> optional_str(const h::BoundArgs& a, std::size_t i) {
  if (!a.given(i)) return std::nullopt;
  return h::convert_arg(a, i, h::to_str);
}

// A float32 (P, 3) array given as "normals_xyz", or nothing.
std::optional<zf::NdArray<float>> given_normals(const py::dict& d, std::size_t points) {
  // The dictionary lends this reference and gives null for a missing key, so it must not be
  // released here. That is why it is borrowed again below instead of being taken over.
  PyObject* v = PyDict_GetItemString(d.ptr(), "normals_xyz");
  if (v == nullptr || v == Py_None || !py::isinstance<py::array>(v)) return std::nullopt;
  const auto arr = py::reinterpret_borrow<py::array>(v);
  // A mismatch gives nothing instead of an error: a float64 array, for example, is not converted,
  // and from_data then merges no given normals. Requiring exactly points rows keeps the later
  // per-point loops within the array.
  if (!arr.dtype().equal(py::dtype::of<float>()) || arr.ndim() != 2 ||
      static_cast<std::size_t>(arr.shape(0)) != points || arr.shape(1) != 3)
    return std::nullopt;
  h::ArrayElements<float> values(arr);
  // Copies the values out, so later conversion or merging never touches the caller's array.
  return zf::NdArray<float>({points, 3}, std::vector<float>(values.span().begin(), values.span().end()));
}

py::object load(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("ZuvoReconstruction.load()", {h::req("path")}, args, kwargs);
  const auto path = h::path_from_arg(a, 0);
  // The file is read under the interruptible helper, which supplies the progress object that the
  // loader receives.
  auto r =
      h::interruptible([&](const orvane_progress::Progress& progress) { return core::load(path, progress); });
  if (!r) raise_zuvo_os_error(r.error().message());
  return wrap(std::move(*r));
}

// The order of steps matters. The data is parsed, moved to the canonical convention if old, and
// built into a reconstruction; then keypoints, depth statistics, normals and point errors are
// filled in on the result. Nothing reaches Python until all of them succeed, so a failure leaves
// no half-built object behind.
py::object from_data(py::args args, py::kwargs kwargs) {
  auto a =
      h::bind_args("ZuvoReconstruction.from_data()", {h::req("workspace_dir"), h::req("data")}, args, kwargs);
  const auto workspace = h::path_from_arg(a, 0);
  const py::dict dict = h::convert_arg(a, 1, h::to_dict);
  zf::ZuvoData data = io::parse_zuvo_data_from_dict(dict, false);
  auto normals = given_normals(dict, data.metadata.point_count);
  // The given normals are put into the data so that the conversion below turns them along with the
  // poses and points.
  if (normals) data.normals_xyz = *normals;
  // A dictionary of an old file holds COLMAP-convention poses and points, as the file would.
  if (data.metadata.version <= kLastColmapConventionVersion) {
    orvane_core::camera::zuvo_data_colmap_to_canonical(data);
    // Reads the normals back after the conversion. Without this, the merge further down would
    // restore normals in the old convention to points in the new one.
    if (normals) normals = data.normals_xyz;
    // Marks the data as current, so that its version matches the convention its values now follow.
    data.metadata.version = kCurrentVersion;
  }
  data.workspace_dir = workspace;
  // The data is moved in and must not be read afterwards. The normals needed later are held
  // separately in normals.
  auto built = core::from_zuvo_data(std::move(data));
  if (!built) h::raise_value_error(built.error().message());
  core::ZuvoReconstruction r = std::move(*built);
  core::fill_keypoints_from_sift(r, orvane_progress::Progress::none());
  if (auto d = core::recompute_depth_statistics(r); !d) h::raise(PyExc_RuntimeError, d.error().message());
  // By now the points carry the normals left by construction and the steps above. They are
  // gathered into a flat array because the merge works on arrays of that shape.
  if (normals) {
    // Given normals are kept; only their zero rows take the computed ones.
    zf::NdArray<float> computed = zf::NdArray<float>::zeros({r.point_count(), 3});
    // Three values per point lie side by side, so component 1 of point 2 is element 7.
    for (std::size_t p = 0; p < r.point_count(); ++p)
      for (int c = 0; c < 3; ++c) computed.values[3 * p + c] = r.point_set.points[p].normal[c];
    // The given array goes first because its rows win: a given (0, 0, 1) stays, while a given (0,
    // 0, 0) takes the computed row.
    const auto merged = zf::merge_preserving_normals(*normals, computed);
    for (std::size_t p = 0; p < r.point_count(); ++p)
      for (int c = 0; c < 3; ++c) r.point_set.points[p].normal[c] = merged.values[3 * p + c];
  }
  // Reported as OSError, unlike the ValueError for data that can't be built and the RuntimeError
  // for depth statistics, so callers can tell the stages apart.
  if (auto e = core::recompute_point_errors_of_any_camera(r); !e) raise_zuvo_os_error(e.error().message());
  return wrap(std::move(r));
}

// Prepares stamps, clearing and tool options on a copy, writes that copy, and only then updates
// the object. An exception at any earlier point, such as a bad option value or a failed write,
// leaves the object's metadata as it was.
py::object save_reconstruction(PyZuvoReconstruction& self, py::args args, py::kwargs kwargs) {
  // Exclusive because the metadata is replaced at the end. It is held for the whole call, so no
  // other access can see the object between writing the file and updating the metadata.
  h::BorrowFlag::Exclusive write(self.borrow);
  auto a = h::bind_args("ZuvoReconstruction.save()",
                        {h::req("path"), h::opt("operation"), h::opt("tool_name"), h::opt("tool_options"),
                         h::opt("minimal"), h::opt("workspace_path")},
                        args, kwargs);
  const auto path = h::path_from_arg(a, 0);
  const auto operation = optional_str(a, 1);
  const auto tool_name = optional_str(a, 2);
  std::optional<py::dict> tool_options;
  if (a.given(3)) tool_options = h::convert_arg(a, 3, h::to_dict);
  const bool minimal = a.present(4) ? h::convert_arg(a, 4, h::to_bool) : false;
  const auto workspace_path = optional_str(a, 5);
  if (workspace_path) h::check_path_text(*workspace_path, a.name(5));
  // The path is used only by the stamp below, so without an operation it would be dropped
  // silently. An empty string counts as given here and is refused too.
  if (workspace_path && !operation)
    h::raise_value_error(
        "The workspace path is recorded by a stamped save; pass operation alongside workspace_path.");
  // The stamps go on a copy, which becomes the object's metadata only once the file is written.
  core::ZuvoReconstruction copy = self.value;
  // Without an operation nothing is stamped, and tool_name has no effect.
  if (operation) {
    const std::string tool = tool_name.value_or(kDefaultTool);
    // The comparison is on the name, so passing "orvane" explicitly gives the same version as
    // leaving tool_name out.
    const std::string version = tool == kDefaultTool ? kModuleVersion : copy.metadata.tool_version;
    core::stamp_save(copy, path, core::SaveStamp{*operation, tool, version, workspace_path});
  }
  // Runs after the stamp, so that an absolute path just stamped is cleared too, and before the
  // merge, so that options passed in this call survive.
  if (minimal) core::clear_minimal_metadata(copy);
  if (tool_options) {
    // Existing keys are replaced and the others kept: stored {"a": 1} merged with {"a": 2, "b": 3}
    // gives {"a": 2, "b": 3}.
    for (auto [key, value] : *tool_options) {
      if (!PyUnicode_Check(key.ptr())) h::raise_type_error("tool_options keys must be str");
      // Each value goes through Python's JSON text into the core's own JSON type, so whatever the
      // json module can't express fails here, before anything is written.
      auto json = orvane_archive_io::parse_json_value(h::json_dumps(value));
      if (!json) h::raise_json_value_error(json.error());
      copy.metadata.tool_options[key.cast<std::string>()] = std::move(*json);
    }
  }
  auto stamp = core::save(copy, path);
  if (!stamp) raise_zuvo_os_error(stamp.error().message());
  // The writer picks the timestamp, so it is copied back to make the object agree with the file.
  copy.metadata.timestamp = *stamp;
  // Only the metadata is taken over; the cameras, images and points of the object stay untouched.
  self.value.metadata = std::move(copy.metadata);
  return py::none();
}

py::object apply_transform(const PyZuvoReconstruction& self, py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("ZuvoReconstruction.apply_transform()", {h::req("transform")}, args, kwargs);
  // Looked up inside with_note so that a wrong type produces an error naming the argument.
  auto& t = h::with_note("transform", [&]() -> geometry::PySe3Transform& {
    return h::instance<geometry::PySe3Transform>(a[0], "Se3Transform");
  });
  // Both objects are only read, so shared borrows are enough, and both last until the new
  // reconstruction has been computed.
  h::BorrowFlag::Shared read(self.borrow);
  h::BorrowFlag::Shared read_t(t.borrow);
  auto out = core::apply_se3_transform(self.value, t.value);
  if (!out) h::raise_value_error(out.error().message());
  return wrap(std::move(*out));
}

// Handles transform @ recon. Any other right-hand operand gives an empty object without raising,
// which leaves the decision to the caller. The transform arrives as a plain core value, so only
// the reconstruction is borrowed here.
py::object matmul_hook(const orvane_core_base::geometry::Se3Transform& transform, py::handle b) {
  if (!py::isinstance<PyZuvoReconstruction>(b)) return py::object();
  const auto& self = b.cast<const PyZuvoReconstruction&>();
  h::BorrowFlag::Shared read(self.borrow);
  auto out = core::apply_se3_transform(self.value, transform);
  if (!out) h::raise_value_error(out.error().message());
  return wrap(std::move(*out));
}

}  // namespace

// Takes over the value and gives the new Python object a fresh second field, so no borrow state
// carries over from the object it was derived from.
py::object wrap(core::ZuvoReconstruction&& value) {
  return py::cast(PyZuvoReconstruction{std::move(value), {}});
}

// The class is created first because the later registrations all attach to cls. The docstrings
// describe behaviour implemented above, such as the clearing order in save, and need to change
// along with it.
void add_zuvo_reconstruction_class(py::module_& m) {
  auto cls = h::make_class<PyZuvoReconstruction>(
      m, "ZuvoReconstruction",
      h::doc({R"doc(An in-memory reconstruction: cameras, posed images, points and their tracks.

Made by ZuvoReconstruction.load, ZuvoReconstruction.from_data and the members that derive a new one. N is
the number of images, M of points, K of observations (the track rows) and C of cameras. Every array a
property returns is a new copy, except the read-only view of thumbnails_y_x_rgb. While an in-place member
(save, recompute_point_errors, recompute_infinity_point_errors) runs, any other access raises RuntimeError
"Already mutably borrowed"; an in-place member meeting another access raises RuntimeError "Already
borrowed". A geometry.Se3Transform times a reconstruction (transform @ recon) is apply_transform.

Conventions: )doc", h::docs::kPoses, "; ", h::docs::kPixels, "."}));
  h::def_static(
      cls, "load", load,
      h::doc({R"doc(load(path)
--

Reads a .zuvo file; files of version 4 and older are converted to the canonical pose convention, and inline keypoints are filled from the workspace's .sift files where possible.

Parameters: path: the .zuvo file, a str or path-like.
Returns: ZuvoReconstruction, its workspace resolved from the file.
Conventions: )doc", h::docs::kPoses, R"doc(; an old file's COLMAP-convention poses and points are converted on loading.
Raises: OSError with the loader's sentence for a missing or unreadable file, a malformed archive, an
unsupported version, a workspace that cannot be resolved ("Invalid format: Could not resolve workspace
directory for ...") or columns that disagree; TypeError for a path that is neither a str nor path-like.)doc"}));
  h::def_static(
      cls, "from_data", from_data,
      h::doc({R"doc(from_data(workspace_dir, data)
--

Builds a reconstruction from a data dictionary laid out as read_zuvo returns it, with its depth statistics and point errors recomputed.

Parameters: workspace_dir: the resolved workspace directory, a str or path-like, used as given without a
check; data: dict with the keys io.read_zuvo returns: metadata, cameras, image_names, camera_indexes,
quaternions_wxyz, translations_xyz, positions_xyzw, colors_rgb, reprojection_errors, image_indexes,
point_indexes and observation_counts are required; the other columns may be missing or None;
depth_statistics and observed_depth_histogram_counts are not read, and normals_xyz only for whether it is
None (otherwise normals are estimated).
Returns: ZuvoReconstruction with content_xxh128 "", inline keypoints filled from the workspace's .sift files
when all of them are present and match, and recomputed depth statistics and point errors.
Conventions: )doc", h::docs::kPoses, "; ", h::docs::kPixels, R"doc(.
Raises: )doc", h::docs::kZuvoConvertRaises, R"doc(; ValueError with the sentence of a record that cannot become
a reconstruction; RuntimeError if the depth statistics cannot be recomputed; OSError if the point errors
cannot; TypeError if data is not a dict.)doc"}));
  h::def_method(
      cls, "save", save_reconstruction,
      h::doc({R"doc(save(path, operation=None, tool_name=None, tool_options=None, minimal=False, workspace_path=None)
--

Writes the reconstruction atomically as a version-11 .zuvo file; with an operation the metadata is stamped.

Parameters: path: the target, a str or path-like; operation (default None): a str that makes the save a
stamped one, setting the metadata's operation, tool, tool_version, the four counts and the workspace's
absolute and relative paths; tool_name (default None): the tool to stamp, None for "orvane" (whose version
is this module's; another tool keeps the current tool_version); tool_options (default None): a dict merged
into the metadata's tool_options key by key, str keys and JSON-able values; minimal (default False): clear
the workspace's absolute path, the lineage and the tool options before tool_options is merged;
workspace_path (default None): the workspace path to record verbatim ("" becoming "/"), only with operation.
Returns: None. On success the metadata's timestamp is the one written.
Raises: ValueError "The workspace path is recorded by a stamped save; pass operation alongside
workspace_path."; TypeError naming the argument for a value of the wrong type, "tool_options keys must be
str", or the json module's error for a value it cannot carry; OSError with the writer's sentence for a
failed write, the target left as it was.)doc"}));
  // These helpers add further members to the same class object; their definitions are kept apart
  // from the methods registered directly here.
  add_reconstruction_properties(cls);
  add_subset_members(cls);
  add_observation_error_members(cls);
  h::def_method(
      cls, "apply_transform", apply_transform,
      h::doc({R"doc(apply_transform(transform)
--

A new reconstruction with its world moved by the similarity transform p' = s·R·p + t.

The points, the camera poses, the normals and the patch frames move; this reconstruction is unchanged.

Parameters: transform: a geometry.Se3Transform.
Returns: ZuvoReconstruction.
Conventions: )doc", h::docs::kPoses, R"doc(; the transform acts on world points, so a pose (R, t) becomes (R·Rsᵀ,
s·t − R·Rsᵀ·ts) for the similarity's rotation Rs and translation ts.
Raises: TypeError naming transform for anything but a geometry.Se3Transform.)doc"}));
  add_embedded_patches_member(cls);
  add_classify_member(cls);
  add_diagnostics_member(cls);
  add_noise_members(cls);
  add_scores_member(cls);
  add_inspect_member(cls);
  add_infinity_members(cls);
  add_outermost_member(cls);
  add_source_properties(cls);
  clone::add_clone_member(cls);
  h::def_method(
      cls, "__repr__",
      [](const PyZuvoReconstruction& self) {
        // Even printing takes a shared borrow, so asking for the repr while save is running raises
        // instead of reading counts in the middle of a change.
        h::BorrowFlag::Shared read(self.borrow);
        return fmt::format("ZuvoReconstruction(images={}, points={}, observations={})",
                           self.value.image_count(), self.value.point_count(),
                           self.value.observation_count());
      },
      "__repr__(self)\n--\n\n");
  // Installed last, once the class exists, because the hook recognizes its operand by that
  // registered type.
  geometry::set_se3_matmul_hook(matmul_hook);
}

}  // namespace orvane_py::reconstruction
