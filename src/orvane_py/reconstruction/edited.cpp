/*
 * Exposes to Python a reconstruction made of a shared constant base plus point edits, together
 * with the maps that say where point indexes went. A record dict enters through record_from_dict,
 * serves as a core::PointRecord for adding, replacing or hashing, and a stored point leaves
 * through record_to_dict. The EditedReconstruction methods defined here that take arguments hold a
 * shared or exclusive borrow while they work, and refused edits are raised as ValueError. Native
 * callers get a plain reconstruction from materialised or EditInput, and EditInput::map joins the
 * index steps that lead to the final rows.
 */
#include "orvane_py/reconstruction/edited.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include "orvane_py/helpers/pybind.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_py::reconstruction {

namespace h = orvane_py::helpers;
namespace core = orvane_core::reconstruction;

namespace {

constexpr const char* kTextNotList = "a str cannot be taken as a list";

// Returns owned references taken up front, so the items stay valid even if converting one of them
// runs Python code that changes the sequence.
std::vector<py::object> items_of(py::handle obj) {
  // A str is itself a sequence and would pass the next test, to be split into characters; it is
  // refused first.
  if (PyUnicode_Check(obj.ptr())) h::raise_type_error(kTextNotList);
  if (!PySequence_Check(obj.ptr())) h::raise_not_instance(obj, "Sequence");
  const Py_ssize_t n = PySequence_Size(obj.ptr());
  // A negative size means that the object's length call failed with a Python exception set; that
  // exception is passed on unchanged.
  if (n < 0) throw py::error_already_set();
  std::vector<py::object> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem hands over a new reference, so it is stolen and not borrowed; borrowing
    // would leak one reference per item. A null result carries its own Python exception.
    py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(obj.ptr(), i));
    if (!item) throw py::error_already_set();
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<float> f32_list(py::handle obj) {
  std::vector<float> out;
  for (const py::object& v : items_of(obj)) out.push_back(static_cast<float>(h::to_f64(v)));
  return out;
}

// Converted at full width and then compared, so that 256 raises OverflowError instead of wrapping
// to 0.
std::uint8_t to_u8(py::handle v) {
  const std::uint64_t b = h::to_u64(v);
  if (b > 255) h::raise(PyExc_OverflowError, "value too large to convert to u8");
  return static_cast<std::uint8_t>(b);
}

std::vector<std::uint8_t> byte_list(py::handle obj) {
  // bytes and bytearray are copied in one go. Other sequences are converted item by item with a
  // range check, so b"\x01\x02" and [1, 2] give the same two values.
  if (PyBytes_Check(obj.ptr())) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj.ptr()));
    return {p, p + PyBytes_GET_SIZE(obj.ptr())};
  }
  if (PyByteArray_Check(obj.ptr())) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(obj.ptr()));
    return {p, p + PyByteArray_GET_SIZE(obj.ptr())};
  }
  std::vector<std::uint8_t> out;
  for (const py::object& v : items_of(obj)) out.push_back(to_u8(v));
  return out;
}

// The key's value; absent and None are the same.
std::optional<py::object> get(const py::dict& d, const char* key) {
  PyObject* v = PyDict_GetItemString(d.ptr(), key);
  if (v == nullptr || v == Py_None) return std::nullopt;
  // PyDict_GetItemString lends its reference. Taking one of our own keeps the value alive even if
  // the dict drops the key later.
  return py::reinterpret_borrow<py::object>(v);
}

py::object require(const py::dict& d, const char* key) {
  auto v = get(d, key);
  // Because get treats None as absent, a required key set to None is refused with the same
  // sentence as a missing one.
  if (!v) h::raise_value_error(fmt::format("point record needs a '{}'", key));
  return *v;
}

template <std::size_t N, class T>
std::array<T, N> fixed(const std::vector<T>& values, const char* key) {
  // The length is checked before the copy, so a short list cannot be read past its end and a long
  // one is not cut silently: four values for color report that it must hold 3 and holds 4.
  if (values.size() != N)
    h::raise_value_error(fmt::format("'{}' must hold {} values, and holds {}", key, N, values.size()));
  std::array<T, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = values[i];
  return out;
}

// image_indexes sets the number of observations; the other per-observation columns must match it
// row by row.
void check_edited_rows(const char* key, std::size_t rows, std::size_t n) {
  if (rows != n)
    h::raise_value_error(fmt::format("'{}' holds {} rows and 'image_indexes' holds {}", key, rows, n));
}

template <class T, std::size_t N>
py::object small_array(const std::array<T, N>& v) {
  // Copies the values into a vector that the new array takes over, so the array does not depend on
  // the lifetime of the argument.
  return h::adopt_vector(std::vector<T>(v.begin(), v.end()), {N});
}

}  // namespace

// Needs position and image_indexes; all other keys may be absent. Values are converted and checked
// into locals first, and the record is filled afterwards. Image and feature indexes are checked as
// uint32 only: nothing here compares them with a reconstruction.
core::PointRecord record_from_dict(const py::dict& d) {
  const py::object position_obj = require(d, "position");
  // position does not pass through items_of, so the test for str is repeated here to give the same
  // error.
  if (PyUnicode_Check(position_obj.ptr())) h::raise_type_error(kTextNotList);
  // Positions stay in double precision, while normals, error and keypoints are narrowed to float.
  const std::vector<double> position = h::to_f64_list(position_obj);
  if (position.size() != 3)
    h::raise_value_error(fmt::format("'{}' must hold {} values, and holds {}", "position", 3, position.size()));
  // An absent colour or normal becomes three zeros, w becomes 1.0 and error 0.0, so a record with
  // only position and image_indexes is complete.
  const auto color = fixed<3>(get(d, "color") ? byte_list(*get(d, "color")) : std::vector<std::uint8_t>(3, 0),
                              "color");
  const auto normal = fixed<3>(get(d, "normal") ? f32_list(*get(d, "normal")) : std::vector<float>(3, 0.0f),
                               "normal");
  const double w = get(d, "w") ? h::to_f64(*get(d, "w")) : 1.0;
  const float error = get(d, "error") ? static_cast<float>(h::to_f64(*get(d, "error"))) : 0.0f;
  std::vector<std::uint32_t> images;
  for (const py::object& v : items_of(require(d, "image_indexes"))) images.push_back(h::to_u32(v));
  const std::size_t n = images.size();
  // The optional keeps an absent column apart from an empty one. Absent leaves feature_index unset
  // on each observation; an empty list is a column of 0 rows and passes only if image_indexes is
  // empty too.
  std::optional<std::vector<std::uint32_t>> features;
  if (auto v = get(d, "feature_indexes")) {
    features.emplace();
    for (const py::object& f : items_of(*v)) features->push_back(h::to_u32(f));
  }
  std::optional<std::vector<std::vector<float>>> keypoints;
  if (auto v = get(d, "keypoints_xy")) {
    keypoints.emplace();
    // Only the number of rows is compared below; the width of each row is checked later, when
    // fixed<2> takes it.
    for (const py::object& row : items_of(*v)) keypoints->push_back(f32_list(row));
  }
  std::optional<std::vector<std::uint8_t>> confidence;
  if (auto v = get(d, "observation_confidence")) confidence = byte_list(*v);
  // These checks have to precede the loop that fills the observations, since it indexes all
  // columns with the same i and no bounds test.
  if (features) check_edited_rows("feature_indexes", features->size(), n);
  if (keypoints) check_edited_rows("keypoints_xy", keypoints->size(), n);
  if (confidence) check_edited_rows("observation_confidence", confidence->size(), n);

  core::PointRecord r;
  r.point.position_xyzw = {position[0], position[1], position[2], w};
  r.point.color_rgb = color;
  r.point.normal = normal;
  r.point.error = error;
  r.observations.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    core::RecordObservation o;
    o.image_index = images[i];
    if (features) o.feature_index = (*features)[i];
    if (keypoints) o.keypoint_xy = fixed<2>((*keypoints)[i], "keypoints_xy");
    if (confidence) o.confidence = (*confidence)[i];
    r.observations.push_back(o);
  }
  // Must be three-dimensional uint8. The elements are copied along with the shape, so later writes
  // to the caller's array do not reach the record.
  if (auto v = get(d, "patch_bitmap")) {
    const py::array a = h::to_array<std::uint8_t>(*v, 3);
    r.patch_bitmap = core::NdArray<std::uint8_t>(h::array_shape(a), h::copy_elements<std::uint8_t>(a));
  }
  if (auto v = get(d, "constraint")) {
    // Only a tuple is accepted here, not a list. Its order is code, distance, reference image, the
    // same order in which record_to_dict writes it.
    if (!PyTuple_Check(v->ptr())) h::raise_not_instance(*v, "tuple");
    const auto t = py::reinterpret_borrow<py::tuple>(*v);
    if (t.size() != 3) h::raise_value_error(fmt::format("expected a sequence of length 3 (got {})", t.size()));
    r.constraint = core::ConstraintTriple{to_u8(t[0]), h::to_f64(t[1]), h::to_u32(t[2])};
  }
  // The two half vectors are independent at this stage; a record with just one of them is still
  // built.
  if (auto v = get(d, "patch_u_halfvec")) r.patch_u_halfvec = fixed<3>(f32_list(*v), "patch_u_halfvec");
  if (auto v = get(d, "patch_v_halfvec")) r.patch_v_halfvec = fixed<3>(f32_list(*v), "patch_v_halfvec");
  if (auto v = get(d, "normal_confidence")) r.normal_confidence = to_u8(*v);
  return r;
}

// The counterpart of record_from_dict: it uses the same key names and splits the position into
// position and w, so its result can be passed back in as a record. Absent optional parts get no
// key at all instead of None.
py::dict record_to_dict(const core::PointRecord& r) {
  py::dict d;
  const auto& p = r.point;
  d["position"] = small_array(std::array<double, 3>{p.position_xyzw[0], p.position_xyzw[1], p.position_xyzw[2]});
  d["w"] = py::float_(p.position_xyzw[3]);
  d["color"] = small_array(p.color_rgb);
  d["error"] = py::float_(static_cast<double>(p.error));
  d["normal"] = small_array(p.normal);
  const std::size_t n = r.observations.size();
  std::vector<std::uint32_t> images;
  for (const auto& o : r.observations) images.push_back(o.image_index);
  d["image_indexes"] = h::adopt_vector(std::move(images), {n});
  // Without observations there is no first one to ask, so the three optional per-observation keys
  // are left out and only an empty image_indexes is written.
  if (n > 0) {
    const auto& first = r.observations.front();
    // The first observation decides for the whole column. If it has a feature index, the others
    // that lack one are written as 0: 7 followed by none gives [7, 0]. If it has none, the key is
    // omitted.
    if (first.feature_index) {
      std::vector<std::uint32_t> v;
      for (const auto& o : r.observations) v.push_back(o.feature_index.value_or(0));
      d["feature_indexes"] = h::adopt_vector(std::move(v), {n});
    }
    if (first.keypoint_xy) {
      std::vector<float> v;
      for (const auto& o : r.observations) {
        const auto k = o.keypoint_xy.value_or(std::array<float, 2>{0.0f, 0.0f});
        // Flattened as x, y, x, y to fit the (n, 2) shape: 3 observations give 6 floats.
        v.push_back(k[0]);
        v.push_back(k[1]);
      }
      d["keypoints_xy"] = h::adopt_vector(std::move(v), {n, 2});
    }
    if (first.confidence) {
      std::vector<std::uint8_t> v;
      for (const auto& o : r.observations) v.push_back(o.confidence.value_or(0));
      d["observation_confidence"] = h::adopt_vector(std::move(v), {n});
    }
  }
  if (r.patch_u_halfvec) d["patch_u_halfvec"] = small_array(*r.patch_u_halfvec);
  if (r.patch_v_halfvec) d["patch_v_halfvec"] = small_array(*r.patch_v_halfvec);
  // Copied, as the record is const here and keeps its own bitmap.
  if (r.patch_bitmap) d["patch_bitmap"] = h::copy_to_array(r.patch_bitmap->values, r.patch_bitmap->shape);
  if (r.normal_confidence) d["normal_confidence"] = py::int_(*r.normal_confidence);
  if (r.constraint)
    d["constraint"] = py::make_tuple(py::int_(r.constraint->code), py::float_(r.constraint->distance),
                                     py::int_(r.constraint->reference_image));
  return d;
}

// Does not return. Callers read the result's value right after calling it on failure, so it has to
// throw.
void edit_err(const core::EditError& e) { h::raise_value_error(e.message()); }

core::ZuvoReconstruction materialised(const core::EditedReconstruction& edited) {
  // Both conditions are needed: an added point leaves the deletions empty, and a deleted point
  // leaves the overlay empty. Without edits the base is copied as it stands; otherwise the row map
  // is built as well and discarded.
  if (edited.overlay().points.empty() && edited.deleted().empty()) return edited.base();
  return core::materialize(edited).first;
}

EditInput::EditInput(const core::EditedReconstruction& edited) {
  // Builds the plain reconstruction only if there are edits; without them input refers straight to
  // the base and nothing is copied.
  if (!edited.overlay().points.empty() || !edited.deleted().empty()) plain = core::materialize(edited);
  // input points either into this object's own plain member or at the base of edited. So the base
  // must outlive this object when there are no edits, and a bitwise copy of input into another
  // EditInput would still point into the first one.
  input = plain ? &plain->first : &edited.base();
}

// Joins the steps from edited indexes to the final rows. Callable only on an expiring object,
// because it moves the row map out of plain; call it once, when the rest of the work is done.
core::PointMap EditInput::map(std::span<const std::uint32_t> removed) && {
  core::PointMap::Chain chain;
  const auto rows = static_cast<std::uint32_t>(input->point_count());
  // Order matters, since each step reads the indexes the step before it produced. If the first
  // step takes edited index 7 to row 5, then it is row 5 that the removal step looks up.
  if (plain) chain.maps.push_back(core::PointMap{core::PointMap::Rows{std::move(plain->second)}});
  // removed holds rows of input, not edited indexes. With no edits and nothing removed, the chain
  // has no steps.
  if (!removed.empty()) chain.maps.push_back(core::PointMap{core::PointMap::Rows{core::RowMap::by_removal(rows, removed)}});
  return core::PointMap{std::move(chain)};
}

std::vector<std::int64_t> row_map_forward(const core::RowMap& map, std::uint32_t n) {
  std::vector<std::int64_t> out;
  out.reserve(n);
  // Widened to int64 so that -1 can mark an index without a row while the whole uint32 range stays
  // available: rows 0, none, 1 become [0, -1, 1].
  for (const auto& row : map.forward_dense(n)) out.push_back(row ? static_cast<std::int64_t>(*row) : -1);
  return out;
}

py::object wrap_edited(core::EditedReconstruction&& value) {
  // Moved into the new Python object, which then owns the value and starts with a fresh borrow
  // flag.
  return py::cast(PyEditedReconstruction{std::move(value), {}}, py::return_value_policy::move);
}

py::object wrap_point_map(core::PointMap value) {
  return py::cast(PyPointMap{std::move(value)}, py::return_value_policy::move);
}

namespace {

using E = PyEditedReconstruction;

// Shared by the methods whose single argument is a point index, here and in PointMap; display is
// the call's name as bind_args receives it.
std::uint32_t index_arg(const char* display, const py::args& args, const py::kwargs& kwargs) {
  auto a = h::bind_args(display, {h::req("index")}, args, kwargs);
  return h::u32_arg(a, 0);
}

// Reads the base alone, so the flags stay the same through point edits. They tell a caller which
// keys a record for this base must have.
py::dict columns_of(const core::EditedReconstruction& e) {
  const core::PointSet& b = e.base().point_set;
  const auto* sift = std::get_if<core::SiftFiles>(&b.observation_source);
  py::dict d;
  d["feature_indexes"] = py::bool_(sift != nullptr);
  // A source other than SiftFiles carries keypoints as a matter of course, so a null sift means
  // true; for SiftFiles it depends on the optional column.
  d["keypoints_xy"] = py::bool_(sift == nullptr || sift->keypoints_xy.has_value());
  d["observation_confidence"] = py::bool_(b.observation_confidence.has_value());
  // A patch frame counts only if both half vectors are present.
  d["patch_frames"] = py::bool_(b.patch_u_halfvec_xyz.has_value() && b.patch_v_halfvec_xyz.has_value());
  d["patch_bitmaps"] = py::bool_(b.patch_bitmaps_y_x_rgba != nullptr);
  d["normal_confidence"] = py::bool_(b.normal_confidence.has_value());
  d["point_constraints"] = py::bool_(b.constraints.has_value());
  return d;
}

const char* edited_doc() {
  return h::doc({R"doc(EditedReconstruction(recon)
--

A reconstruction that is a shared immutable base plus the point edits made on it.

Build one from a ZuvoReconstruction, delete, replace and add points, read them back through the
overlay, and materialise the plain reconstruction with the map from these indexes to its rows.
The base is never written, so an index that resolved before an edit resolves to the same point
after it.

Indexes 0 to base_point_count - 1 name the base's points; the k-th point added or put in as a
replacement takes base_point_count + k. An index is live while it is below index_bound and not deleted.
An edit meeting another access to the object raises RuntimeError "Already borrowed".

Parameters: recon: the ZuvoReconstruction to copy as the base; it is neither kept nor changed.
Raises: TypeError naming recon for anything else.)doc"});
}

void add_edited_members(py::class_<E>& cls) {
  // pybind11 keeps these settings in force while the object lives, so it has to stay in scope
  // through all the registrations below. The docstrings bring their own signature lines, and
  // generated ones would be added on top.
  py::options options;
  options.disable_function_signatures();
  cls.def(py::init([](py::args args, py::kwargs kwargs) {
            auto a = h::bind_args("EditedReconstruction()", {h::req("recon")}, args, kwargs);
            const PyZuvoReconstruction& recon = *h::convert_arg(a, 0, [](py::handle x) {
              return &h::instance<PyZuvoReconstruction>(x, "ZuvoReconstruction");
            });
            // The shared borrow spans the copy below, so an exclusive edit of recon cannot overlap
            // with it. After the copy, changes to recon do not reach the base.
            h::BorrowFlag::Shared read(recon.borrow);
            auto base = std::make_shared<const core::ZuvoReconstruction>(recon.value);
            return E{core::EditedReconstruction(std::move(base)), {}};
          }),
          py::doc(h::doc({"__init__(self, recon)\n--\n\nCopies recon as the base, with no edits.\n\nReturns: None."})));
  h::def_getter(cls, "point_count", [](const core::EditedReconstruction& e) { return e.point_count(); },
                h::doc({"The points this version holds: the base's, less the deletions, plus the\nadditions.\n\nReturns: int, the number of live indexes."}));
  h::def_getter(cls, "image_count", [](const core::EditedReconstruction& e) { return e.base().image_count(); },
                h::doc({"The images, which are the base's.\n\nReturns: int."}));
  h::def_getter(cls, "base_point_count",
                [](const core::EditedReconstruction& e) { return e.base_point_count(); },
                h::doc({"The base's point count, where the addition indexes start.\n\nReturns: int."}));
  h::def_getter(cls, "index_bound", [](const core::EditedReconstruction& e) { return e.index_bound(); },
                h::doc({"One past the largest index handed out; no index below it is reused.\n\nReturns: int, base_point_count plus the points added and replaced."}));
  h::def_getter(cls, "deleted_count", [](const core::EditedReconstruction& e) { return e.deleted().size(); },
                h::doc({"How many indexes have been deleted or replaced.\n\nReturns: int."}));
  h::def_getter(cls, "feature_source",
                [](const core::EditedReconstruction& e) {
                  return std::string(core::feature_source_name(e.base().point_set.observation_source));
                },
                h::doc({"The `feature_source` discriminator, the base's.\n\nReturns: str, \"sift_files\" or \"embedded_patches\"."}));
  h::def_getter(cls, "columns", columns_of,
                h::doc({"Which optional columns the base carries, and so which keys a record must\nhave, as a dict of "
                        "flags.\n\nReturns: dict with keys, in order:\n", h::docs::kRecordColumnKeys}));

  h::def_method(cls, "point", [](const E& self, py::args args, py::kwargs kwargs) -> py::object {
    h::BorrowFlag::Shared read(self.borrow);
    const std::uint32_t index = index_arg("EditedReconstruction.point()", args, kwargs);
    // The view reads from the value, so the borrow above has to last until the record has been
    // taken out of it.
    const auto view = self.value.point(index);
    if (!view) return py::none();
    return record_to_dict(view->to_record());
  }, h::doc({R"doc(point($self, index)
--

The live point at `index` as a record dict, or ``None``.

Parameters: index: an edited point index, a non-negative int below 2^32.
Returns: None when index names no live point, else a new dict with keys, in order:
)doc", h::docs::kPointRecordKeys, R"doc(
n is the number of observations. Nothing is materialised; every array is this call's copy.
Conventions: )doc", h::docs::kPixels, R"doc(.
Raises: OverflowError for a negative index or one past 2^32 - 1; TypeError for an index that is not an
int.)doc"}));
  h::def_method(cls, "is_deleted", [](const E& self, py::args args, py::kwargs kwargs) -> py::object {
    h::BorrowFlag::Shared read(self.borrow);
    const std::uint32_t index = index_arg("EditedReconstruction.is_deleted()", args, kwargs);
    return py::bool_(self.value.is_deleted(index));
  }, h::doc({R"doc(is_deleted($self, index)
--

Whether `index` named a point since deleted or replaced.

Parameters: index: an edited point index, a non-negative int below 2^32.
Returns: bool; False for a live index and for one at or past index_bound.
Raises: OverflowError for a negative index or one past 2^32 - 1; TypeError for an index that is not an
int.)doc"}));
  h::def_nullary(cls, "live_indexes", "EditedReconstruction.live_indexes()",
                 [](const core::EditedReconstruction& e) {
                   auto v = e.live_indexes();
                   // The size is read before the move: the order in which the arguments below are
                   // evaluated is not fixed, and a moved-from vector would report the wrong
                   // length. The same pattern recurs in materialize.
                   const std::size_t n = v.size();
                   return h::adopt_vector(std::move(v), {n});
                 },
                 h::doc({"live_indexes($self)\n--\n\nEvery live index, ascending, as a uint32 array.\n\nReturns: uint32 array (point_count,), ascending."}));
  h::def_method(cls, "delete_point", [](E& self, py::args args, py::kwargs kwargs) -> py::object {
    // Taken before the arguments are converted, so a conflict with another access is reported
    // ahead of a bad index.
    h::BorrowFlag::Exclusive write(self.borrow);
    const std::uint32_t index = index_arg("EditedReconstruction.delete_point()", args, kwargs);
    if (auto r = self.value.delete_point(index); !r) edit_err(r.error());
    return py::none();
  }, h::doc({R"doc(delete_point($self, index)
--

Retires the live index `index`.

Parameters: index: a live edited point index.
Returns: None.
Raises: ValueError "no live point at edited index <i>" for a deleted index or one at or past index_bound;
OverflowError or TypeError for an index that is not a non-negative int below 2^32.)doc"}));
  h::def_method(cls, "replace_point", [](E& self, py::args args, py::kwargs kwargs) -> py::object {
    h::BorrowFlag::Exclusive write(self.borrow);
    auto a = h::bind_args("EditedReconstruction.replace_point()", {h::req("index"), h::req("record")}, args,
                          kwargs);
    const std::uint32_t index = h::u32_arg(a, 0);
    const py::dict d = h::convert_arg(a, 1, h::to_dict);
    // The whole record is parsed before the value is touched, so a malformed one leaves the object
    // unchanged. The exclusive borrow is already held, so Python code run by a conversion that
    // calls back into this object meets the borrow.
    const core::PointRecord record = record_from_dict(d);
    auto r = self.value.replace_point(index, record);
    // Returns the new index, not the old one. On a base of 10 points without edits, replacing
    // index 3 returns 10: index 3 counts as deleted, index_bound becomes 11 and point_count stays
    // 10.
    if (!r) edit_err(r.error());
    return py::int_(*r);
  }, h::doc({R"doc(replace_point($self, index, record)
--

Retires `index` and appends the replacement; returns the index it took.

Parameters: index: a live edited point index; record: a point record dict, keys as point returns them, )doc",
             h::docs::kPointRecordInput, R"doc(.
Returns: int, the replacement's index, index_bound before the call.
Raises: ValueError "no live point at edited index <i>"; )doc", h::docs::kPointRecordRaises, R"doc(; TypeError naming the
argument for an index or record of the wrong type.)doc"}));
  h::def_method(cls, "add_point", [](E& self, py::args args, py::kwargs kwargs) -> py::object {
    h::BorrowFlag::Exclusive write(self.borrow);
    auto a = h::bind_args("EditedReconstruction.add_point()", {h::req("record")}, args, kwargs);
    const py::dict d = h::convert_arg(a, 0, h::to_dict);
    const core::PointRecord record = record_from_dict(d);
    // Additions and replacements draw on the same run of indexes: after a replacement has taken 10
    // on a base of 10 points, the next added point gets 11.
    auto r = self.value.add_point(record);
    if (!r) edit_err(r.error());
    return py::int_(*r);
  }, h::doc({R"doc(add_point($self, record)
--

Appends a point the base does not hold; returns its index.

Parameters: record: a point record dict, keys as point returns them, )doc", h::docs::kPointRecordInput, R"doc(.
Returns: int, the new point's index, index_bound before the call.
Raises: )doc", h::docs::kPointRecordRaises, R"doc(; TypeError naming record for anything but a dict.)doc"}));
  h::def_nullary(cls, "materialize", "EditedReconstruction.materialize()",
                 [](const core::EditedReconstruction& e) {
                   // The edited object is not changed; the result is a separate plain value. With
                   // 3 base points, index 1 deleted and one point added as index 3, forward has 4
                   // entries with -1 at position 1, and inverse has 3.
                   auto [plain, map] = core::materialize(e);
                   auto forward = row_map_forward(map, e.index_bound());
                   // Read before plain is moved into the returned tuple.
                   const auto rows = static_cast<std::uint32_t>(plain.point_count());
                   std::vector<std::int64_t> inverse;
                   // Widened to int64 to match the type of the forward map. Each row comes from a
                   // live index, so no -1 occurs here.
                   for (const std::uint32_t i : map.inverse_dense(rows)) inverse.push_back(i);
                   const std::size_t nf = forward.size();
                   const std::size_t ni = inverse.size();
                   return py::make_tuple(wrap(std::move(plain)), h::adopt_vector(std::move(forward), {nf}),
                                         h::adopt_vector(std::move(inverse), {ni}));
                 },
                 h::doc({R"doc(materialize($self)
--

The plain reconstruction of the live points, with the forward map (int64, -1 for none) from these indexes to its rows and the inverse map from its rows.

Returns: tuple (reconstruction, forward, inverse): a new ZuvoReconstruction of point_count points; forward
int64 (index_bound,), the row of each edited index, -1 where it names no live point; inverse int64
(point_count,), the edited index of each row.)doc"}));
  h::def_nullary(cls, "base_content_hash", "EditedReconstruction.base_content_hash()",
                 [](const core::EditedReconstruction& e) {
                   // Asks for the hash of the base only; point edits have no part in it.
                   auto r = e.base_content_hash();
                   if (!r) h::raise_value_error(r.error().message());
                   return py::str(r->content_xxh128);
                 },
                 h::doc({R"doc(base_content_hash($self)
--

The base's content_xxh128.

It equals the hash a save of the base writes, as long as nothing stamps new metadata onto the value in
between.

Returns: str of 32 lower-case hexadecimal digits, computed once.
Raises: ValueError with the .zuvo error's sentence when it cannot be computed.)doc"}));
  h::def_method(cls, "point_edit_hash", [](const E& self, py::args args, py::kwargs kwargs) -> py::object {
    // Shared is enough, as hashing records does not apply them.
    h::BorrowFlag::Shared read(self.borrow);
    auto a = h::bind_args("EditedReconstruction.point_edit_hash()", {h::req("records")}, args, kwargs);
    const auto items = h::convert_arg(a, 0, [](py::handle x) {
      // A first pass inside convert_arg settles that each item is a dict, so a wrong type is
      // treated as an error of the records argument. The contents are parsed afterwards, where a
      // missing position, for example, raises ValueError.
      std::vector<py::dict> out;
      for (const py::object& item : items_of(x)) out.push_back(h::to_dict(item));
      return out;
    });
    std::vector<core::PointRecord> records;
    for (const py::dict& d : items) records.push_back(record_from_dict(d));
    auto r = self.value.point_edit_hash(records);
    if (!r) h::raise_value_error(r.error().message());
    return py::str(*r);
  }, h::doc({R"doc(point_edit_hash($self, records)
--

The hash of an edit creating these records on the base.

Parameters: records: a sequence (not a str) of point record dicts, keys as point returns them.
Returns: str of 32 lower-case hexadecimal digits.
Raises: )doc", h::docs::kPointRecordRaises, R"doc(; ValueError with the .zuvo error's sentence when the hash cannot be
computed; TypeError for records that are not a sequence of dicts.)doc"}));
  // These functions add further members to the same class and must be called while options is
  // still alive, so that its setting covers them too.
  add_move_camera_member(cls);
  add_bundle_adjust_member(cls);
  add_edited_switch_member(cls);
  add_resect_in_place_member(cls);
  add_prune_covered_member(cls);
  add_add_image_to_tracks_member(cls);
  cls.def("__repr__", [](const E& self) {
    // Printing is an access like any other: it takes the borrow instead of reading a value that is
    // being edited.
    h::BorrowFlag::Shared read(self.borrow);
    const auto& e = self.value;
    return fmt::format("EditedReconstruction(points={}, base_points={}, deleted={}, added={})", e.point_count(),
                       e.base_point_count(), e.deleted().size(), e.overlay().points.size());
  });
}

// Builds the inside of the repr and calls itself for the steps of a chain: a removal of point 4
// followed by a row map reads chain=[removed=[4], rows].
std::string describe(const core::PointMap& m) {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, core::PointMap::Removed>) {
          return fmt::format("removed=[{}]", fmt::join(c.indexes, ", "));
        } else if constexpr (std::is_same_v<C, core::PointMap::Created>) {
          return fmt::format("created=[{}]", fmt::join(c.indexes, ", "));
        } else if constexpr (std::is_same_v<C, core::PointMap::Replaced>) {
          std::vector<std::string> parts;
          for (const auto& [a, b] : c.pairs) parts.push_back(fmt::format("({}, {})", a, b));
          return fmt::format("replaced=[{}]", fmt::join(parts, ", "));
        } else if constexpr (std::is_same_v<C, core::PointMap::Rows>) {
          return "rows";
        } else {
          // The remaining alternative is the chain. A new kind of map without a maps member would
          // fail to compile here, which shows that describe and payload_of need a branch for it.
          std::vector<std::string> parts;
          for (const auto& step : c.maps) parts.push_back(describe(step));
          return fmt::format("chain=[{}]", fmt::join(parts, ", "));
        }
      },
      m.value);
}

// Splits the cases just as describe does, and its results have to agree with kPointMapDoc. Each
// call builds new Python objects, so changing a returned list does not alter the map.
py::object payload_of(const core::PointMap& m) {
  return std::visit(
      [](const auto& c) -> py::object {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, core::PointMap::Removed> || std::is_same_v<C, core::PointMap::Created>) {
          py::list out;
          for (const std::uint32_t i : c.indexes) out.append(py::int_(i));
          return out;
        } else if constexpr (std::is_same_v<C, core::PointMap::Replaced>) {
          py::list out;
          for (const auto& [a, b] : c.pairs) out.append(py::make_tuple(py::int_(a), py::int_(b)));
          return out;
        } else if constexpr (std::is_same_v<C, core::PointMap::Rows>) {
          // The row map has no payload; Python reads it one index at a time through forward and
          // inverse.
          return py::none();
        } else {
          py::list out;
          // Each step is copied into a PointMap of its own, so it stays usable after the chain it
          // came from is gone.
          for (const auto& step : c.maps) out.append(wrap_point_map(step));
          return out;
        }
      },
      m.value);
}

// Tests whether a value is present and not whether it is zero, so index 0 comes back as 0 and not
// as None.
py::object optional_index(std::optional<std::uint32_t> i) { return i ? py::object(py::int_(*i)) : py::none(); }

constexpr const char* kPointMapDoc =
    "What one edit did to point indexes.\n\n"
    "kind \"removed\": payload is the list of indexes that stopped resolving, ascending.\n"
    "kind \"replaced\": payload is the list of (before, after) pairs.\n"
    "kind \"created\": payload is the list of indexes the created points took.\n"
    "kind \"rows\": payload is None; indexes follow the row map of a whole-value edit.\n"
    "kind \"chain\": payload is the list of PointMap steps, applied in order.\n\n"
    "Edits hand these out; the class has no constructor.";

}  // namespace

void add_edited_reconstruction_class(py::module_& m) {
  auto cls = h::make_class<E>(m, "EditedReconstruction", edited_doc());
  add_edited_members(cls);
}

void add_point_map_class(py::module_& m) {
  // The members below only read the map, and so take no borrow, unlike those of
  // EditedReconstruction.
  auto cls = h::make_class<PyPointMap>(m, "PointMap", kPointMapDoc);
  h::def_readonly(cls, "kind", [](const PyPointMap& p) { return std::string(p.value.kind()); },
                  h::doc({"Which case this map is: \"removed\", \"replaced\", \"created\", \"rows\" or \"chain\".\n\nReturns: str."}));
  h::def_readonly(cls, "payload", [](const PyPointMap& p) { return payload_of(p.value); },
                  h::doc({"The case's content, as the class docstring describes it.\n\nReturns: list of int, list of (int, int) tuples, None or list of PointMap, by kind."}));
  // Goes from indexes before the edit to indexes after it. For a replacement with the pair (3,
  // 10), forward(3) gives 10.
  h::def_method(cls, "forward", [](const PyPointMap& p, py::args args, py::kwargs kwargs) -> py::object {
    return optional_index(p.value.forward(index_arg("PointMap.forward()", args, kwargs)));
  }, h::doc({"forward($self, index)\n--\n\nWhere `index` lands after this edit, or ``None`` when the point it\nnamed is "
     "gone.\n\nParameters: index: a point index before the edit, a non-negative int below 2^32.\nReturns: int or None.\n"
     "Raises: OverflowError for a negative index or one past 2^32 - 1; TypeError for one that is not an int."}));
  // The other direction: for the same pair, inverse(10) gives 3.
  h::def_method(cls, "inverse", [](const PyPointMap& p, py::args args, py::kwargs kwargs) -> py::object {
    return optional_index(p.value.inverse(index_arg("PointMap.inverse()", args, kwargs)));
  }, h::doc({"inverse($self, index)\n--\n\nWhere `index` came from before this edit, or ``None`` when the edit\ncreated "
     "the point it names.\n\nParameters: index: a point index after the edit, a non-negative int below 2^32.\nReturns: int or None.\n"
     "Raises: OverflowError for a negative index or one past 2^32 - 1; TypeError for one that is not an int."}));
  // For that map the text is PointMap(replaced=[(3, 10)]).
  cls.def("__repr__", [](const PyPointMap& p) { return fmt::format("PointMap({})", describe(p.value)); });
}

}  // namespace orvane_py::reconstruction
