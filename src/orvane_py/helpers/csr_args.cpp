/*
 * Turns loosely typed cluster arguments into a file handle or owned copies, then checks the
 * offsets against the member count. Arrays are matched by exact rank and dtype. The checks work on
 * plain spans, so they run on the copies and not on memory the caller could still change.
 */
#include "orvane_py/helpers/csr_args.hpp"

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/io/matches_file.hpp"

namespace orvane_py::helpers {

namespace {

template <class T>
bool is_array_of(py::handle value, int rank) {
  // The type test must come first, since `reinterpret_borrow` does no checking of its own.
  if (!py::isinstance<py::array>(value)) return false;
  auto a = py::reinterpret_borrow<py::array>(value);
  return a.ndim() == rank && a.dtype().equal(py::dtype::of<T>());
}

}  // namespace

CsrSource resolve_csr_source(py::handle first, bool arrays_given, const char* sentence) {
  if (py::isinstance<io::PyMatchesFile>(first)) {
    if (arrays_given) raise_value_error(sentence);
    // Only a pointer into the Python object is stored, so the result must not outlive the caller's
    // reference to `first`.
    return CsrFile{&first.cast<const io::PyMatchesFile&>()};
  }
  if (is_array_of<std::uint32_t>(first, 1))
    return CsrStarts{copy_elements<std::uint32_t>(py::reinterpret_borrow<py::array>(first))};
  raise_type_error(
      "the first argument must be a MatchesFile or a (n_clusters + 1,) uint32 cluster_starts array");
}

void check_starts_nondecreasing(std::span<const std::uint32_t> starts) {
  // Starting at 1 lets empty and single-offset arrays pass; equal neighbours pass too and mean an
  // empty cluster.
  for (std::size_t i = 1; i < starts.size(); ++i) {
    if (starts[i] < starts[i - 1]) raise_value_error("cluster_starts must be nondecreasing");
  }
}

void check_starts_close(std::span<const std::uint32_t> starts, std::size_t member_count) {
  // Offsets {0, 3, 5} close for 5 members and raise for 6; an empty array closes only for 0.
  const std::uint32_t last = starts.empty() ? 0 : starts.back();
  if (last != member_count) {
    raise_value_error(
        fmt::format("cluster_starts must close at the member count ({}), not {}", member_count, last));
  }
}

F32Array float_array_f32(py::handle value, int rank, const char* sentence) {
  ORVANE_CHECK(rank == 2 || rank == 3, "float_array_f32 takes ranks 2 and 3");
  if (is_array_of<float>(value, rank)) {
    auto a = py::reinterpret_borrow<py::array>(value);
    return F32Array{array_shape(a), copy_elements<float>(a)};
  }
  if (is_array_of<double>(value, rank)) {
    auto a = py::reinterpret_borrow<py::array>(value);
    ArrayElements<double> e(a);
    // The output is sized up front from the element count, and filling it in element order keeps
    // it matched to the shape.
    F32Array out{array_shape(a), std::vector<float>(e.size())};
    // The conversion rounds to nearest, ties to even, and overflows to infinity.
    for (std::size_t i = 0; i < e.size(); ++i) out.values[i] = static_cast<float>(e[i]);
    return out;
  }
  raise_type_error(sentence);
}

}  // namespace orvane_py::helpers
