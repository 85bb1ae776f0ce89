/*
 * Lets Python search a .kdf file through a forest opened on it, without loading the file whole.
 * The constructor collects the reader limits, opens the file and keeps the forest with its path.
 * Both query methods go through run_batch; the others ask the file behind the forest for cache
 * counters, image names, feature origins or geometry, or hand the forest to the constellation
 * search. Core calls that can fail return a result that is tested first and turned into a Python
 * exception, and a success that holds nothing becomes None. Opening, batch search and the id
 * lookups release the GIL, so their inputs are C++ values and Python objects are built afterwards.
 */
#include "orvane_py/spatial/lazy_forest.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/kdf_errors.hpp"
#include "orvane_py/helpers/paths.hpp"
#include "orvane_py/helpers/u8_arrays.hpp"
#include "orvane_py/spatial/constellation_query.hpp"
#include "orvane_py/spatial/kdforest.hpp"

namespace orvane_py::spatial::kdf {

namespace h = orvane_py::helpers;
namespace py = pybind11;
namespace kdf_core = orvane_core::features::kdforest;

namespace {

// Goes through double and then rounds to the nearest float. It is a function of its own so that
// convert_arg can take it as the converter for max_dist.
float to_f32(py::handle v) { return static_cast<float>(h::to_f64(v)); }

// Starts from the default limits and overwrites the ones the caller gave, then opens the file. A
// zero is not stopped here; it travels on to open, whose error becomes the exception.
PyLazyKdForest construct(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("LazyKdForest()",
                        {h::req("path"), h::kw_opt("cache_bytes"), h::kw_opt("max_in_flight_bytes"),
                         h::kw_opt("max_compressed_bytes"), h::kw_opt("max_metadata_bytes"),
                         h::kw_opt("max_chunk_bytes"), h::kw_opt("max_address_map_bytes"),
                         h::kw_opt("max_leaf_features"), h::kw_opt("query_workers")},
                        args, kwargs);
  std::filesystem::path path = h::path_from_arg(a, 0);
  h::KdfOpenLimits limits = h::default_open_limits();
  // The order must match the keyword list above, since the loop pairs them by position alone.
  // Argument 0 is the path, so fields[i] belongs to argument i + 1: i = 0 is cache_bytes and i = 7
  // is query_workers, argument 8. A new limit has to be added to both lists at the same place and
  // to the loop bound, or values would land in the wrong field.
  std::uint64_t* fields[] = {&limits.cache_bytes,          &limits.max_in_flight_bytes, &limits.max_compressed_bytes,
                             &limits.max_metadata_bytes,   &limits.max_chunk_bytes,     &limits.max_address_map_bytes,
                             &limits.max_leaf_features,    &limits.query_workers};
  for (std::size_t i = 0; i < 8; ++i)
    if (a.given(i + 1)) *fields[i] = h::convert_arg(a, i + 1, h::to_u64);
  // Opening reads from disk, so other Python threads may run meanwhile; the lambda uses just the
  // C++ path and limits.
  auto opened = h::without_gil([&] { return kdf_core::LazyKdForest::open(path, limits); });
  // The error needs the path, which is why `path` is moved out only in the return below.
  if (!opened) throw h::to_py_err(opened.error(), path);
  return PyLazyKdForest{std::move(*opened), std::move(path)};
}

// Copies the ids into a C++ vector, which lets both resolve methods do their lookup without the
// GIL and without going back to the Python sequence. `display` is the method name used in argument
// errors.
std::vector<std::uint32_t> feature_ids_arg(py::args args, py::kwargs kwargs, const char* display) {
  auto a = h::bind_args(display, {h::req("feature_ids")}, args, kwargs);
  return h::convert_arg(a, 0, h::to_u32_list);
}

}  // namespace

// Does the work of both query methods and returns (ids, distances, stats) in either case.
// Arguments are converted first, then the descriptors are checked against the file and the result
// size is checked, and the search runs last, so a bad call fails before any chunk is read for it.
py::tuple PyLazyKdForest::run_batch(py::args args, py::kwargs kwargs, const char* display) const {
  auto a = h::bind_args(display, {h::req("descriptors"), h::opt("k"), h::opt("max_leaf_checks"), h::opt("max_dist")},
                        args, kwargs);
  // The fallbacks 2 and 128 are also written in the docstrings and signatures of query and
  // query_with_stats; all of them have to change together.
  const std::uint64_t k = a.present(1) ? h::convert_arg(a, 1, h::to_u64) : 2;
  const std::uint64_t budget = a.present(2) ? h::convert_arg(a, 2, h::to_u64) : 128;
  // Stays empty when no limit is given, which the search takes as no cut-off. It is passed on as a
  // plain Euclidean distance, not squared.
  std::optional<float> max_dist;
  if (a.given(3)) max_dist = h::convert_arg(a, 3, to_f32);
  py::array q = h::extract_u8_2d(a[0], "query descriptors");
  const auto m = static_cast<std::size_t>(q.shape(0));
  const auto width = static_cast<std::size_t>(q.shape(1));
  // The search receives one flat run of bytes and the row count m, so it relies on each row being
  // exactly dim() bytes long. For a file of dimension 128, a (10, 64) array stops here.
  if (width != forest.dim())
    h::raise_value_error(fmt::format("query width {} does not match file dim {}", width, forest.dim()));
  // Comes before the search because the ids and the distances each need m × k slots: 1000 rows
  // with k = 2 make 2000 of each.
  kdforest::check_result_slots(m, k, forest.n_points());
  // Has to outlive the search below, which reads the query rows through its span while the GIL is
  // released.
  h::ArrayElements<std::uint8_t> bytes(q);
  auto result = h::without_gil([&] {
    auto r = forest.search_batch_with_stats(bytes.span(), m, k, budget, max_dist);
    // The search delivers squared distances, so 25 becomes 5 here. Unfilled slots hold +inf, and
    // the square root leaves that unchanged. The pass runs inside the lambda so that it too is
    // done without the GIL, and it is skipped when the search failed, as there are no distances
    // then.
    if (r)
      for (float& d : r->distances) d = std::sqrt(d);
    return r;
  });
  // Building the exception needs the GIL, so the test waits until the lambda has returned.
  if (!result) throw h::to_py_err(result.error());
  // Python dicts keep insertion order, and the docstring of query_with_stats promises this one.
  py::dict stats;
  stats["checks"] = result->stats.checks;
  stats["pushes"] = result->stats.pushes;
  stats["pops"] = result->stats.pops;
  // Used for both arrays, so it is passed by name and not moved. With m = 2 and k = 3 each vector
  // must hold 6 values, row after row.
  const std::vector<std::size_t> shape{m, static_cast<std::size_t>(k)};
  return py::make_tuple(h::adopt_vector(std::move(result->ids), shape),
                        h::adopt_vector(std::move(result->distances), shape), stats);
}

// Registers the class with its constructor, properties and methods. The methods take raw args and
// kwargs and leave naming, defaults and errors to bind_args, which is why each docstring carries
// its own signature line.
void add_lazy_kdforest_class(py::module_& m) {
  using W = PyLazyKdForest;
  auto cls = h::make_class<W>(
      m, "LazyKdForest",
      "LazyKdForest(path, *, cache_bytes=None, max_in_flight_bytes=None, max_compressed_bytes=None, "
      "max_metadata_bytes=None, max_chunk_bytes=None, max_address_map_bytes=None, max_leaf_features=None, "
      "query_workers=None)\n--\n\n"
      R"doc(A .kdf file opened for queries; only the chunks a query reaches are read.

Parameters: path: the .kdf file, a str or path-like; cache_bytes (default None): byte budget of the decoded-
chunk cache, None for 268435456; max_in_flight_bytes (default None): most bytes being loaded at once, None
for 67108864; max_compressed_bytes (default None): None for 402653184; max_metadata_bytes (default None):
ceiling on the decoded metadata JSON, None for 402653184; max_chunk_bytes (default None): ceiling on one
decoded chunk, None for 67108864; max_address_map_bytes (default None): None for 805306368;
max_leaf_features (default None): ceiling on the features of one leaf, None for 1048576; query_workers
(default None): threads of the file's query pool, None for 1.
Raises: FileNotFoundError for a missing file; OSError for a file that is not a valid .kdf; MemoryError
"resource limit exceeded: ..." for a zero limit or query_workers; TypeError or OverflowError for a limit
that is not a non-negative int.)doc");
  {
    // Holds for this block alone; it keeps pybind11's generated signature from appearing ahead of
    // the written one.
    py::options options;
    options.disable_function_signatures();
    cls.def(py::init([](py::args args, py::kwargs kwargs) { return construct(args, kwargs); }),
            py::doc("__init__(self, path, *, cache_bytes=None, max_in_flight_bytes=None, max_compressed_bytes=None, "
                    "max_metadata_bytes=None, max_chunk_bytes=None, max_address_map_bytes=None, "
                    "max_leaf_features=None, query_workers=None)\n--\n\n"));
  }
  h::def_readonly(cls, "dim", [](const W& w) { return w.forest.dim(); }, "Descriptor dimensionality.\n\nReturns: int, D.");
  h::def_readonly(cls, "len", [](const W& w) { return w.forest.n_points(); }, "Number of features in the corpus.\n\nReturns: int.");
  // A constant, since run_batch accepts no descriptors other than uint8.
  h::def_readonly(cls, "dtype", [](const W&) { return std::string("uint8"); }, "Always \"uint8\".\n\nReturns: str, \"uint8\".");
  h::def_readonly(cls, "is_empty", [](const W& w) { return w.forest.n_points() == 0; },
                  "Whether the file holds no features.\n\nReturns: bool, True when len is 0.");
  h::def_readonly(cls, "path", [](const W& w) {
    // Importing on each read costs little: after the first time Python finds the module in
    // sys.modules.
    return py::module_::import("pathlib").attr("Path")(h::path_to_py(w.path));
  }, "The path the file was opened from.\n\nReturns: pathlib.Path, a new one on each read.");
  {
    py::options options;
    options.disable_function_signatures();
    // The path is escaped, so a backslash in it shows up doubled: a\b.kdf prints as "a\\b.kdf".
    cls.def("__repr__", [](const W& w) {
      return fmt::format("LazyKdForest(path={}, len={}, dim={})", kdforest::quoted(w.path.string()),
                         w.forest.n_points(), w.forest.dim());
    });
  }

  h::def_method(cls, "query", [](const W& w, py::args args, py::kwargs kwargs) -> py::object {
    // The counters are gathered here as well and then dropped, so query saves no search work over
    // query_with_stats.
    py::tuple t = w.run_batch(args, kwargs, "LazyKdForest.query()");
    return py::make_tuple(t[0], t[1]);
  }, R"doc(query($self, descriptors, k=2, max_leaf_checks=128, max_dist=None)
--

The k approximate nearest corpus features of each query row, as (indices, distances).

Parameters: descriptors: (M, D) uint8 array of query rows; k (default 2): neighbours per row;
max_leaf_checks (default 128): leaf budget per query; max_dist (default None): largest Euclidean distance
kept, None for no cut-off.
Returns: tuple (indices, distances): indices uint32 (M, k), nearest first, 4294967295 in unfilled slots;
distances float32 (M, k), Euclidean, +inf in unfilled slots.
Raises: TypeError "query descriptors must be a uint8 array, got <dtype>"; ValueError "query width <w> does
not match file dim <d>"; OSError for a damaged or invalid file, MemoryError when a reader limit is too small.)doc");
  h::def_method(cls, "query_with_stats", [](const W& w, py::args args, py::kwargs kwargs) -> py::object {
    return w.run_batch(args, kwargs, "LazyKdForest.query_with_stats()");
  }, R"doc(query_with_stats($self, descriptors, k=2, max_leaf_checks=128, max_dist=None)
--

The same search, with the batch's traversal counters, as (indices, distances, stats).

Parameters: descriptors: (M, D) uint8 array of query rows; k (default 2): neighbours per row;
max_leaf_checks (default 128): leaf budget per query; max_dist (default None): largest Euclidean distance
kept, None for no cut-off.
Returns: tuple (indices, distances, stats): indices and distances as query() gives them, and stats a
dict with keys, in order:
  "checks": int — leaves checked, summed over the batch
  "pushes": int — branches pushed on the search queues
  "pops": int — branches popped from them
Raises: TypeError "query descriptors must be a uint8 array, got <dtype>"; ValueError "query width <w> does
not match file dim <d>"; OSError for a damaged or invalid file, MemoryError when a reader limit is too small.)doc");

  h::def_method(cls, "io_stats", [](const W& w, py::args args, py::kwargs kwargs) -> py::object {
    h::bind_args("LazyKdForest.io_stats()", {}, args, kwargs);
    // One call supplies the values for all the keys below, rather than a fresh reading for each
    // key.
    const auto s = w.forest.file().cache().stats();
    py::dict d;
    // The keys are inserted in the order the docstring lists them; a new one belongs at the same
    // place in both.
    d["read_calls"] = s.read_calls;
    d["compressed_bytes"] = s.compressed_bytes;
    d["decoded_bytes"] = s.decoded_bytes;
    d["cache_hits"] = s.cache_hits;
    d["cache_misses"] = s.cache_misses;
    d["evictions"] = s.evictions;
    d["duplicate_load_waits"] = s.duplicate_load_waits;
    d["resident_bytes"] = s.resident_bytes;
    d["peak_resident_bytes"] = s.peak_resident_bytes;
    d["in_flight_bytes"] = s.in_flight_bytes;
    d["peak_in_flight_bytes"] = s.peak_in_flight_bytes;
    d["address_map_bytes"] = s.address_map_bytes;
    return d;
  }, R"doc(io_stats($self)
--

The chunk cache's counters and gauges.

Returns: dict with keys, in order:
  "read_calls": int — reads of the file
  "compressed_bytes": int — compressed bytes read
  "decoded_bytes": int — bytes after decoding
  "cache_hits": int — chunk requests served from the cache
  "cache_misses": int — chunk requests that loaded the chunk
  "evictions": int — chunks dropped for the budget
  "duplicate_load_waits": int — requests that waited for another thread's load of the same chunk
  "resident_bytes": int — gauge: decoded bytes the cache holds now
  "peak_resident_bytes": int — gauge: the most it has held
  "in_flight_bytes": int — gauge: bytes being loaded now
  "peak_in_flight_bytes": int — gauge: the most loaded at once
  "address_map_bytes": int — gauge: bytes of the reader's address map
The counters count since opening or the last reset_io_stats.)doc");
  h::def_method(cls, "reset_io_stats", [](const W& w, py::args args, py::kwargs kwargs) -> py::object {
    h::bind_args("LazyKdForest.reset_io_stats()", {}, args, kwargs);
    // Changes the cache although the object is taken as const: the counters belong to the cache
    // behind the forest, so everyone using this same Python object sees them restart.
    w.forest.file().cache().reset_counters();
    return py::none();
  }, R"doc(reset_io_stats($self)
--

Zeroes the cumulative counters; the cache keeps what it holds.

Returns: None. Each peak restarts from its current gauge.)doc");

  h::def_method(cls, "image_table", [](const W& w, py::args args, py::kwargs kwargs) -> py::object {
    h::bind_args("LazyKdForest.image_table()", {}, args, kwargs);
    // Runs with the GIL held, unlike the two resolve methods below.
    auto table = w.forest.file().image_table();
    // Two separate questions in a fixed order: did the read fail, and if not, does the file have a
    // table at all. Looking inside a failed result first would be invalid.
    if (!table) throw h::to_py_err(table.error());
    if (!*table) return py::none();
    py::list names;
    // Entry i of this list and entry i of both digest lists describe the same image, so no entry
    // may be skipped or reordered.
    for (const auto& n : (*table)->names) names.append(py::str(n));
    py::dict d;
    d["names"] = names;
    d["feature_tool_hashes"] = h::u128_bytes_to_py((*table)->feature_tool_hashes);
    d["sift_content_hashes"] = h::u128_bytes_to_py((*table)->sift_content_hashes);
    return d;
  }, R"doc(image_table($self)
--

The file's image names and digests, or None without SIFT provenance.

Returns: None, or dict with keys, in order:
  "names": list of str — the image names, in image-index order
  "feature_tool_hashes": list of bytes — each image's 16-byte feature-tool digest, as stored
  "sift_content_hashes": list of bytes — each image's 16-byte .sift content digest, as stored
Raises: OSError for a damaged or invalid file, MemoryError when a reader limit is too small.)doc");

  h::def_method(cls, "resolve_origins", [](const W& w, py::args args, py::kwargs kwargs) -> py::object {
    const auto ids = feature_ids_arg(args, kwargs, "LazyKdForest.resolve_origins()");
    // The lookup may have to read chunks from disk, and `ids` is a C++ vector, so the GIL is not
    // needed.
    auto origins = h::without_gil([&] { return w.forest.file().resolve_origins(ids); });
    if (!origins) throw h::to_py_err(origins.error());
    if (!*origins) return py::none();
    // Splits the pairs into two columns in the order asked. Origins (3, 17) and (0, 5) give images
    // 3, 0 and features 17, 5; a repeated id simply yields its pair again.
    std::vector<std::uint32_t> images, features;
    images.reserve((*origins)->size());
    features.reserve((*origins)->size());
    for (const auto& o : **origins) {
      images.push_back(o.image_index);
      features.push_back(o.image_feature_index);
    }
    // Taken before `images` is moved, because both arrays need it for their shape.
    const std::size_t n = images.size();
    return py::make_tuple(h::adopt_vector(std::move(images), {n}), h::adopt_vector(std::move(features), {n}));
  }, R"doc(resolve_origins($self, feature_ids)
--

The image and in-image feature index of each feature, or None without SIFT provenance.

Parameters: feature_ids: sequence of corpus feature ids (ints or a NumPy array), repeats allowed.
Returns: None, or tuple (image_indexes, image_feature_indexes): two uint32 (M,) arrays in the order asked.
Raises: TypeError or OverflowError if feature_ids is not a sequence of unsigned 32-bit ints; OSError for a damaged or invalid file, MemoryError when a reader limit is too small.)doc");

  // Follows the same steps as resolve_origins, but packs the rows into one array of floats.
  h::def_method(cls, "resolve_feature_geometry", [](const W& w, py::args args, py::kwargs kwargs) -> py::object {
    const auto ids = feature_ids_arg(args, kwargs, "LazyKdForest.resolve_feature_geometry()");
    auto rows = h::without_gil([&] { return w.forest.file().resolve_feature_geometry(ids); });
    if (!rows) throw h::to_py_err(rows.error());
    if (!*rows) return py::none();
    std::vector<float> flat;
    // Six floats per feature: the position and the four entries of the affine shape.
    flat.reserve((*rows)->size() * 6);
    // Each row must supply exactly six values in the order x, y, a11, a12, a21, a22, or the shape
    // below would not fit. Entry (i, r, c) lands at 6i + 2r + c, so a12 of feature 2, at r = 1 and
    // c = 1, is value 15.
    for (const auto& g : **rows) flat.insert(flat.end(), g.begin(), g.end());
    // Counts features, not floats; an empty request that succeeds gives an array of shape (0, 3,
    // 2).
    const std::size_t n = (*rows)->size();
    return h::adopt_vector(std::move(flat), {n, 3, 2});
  }, h::doc({R"doc(resolve_feature_geometry($self, feature_ids)
--

Each feature's position and affine shape as an (M, 3, 2) array, or None without geometry.

Parameters: feature_ids: sequence of corpus feature ids (ints or a NumPy array), repeats allowed.
Returns: None, or float32 array (M, 3, 2) in the order asked: row i is [[x, y], [a11, a12], [a21, a22]], the
keypoint's pixel and the rows of its 2 x 2 affine shape.
Conventions: )doc", h::docs::kPixels, R"doc(.
Raises: TypeError or OverflowError if feature_ids is not a sequence of unsigned 32-bit ints; OSError for a damaged or invalid file, MemoryError when a reader limit is too small.)doc"}));

  // The forest goes in twice: as the index to search, and by pointer as the source of each
  // feature's image, position and shape. Argument binding is left to query_method, which gets the
  // untouched args and the name to use in errors.
  h::def_method(cls, "constellation_query", [](const W& w, py::args args, py::kwargs kwargs) -> py::object {
    return constellation_query::query_method("LazyKdForest.constellation_query()", w.forest, w.forest.n_points(),
                                             &w.forest, args, kwargs);
  }, h::doc({R"doc(constellation_query($self, positions, *, descriptors=None, feature_ids=None, image_index=None, center=None, k=32, max_leaf_checks=512, threshold_px=8.0, iterations=200, min_correspondences=3, one_hit_per_image=True, same_image_ratio=1.0, min_inliers=8, max_scale=4.0, refit="center_weighted", refit_sigma=0.5, seed=0)
--

The indexed images holding the constellation in the same affine arrangement, most inliers first; the file's own provenance gives each feature's image, position and shape.

Parameters: positions: (N, 2) float32 array, the constellation's pixels in the query image; )doc",
             h::docs::kConstellationQueryParameters, "; ", h::docs::kConstellationSettings, R"doc(.
Returns: list of matches, most inliers first, each a dict with keys, in order:
)doc", h::docs::kConstellationMatchKeys, "\nConventions: ", h::docs::kPixels, ".\nRaises: ",
             h::docs::kConstellationQueryRaises, "; ", h::docs::kConstellationRaises, "."}));
  // Passes the forest in the same two roles as constellation_query; the difference is that the
  // constellation comes from the keypoints of a .sift file around a pixel instead of a positions
  // array. The docstring is put together from shared pieces, so an edit to one of them changes the
  // other methods that use it too.
  h::def_method(cls, "constellation_at_pixel", [](const W& w, py::args args, py::kwargs kwargs) -> py::object {
    return constellation_query::at_pixel_method("LazyKdForest.constellation_at_pixel()", w.forest,
                                                w.forest.n_points(), &w.forest, args, kwargs);
  }, h::doc({R"doc(constellation_at_pixel($self, sift_path, center, radius, *, image_index=None, k=32, max_leaf_checks=512, threshold_px=8.0, iterations=200, min_correspondences=3, one_hit_per_image=True, same_image_ratio=1.0, min_inliers=8, max_scale=4.0, refit="center_weighted", refit_sigma=0.5, seed=0)
--

The constellation of a .sift file's keypoints within `radius` of `center`, and its matches.

Parameters: sift_path: the query image's .sift file; center: (x, y) pixel of the query image; radius: in
that image's pixels; )doc", h::docs::kConstellationAtPixelParameters, "; ", h::docs::kConstellationSettings,
             ".\nReturns: ", h::docs::kConstellationAtPixelResult, "\n",
             h::indented(h::docs::kConstellationMatchKeys, 2), "\nConventions: ", h::docs::kPixels,
             ".\nRaises: ", h::docs::kConstellationRaises, "."}));
}

}  // namespace orvane_py::spatial::kdf
