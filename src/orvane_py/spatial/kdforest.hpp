#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/features/kdforest/kdforest.hpp"
#include "orvane_py/helpers/borrow.hpp"

namespace orvane_py::spatial::kdforest {

// The Python `KdForest`: one in-memory forest, never changed after construction.
struct PyKdForest {
  orvane_core::features::kdforest::KdForest forest;
  orvane_py::helpers::BorrowFlag borrow;
};

// Build parameters from a preset ("fast", "balanced", "accurate"; `default_preset` when none is given)
// and explicit overrides; ValueError for an unknown preset or a zero tree count or leaf size.
orvane_core::features::kdforest::KdForestParams resolve_forest_params(
    const std::optional<std::string>& preset, const char* default_preset, std::optional<std::uint64_t> num_trees,
    std::optional<std::uint64_t> leaf_size, std::optional<std::uint64_t> max_leaf_checks,
    std::optional<std::uint64_t> seed);

// The (rows × k) result of a forest search over `n_points` descriptors, checked as check_result_size does:
// MemoryError when it cannot be held, ValueError naming k when k passes the corpus and the result would be
// nearly all empty slots.
void check_result_slots(std::size_t rows, std::uint64_t k, std::size_t n_points);

// `text` between double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(const std::string& text);

// A new Python `KdForest` object holding `forest`.
pybind11::object wrap_forest(orvane_core::features::kdforest::KdForest&& forest);

// Adds the class `KdForest` to the submodule.
void add_kdforest_class(pybind11::module_& m);

}  // namespace orvane_py::spatial::kdforest
