#pragma once

// The Python forms the bench bindings share: the observation dictionary, the shape and grid arrays, the
// ellipse dictionaries and the origin, placement and thresholds dictionaries. Every array is new and
// owned by Python; an absent value is an absent key.

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/bench/track.hpp"

namespace orvane_py::bench {

namespace py = pybind11;

py::object pixel_array(const orvane_core::bench::Vec2d& p);
py::object vec3_array(const orvane_core::bench::Vec3& v);
py::object shape_array(const orvane_core::bench::Shape2& s);
py::object grid_array(const orvane_core::bench::Grid9& g);
py::dict ellipse_to_dict(const orvane_core::patch::self_similarity::SelfSimilarityEllipse& e);
py::dict ellipse_grid_to_dict(const std::array<orvane_core::patch::self_similarity::SelfSimilarityEllipse, 9>& cells);
void set_self_similarity(py::dict& d, const orvane_core::bench::SelfSimilarityReading& r);
py::dict observation_to_dict(const orvane_core::bench::Observation& o);
py::dict origin_to_dict(const orvane_core::bench::TrackOrigin& o);
py::dict placement_to_dict(const orvane_core::patch::cloud::OrientedPatch& p);
py::dict thresholds_to_dict(const orvane_core::bench::Thresholds& t);

}  // namespace orvane_py::bench
