#pragma once

// CSR offsets over rays, as the triangulation bindings take them.

#include "orvane_py/helpers/pybind.hpp"

#include <cstddef>
#include <vector>

namespace orvane_py::analysis {

// The int64 boundaries as sizes. Entries must be non-negative and non-decreasing and the last must not
// pass `n_rays`; the first need not be 0 and the last need not reach `n_rays`. Empty gives empty.
std::vector<std::size_t> csr_offsets(const pybind11::array& offsets, std::size_t n_rays);

}  // namespace orvane_py::analysis
