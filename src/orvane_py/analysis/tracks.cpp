// compute_narrow_track_mask, find_point_correspondences_py, merge_points_and_tracks_py and
// filter_tracks_by_point_mask_py: the track-column functions of the core group. They keep the
// interpreter lock.

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "orvane_core/camera/reprojection_residuals.hpp"
#include "orvane_core/reconstruction/filter/point_filter.hpp"
#include "orvane_core/reconstruction/point_correspondence/point_correspondence.hpp"
#include "orvane_py/analysis/core.hpp"
#include "orvane_py/analysis/flags.hpp"
#include "orvane_py/analysis/triangulation.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_py::analysis::core {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace pc = orvane_core::reconstruction::point_correspondence;

namespace tracks {

// The named 1-D uint32 columns have one length; ValueError naming the first that differs otherwise.
void check_equal_columns(const char* first_name, const py::array& first,
                         std::initializer_list<std::pair<const char*, const py::array*>> others) {
  // Only shape(0) is compared, so callers pass arrays already known to have one dimension. The
  // list holds pointers to the callers' arrays, which need to live only for this call. Two empty
  // columns count as equal.
  for (const auto& [name, column] : others)
    if (column->shape(0) != first.shape(0))
      h::raise_value_error(
          fmt::format("{} has {} entries and {} has {}; the track columns must have one length", first_name,
                      first.shape(0), name, column->shape(0)));
}

// Checks the pose, point and track arrays against each other, then has the core compute one flag
// per point. Quaternion row i and translation row i form one pose, and track_image_indexes selects
// poses by that row number.
py::object compute_narrow_track_mask(py::args args, py::kwargs kwargs) {
  auto a =
      h::bind_args("compute_narrow_track_mask()",
                   {h::req("quaternions_wxyz"), h::req("translations"), h::req("positions"),
                    h::req("track_point_indexes"), h::req("track_image_indexes"), h::req("min_angle_rad")},
                   args, kwargs);
  const py::array quaternions = h::array_arg<double>(a, 0, 2);
  const py::array translations = h::array_arg<double>(a, 1, 2);
  const py::array positions = h::array_arg<double>(a, 2, 2);
  const py::array track_point = h::array_arg<std::uint32_t>(a, 3, 1);
  const py::array track_image = h::array_arg<std::uint32_t>(a, 4, 1);
  const double min_angle = h::f64_arg(a, 5);
  // Reading shape(1) relies on the two dimensions demanded during conversion above. A table with
  // no rows still has to have the right column count.
  if (quaternions.shape(1) != 4) h::raise_value_error("quaternions_wxyz must have shape (I, 4)");
  if (translations.shape(1) != 3 || translations.shape(0) != quaternions.shape(0))
    h::raise_value_error("translations must have shape (I, 3) matching quaternions_wxyz");
  if (positions.shape(1) != 3) h::raise_value_error("positions must have shape (P, 3)");
  // The counts are kept apart from the data because the spans below are flat: with two images, q
  // covers 8 numbers and t covers 6.
  const auto images = static_cast<std::size_t>(quaternions.shape(0));
  const auto points = static_cast<std::size_t>(positions.shape(0));
  h::ArrayElements<double> q(quaternions), t(translations), x(positions);
  h::ArrayElements<std::uint32_t> tp(track_point), ti(track_image);
  // The rows read are those up to the shorter column whose point exists; each must name an image.
  const std::size_t rows = std::min(tp.size(), ti.size());
  // With 5 points and 2 images, row (point 9, image 7) passes because its point does not exist and
  // the row is skipped. Row (point 3, image 2) is refused, since images run from 0 to 1. Entries
  // beyond the shorter column are not looked at.
  for (std::size_t m = 0; m < rows; ++m)
    if (tp[m] < points && ti[m] >= images)
      h::raise_value_error(
          fmt::format("track_image_indexes contains {}, out of range for {} images", ti[m], images));
  // The counts go in beside the flat spans, and the resulting flags become a Python array with one
  // entry for each of the points.
  return flags_to_array(orvane_core::geometry::viewing_angle::compute_narrow_track_mask(
      q.span(), t.span(), images, min_angle, x.span(), points, tp.span(), ti.span()));
}

// Converts eight uint32 columns, checks the lengths within each reconstruction's three, and
// returns the matched point ids as two parallel arrays. Entry k of the first array pairs with
// entry k of the second.
py::object find_point_correspondences_py(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("find_point_correspondences_py()",
                        {h::req("source_track_image_indexes"), h::req("source_track_feature_indexes"),
                         h::req("source_track_point_indexes"), h::req("target_track_image_indexes"),
                         h::req("target_track_feature_indexes"), h::req("target_track_point_indexes"),
                         h::req("shared_images_source"), h::req("shared_images_target")},
                        args, kwargs);
  // Arguments are stored in binding order, so arrays[i] and e[i] below both stand for argument i:
  // 0 to 2 are the source track, 3 to 5 the target track, 6 and 7 the shared images.
  std::vector<py::array> arrays;
  for (std::size_t i = 0; i < 8; ++i) arrays.push_back(h::array_arg<std::uint32_t>(a, i, 1));
  // Source and target are checked separately because they may hold different numbers of
  // observations. The two shared image columns are not compared, as they are read up to the
  // shorter.
  check_equal_columns(
      "source_track_image_indexes", arrays[0],
      {{"source_track_feature_indexes", &arrays[1]}, {"source_track_point_indexes", &arrays[2]}});
  check_equal_columns(
      "target_track_image_indexes", arrays[3],
      {{"target_track_feature_indexes", &arrays[4]}, {"target_track_point_indexes", &arrays[5]}});
  // Each element view sits in its own heap object, so growing the vector moves only pointers and
  // the views stay where they were built. They must last until the core call returns, since it
  // reads through their spans.
  std::vector<std::unique_ptr<h::ArrayElements<std::uint32_t>>> e;
  for (const py::array& array : arrays) e.push_back(std::make_unique<h::ArrayElements<std::uint32_t>>(array));
  pc::PointCorrespondenceResult r =
      pc::find_point_correspondences(e[0]->span(), e[1]->span(), e[2]->span(), e[3]->span(), e[4]->span(),
                                     e[5]->span(), e[6]->span(), e[7]->span());
  return py::make_tuple(h::adopt_column(std::move(r.source_ids)), h::adopt_column(std::move(r.target_ids)));
}

// An instance of `list` (a subclass allowed), or TypeError "'<type>' object is not an instance of 'list'".
py::list as_list(py::handle obj) {
  // The type is tested rather than converted, so a tuple or generator is refused instead of being
  // silently turned into a new list.
  if (!PyList_Check(obj.ptr())) h::raise_not_instance(obj, "list");
  // Borrowing takes a new reference to the same list object, so the caller's list is walked in
  // place and no elements are copied.
  return py::reinterpret_borrow<py::list>(obj);
}

// A (reconstruction index, index) member: a tuple whose first element converts as an unsigned size and
// whose second as an unsigned 32-bit integer; the interpreter's IndexError below two elements.
std::pair<std::size_t, std::uint32_t> member_pair(py::handle obj) {
  // Serves both the correspondence groups and the image mapping. A tuple longer than two is
  // accepted and its further elements are ignored. Whether the indexes exist is left to the
  // callers.
  if (!PyTuple_Check(obj.ptr())) h::raise_not_instance(obj, "tuple");
  // PyTuple_GetItem returns a borrowed reference, so nothing is released here. On a short tuple it
  // returns null with IndexError set, which error_already_set carries on. Both elements are
  // fetched before either is converted, so a one-element tuple gives IndexError even when that
  // element has the wrong type.
  PyObject* first = PyTuple_GetItem(obj.ptr(), 0);
  if (first == nullptr) throw py::error_already_set();
  PyObject* second = PyTuple_GetItem(obj.ptr(), 1);
  if (second == nullptr) throw py::error_already_set();
  const std::uint64_t r = h::to_u64(first);
  return {static_cast<std::size_t>(r), h::to_u32(second)};
}

// Turns three nested Python containers into core values, merges them, and returns the columns in a
// dict. The reconstructions are read first because their count sizes the image maps and bounds the
// indexes in image_mapping. An item of the wrong type stops the call before any merging starts.
py::object merge_points_and_tracks_py(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("merge_points_and_tracks_py()",
                        {h::req("reconstructions"), h::req("correspondence_groups"), h::req("image_mapping")},
                        args, kwargs);
  const py::list reconstructions = h::convert_arg(a, 0, as_list);
  const py::list groups_list = h::convert_arg(a, 1, as_list);
  const py::dict mapping = h::convert_arg(a, 2, h::to_dict);

  using Wrapper = orvane_py::reconstruction::PyZuvoReconstruction;
  // The wrappers refer to the values inside the Python objects, so large reconstructions are not
  // copied.
  std::vector<std::reference_wrapper<const orvane_core::reconstruction::ZuvoReconstruction>> values;
  // The shared borrows are held until the function returns, covering the whole time the core reads
  // through the references. Keeping each one behind a pointer lets the vector grow without moving
  // a borrow.
  std::vector<std::unique_ptr<h::BorrowFlag::Shared>> borrows;
  for (py::handle item : reconstructions) {
    const Wrapper& w = h::instance<Wrapper>(item, "ZuvoReconstruction");
    // The borrow is taken before the reference is stored, so no reference enters the list without
    // its borrow already held.
    borrows.push_back(std::make_unique<h::BorrowFlag::Shared>(w.borrow));
    values.emplace_back(w.value);
  }

  std::vector<pc::CorrespondenceGroup> groups;
  // Group order is kept, since merged points are numbered by it first. An empty group or an index
  // that does not exist passes through this loop and is reported by the merge call.
  for (py::handle group : groups_list) {
    pc::CorrespondenceGroup members;
    for (py::handle member : as_list(group)) members.push_back(member_pair(member));
    groups.push_back(std::move(members));
  }

  // Old image → new image per reconstruction, the first listing of an old image keeping it. A listing
  // for a reconstruction that does not exist is a refusal of its own, since no map could take it.
  std::vector<pc::ImageMap> image_maps(values.size());
  // The merged image number is the position of the dict entry, not its key. For {"a": [(0, 5)],
  // "b": [(0, 5), (1, 2)]}, image 5 of reconstruction 0 maps to 0 and image 2 of reconstruction 1
  // maps to 1. The second listing of (0, 5) changes nothing.
  std::uint32_t n = 0;
  for (auto [key, value] : mapping) {
    for (py::handle member : as_list(value)) {
      const auto [r, old_image] = member_pair(member);
      // This test must come before image_maps[r] is indexed. With an empty reconstruction list
      // there are no maps, so the first listing is refused.
      if (r >= image_maps.size())
        h::raise_value_error(fmt::format("image_mapping lists reconstruction {}, past the {} reconstructions",
                                         r, image_maps.size()));
      image_maps[r].emplace(old_image, n);
    }
    // The count advances for an entry with an empty list too, so that merged image keeps its
    // number and later entries do not shift down.
    ++n;
  }

  // A failed merge carries its message in error(), which becomes the ValueError text. The lines
  // that dereference merged depend on this test having raised first.
  auto merged = pc::merge_points_and_tracks(values, groups, image_maps);
  if (!merged) h::raise_value_error(merged.error());
  py::dict out;
  // Positions and colours are rows of three and are converted through spans to two-dimensional
  // arrays, while the flat columns are moved out. The insertion order gives the key order stated
  // in the docstring.
  out["positions"] = rows_to_array<double>(std::span<const std::array<double, 3>>(merged->positions));
  out["colors"] = rows_to_array<std::uint8_t>(std::span<const std::array<std::uint8_t, 3>>(merged->colors));
  out["errors"] = h::adopt_column(std::move(merged->errors));
  out["image_indexes"] = h::adopt_column(std::move(merged->track_image_indexes));
  out["feature_indexes"] = h::adopt_column(std::move(merged->track_feature_indexes));
  out["point_indexes"] = h::adopt_column(std::move(merged->track_point_indexes));
  return out;
}

// Checks that the three track columns are parallel, then keeps the rows whose point is marked. The
// mask has one entry per point and the columns one per observation, so its length is deliberately
// not compared with theirs.
py::object filter_tracks_by_point_mask_py(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("filter_tracks_by_point_mask_py()",
                        {h::req("points_to_keep_mask"), h::req("track_image_indexes"),
                         h::req("track_feature_indexes"), h::req("track_point_indexes")},
                        args, kwargs);
  const py::array mask_array = h::array_arg<bool>(a, 0, 1);
  const py::array images = h::array_arg<std::uint32_t>(a, 1, 1);
  const py::array features = h::array_arg<std::uint32_t>(a, 2, 1);
  const py::array points = h::array_arg<std::uint32_t>(a, 3, 1);
  check_equal_columns("track_image_indexes", images,
                      {{"track_feature_indexes", &features}, {"track_point_indexes", &points}});
  // The flags are gathered in a vector<bool>, which is bit-packed and cannot be viewed as a span
  // as the uint32 columns are.
  const std::vector<bool> mask = FlagColumn(mask_array).vector();
  h::ArrayElements<std::uint32_t> ti(images), tf(features), tp(points);
  // With mask {true, false, true} and points {2, 0, 1, 2, 5}, rows 0, 1 and 3 survive and their
  // points become {1, 0, 1}. Point 1 is masked out and point 5 lies past the mask, so those rows
  // are dropped.
  auto kept = orvane_core::reconstruction::filter_tracks_by_point_mask(mask, ti.span(), tf.span(), tp.span());
  return py::make_tuple(h::adopt_column(std::move(kept.image_indexes)),
                        h::adopt_column(std::move(kept.feature_indexes)),
                        h::adopt_column(std::move(kept.point_indexes)));
}

}  // namespace tracks

// The signature line repeats the names and order given to bind_args in the wrapper, so a changed
// parameter has to be edited in both places.
void add_compute_narrow_track_mask(py::module_& m) {
  h::def_function(
      m, "compute_narrow_track_mask", &tracks::compute_narrow_track_mask,
      "compute_narrow_track_mask(quaternions_wxyz, translations, positions, track_point_indexes, "
      "track_image_indexes, min_angle_rad)\n--\n\n"
      "Which points their cameras see under a wide enough angle.\n\n"
      "Parameters: quaternions_wxyz: float64 (I, 4), one pose rotation per image, W first; translations: "
      "float64 (I, 3); positions: float64 (P, 3); track_point_indexes: uint32 (M,); track_image_indexes: "
      "uint32 (M,), read in parallel with track_point_indexes up to the shorter length, rows naming no point "
      "skipped; min_angle_rad: float, the least angle in radians between the rays from two observing camera "
      "centres.\n"
      "Returns: bool (P,), true for a point whose widest ray angle reaches min_angle_rad; a point seen from "
      "fewer than two cameras (or with NaN min_angle_rad) is false.\n"
      "Conventions: poses are world-to-camera (camera point = R*X + t), so a centre is -R'*t.\n"
      "Raises: ValueError if quaternions_wxyz is not (I, 4), translations not (I, 3), positions not (P, 3) "
      "or a row read names an image at or beyond I; TypeError if an argument is not an array of its dtype "
      "and dimensions.");
}

// The raw literal keeps its spaces and line breaks as written, so the text starts at column zero
// to keep source indentation out of the Python help.
void add_find_point_correspondences(py::module_& m) {
  h::def_function(m, "find_point_correspondences_py", &tracks::find_point_correspondences_py,
                  h::doc({R"doc(find_point_correspondences_py(source_track_image_indexes, source_track_feature_indexes, source_track_point_indexes, target_track_image_indexes, target_track_feature_indexes, target_track_point_indexes, shared_images_source, shared_images_target)
--

The source and target points that observe one feature of an image both reconstructions share.

Parameters: source_track_image_indexes: uint32 (M,), the image of each source observation;
source_track_feature_indexes: uint32 (M,), its feature; source_track_point_indexes: uint32 (M,), its point;
target_track_image_indexes: uint32 (K,), the image of each target observation; target_track_feature_indexes:
uint32 (K,), its feature; target_track_point_indexes: uint32 (K,), its point; shared_images_source: uint32,
entry k naming one photograph in the source; shared_images_target: uint32, entry k naming the same
photograph in the target, both read up to the shorter.
Returns: tuple (source_ids, target_ids) of uint32 arrays of one length, sorted by source id, each source
point once; it is paired through the lowest feature of the first shared image that pairs it. A repeated
(image, feature) row keeps its last point.
Raises: ValueError if one reconstruction's three track columns differ in length; TypeError if an argument
is not a 1-D uint32 array.)doc"}));
}

// The errors listed come from two stages. Wrong container types, short tuples and unknown
// reconstructions in image_mapping are raised while the arguments are converted. Empty groups and
// unusable group members are reported by the merge itself, after all conversion has succeeded.
void add_merge_points_and_tracks(py::module_& m) {
  h::def_function(m, "merge_points_and_tracks_py", &tracks::merge_points_and_tracks_py,
                  h::doc({R"doc(merge_points_and_tracks_py(reconstructions, correspondence_groups, image_mapping)
--

The points and tracks of several aligned reconstructions as one point set with one image numbering.

Parameters: reconstructions: list of ZuvoReconstruction in one world frame; correspondence_groups: list of
lists of (reconstruction index, point index) tuples, each group one scene point; image_mapping: dict whose
k-th entry (in iteration order) is merged image k, its value a list of the (reconstruction index, old image
index) tuples it is known by (the first listing of an old image wins; keys are not read).
Returns: dict with keys, in order:
  "positions": float64, (M, 3) — mean position of each merged point ((0, 0) when M = 0); points are
      numbered by their first candidate (the groups in order, then every point no group names, by
      reconstruction and index), and candidates sharing a (merged image, feature) observation are one point
  "colors": uint8, (M, 3) — mean RGB colour, rounded half away from zero ((0, 0) when M = 0)
  "errors": float32, (M,) — mean reprojection error
  "image_indexes": uint32, (K,) — merged image of each observation; observations of images image_mapping
      does not list are left out
  "feature_indexes": uint32, (K,) — feature index of each observation
  "point_indexes": uint32, (K,) — merged point of each observation, rows grouped by point in increasing
      order and sorted by (image, feature) within one
Raises: TypeError if an argument, group, value or member is not a list, dict, tuple or ZuvoReconstruction
as stated; IndexError if a member tuple has fewer than two elements; ValueError for a reconstruction of
embedded patches, an empty group, a member naming a reconstruction or point that does not exist, a grouped
point at infinity, or image_mapping naming a reconstruction that does not exist.)doc"}));
}

// The returned point indexes refer to the compacted point list, so a caller must apply the same
// mask to its own point arrays before using them together.
void add_filter_tracks_by_point_mask(py::module_& m) {
  h::def_function(m, "filter_tracks_by_point_mask_py", &tracks::filter_tracks_by_point_mask_py,
                  h::doc({R"doc(filter_tracks_by_point_mask_py(points_to_keep_mask, track_image_indexes, track_feature_indexes, track_point_indexes)
--

The observations of the kept points, with the kept points renumbered.

Parameters: points_to_keep_mask: bool (P,); track_image_indexes: uint32 (M,), the image of each
observation; track_feature_indexes: uint32 (M,), its feature; track_point_indexes: uint32 (M,), its point.
Returns: tuple (image_indexes, feature_indexes, point_indexes) of uint32 arrays of the surviving rows in
input order; a kept point's new index is the number of kept points before it, and rows naming a point at or
beyond P are dropped.
Raises: ValueError if the track columns differ in length; TypeError if an argument is not a 1-D array of
its dtype.)doc"}));
}

}  // namespace orvane_py::analysis::core
