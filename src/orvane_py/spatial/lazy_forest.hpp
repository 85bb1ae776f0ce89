#pragma once

#include <filesystem>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/features/kdforest/lazy_kdforest.hpp"

namespace orvane_py::spatial::kdf {

// The Python `LazyKdForest`: one `.kdf` file opened for queries, and the path it came from.
struct PyLazyKdForest {
  orvane_core::features::kdforest::LazyKdForest forest;
  std::filesystem::path path;

  // The body of `query` and `query_with_stats`: (indices, distances, stats).
  pybind11::tuple run_batch(pybind11::args args, pybind11::kwargs kwargs, const char* display) const;
};

// Adds the class `LazyKdForest` to the submodule.
void add_lazy_kdforest_class(pybind11::module_& m);

}  // namespace orvane_py::spatial::kdf
