/*
 * Lets Python compare uint8 descriptors: the distance of one pair, the nearest row of a candidate
 * array, and the deduplicated matches of a whole candidate table. Each function binds its
 * arguments, converts them by their position in the `bind_args` list, checks the shapes and passes
 * flat spans to the core. The two searches run without the interpreter lock, so whatever raises a
 * Python error or builds a Python object stays outside that stretch.
 */
#include "orvane_py/matching/descriptor.hpp"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "orvane_core/features/feature_match/descriptor.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"

namespace orvane_py::matching::descriptor {
namespace {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace fm = orvane_core::features::feature_match;

py::object descriptor_distance(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args("descriptor_distance()", {h::req("a"), h::req("b")}, args, kwargs);
  // The numbers after the argument pack are the argument's position and the required number of
  // dimensions, so reordering the `bind_args` list means renumbering these calls.
  const py::array x = h::array_arg<std::uint8_t>(a, 0, 1);
  const py::array y = h::array_arg<std::uint8_t>(a, 1, 1);
  // Both spans go to the core without a separate length, so unequal arrays stop here: 128 against
  // 64 values raises "descriptor length mismatch: 128 vs 64".
  if (x.size() != y.size())
    h::raise_value_error("descriptor length mismatch: " + std::to_string(x.size()) + " vs " + std::to_string(y.size()));
  const h::ArrayElements<std::uint8_t> ex(x), ey(y);
  return py::float_(fm::descriptor_distance_l2(ex.span(), ey.span()));
}

// Finds the candidate row nearest to the query. An omitted threshold stays an empty optional,
// which the core takes as no limit, rather than being replaced by some large number.
py::object find_best_descriptor_match(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args("find_best_descriptor_match()", {h::req("query"), h::req("candidates"), h::opt("threshold")},
                              args, kwargs);
  const py::array q = h::array_arg<std::uint8_t>(a, 0, 1);
  const py::array c = h::array_arg<std::uint8_t>(a, 1, 2);
  std::optional<double> threshold;
  if (a.given(2)) threshold = h::f64_arg(a, 2);
  const h::ArrayElements<std::uint8_t> eq(q), ec(c);
  // The row length comes from the candidates, not from the query, because the core gets the rows
  // as one flat span and needs it to find where each begins. With 3 rows of 128 values, row 2
  // starts at value 256.
  const auto dim = static_cast<std::size_t>(c.shape(1));
  // The lambda touches only spans and plain numbers. Any Python object used inside it would be
  // used without the interpreter lock.
  const auto best =
      h::without_gil([&] { return fm::find_best_match_contiguous(eq.span(), ec.span(), dim, threshold); });
  // The distance is a float even without a match, so a caller can compare it with other distances
  // before looking at the index.
  if (!best) return py::make_tuple(py::none(), std::numeric_limits<double>::infinity());
  return py::make_tuple(best->index, best->distance);
}

// Checks a table of candidate rows against both descriptor arrays, then lets the core match and
// deduplicate. The checks run from shapes to single indexes, because the index loop relies on the
// shapes agreeing.
py::object match_candidates_by_descriptor(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args("match_candidates_by_descriptor()",
                              {h::req("candidates"), h::req("in_bounds_idx"), h::req("descriptors1"),
                               h::req("descriptors2"), h::req("descriptor_threshold")},
                              args, kwargs);
  const py::array cand = h::array_arg<std::uint32_t>(a, 0, 2);
  const py::array idx = h::array_arg<std::uint32_t>(a, 1, 1);
  const py::array d1 = h::array_arg<std::uint8_t>(a, 2, 2);
  const py::array d2 = h::array_arg<std::uint8_t>(a, 3, 2);
  const double threshold = h::f64_arg(a, 4);
  const auto n = static_cast<std::size_t>(cand.shape(0));
  const auto k = static_cast<std::size_t>(cand.shape(1));
  // The loop below reads `ei[i]` for each candidate row, so a shorter index array would be read
  // past its end.
  if (static_cast<std::size_t>(idx.shape(0)) != n)
    h::raise_value_error("in_bounds_idx length must match candidates row count");
  // One `dim`, taken from `descriptors1`, later serves both arrays.
  if (d1.shape(1) != d2.shape(1))
    h::raise_value_error("descriptors1 and descriptors2 must have the same descriptor length");
  const h::ArrayElements<std::uint32_t> ec(cand);
  // The layout is tested only when there are rows; an empty index array passes whatever its flags
  // say.
  if (n > 0 && !(idx.flags() & py::array::c_style)) h::raise_value_error("in_bounds_idx must be C-contiguous");
  const h::ArrayElements<std::uint32_t> ei(idx);
  const h::ArrayElements<std::uint8_t> e1(d1), e2(d2);
  // Indexes are refused here, before any descriptor is read.
  const auto rows1 = static_cast<std::uint64_t>(d1.shape(0));
  // Row counts are kept in 64 bits, so a 32-bit index is widened for the comparison and a large
  // count is not cut down.
  const auto rows2 = static_cast<std::uint64_t>(d2.shape(0));
  for (std::size_t i = 0; i < n; ++i) {
    // Rows count from zero: with 5 rows, index 4 passes and index 5 is refused.
    if (ei[i] >= rows1)
      h::raise_value_error("in_bounds_idx[" + std::to_string(i) + "] = " + std::to_string(ei[i]) +
                           " is not below the " + std::to_string(rows1) + " rows of descriptors1");
    for (std::size_t j = 0; j < k; ++j) {
      // The table is flat, row after row: with `k` = 3, slot 1 of row 2 is element 2 * 3 + 1 = 7.
      const std::uint32_t c = ec[i * k + j];
      // The empty-slot marker is let through first. As the largest uint32 it would otherwise fail
      // the range test, and a row with fewer than `k` candidates could not be passed.
      if (c != fm::CANDIDATE_NONE && c >= rows2)
        h::raise_value_error("candidates[" + std::to_string(i) + ", " + std::to_string(j) + "] = " +
                             std::to_string(c) + " is not below the " + std::to_string(rows2) +
                             " rows of descriptors2");
    }
  }
  const auto dim = static_cast<std::size_t>(d1.shape(1));
  // `pairs` is a plain C++ container, so it can be filled without the interpreter lock; the NumPy
  // array is allocated only after the lock is held again.
  const auto pairs = h::without_gil([&] {
    return fm::match_candidates_and_deduplicate(ec.span(), ei.span(), e1.span(), e2.span(), n, k, dim, threshold);
  });
  // The second dimension is fixed at 2, so a result without matches still has two columns and can
  // be indexed or stacked like any other.
  py::array_t<std::uint32_t> out({static_cast<py::ssize_t>(pairs.size()), py::ssize_t{2}});
  // This accessor does no bounds checks on element access; the loop stays inside because the array
  // was sized from `pairs`.
  auto w = out.mutable_unchecked<2>();
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    w(static_cast<py::ssize_t>(p), 0) = pairs[p].first;
    w(static_cast<py::ssize_t>(p), 1) = pairs[p].second;
  }
  return out;
}

}  // namespace

// The functions take bare args and kwargs, so pybind11 cannot derive their parameters. The first
// line of each docstring spells them out and has to be kept in step with the matching `bind_args`
// list, defaults included.
void register_descriptor(py::module_& m) {
  h::def_function(m, "descriptor_distance", &descriptor_distance,
                  R"doc(descriptor_distance(a, b)
--

Compute L2 distance between two SIFT descriptors (1D uint8 arrays).

Parameters: a: uint8 (D,) descriptor; b: uint8 (D,) descriptor of the same length.
Returns: float, the Euclidean distance; 0.0 for two empty arrays.
Raises: ValueError "descriptor length mismatch: <len(a)> vs <len(b)>"; TypeError if a or b is not a 1-D
uint8 array.)doc");
  h::def_function(m, "find_best_descriptor_match", &find_best_descriptor_match,
                  "find_best_descriptor_match(query, candidates, threshold=None)\n--\n\n"
                  "Find the best matching descriptor in a 2D candidates array (M\u00d7D uint8).\n\n"
                  "Returns (best_index, distance) or (None, inf) if no match found.\n\n"
                  R"doc(Parameters: query: uint8 (D,) descriptor; candidates: uint8 (M, D) candidate rows, compared over
the first min(D, len(query)) values; threshold (default None): largest distance accepted, None for no limit.
Returns: tuple (best_index, distance): the row with the smallest Euclidean distance (the lowest index among
equals) as an int and its distance as a float, or (None, inf) without candidates or above the threshold.
Raises: TypeError if query is not a 1-D or candidates not a 2-D uint8 array, or threshold not a real.)doc");
  h::def_function(m, "match_candidates_by_descriptor", &match_candidates_by_descriptor,
                  "match_candidates_by_descriptor(candidates, in_bounds_idx, descriptors1, descriptors2, "
                  "descriptor_threshold)\n--\n\n"
                  R"doc(Matches of source features to their nearest candidate target features by descriptor distance, each target used once.

Parameters: candidates: uint32 (N, K), row i holding up to K candidate rows of descriptors2 for query row i,
4294967295 in an empty slot; in_bounds_idx: uint32 (N,), C-contiguous, the source feature (a row of
descriptors1) of each query row; descriptors1: uint8 (N1, D), the source image's descriptors;
descriptors2: uint8 (M, D), the target image's; descriptor_threshold: largest distance a match may have.
Returns: uint32 array (P, 2), one [source feature, target feature] row per match, sorted by source then
target feature, each target at most once; shape (0, 2) without a match.
Raises: ValueError "in_bounds_idx length must match candidates row count", "descriptors1 and descriptors2
must have the same descriptor length", "in_bounds_idx must be C-contiguous", or for an index beyond the rows
of descriptors1 or descriptors2; TypeError for an array of another dtype or number of dimensions.)doc");
}

}  // namespace orvane_py::matching::descriptor
