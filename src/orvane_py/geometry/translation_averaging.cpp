/*
 * Binds the core's translation averaging and its companion readings as four Python functions. Each
 * one converts its arguments, checks shapes, indexes and values in a fixed order that decides
 * which error a caller sees, and copies the arrays into C++ vectors. The core then runs without
 * the GIL on those copies, and the results are turned into NumPy arrays, tuples or dicts. The
 * graph functions share CheckedGraph and its checks, while the other two share checked_ids.
 */
#include "orvane_core/geometry/translation_averaging/translation_averaging.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "orvane_core/geometry/translation_averaging/orientation_reading.hpp"
#include "orvane_core/geometry/translation_averaging/relative_lengths.hpp"
#include "orvane_py/geometry/estimator_results.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/numbers.hpp"
#include "orvane_py/helpers/result_size.hpp"

namespace orvane_py::geometry {

namespace h = orvane_py::helpers;
namespace ta = orvane_core::geometry::translation_averaging;

namespace {

// The first value that no longer fits in 32 bits, so tests against it use >=: 4294967295 is
// accepted and 4294967296 is refused.
constexpr std::uint64_t kU32Span = std::uint64_t{1} << 32;

// Edges, directions and per-edge vectors checked and copied, in the order the sentences are tried.
struct CheckedGraph {
  // Parallel columns: row r of the Python edges array is (edge_i[r], edge_j[r]), and the other
  // per-edge vectors use the same r.
  std::vector<std::uint32_t> edge_i, edge_j;
  // directions is flat with three entries per edge, so edge r starts at index 3 * r; weights has
  // one entry per edge.
  std::vector<double> directions, weights;
  // An empty optional means that the caller gave no such array, which the core can tell apart from
  // an array full of NaN.
  std::optional<std::vector<double>> lengths, length_weights;
  // Set by the callers after the frame bound has been checked; until then it stays 0, so view()
  // must not be used earlier.
  std::size_t n_frames = 0;

  // The optional vectors are handed on as spans over this struct's own storage. The struct has to
  // outlive the returned graph, and its vectors must not be resized while the graph is in use.
  ta::TranslationGraph view() const {
    ta::TranslationGraph g{edge_i, edge_j, directions, weights, std::nullopt, std::nullopt, n_frames};
    if (lengths) g.lengths = std::span<const double>(*lengths);
    if (length_weights) g.length_weights = std::span<const double>(*length_weights);
    return g;
  }
};

// Expects a 1-D array; name goes into the error message. It returns a copy, so the core does not
// depend on the Python buffer once the GIL is released.
std::vector<double> per_edge(const py::array& a, const char* name, std::size_t n_edge) {
  if (static_cast<std::size_t>(a.shape(0)) != n_edge)
    h::raise_value_error(fmt::format("{} must have one entry per edge", name));
  return h::copy_elements<double>(a);
}

// Appends to g, so g must start out empty. Errors come in the order edge shape, edge rows,
// direction shape, direction rows. A failure throws with g partly filled, and the callers then
// drop it.
void check_edges_and_directions(CheckedGraph& g, const py::array& edges, const py::array& dirs,
                                std::uint64_t n_frames) {
  if (edges.shape(1) != 2) h::raise_value_error("edges must have shape (n_edge, 2)");
  const auto n_edge = static_cast<std::size_t>(edges.shape(0));
  const h::ArrayElements<std::int64_t> e(edges);
  for (std::size_t r = 0; r < n_edge; ++r) {
    // Row r of the n_edge by 2 array lies at elements 2r and 2r + 1, so row 3 is read from 6 and
    // 7.
    const std::int64_t ab[2] = {e[2 * r], e[2 * r + 1]};
    for (std::int64_t v : ab) {
      // The sign is tested before the cast, which would turn -1 into a huge unsigned number. With
      // n_frames = 3 the valid indexes are 0, 1 and 2, and index 3 is refused.
      if (v < 0 || static_cast<std::uint64_t>(v) >= n_frames)
        h::raise_value_error(fmt::format("edge index {} at row {} is outside n_frames = {}", v, r, n_frames));
      // Frames are 32-bit in the core; a larger index is refused rather than truncated.
      if (static_cast<std::uint64_t>(v) >= kU32Span)
        h::raise_value_error(fmt::format("edge index {} at row {} does not fit in 32 bits", v, r));
    }
    // A frame has no baseline to itself, so no unit direction could describe such an edge.
    // Repeated edges between two different frames are let through.
    if (ab[0] == ab[1]) h::raise_value_error(fmt::format("edge row {} joins frame {} to itself", r, ab[0]));
    // Both casts keep the value exactly, since the loop above has limited each index to 32 bits.
    g.edge_i.push_back(static_cast<std::uint32_t>(ab[0]));
    g.edge_j.push_back(static_cast<std::uint32_t>(ab[1]));
  }
  if (dirs.shape(1) != 3) h::raise_value_error("directions must have shape (n_edge, 3)");
  if (static_cast<std::size_t>(dirs.shape(0)) != n_edge)
    h::raise_value_error("directions must have one row per edge");
  g.directions = h::copy_elements<double>(dirs);
  for (std::size_t r = 0; r < n_edge; ++r) {
    const double* d = &g.directions[3 * r];
    const double norm = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // The finiteness test is needed because every comparison with NaN is false, so a NaN norm
    // would pass the tolerance test. (0.6, 0.8, 0) is accepted, (1, 1e-5, 0) has norm about 1 +
    // 5e-11 and is accepted too, and (1, 1, 0) with norm 1.414 is refused.
    if (!std::isfinite(norm) || std::abs(norm - 1.0) > 1e-9)
      h::raise_value_error(
          fmt::format("direction row {} has norm {}, which is not unit", r, h::plain_number(norm)));
  }
}

// The dense form is refused before it is allocated.
void check_frame_bound(std::uint64_t n_frames) {
  // The bound is inclusive: n_frames equal to it is still accepted.
  if (n_frames <= ta::TRANSLATION_DENSE_FRAME_BOUND) return;
  // A 3n by 3n matrix of doubles takes 9 * n^2 * 8 = 72 * n^2 bytes. For n = 4096 that is 72 * 16
  // = 1152 MB. The product is formed in double because n * n could overflow 64 bits for a very
  // large n.
  const double mb = 72.0 * static_cast<double>(n_frames) * static_cast<double>(n_frames) / 1048576.0;
  h::raise_value_error(fmt::format(
      "n_frames ({}) exceeds the dense translation-averaging bound ({}); the 3n×3n form would need {} MB",
      n_frames, ta::TRANSLATION_DENSE_FRAME_BOUND, h::plain_number(std::floor(mb))));
}

// Used by both graph functions, so their census dicts have the same keys. The insertion order is
// the order that Python sees and has to follow the key list in the docstrings.
py::dict averaging_census_to_py(const ta::AveragingCensus& c) {
  py::dict d;
  d["lam_max"] = py::float_(c.lam_max);
  d["lam1_rel"] = py::float_(c.lam1_rel);
  d["lam2_rel"] = py::float_(c.lam2_rel);
  d["gap"] = py::float_(c.gap);
  d["n_null"] = py::int_(c.n_null);
  d["n_loose"] = py::int_(c.n_loose);
  d["n_free"] = py::int_(c.n_free);
  d["read_off_null"] = py::bool_(c.read_off_null);
  d["n_lengths"] = py::int_(c.n_lengths);
  d["solved"] = py::bool_(c.solved);
  return d;
}

// Checks run from the edges to the frame bound before the core is entered, so bad input is
// reported without any solving. The edge count taken from the checked edges is the length that
// each later array has to match.
py::object average_translations(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("average_translations()",
                        {h::req("edges"), h::req("directions"), h::req("weights"), h::opt("lengths"),
                         h::opt("length_weights"), h::kw_req("n_frames"), h::kw_opt("rounds")},
                        args, kwargs);
  const py::array edges = h::array_arg<std::int64_t>(a, 0, 2);
  const py::array dirs = h::array_arg<double>(a, 1, 2);
  const py::array weights = h::array_arg<double>(a, 2, 1);
  // Kept optional so that an omitted array or None reaches the core as "no lengths" instead of as
  // an empty array, which would fail the one-entry-per-edge test.
  std::optional<py::array> lengths, length_weights;
  if (a.given(3)) lengths = h::array_arg<double>(a, 3, 1);
  if (a.given(4)) length_weights = h::array_arg<double>(a, 4, 1);
  // Slot 5 although it is keyword-only: slots follow the order of the list given to bind_args,
  // with lengths and length_weights at 3 and 4 whether or not they were passed.
  const std::uint64_t n_frames = h::convert_arg(a, 5, h::to_u64);
  const std::uint64_t rounds = a.given(6) ? h::convert_arg(a, 6, h::to_u64) : ta::TRANSLATION_IRLS_ROUNDS;

  CheckedGraph g;
  check_edges_and_directions(g, edges, dirs, n_frames);
  const std::size_t n_edge = g.edge_i.size();
  g.weights = per_edge(weights, "weights", n_edge);
  if (lengths) g.lengths = per_edge(*lengths, "lengths", n_edge);
  if (length_weights) g.length_weights = per_edge(*length_weights, "length_weights", n_edge);
  if (rounds == 0) h::raise_value_error("rounds must be at least one");
  // Must come before the core call, which is where the dense form would be built.
  check_frame_bound(n_frames);
  // The narrowing cast comes after the bound check, so it cannot cut off part of the number.
  g.n_frames = static_cast<std::size_t>(n_frames);

  // g holds its own copies and lives until the function returns, so the lambda touches no Python
  // object while the GIL is released.
  const auto r =
      h::without_gil([&] { return ta::average_translations(g.view(), static_cast<std::size_t>(rounds)); });
  std::vector<double> flat;
  flat.reserve(3 * r.centres.size());
  // Centres are laid out one after another: two centres give x0, y0, z0, x1, y1, z1 and shape (2,
  // 3). With no centres the list is empty and the shape is (0, 3).
  for (const Vec3& c : r.centres) flat.insert(flat.end(), c.begin(), c.end());
  return py::make_tuple(h::f64_array(flat, {static_cast<py::ssize_t>(r.centres.size()), 3}),
                        f64_vector(r.lambda), f64_vector(r.residual), averaging_census_to_py(r.census));
}

// Runs the same graph checks as average_translations but leaves both length vectors unset. Here
// n_frames is positional and sits in slot 3.
py::object direction_reading(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("direction_reading()",
                        {h::req("edges"), h::req("directions"), h::req("weights"), h::req("n_frames")}, args,
                        kwargs);
  const py::array edges = h::array_arg<std::int64_t>(a, 0, 2);
  const py::array dirs = h::array_arg<double>(a, 1, 2);
  const py::array weights = h::array_arg<double>(a, 2, 1);
  const std::uint64_t n_frames = h::convert_arg(a, 3, h::to_u64);
  CheckedGraph g;
  check_edges_and_directions(g, edges, dirs, n_frames);
  g.weights = per_edge(weights, "weights", g.edge_i.size());
  // Applies here as well, because this reading also decomposes the averaging form.
  check_frame_bound(n_frames);
  // Needed before view() is called in the next statement, since the graph takes its frame count
  // from this field.
  g.n_frames = static_cast<std::size_t>(n_frames);
  const auto c = h::without_gil([&] { return ta::direction_reading(g.view()); });
  return averaging_census_to_py(c);
}

// Ids in [0, bound) as 32-bit values. A negative id names the bound as given; an id the core cannot hold
// in 32 bits names 2³² instead of being truncated.
std::vector<std::uint32_t> checked_ids(const py::array& arr, const char* name, std::uint64_t bound) {
  // Takes a 1-D int64 array; name and the position i go into the error so that the caller can find
  // the bad entry.
  const h::ArrayElements<std::int64_t> e(arr);
  std::vector<std::uint32_t> out(e.size());
  for (std::size_t i = 0; i < e.size(); ++i) {
    const std::int64_t v = e[i];
    // With bound 4 the ids 0 to 3 pass and 4 is refused. As in the edge checks, the sign is tested
    // before the cast.
    if (v < 0 || static_cast<std::uint64_t>(v) >= bound)
      h::raise_value_error(fmt::format("{}[{}] = {} is outside [0, {})", name, i, v, bound));
    // Matters when the bound is above 2^32 or is kNoUpperBound: id 4294967296 then passes the
    // first test and is stopped here.
    if (static_cast<std::uint64_t>(v) >= kU32Span)
      h::raise_value_error(fmt::format("{}[{}] = {} is outside [0, {})", name, i, v, kU32Span));
    out[i] = static_cast<std::uint32_t>(v);
  }
  return out;
}

// Above the largest int64, so for ids checked against it the first test in checked_ids can fail
// only on a negative value.
constexpr std::uint64_t kNoUpperBound = std::numeric_limits<std::uint64_t>::max();
// Three result columns and their NumPy copies, and about ten working vectors of the fit, per edge.
constexpr std::uint64_t kLengthBytesPerEdge = 160;

// Depths are in units of each edge's own baseline, so two readings of one point from one frame
// compare those baselines. If edge 1 gives depth 2 and edge 2 gives depth 4 for the same point,
// the baseline of edge 1 is twice as long.
py::object relative_lengths(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("relative_lengths()",
                        {h::req("edge_of_row"), h::req("frame_of_row"), h::req("point_of_row"),
                         h::req("depth_of_row"), h::req("n_edges"), h::opt("rounds"), h::opt("min_tied")},
                        args, kwargs);
  const py::array edge = h::array_arg<std::int64_t>(a, 0, 1);
  const py::array frame = h::array_arg<std::int64_t>(a, 1, 1);
  const py::array point = h::array_arg<std::int64_t>(a, 2, 1);
  const py::array depth = h::array_arg<double>(a, 3, 1);
  // This count is not tied to the length of any array, so a huge value could come with empty
  // inputs. It therefore goes through check_result_size before anything is allocated per edge; at
  // 160 bytes each, one million edges count as 160 million bytes.
  const std::uint64_t n_edges = h::convert_arg(a, 4, h::to_u64);
  const std::uint64_t rounds = a.given(5) ? h::convert_arg(a, 5, h::to_u64) : ta::LENGTH_IRLS_ROUNDS;
  const std::uint64_t min_tied = a.given(6) ? h::convert_arg(a, 6, h::to_u64) : ta::LENGTH_MIN_TIED_ROWS;

  // The length of edge_of_row is the reference that the three other columns are compared with, so
  // a mismatch is always reported under one of their names.
  const auto n_row = static_cast<std::size_t>(edge.shape(0));
  const std::pair<const char*, const py::array*> others[] = {
      {"frame_of_row", &frame}, {"point_of_row", &point}, {"depth_of_row", &depth}};
  for (const auto& [name, arr] : others)
    if (static_cast<std::size_t>(arr->shape(0)) != n_row)
      h::raise_value_error(
          fmt::format("{} must have one entry per row, got {} against {}", name, arr->shape(0), n_row));
  // One entry per edge in each result and in the fit's working vectors.
  h::check_result_size({"n_edges", n_edges, 1, kLengthBytesPerEdge, n_row, "rows", true});
  // Edge ids index the results and must lie below n_edges.
  const auto edges = checked_ids(edge, "edge_of_row", n_edges);
  // Frame and point ids serve as labels with no array to index here, so being non-negative and
  // fitting in 32 bits is enough.
  const auto frames = checked_ids(frame, "frame_of_row", kNoUpperBound);
  const auto points = checked_ids(point, "point_of_row", kNoUpperBound);
  const std::vector<double> depths = h::copy_elements<double>(depth);
  // The fit works on log depth, which is not finite at zero and undefined below it. Writing the
  // test as a negation of "finite and positive" refuses zero, negative, infinite and NaN depths
  // alike.
  for (std::size_t i = 0; i < n_row; ++i)
    if (!(std::isfinite(depths[i]) && depths[i] > 0.0))
      h::raise_value_error(
          fmt::format("depth_of_row[{}] = {} is not positive", i, h::plain_number(depths[i])));

  auto r = h::without_gil([&] {
    return ta::relative_lengths(edges, frames, points, depths, static_cast<std::size_t>(n_edges),
                                static_cast<std::size_t>(rounds), static_cast<std::size_t>(min_tied));
  });
  // The counts are widened to int64 for the documented column type, and the new vector is then
  // moved into the array without another copy.
  std::vector<std::int64_t> tied(r.n_tied.begin(), r.n_tied.end());
  return py::make_tuple(f64_vector(r.lengths), f64_vector(r.scatter), h::adopt_column(std::move(tied)));
}

// Converts a set of centres and the rays seen from them, then returns the core's vote as a dict.
// Under the documented formula, a point whose widest ray angle is 0.2 with three rays in front and
// one behind adds 0.2 * (3 - 1) = 0.4 to angw.
py::object orientation_reading(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("orientation_reading()",
                        {h::req("centres"), h::req("rays_world"), h::req("point_of_ray"),
                         h::req("frame_of_ray"), h::req("angular_bound")},
                        args, kwargs);
  const py::array centres = h::array_arg<double>(a, 0, 2);
  const py::array rays = h::array_arg<double>(a, 1, 2);
  const py::array point = h::array_arg<std::int64_t>(a, 2, 1);
  const py::array frame = h::array_arg<std::int64_t>(a, 3, 1);
  const double bound = h::f64_arg(a, 4);
  if (centres.shape(1) != 3) h::raise_value_error("centres must have shape (n_frame, 3)");
  if (rays.shape(1) != 3) h::raise_value_error("rays_world must have shape (n_ray, 3)");
  // rays_world sets the ray count; the point and frame columns must have one entry for each of its
  // rows.
  const py::ssize_t n_ray = rays.shape(0);
  if (point.shape(0) != n_ray || frame.shape(0) != n_ray)
    h::raise_value_error("point_of_ray and frame_of_ray must have one entry per ray");
  // Copied flat, three values per row, so the core can read them after the GIL is released.
  const std::vector<double> c = h::copy_elements<double>(centres);
  const std::vector<double> r = h::copy_elements<double>(rays);
  const auto points = checked_ids(point, "point_of_ray", kNoUpperBound);
  // Each frame id picks a row of centres, so the bound is the number of centres. With no centres
  // at all, any frame id is refused.
  const auto frames = checked_ids(frame, "frame_of_ray", static_cast<std::uint64_t>(centres.shape(0)));
  const auto o = h::without_gil([&] { return ta::orientation_reading(c, r, points, frames, bound); });
  // The keys follow the order in the docstring. Explicit Python types keep counts as int and
  // ratios as float, even when a ratio is a whole number.
  py::dict d;
  d["angw"] = py::float_(o.angw);
  d["obs_front"] = py::int_(o.obs_front);
  d["obs_total"] = py::int_(o.obs_total);
  d["obs_frac"] = py::float_(o.obs_frac);
  d["angw_per_obs"] = py::float_(o.angw_per_obs);
  d["margin_frac"] = py::float_(o.margin_frac);
  d["pts"] = py::int_(o.pts);
  d["thin"] = py::int_(o.thin);
  d["behind"] = py::int_(o.behind);
  return d;
}

}  // namespace

// Adds the four functions and then the core's constants to the module. The docstrings state
// defaults and limits as literal numbers (5, 8, 3 and 2048), whereas the code takes them from the
// core, so the text has to be updated by hand when a constant changes.
void register_translation_averaging(py::module_& m) {
  h::def_function(
      m, "average_translations", &average_translations,
      h::doc({R"doc(average_translations(edges, directions, weights, lengths=None, length_weights=None, *, n_frames, rounds=...)
--

Camera centres from pairwise unit baseline directions (c_i to c_j) and optional relative lengths, with residual reweighting.

Parameters: )doc", h::docs::kTranslationGraph, R"doc(; lengths (default None): float64 (n_edge,), relative baseline lengths on one
common scale, NaN where an edge states none, None for no lengths; length_weights (default None): float64
(n_edge,), the length weights, an entry at or below 0 stating no length; n_frames: how many frames the edge
indexes address, at most 2048; rounds (default 5): reweighting rounds, at least 1.
Returns: tuple (centres, lambda, residual, census): centres float64 (n_frames, 3), the camera centres,
mean-centred at the gauge scale; lambda float64 (n_edge,), each edge's projected baseline length, negative
where the constellation placed it backwards; residual float64 (n_edge,), the part of each baseline its
direction says should not be there; and census, a dict with keys, in order:
)doc", h::docs::kCensusKeys, R"doc(
The three arrays are empty (centres (0, 3)) when census["solved"] is False.
Raises: )doc", h::docs::kTranslationGraphRaises, R"doc(; ValueError "rounds must be at least one"; )doc", h::docs::kArgRaises, R"doc(.)doc"}));
  // The docstring pieces for the graph arguments, census keys and errors are shared with
  // average_translations, which fits because both go through the same checks and the same census
  // conversion.
  h::def_function(m, "direction_reading", &direction_reading,
                  h::doc({R"doc(direction_reading(edges, directions, weights, n_frames)
--

The census of what the directions alone determine (n_free > 0: a colinear path), from one decomposition of the averaging form at the given weights.

Parameters: )doc", h::docs::kTranslationGraph, R"doc(; n_frames: how many frames the edge indexes address, at most 2048.
Returns: dict with keys, in order:
)doc", h::docs::kCensusKeys, R"doc(
Without lengths or reweighting, n_lengths is 0 and solved False.
Raises: )doc", h::docs::kTranslationGraphRaises, R"doc(; )doc", h::docs::kArgRaises, R"doc(.)doc"}));
  // The signature shows "..." for rounds and min_tied because the real defaults are core
  // constants; Python callers can read them from the module members added below.
  h::def_function(
      m, "relative_lengths", &relative_lengths,
      h::doc({R"doc(relative_lengths(edge_of_row, frame_of_row, point_of_row, depth_of_row, n_edges, rounds=..., min_tied=...)
--

Relative baseline lengths on one common scale from per-pair depths (in units of their edge's baseline).

It fits log z = D(frame, point) - x(edge) over all rows, x the log baseline length; a row is tied when
another edge saw the same point from the same frame, and only tied rows relate baselines.

Parameters: edge_of_row: int64 (n_row,), the edge each depth came from, below n_edges; frame_of_row: int64
(n_row,), the frame it was read from, non-negative; point_of_row: int64 (n_row,), the point the row saw,
non-negative; depth_of_row: float64 (n_row,), the depth in units of its edge's baseline, finite and
positive; n_edges: how many edges the rows index; rounds (default 8): rounds of the row reweighting;
min_tied (default 3): the fewest tied rows an edge needs to state a length.
Returns: tuple (lengths, scatter, n_tied) of arrays of shape (n_edges,): lengths float64, gauged to a median
log length of zero, NaN where an edge has fewer than min_tied tied rows; scatter float64, the median
absolute log residual of each edge's rows, NaN where it has none in the fit; n_tied int64, the tied-row
counts.
Raises: ValueError "<name> must have one entry per row, got <n> against <n_row>", "<name>[<i>] = <v> is
outside [0, <bound>)" or "depth_of_row[<i>] = <v> is not positive"; )doc", h::docs::kArgRaises, R"doc(.)doc"}));
  h::def_function(
      m, "orientation_reading", &orientation_reading,
      h::doc({R"doc(orientation_reading(centres, rays_world, point_of_ray, frame_of_ray, angular_bound)
--

The parallax-weighted cheirality vote of a constellation of centres; a negative 'angw' says the constellation should be reflected through the origin.

Each point with two or more rays is solved at the given centres by the least-squares midpoint of its rays,
and each ray's depth is read there.

Parameters: centres: float64 (n_frame, 3), the camera centres; rays_world: float64 (n_ray, 3), unit world
rays; point_of_ray: int64 (n_ray,), the point each ray saw, non-negative; frame_of_ray: int64 (n_ray,), the
frame it was seen from, below n_frame; angular_bound: the angle in radians below which a point's cheirality
is a coin toss.
Returns: dict with keys, in order:
  "angw": float — the sum over points of the widest angle between two of its rays times (n_front -
      n_behind); negative says reflect, and it is antisymmetric under c -> -c
  "obs_front": int — rays whose depth at the solved point is positive
  "obs_total": int — rays counted
  "obs_frac": float — obs_front / obs_total (over 1 when obs_total is 0)
  "angw_per_obs": float — angw / obs_total (over 1 when it is 0)
  "margin_frac": float — |2·obs_frac - 1|
  "pts": int — points wider than angular_bound with every ray in front
  "thin": int — points at or below angular_bound
  "behind": int — points wider than angular_bound with a ray behind
Raises: ValueError "centres must have shape (n_frame, 3)", "rays_world must have shape (n_ray, 3)",
"point_of_ray and frame_of_ray must have one entry per ray" or "<name>[<i>] = <v> is outside [0, <bound>)";
)doc", h::docs::kArgRaises, R"doc(.)doc"}));
  // These are copies made as Python numbers when the module is set up. Assigning to them from
  // Python does not change the defaults that the functions use.
  h::add_member(m, "TRANSLATION_IRLS_ROUNDS", py::int_(ta::TRANSLATION_IRLS_ROUNDS));
  h::add_member(m, "LENGTH_IRLS_ROUNDS", py::int_(ta::LENGTH_IRLS_ROUNDS));
  // The step limit and tolerance are published for reading; no function bound here takes them as
  // an argument.
  h::add_member(m, "LENGTH_CG_STEPS", py::int_(ta::LENGTH_CG_STEPS));
  h::add_member(m, "LENGTH_CG_TOL", py::float_(ta::LENGTH_CG_TOL));
  h::add_member(m, "LENGTH_MIN_TIED_ROWS", py::int_(ta::LENGTH_MIN_TIED_ROWS));
}

}  // namespace orvane_py::geometry
