/*
 * Exposes the in-memory forest to Python: building it from a uint8 array, reading its properties
 * and leaf layout, and querying it. Construction resolves a preset and its overrides into
 * parameters, checks the array's shape and then builds. The methods take a shared borrow on the
 * wrapper before touching the forest and keep it until they return, including while a search runs
 * without the interpreter lock. Results are handed over as arrays made from vectors moved into
 * them, and the constellation methods pass their arguments on to the shared query code.
 */
#include "orvane_py/spatial/kdforest.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "orvane_progress/progress.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/interruptible.hpp"
#include "orvane_py/helpers/result_size.hpp"
#include "orvane_py/helpers/u8_arrays.hpp"
#include "orvane_py/spatial/constellation_query.hpp"

namespace orvane_py::spatial::kdforest {

namespace h = orvane_py::helpers;
namespace py = pybind11;
namespace kdf_core = orvane_core::features::kdforest;

namespace {

// Only the two settings that vary by preset are here; leaf size and seed have one default each,
// set in resolve_forest_params.
struct Preset {
  const char* name;
  std::uint64_t num_trees;
  std::uint64_t max_leaf_checks;
};
constexpr Preset kPresets[] = {{"fast", 4, 32}, {"balanced", 4, 128}, {"accurate", 8, 512}};

// The forest keeps 32-bit descriptor indexes (one value reserved) and 16-bit widths.
void check_forest_shape(std::size_t n, std::size_t d) {
  // With the full 4294967295 descriptors the ids run from 0 to 4294967294, which leaves 4294967295
  // free as the mark of an unfilled slot in query results.
  if (n > 4294967295ULL) h::raise_value_error(fmt::format("expected at most 4294967295 descriptors, got {}", n));
  if (d > 65535) h::raise_value_error(fmt::format("descriptor width {} exceeds 65535", d));
}

// Empty when the argument was not given, so the preset or the forest's own setting can fill it in
// later.
std::optional<std::uint64_t> forest_opt_u64(const h::BoundArgs& a, std::size_t i) {
  if (!a.given(i)) return std::nullopt;
  return h::convert_arg(a, i, h::to_u64);
}

// Narrows to the single precision the search takes for its distance limit, in the form convert_arg
// expects of a converter.
float arg_to_f32(py::handle v) { return static_cast<float>(h::to_f64(v)); }

// Errors surface in a fixed order: options of the wrong type first, then the array's type, its
// width, the preset and parameter values, and the size limits last. All of it precedes the build,
// so a bad call costs no tree construction.
PyKdForest construct_forest(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("KdForest()",
                        {h::req("descriptors"), h::opt("preset"), h::opt("num_trees"), h::opt("leaf_size"),
                         h::opt("max_leaf_checks"), h::opt("seed")},
                        args, kwargs);
  std::optional<std::string> preset;
  if (a.given(1)) preset = h::convert_arg(a, 1, h::to_str);
  const auto num_trees = forest_opt_u64(a, 2);
  const auto leaf_size = forest_opt_u64(a, 3);
  const auto max_leaf_checks = forest_opt_u64(a, 4);
  const auto seed = forest_opt_u64(a, 5);
  py::array d = h::extract_u8_2d(a[0], "descriptors");
  const auto n = static_cast<std::size_t>(d.shape(0));
  const auto dim = static_cast<std::size_t>(d.shape(1));
  // Only the width must be positive; an array of shape (0, D) passes, and is_empty exists for the
  // forest that results.
  if (dim == 0) h::raise_value_error("descriptors must have a positive width");
  const auto params = resolve_forest_params(preset, "balanced", num_trees, leaf_size, max_leaf_checks, seed);
  check_forest_shape(n, dim);
  // The build reads through this object's span, so it has to live until the build has returned.
  h::ArrayElements<std::uint8_t> bytes(d);
  auto built = h::interruptible([&](const orvane_progress::Progress& progress) {
    return kdf_core::KdForest::build(bytes.span(), n, dim, params, progress);
  });
  // Must precede the dereference below, which needs a finished forest.
  if (!built) h::raise(PyExc_RuntimeError, "nothing asked it to stop");
  // The forest is moved in, and the empty braces give the wrapper a fresh second member instead of
  // sharing any borrow state.
  return PyKdForest{std::move(*built), {}};
}

}  // namespace

// Run by query before the search, so an oversized request is judged before the result is
// allocated. Each slot takes 4 bytes of id and 4 of distance: 1000 rows with k = 10 make 10000
// slots, or 80000 bytes.
void check_result_slots(std::size_t rows, std::uint64_t k, std::size_t n_points) {
  // An id and a distance per slot, and the search's k-best list bounded by the corpus.
  h::check_result_size(
      {"k", k, rows, sizeof(std::uint32_t) + sizeof(float), n_points, "indexed descriptors"});
}

// Makes caller-supplied text readable inside an error message by wrapping it in double quotes and
// escaping quotes, backslashes and control characters. A tab typed into a preset name therefore
// shows as \t. Bytes from 0x80 up are copied unchanged, which keeps multi-byte UTF-8 characters
// whole.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    // The comparison with 0x20 needs the unsigned value: as a signed char, a UTF-8 byte such as
    // 0xc3 would be negative and be escaped as a control character.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

// Merges three layers: an explicit argument wins, then the named or default preset, then fixed
// values for what presets do not cover. For example, "fast" with num_trees = 6 gives 6 trees, the
// preset's 32 leaf checks, leaf size 16 and seed 0.
kdf_core::KdForestParams resolve_forest_params(const std::optional<std::string>& preset, const char* default_preset,
                                               std::optional<std::uint64_t> num_trees,
                                               std::optional<std::uint64_t> leaf_size,
                                               std::optional<std::uint64_t> max_leaf_checks,
                                               std::optional<std::uint64_t> seed) {
  const std::string name = preset ? *preset : std::string(default_preset);
  // Points into the constant table, so it stays valid for the rest of the function; null means
  // that no name matched exactly, with case counting.
  const Preset* found = nullptr;
  for (const auto& p : kPresets)
    if (name == p.name) found = &p;
  // The raise leaves the function, which is what lets the lines below dereference `found` without
  // another test.
  if (found == nullptr)
    h::raise_value_error(
        fmt::format("unknown preset {}; expected 'balanced', 'fast', or 'accurate'", quoted(name)));
  kdf_core::KdForestParams params;
  params.num_trees = num_trees.value_or(found->num_trees);
  params.max_leaf_checks = max_leaf_checks.value_or(found->max_leaf_checks);
  params.leaf_size = leaf_size.value_or(16);
  params.seed = seed.value_or(0);
  // Fixed for every forest resolved here; no argument or preset changes it.
  params.split_dim_candidates = 5;
  // Tested after merging, though only an explicit 0 can trigger it because every preset has trees
  // and the default leaf size is 16. A 0 for max_leaf_checks or seed passes.
  if (params.num_trees == 0 || params.leaf_size == 0) h::raise_value_error("num_trees and leaf_size must be positive");
  return params;
}

// Takes over the forest by move. The cast needs the class to be known to pybind11, so
// add_kdforest_class must have run before the first call.
py::object wrap_forest(kdf_core::KdForest&& forest) {
  return py::cast(PyKdForest{std::move(forest), {}});
}

// Each method takes the raw args and kwargs and binds them itself, so that names, defaults and
// error texts come from bind_args and not from pybind11's own matching.
void add_kdforest_class(py::module_& m) {
  using W = PyKdForest;
  auto cls = h::make_class<W>(
      m, "KdForest",
      R"doc(KdForest(descriptors, preset=None, num_trees=None, leaf_size=None, max_leaf_checks=None, seed=None)
--

A randomized KD-forest over uint8 descriptors for approximate nearest-neighbour queries.

Parameters: descriptors: (N, D) uint8 array, the corpus, row i being feature i; preset (default None): "fast"
(4 trees, 32 leaf checks), "balanced" (4, 128) or "accurate" (8, 512), None for "balanced"; num_trees
(default None): trees to build, None for the preset's; leaf_size (default None): most descriptors per leaf,
None for 16; max_leaf_checks (default None): default leaf budget of a query, None for the preset's; seed
(default None): seed of the randomized splits, None for 0.
Raises: TypeError "descriptors must be a uint8 array, got <dtype>" if descriptors is not a 2-D uint8 array;
ValueError "descriptors must have a positive width" for D = 0, "unknown preset ..." for another preset name,
"num_trees and leaf_size must be positive" for a 0; TypeError or OverflowError for an option of the wrong type
or range.)doc");
  {
    // The setting lasts as long as this object, so the inner block limits it to the constructor.
    // Without it pybind11 would put its generated signature ahead of the hand-written one.
    py::options options;
    options.disable_function_signatures();
    cls.def(py::init([](py::args args, py::kwargs kwargs) { return construct_forest(args, kwargs); }),
            py::doc("__init__(self, descriptors, preset=None, num_trees=None, leaf_size=None, "
                    "max_leaf_checks=None, seed=None)\n--\n\n"));
  }
  h::def_readonly(cls, "len", [](const W& w) {
    h::BorrowFlag::Shared read(w.borrow);
    return w.forest.n_points();
  }, "Number of indexed descriptors.\n\nReturns: int, N.");
  h::def_readonly(cls, "is_empty", [](const W& w) {
    h::BorrowFlag::Shared read(w.borrow);
    return w.forest.n_points() == 0;
  }, "Whether the forest holds no descriptors.\n\nReturns: bool, True when N is 0.");
  h::def_readonly(cls, "dim", [](const W& w) {
    h::BorrowFlag::Shared read(w.borrow);
    return w.forest.dim();
  }, "Descriptor dimensionality.\n\nReturns: int, D.");
  // The one property that takes no borrow, since it returns a constant and does not look at the
  // forest.
  h::def_readonly(cls, "dtype", [](const W&) { return std::string("uint8"); },
                  "The descriptor type, always \"uint8\" (mirrors the k-d tree classes).\n\nReturns: str, \"uint8\".");
  h::def_readonly(cls, "max_leaf_checks", [](const W& w) {
    h::BorrowFlag::Shared read(w.borrow);
    return w.forest.params().max_leaf_checks;
  }, "The default per-query budget (L_max) this forest was built with.\n\n"
     "Returns: int, the leaf checks a query makes when it gives no max_leaf_checks.");

  h::def_method(cls, "leaf_layout", [](const W& w, py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("KdForest.leaf_layout()", {h::req("tree")}, args, kwargs);
    const std::uint64_t tree = h::convert_arg(a, 0, h::to_u64);
    h::BorrowFlag::Shared read(w.borrow);
    const std::size_t trees = w.forest.trees().size();
    // Comes before the tree is looked up: with 4 trees, numbers 0 to 3 pass and 4 raises. Negative
    // numbers already failed in the conversion to an unsigned value.
    if (tree >= trees) h::raise(PyExc_IndexError, fmt::format("tree {} out of range; the forest has {}", tree, trees));
    auto [ids, starts] = w.forest.tree_leaves(tree);
    // The array returned to Python needs ids of its own, which stay valid after the borrow ends,
    // so the forest's ids are copied; `starts` belongs to this call and can be moved.
    std::vector<std::uint32_t> copy(ids.begin(), ids.end());
    // Both lengths are taken before the moves below, because a moved-from vector no longer reports
    // its size. With 5 ids and starts {0, 2}, leaf 0 is ids 0 to 1 and leaf 1 is ids 2 to 4; no
    // closing entry is stored.
    const std::size_t n_ids = copy.size();
    const std::size_t n_starts = starts.size();
    return py::make_tuple(h::adopt_vector(std::move(copy), {n_ids}), h::adopt_vector(std::move(starts), {n_starts}));
  }, R"doc(leaf_layout($self, tree)
--

One tree's descriptor indexes in leaf order and the start of each leaf, as (point_ids, leaf_starts).

Parameters: tree: zero-based tree number.
Returns: tuple (point_ids, leaf_starts), both 1-D uint32: leaf i owns point_ids[leaf_starts[i]:leaf_starts[i + 1]],
the last leaf running to the end.
Raises: IndexError "tree <t> out of range; the forest has <n>"; TypeError or OverflowError if tree is not a
non-negative int.)doc");

  h::def_readonly(cls, "num_trees", [](const W& w) {
    h::BorrowFlag::Shared read(w.borrow);
    return w.forest.trees().size();
  }, "Number of trees in the forest.\n\nReturns: int.");

  // Validates the query array against this forest, searches all rows in one batch without the
  // interpreter lock, and returns two arrays of the same (M, k) shape.
  h::def_method(cls, "query", [](const W& w, py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("KdForest.query()",
                          {h::req("descriptors"), h::opt("k"), h::opt("max_leaf_checks"), h::opt("max_dist")}, args,
                          kwargs);
    h::BorrowFlag::Shared read(w.borrow);
    const std::uint64_t k = a.present(1) ? h::convert_arg(a, 1, h::to_u64) : 2;
    const auto budget = forest_opt_u64(a, 2);
    std::optional<float> max_dist;
    if (a.given(3)) max_dist = h::convert_arg(a, 3, arg_to_f32);
    py::array q = h::extract_u8_2d(a[0], "query descriptors");
    const auto m = static_cast<std::size_t>(q.shape(0));
    const auto width = static_cast<std::size_t>(q.shape(1));
    // The search receives a flat run of bytes and a row count, without the width, so a mismatch
    // has to be caught here or rows would be cut at the wrong places.
    if (width != w.forest.dim())
      h::raise_value_error(fmt::format("query width {} does not match forest dim {}", width, w.forest.dim()));
    check_result_slots(m, k, w.forest.n_points());
    h::ArrayElements<std::uint8_t> bytes(q);
    // A budget given with the call replaces the forest's own for this query only; the forest's
    // parameters are not changed.
    const std::size_t leaf_checks = budget.value_or(w.forest.params().max_leaf_checks);
    auto result = h::without_gil([&] {
      auto r = w.forest.search_batch_inner(bytes.span(), m, k, leaf_checks, max_dist);
      // The search returns squared distances, so 25 becomes 5 here, and the +inf of an unfilled
      // slot stays +inf. The max_dist argument goes in as given, not squared. Doing this inside
      // the lambda keeps the pass over all slots outside the interpreter lock.
      for (float& d : r.distances) d = std::sqrt(d);
      return r;
    });
    // The flat vectors are given the shape (m, k), which takes m * k elements: 3 rows with k = 2
    // need 6, two in a row for each query.
    return py::make_tuple(h::adopt_vector(std::move(result.ids), {m, static_cast<std::size_t>(k)}),
                          h::adopt_vector(std::move(result.distances), {m, static_cast<std::size_t>(k)}));
  }, R"doc(query($self, descriptors, k=2, max_leaf_checks=None, max_dist=None)
--

The k approximate nearest descriptors of each query row, as (indices, distances), Euclidean distances.

Parameters: descriptors: (M, D) uint8 array of query rows; k (default 2): neighbours per row;
max_leaf_checks (default None): leaf budget per query, None for the forest's max_leaf_checks; max_dist
(default None): largest Euclidean distance kept, None for no cut-off.
Returns: tuple (indices, distances): indices uint32 (M, k), nearest first, 4294967295 in unfilled slots;
distances float32 (M, k), Euclidean, +inf in unfilled slots.
Raises: TypeError "query descriptors must be a uint8 array, got <dtype>"; ValueError "query width <w> does
not match forest dim <d>", or "invalid query: ..." for a negative or NaN max_dist; MemoryError if the result
cannot be allocated.)doc");

  h::def_method(cls, "constellation_query", [](const W& w, py::args args, py::kwargs kwargs) -> py::object {
    h::BorrowFlag::Shared read(w.borrow);
    // The null pointer says that this forest has no file provenance of its own, so the shared code
    // expects a `sources` mapping after the positional arguments and parses it on each call.
    return constellation_query::query_method("KdForest.constellation_query()", w.forest, w.forest.n_points(), nullptr,
                                             args, kwargs);
  }, h::doc({R"doc(constellation_query($self, positions, sources, *, descriptors=None, feature_ids=None, image_index=None, center=None, k=..., max_leaf_checks=..., threshold_px=..., iterations=..., min_correspondences=..., one_hit_per_image=..., same_image_ratio=..., min_inliers=..., max_scale=..., refit=..., refit_sigma=..., seed=...)
--

The indexed images holding the constellation in the same affine arrangement, most inliers first; `sources` gives each feature's image, position and shape.

Parameters: positions: (N, 2) float32 array, the constellation's pixels in the query image; sources: )doc",
             h::docs::kConstellationSources, "; ", h::docs::kConstellationQueryParameters, "; ",
             h::docs::kConstellationSettings, R"doc(.
Returns: list of matches, most inliers first, each a dict with keys, in order:
)doc", h::docs::kConstellationMatchKeys, "\nConventions: ", h::docs::kPixels, R"doc(.
Raises: KeyError 'sources is missing "<key>"'; )doc", h::docs::kConstellationQueryRaises, "; ",
             h::docs::kConstellationRaises, "."}));
  h::def_method(cls, "constellation_at_pixel", [](const W& w, py::args args, py::kwargs kwargs) -> py::object {
    h::BorrowFlag::Shared read(w.borrow);
    // Null again, so `sources` follows the radius as a required argument; the borrow above stays
    // in place while the keypoints are read and searched.
    return constellation_query::at_pixel_method("KdForest.constellation_at_pixel()", w.forest, w.forest.n_points(),
                                                nullptr, args, kwargs);
  }, h::doc({R"doc(constellation_at_pixel($self, sift_path, center, radius, sources, *, image_index=None, k=..., max_leaf_checks=..., threshold_px=..., iterations=..., min_correspondences=..., one_hit_per_image=..., same_image_ratio=..., min_inliers=..., max_scale=..., refit=..., refit_sigma=..., seed=...)
--

The constellation of a .sift file's keypoints within `radius` of `center`, and its matches.

Parameters: sift_path: the query image's .sift file; center: (x, y) pixel of the query image; radius: in
that image's pixels; sources: )doc", h::docs::kConstellationSources, "; ", h::docs::kConstellationAtPixelParameters,
             "; ", h::docs::kConstellationSettings, ".\nReturns: ", h::docs::kConstellationAtPixelResult,
             "\n", h::indented(h::docs::kConstellationMatchKeys, 2), "\nConventions: ", h::docs::kPixels,
             R"doc(.
Raises: KeyError 'sources is missing "<key>"'; ValueError for sources of the wrong shape; )doc",
             h::docs::kConstellationRaises, "."}));
}

}  // namespace orvane_py::spatial::kdforest
