#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

namespace orvane_py::spatial::constellation_query {

// The radius of the disc that a uniform keypoint density fills with `target` keypoints, in single
// precision; 0 without keypoints.
float radius_for_feature_count(std::uint32_t image_width, std::uint32_t image_height, std::uint64_t keypoint_count,
                               std::uint64_t target);

// The module function radius_for_feature_count.
void add_radius_for_feature_count(pybind11::module_& m);

}  // namespace orvane_py::spatial::constellation_query
