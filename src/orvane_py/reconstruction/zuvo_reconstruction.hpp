#pragma once

// The Python class ZuvoReconstruction: one core reconstruction value plus its borrow flag.

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_py/helpers/borrow.hpp"

namespace orvane_py::reconstruction {

namespace py = pybind11;

struct PyZuvoReconstruction {
  orvane_core::reconstruction::ZuvoReconstruction value;
  helpers::BorrowFlag borrow;
};

// A reconstruction operation's failure: a camera it cannot compute with as ValueError, the `.sift`
// files' failures and the rest as OSError.
[[noreturn]] void raise_reconstruction_error(const orvane_core::reconstruction::ReconstructionError& e);
// ValueError with the camera rule's sentence for the first camera an image of `r` is taken through that
// cannot be computed with; nothing happens when every one can.
void refuse_unusable_camera(const orvane_core::reconstruction::ZuvoReconstruction& r);

// A new Python object owning the value.
py::object wrap(orvane_core::reconstruction::ZuvoReconstruction&& value);

// The class with its construction, save, metadata, transform and text members, then its properties.
void add_zuvo_reconstruction_class(py::module_& m);
void add_reconstruction_properties(py::class_<PyZuvoReconstruction>& cls);
// source_metadata, rig_frame_data and world_space_unit, which the class lists after its analyses.
void add_source_properties(py::class_<PyZuvoReconstruction>& cls);
// The member groups of their own files, in the order the class declares them.
void add_subset_members(py::class_<PyZuvoReconstruction>& cls);
void add_observation_error_members(py::class_<PyZuvoReconstruction>& cls);
void add_embedded_patches_member(py::class_<PyZuvoReconstruction>& cls);
void add_noise_members(py::class_<PyZuvoReconstruction>& cls);
void add_classify_member(py::class_<PyZuvoReconstruction>& cls);
void add_diagnostics_member(py::class_<PyZuvoReconstruction>& cls);
void add_scores_member(py::class_<PyZuvoReconstruction>& cls);
void add_inspect_member(py::class_<PyZuvoReconstruction>& cls);
// materialize_points_at_infinity and find_points_at_infinity.
void add_infinity_members(py::class_<PyZuvoReconstruction>& cls);
// outermost_keypoints.
void add_outermost_member(py::class_<PyZuvoReconstruction>& cls);
void add_range_expr_class(py::module_& m);

}  // namespace orvane_py::reconstruction
