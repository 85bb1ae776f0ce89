/*
 * Turns a NumPy array of int64 boundaries into sizes, raising ValueError at the first bad entry
 * and testing the upper bound once at the end.
 */
#include "orvane_py/analysis/csr_offsets.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "orvane_py/helpers/args.hpp"

namespace orvane_py::analysis {

namespace h = orvane_py::helpers;

std::vector<std::size_t> csr_offsets(const pybind11::array& offsets, std::size_t n_rays) {
  h::ArrayElements<std::int64_t> e(offsets);
  std::vector<std::size_t> out;
  out.reserve(e.size());
  for (std::size_t i = 0; i < e.size(); ++i) {
    const std::int64_t v = e[i];
    if (v < 0) h::raise_value_error(fmt::format("offsets must be non-negative, got {} at index {}", v, i));
    if (i > 0 && v < e[i - 1])
      h::raise_value_error(fmt::format("offsets must be non-decreasing, got {} after {} at index {}", v, e[i - 1], i));
    out.push_back(static_cast<std::size_t>(v));
  }
  // The entries are non-decreasing by now, so the last one bounds them all: [2, 2, 5] passes for 5
  // rays and fails for 4.
  if (!out.empty() && out.back() > n_rays)
    h::raise_value_error(fmt::format("offsets[-1] = {} exceeds the number of rays {}", out.back(), n_rays));
  return out;
}

}  // namespace orvane_py::analysis
