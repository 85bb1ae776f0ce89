#pragma once

// Cluster arguments shared by the bindings that take a cluster backbone either as a MatchesFile or as
// a (C + 1,) uint32 cluster_starts array followed by member arrays. Each caller keeps its own argument
// list, sentences and shape checks; these are the shared steps, used in this order: resolve the first
// argument, convert the member arrays, check that the offsets do not decrease, check that they close.

#include "orvane_py/helpers/pybind.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace orvane_py::io {
struct PyMatchesFile;
}

namespace orvane_py::helpers {

// A MatchesFile passed by the caller, borrowed for the call (the caller holds the object and the
// handle never changes).
struct CsrFile {
  const io::PyMatchesFile* handle = nullptr;
};
// Offsets copied out of the caller's array, in index order.
struct CsrStarts {
  std::vector<std::uint32_t> starts;
};
using CsrSource = std::variant<CsrFile, CsrStarts>;

// An owned float32 array: its shape and its elements in C order.
struct F32Array {
  std::vector<std::size_t> shape;
  std::vector<float> values;
};

// A MatchesFile (or subclass) gives CsrFile, or ValueError `sentence` when `arrays_given`; a 1-D uint32
// array gives CsrStarts; anything else is TypeError "the first argument must be a MatchesFile or a
// (n_clusters + 1,) uint32 cluster_starts array".
CsrSource resolve_csr_source(pybind11::handle first, bool arrays_given, const char* sentence);

// ValueError "cluster_starts must be nondecreasing" at the first offset below its predecessor.
void check_starts_nondecreasing(std::span<const std::uint32_t> starts);

// ValueError "cluster_starts must close at the member count (<count>), not <last>" when the last
// offset (0 when there is none) differs from `member_count`.
void check_starts_close(std::span<const std::uint32_t> starts, std::size_t member_count);

// A float32 array of `rank` dimensions copied, or a float64 one rounded to the nearest float32 (ties
// to even, out of range to infinity); anything else is TypeError `sentence`. Ranks 2 and 3.
F32Array float_array_f32(pybind11::handle value, int rank, const char* sentence);

}  // namespace orvane_py::helpers
