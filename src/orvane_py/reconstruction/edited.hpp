#pragma once

// The Python classes EditedReconstruction and PointMap, and the point record dictionaries.

#include "orvane_py/helpers/pybind.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core/reconstruction/edited/row_map.hpp"
#include "orvane_py/helpers/borrow.hpp"

namespace orvane_py::reconstruction {

namespace py = pybind11;

struct PyEditedReconstruction {
  orvane_core::reconstruction::EditedReconstruction value;
  helpers::BorrowFlag borrow;
};

// Immutable, so it needs no borrow flag.
struct PyPointMap {
  orvane_core::reconstruction::PointMap value;
};

py::dict record_to_dict(const orvane_core::reconstruction::PointRecord& record);
orvane_core::reconstruction::PointRecord record_from_dict(const py::dict& d);

// A new Python object owning the value.
py::object wrap_edited(orvane_core::reconstruction::EditedReconstruction&& value);
py::object wrap_point_map(orvane_core::reconstruction::PointMap value);

// The plain reconstruction of an edited one: the base itself when nothing was edited.
orvane_core::reconstruction::ZuvoReconstruction materialised(
    const orvane_core::reconstruction::EditedReconstruction& edited);
// A bulk edit's input: this version's materialisation, made only when the overlay holds an edit. Built
// and used without the interpreter lock.
struct EditInput {
  std::optional<std::pair<orvane_core::reconstruction::ZuvoReconstruction, orvane_core::reconstruction::RowMap>> plain;
  const orvane_core::reconstruction::ZuvoReconstruction* input = nullptr;

  explicit EditInput(const orvane_core::reconstruction::EditedReconstruction& edited);
  EditInput(const EditInput&) = delete;
  EditInput& operator=(const EditInput&) = delete;
  // The report's "map": the materialisation's rows, then the rows the edit itself removed (ascending
  // indexes of the materialisation), chained.
  orvane_core::reconstruction::PointMap map(std::span<const std::uint32_t> removed = {}) &&;
};

// The new row of each of n indexes, −1 where an index names no live point.
std::vector<std::int64_t> row_map_forward(const orvane_core::reconstruction::RowMap& map, std::uint32_t n);
[[noreturn]] void edit_err(const orvane_core::reconstruction::EditError& e);

void add_edited_reconstruction_class(py::module_& m);
// move_camera.
void add_move_camera_member(py::class_<PyEditedReconstruction>& cls);
// switch_camera_model (beside ZuvoReconstruction's, sharing its procedure).
void add_edited_switch_member(py::class_<PyEditedReconstruction>& cls);
// bundle_adjust.
void add_bundle_adjust_member(py::class_<PyEditedReconstruction>& cls);
// resect_image_in_place.
void add_resect_in_place_member(py::class_<PyEditedReconstruction>& cls);
// prune_covered_observations.
void add_prune_covered_member(py::class_<PyEditedReconstruction>& cls);
// add_image_to_tracks.
void add_add_image_to_tracks_member(py::class_<PyEditedReconstruction>& cls);
void add_point_map_class(py::module_& m);

}  // namespace orvane_py::reconstruction
