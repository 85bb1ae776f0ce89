#pragma once

// The argument rules of the bundle adjustment binding (lens releases, distance references, point
// constraints) and the conversion of its free-point decision, which the reconstruction submodule shares.

#include "orvane_py/helpers/pybind.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "orvane_core/geometry/bundle_adjust/ba_constraints.hpp"
#include "orvane_core/geometry/bundle_adjust/bundle_adjust.hpp"
#include "orvane_core/geometry/bundle_adjust/free_point_decision.hpp"

namespace orvane_py::geometry {

namespace py = pybind11;

// A reference as the caller wrote it: image indexes at their full width, checked against the image
// count only where a finite distance reads them.
using PyDistanceReference = std::variant<std::int64_t, std::vector<std::int64_t>>;

// The items of a sequence parameter: a str and a non-sequence are refused with the layer's sentences.
std::vector<py::object> sequence_items(py::handle obj);
// The rounds of a schedule: a sequence of 2-tuples of numbers.
std::vector<orvane_core::geometry::bundle_adjust::BaSchedule> schedule_of(py::handle obj);

// ValueError unless every camera can honour the requested releases.
void check_releases(std::span<const orvane_core::camera::intrinsics::CameraIntrinsics> cameras, bool opt_f,
                    bool opt_k1, bool opt_bspline);

// One reference per point from any iterable: an int (negative: none), or a sequence of ints (empty:
// none). ValueError for anything else or a wrong count; the iterator's own errors pass unchanged.
std::vector<std::optional<PyDistanceReference>> parse_distance_from(py::handle distance_from,
                                                                    std::size_t n_pt);

// The core's point constraints, or none when every point is free; ValueError with the core's sentence.
std::optional<orvane_core::geometry::bundle_adjust::PointConstraints> build_constraints(
    const std::optional<std::vector<std::uint8_t>>& held, const std::optional<std::vector<double>>& distance,
    std::span<const std::optional<PyDistanceReference>> references, std::size_t n_pt, std::size_t n_img);

// None, or the decision's dict.
py::object free_point_decision_to_py(
    const std::optional<orvane_core::geometry::bundle_adjust::FreePointDecision>& decision);

}  // namespace orvane_py::geometry
