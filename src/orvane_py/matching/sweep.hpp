#pragma once

#include "orvane_py/helpers/pybind.hpp"

#include <vector>

#include "orvane_core/features/feature_match/sweep.hpp"

namespace orvane_py::matching::sweep {

// Refusals shared by the matching bindings: ValueError naming the argument.
void check_image_arrays(const pybind11::array& kpts, const pybind11::array& descs, const pybind11::array* affines,
                        const char* kp_name, const char* d_name, const char* a_name);
void check_descriptor_lengths(const pybind11::array& d1, const pybind11::array& d2, const char* name2);
void check_value_count(const pybind11::array& a, const char* name, pybind11::ssize_t size);
pybind11::list mutual_list(const std::vector<orvane_core::features::feature_match::sweep::MutualMatch>& v);

// Adds the window sweep matchers to orvane.matching.
void register_sweep(pybind11::module_& m);

}  // namespace orvane_py::matching::sweep
