/*
 * Measures how well patch bitmaps match shifted copies of themselves, for one bitmap or for a
 * stack in parallel. Both entry points follow the same path: read the options, validate type and
 * shape, bound the memory that max_radius implies, copy the pixels to floats, then measure with
 * the GIL released. The copy matters because the measuring code must not touch Python objects
 * while other threads hold the interpreter. Afterwards, with the GIL held again, the readings are
 * flattened into numpy arrays.
 */
#include "orvane_py/patches/self_similarity.hpp"

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane_core/patch/self_similarity/overlap.hpp"
#include "orvane_core/patch/self_similarity/patch_tile.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/result_size.hpp"

namespace orvane_py::patches {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace ss = orvane_core::patch::self_similarity;

namespace self_similarity_local {

// Starts from the core's own defaults; read_options overwrites just the fields whose arguments are
// present.
struct Options {
  ss::SelfSimilarityOptions core;
};

// max_radius, relative_tolerance, noise from slots 1 to 3, in that order.
Options read_options(const h::BoundArgs& a) {
  // Shared by both entry points, which works because each binds the bitmap at slot 0 and these
  // three options at slots 1 to 3. A new option has to be added to both lists at the same
  // position.
  Options o;
  if (a.present(1)) o.core.max_radius = h::u32_arg(a, 1);
  if (a.present(2)) o.core.relative_tolerance = h::f64_arg(a, 2);
  if (a.present(3)) o.core.noise = h::f64_arg(a, 3);
  return o;
}

// Each shift holds a value in every reading's surface (the whole bitmap, its middle, nine cells) and in the
// working sums; a lower bound, so only a radius that can never fit is refused before the work starts.
constexpr long double kBytesPerShift = 11 * sizeof(double) + 4 * sizeof(double);

// The (2r + 1)^2 shifts of max_radius as a size, or the ValueError naming the argument; MemoryError when
// `bitmaps` readings of that many shifts cannot fit in this machine's memory.
std::size_t checked_shifts(std::uint32_t r, std::size_t bitmaps) {
  // Computed in 128 bits because r may be as large as 2^32 - 1: the side is then 2^33 - 1 and its
  // square close to 2^66, which no longer fits in 64 bits. For r = 3 the side is 7 and the count
  // 49.
  const auto side = 2 * static_cast<unsigned __int128>(r) + 1;
  const unsigned __int128 count = side * side;
  // Dividing by sizeof(double) makes sure that the size in bytes of a surface of doubles can be
  // represented as well, not only the number of its values.
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(double))
    h::raise_value_error(
        fmt::format("max_radius = {} gives (2 r + 1)^2 shifts, more than a size can count", r));
  // kBytesPerShift is 15 doubles, or 120 bytes, so r = 3 asks for 49 * 120 = 5880 bytes per
  // bitmap. The product is taken in long double, where a large stack cannot make it wrap. An empty
  // stack is charged as one bitmap, so an impossible radius is reported even when there is nothing
  // to measure.
  h::check_memory(fmt::format("max_radius = {}", r),
                  static_cast<long double>(count) * kBytesPerShift * std::max<std::size_t>(bitmaps, 1),
                  "self-similarity surfaces");
  // The narrowing is exact, as the count has passed the limit above.
  return static_cast<std::size_t>(count);
}

// `work` with the GIL released; a reservation that fails is a MemoryError saying what was asked for.
template <class F>
auto reserving(std::uint32_t r, F&& work) {
  // The try block surrounds the whole released stretch, so the Python error is raised only once
  // without_gil has been left. The work passed in must not use Python objects. Only bad_alloc is
  // caught; other exceptions travel on to the caller.
  try {
    return h::without_gil(std::forward<F>(work));
  } catch (const std::bad_alloc&) {
    h::raise(PyExc_MemoryError,
             fmt::format("max_radius = {} needs more memory for its self-similarity surfaces than could be "
                         "reserved",
                         r));
  }
}

// Formats a shape for error messages, for example [24, 24, 4]; an array without dimensions gives
// [].
std::string shape_text(const py::array& a) {
  std::string out = "[";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) out += fmt::format("{}{}", d == 0 ? "" : ", ", a.shape(d));
  return out + "]";
}

// The array as uint8 or float32, or the ValueError naming the argument.
py::array uint8_or_float32(py::handle h, const char* name) {
  // Nothing is converted: a list is not an array, and a float64 or int64 array has the wrong
  // dtype, so both reach the error. Callers can therefore rely on exactly two element types.
  if (py::isinstance<py::array>(h)) {
    py::array a = py::reinterpret_borrow<py::array>(h);
    if (a.dtype().equal(py::dtype::of<std::uint8_t>()) || a.dtype().equal(py::dtype::of<float>())) return a;
  }
  h::raise_value_error(fmt::format("{} must be a uint8 or float32 numpy array", name));
}

// Every value in index order as f32; uint8 values keep their grey level.
std::vector<float> values_of(const py::array& a) {
  // Relies on uint8_or_float32 having run, since whatever is not uint8 is read as float. Grey
  // level 200 becomes 200.0 and not a fraction of 1, which keeps the samples in the same unit as
  // the noise option. The result owns its memory, so it can be read without the GIL.
  std::vector<float> out;
  if (a.dtype().equal(py::dtype::of<std::uint8_t>())) {
    h::ArrayElements<std::uint8_t> e(a);
    out.assign(e.span().begin(), e.span().end());
  } else {
    h::ArrayElements<float> e(a);
    out.assign(e.span().begin(), e.span().end());
  }
  return out;
}

// Handles one square bitmap with interleaved channels; values must hold side * side * channels
// floats. It uses no Python objects and no shared state, which is what lets parts_stack call it
// from several threads at once.
ss::SelfSimilarityParts measure(std::span<const float> values, std::size_t side, std::size_t channels,
                                const ss::SelfSimilarityOptions& options) {
  const ss::PatchTile::Planes planes = ss::PatchTile::planes_from_interleaved(values, side, side, channels);
  const std::optional<ss::DataFlags> flags =
      ss::PatchTile::data_from_interleaved(values, side, side, channels);
  const ss::PatchTile tile{planes.values, planes.channels, side, side};
  // The mask is only a view into flags, which therefore has to outlive the measuring call. Where
  // there are no flags, the core is told that there is no mask, which is different from passing a
  // mask of length 0.
  std::optional<std::span<const std::uint8_t>> mask;
  if (flags) mask = std::span<const std::uint8_t>(*flags);
  return ss::zncc_self_similarity_parts(tile, mask, options);
}

// Values are written in row-major order into an uninitialised array. The product of the shape must
// equal values.size(): a longer vector would write past the end, and a shorter one would leave
// elements undefined.
template <class T>
py::array_t<T> filled(std::vector<py::ssize_t> shape, const std::vector<T>& values) {
  py::array_t<T> out(shape);
  T* dst = out.mutable_data();
  for (std::size_t i = 0; i < values.size(); ++i) dst[i] = values[i];
  return out;
}

// A vector<bool> packs its elements into bits and offers no pointer to bool, so the values are
// copied one by one. The shape must match the number of values, as in filled.
py::array_t<bool> bools(std::vector<py::ssize_t> shape, const std::vector<bool>& values) {
  py::array_t<bool> out(shape);
  bool* dst = out.mutable_data();
  for (std::size_t i = 0; i < values.size(); ++i) dst[i] = values[i];
  return out;
}

py::object parts(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args(
      "zncc_self_similarity_parts()",
      {h::req("bitmap"), h::kw_opt("max_radius"), h::kw_opt("relative_tolerance"), h::kw_opt("noise")}, args,
      kwargs);
  // Options are converted before the bitmap is examined, so an option of the wrong type is
  // reported first if both are wrong.
  const Options o = read_options(a);
  const py::array bitmap = uint8_or_float32(a[0], "bitmap");
  // A two-dimensional bitmap has no channel axis and counts as one channel, so (24, 24) and (24,
  // 24, 1) take the same path.
  std::size_t channels = 1;
  if (bitmap.ndim() == 3)
    channels = static_cast<std::size_t>(bitmap.shape(2));
  else if (bitmap.ndim() != 2)
    h::raise_value_error(fmt::format("bitmap must be (R, R) or (R, R, C), got shape {}", shape_text(bitmap)));
  if (channels < 1 || channels > 4)
    h::raise_value_error(fmt::format("bitmap must have 1 to 4 channels, got {}", channels));
  // Only the first two axes have to agree. Three is the smallest side at which each cell of a 3 x
  // 3 grid can have a pixel of its own.
  if (bitmap.shape(0) != bitmap.shape(1) || bitmap.shape(1) < 3)
    h::raise_value_error(fmt::format("bitmap must be square and at least 3 x 3, got {} x {}", bitmap.shape(0),
                                     bitmap.shape(1)));
  const auto side = static_cast<std::size_t>(bitmap.shape(0));
  // Comes before the pixels are copied, so a radius that can never fit costs nothing.
  const std::size_t shifts = checked_shifts(o.core.max_radius, 1);
  const std::vector<float> values = values_of(bitmap);
  const ss::SelfSimilarityParts r =
      reserving(o.core.max_radius, [&] { return measure(values, side, channels, o.core); });

  // The radius is widened before it is doubled; in 32 bits a radius of 2^31 would double to 0.
  const std::size_t n = 2 * static_cast<std::size_t>(o.core.max_radius) + 1;
  // filled writes as many values as the surface holds into an n x n array, so a mismatch here
  // would become a write out of bounds.
  ORVANE_CHECK(r.whole.surface.size() == shifts, "the surface holds (2r + 1)^2 values");
  std::vector<double> radius_grid, axes_grid, angle_grid;
  std::vector<bool> flags_grid;
  // Walks the cells row by row, which is the order the (3, 3) shapes below expect. Each cell adds
  // two axes and two flags, so those vectors end up with 18 values, matching (3, 3, 2).
  for (const auto& row : r.grid)
    for (const ss::SelfSimilarity& cell : row) {
      radius_grid.push_back(cell.radius);
      axes_grid.insert(axes_grid.end(), cell.ellipse.axes.begin(), cell.ellipse.axes.end());
      flags_grid.push_back(cell.ellipse.axes_is_at_least[0]);
      flags_grid.push_back(cell.ellipse.axes_is_at_least[1]);
      angle_grid.push_back(cell.ellipse.major_angle);
    }
  const auto& m = r.whole.ellipse.matrix;
  py::dict out;
  out["radius"] = py::float_(r.whole.radius);
  out["radius_middle"] = py::float_(r.middle.radius);
  out["radius_grid"] = filled<double>({3, 3}, radius_grid);
  // The same value as the first entry of ellipse_axes_is_at_least, repeated as a plain bool.
  out["radius_is_at_least"] = py::bool_(r.whole.ellipse.axes_is_at_least[0]);
  // Writes the three ellipse entries twice, first for the whole bitmap and then with the _middle
  // suffix. The pairs hold pointers, so the readings are not copied. Since a dict keeps insertion
  // order, moving this loop would change the key order that the docstring promises.
  for (const auto& [reading, suffix] : {std::pair{&r.whole, ""}, std::pair{&r.middle, "_middle"}}) {
    const auto& e = reading->ellipse;
    out[py::str(fmt::format("ellipse_axes{}", suffix))] = filled<double>({2}, {e.axes[0], e.axes[1]});
    out[py::str(fmt::format("ellipse_axes_is_at_least{}", suffix))] =
        bools({2}, {e.axes_is_at_least[0], e.axes_is_at_least[1]});
    out[py::str(fmt::format("ellipse_major_angle{}", suffix))] = py::float_(e.major_angle);
  }
  out["ellipse_matrix"] = filled<double>({2, 2}, {m[0][0], m[0][1], m[1][0], m[1][1]});
  out["ellipse_axes_grid"] = filled<double>({3, 3, 2}, axes_grid);
  out["ellipse_axes_is_at_least_grid"] = bools({3, 3, 2}, flags_grid);
  out["ellipse_major_angle_grid"] = filled<double>({3, 3}, angle_grid);
  out["tolerance"] = py::float_(r.whole.tolerance);
  const auto side_n = static_cast<py::ssize_t>(n);
  out["surface"] = filled<double>({side_n, side_n}, r.whole.surface);
  return out;
}

py::object parts_stack(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args(
      "zncc_self_similarity_parts_stack()",
      {h::req("bitmaps"), h::kw_opt("max_radius"), h::kw_opt("relative_tolerance"), h::kw_opt("noise")}, args,
      kwargs);
  const Options o = read_options(a);
  const py::array bitmaps = uint8_or_float32(a[0], "bitmaps");
  // The channel axis is mandatory here: unlike in the single version, a grey stack must be passed
  // as (N, R, R, 1).
  if (bitmaps.ndim() != 4)
    h::raise_value_error(fmt::format("bitmaps must be (N, R, R, C), got shape {}", shape_text(bitmaps)));
  if (bitmaps.shape(1) != bitmaps.shape(2) || bitmaps.shape(1) < 3)
    h::raise_value_error(fmt::format("bitmaps must be square and at least 3 x 3, got {} x {}",
                                     bitmaps.shape(1), bitmaps.shape(2)));
  const auto channels = static_cast<std::size_t>(bitmaps.shape(3));
  if (channels < 1 || channels > 4)
    h::raise_value_error(fmt::format("bitmaps must have 1 to 4 channels, got {}", channels));
  const auto count = static_cast<std::size_t>(bitmaps.shape(0));
  const auto side = static_cast<std::size_t>(bitmaps.shape(1));
  // Called for its errors alone; the returned count is not needed. Passing the number of bitmaps
  // scales the memory bound: 100 bitmaps at radius 3 are charged 100 * 5880 = 588000 bytes.
  checked_shifts(o.core.max_radius, count);
  const std::vector<float> values = values_of(bitmaps);
  // Floats per bitmap. At side 24 with 4 channels this is 2304, so bitmap 2 starts at offset 4608.
  const std::size_t chunk = side * side * channels;
  // Sized in advance so that each index has its own slot. Tasks then write without a lock, and the
  // order of the results does not depend on scheduling.
  std::vector<ss::SelfSimilarityParts> results(count);
  reserving(o.core.max_radius, [&] {
    // Every bitmap may become its own task, as the grain size is 1. TBB rethrows an exception from
    // a task in the calling thread, which is how a failed allocation reaches the handler in
    // reserving. An empty range runs no task.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, count, 1), [&](const tbb::blocked_range<std::size_t>& range) {
          for (std::size_t i = range.begin(); i != range.end(); ++i)
            results[i] =
                measure(std::span<const float>(values).subspan(i * chunk, chunk), side, channels, o.core);
        });
  });

  // One flat vector per column, filled in stack order. Each bitmap adds one value to most columns,
  // nine to radius_grid, and two to axes and axes_at_least, in line with the shapes used below.
  std::vector<double> radius, radius_middle, radius_grid, axes, angle, tolerance;
  std::vector<bool> at_least, axes_at_least, covered;
  for (const auto& r : results) {
    radius.push_back(r.whole.radius);
    radius_middle.push_back(r.middle.radius);
    for (const auto& row : r.grid)
      for (const auto& cell : row) radius_grid.push_back(cell.radius);
    at_least.push_back(r.whole.ellipse.axes_is_at_least[0]);
    axes.insert(axes.end(), r.whole.ellipse.axes.begin(), r.whole.ellipse.axes.end());
    axes_at_least.push_back(r.whole.ellipse.axes_is_at_least[0]);
    axes_at_least.push_back(r.whole.ellipse.axes_is_at_least[1]);
    angle.push_back(r.whole.ellipse.major_angle);
    tolerance.push_back(r.whole.tolerance);
    // A NaN tolerance marks a bitmap without any data. A bitmap that has data but no texture gets
    // an infinite tolerance, which is not NaN, and so counts as covered.
    covered.push_back(!std::isnan(r.whole.tolerance));
  }
  const auto n = static_cast<py::ssize_t>(count);
  // For a stack of zero bitmaps each column is still present, with a first dimension of 0.
  py::dict out;
  out["radius"] = filled<double>({n}, radius);
  out["radius_middle"] = filled<double>({n}, radius_middle);
  out["radius_grid"] = filled<double>({n, 3, 3}, radius_grid);
  out["radius_is_at_least"] = bools({n}, at_least);
  out["ellipse_axes"] = filled<double>({n, 2}, axes);
  out["ellipse_axes_is_at_least"] = bools({n, 2}, axes_at_least);
  out["ellipse_major_angle"] = filled<double>({n}, angle);
  out["tolerance"] = filled<double>({n}, tolerance);
  out["covered"] = bools({n}, covered);
  return out;
}

}  // namespace self_similarity_local

// Registers both functions on the module. Their docstrings quote defaults that come from
// SelfSimilarityOptions, so the text has to follow any change made there.
void add_self_similarity_functions(py::module_& m) {
  h::def_function(
      m, "zncc_self_similarity_parts", &self_similarity_local::parts,
      R"doc(zncc_self_similarity_parts(bitmap, *, max_radius=3, relative_tolerance=0.05, noise=2.0)
--

How far a patch bitmap can slide over itself and still match itself as well as two true views would.

Parameters: bitmap: uint8 or float32 (R, R) or (R, R, C) with C from 1 to 4, grey levels, a fourth channel
being alpha (samples of alpha 0 carry no data); max_radius (default 3): r, the largest whole-pixel shift
searched; relative_tolerance (default 0.05): the ZNCC deficit two views of one surface show, as a fraction;
noise (default 2.0): the noise between two views, in grey levels.
Returns: dict with keys, in order:
  "radius": float — the whole bitmap's radius, capped at r
  "radius_middle": float — the middle square's radius
  "radius_grid": float64 (3, 3) — each cell's radius, from the top-left
  "radius_is_at_least": bool — the whole bitmap's semi-major axis reached the cap
  "ellipse_axes": float64 (2,) — the whole bitmap's [semi-major, semi-minor]
  "ellipse_axes_is_at_least": bool (2,) — per axis, the cap was reached
  "ellipse_major_angle": float — radians in [0, pi) from the columns towards the rows, NaN for a circle
  "ellipse_axes_middle": float64 (2,) — the middle square's axes
  "ellipse_axes_is_at_least_middle": bool (2,) — its axis flags
  "ellipse_major_angle_middle": float — its major angle
  "ellipse_matrix": float64 (2, 2) — the whole bitmap's ellipse matrix E
  "ellipse_axes_grid": float64 (3, 3, 2) — each cell's axes
  "ellipse_axes_is_at_least_grid": bool (3, 3, 2) — each cell's axis flags
  "ellipse_major_angle_grid": float64 (3, 3) — each cell's major angle
  "tolerance": float — the whole bitmap's tolerance, infinite without texture
  "surface": float64 (2r + 1, 2r + 1) — the whole bitmap's ZNCC at every shift from (-r, -r), 1 at the centre
Raises: TypeError for an option of the wrong type; OverflowError for a max_radius outside 0 to 2^32 - 1;
ValueError naming max_radius when its (2r + 1)^2 shifts pass what a size can count; MemoryError when they
cannot fit in memory; ValueError for a bitmap that is not a uint8 or float32 array, has the wrong shape, has not 1 to 4 channels or
is not square and at least 3 x 3.)doc");
  h::def_function(
      m, "zncc_self_similarity_parts_stack", &self_similarity_local::parts_stack,
      R"doc(zncc_self_similarity_parts_stack(bitmaps, *, max_radius=3, relative_tolerance=0.05, noise=2.0)
--

The self-similarity of a stack of bitmaps, measured in parallel: the headline values of each.

Parameters: bitmaps: uint8 or float32 (N, R, R, C) with C from 1 to 4, as for zncc_self_similarity_parts;
max_radius (default 3): r, the largest whole-pixel shift searched; relative_tolerance (default 0.05): the
ZNCC deficit two views of one surface show; noise (default 2.0): the noise between two views, in grey
levels.
Returns: dict with keys, in order:
  "radius": float64 (N,) — each bitmap's radius
  "radius_middle": float64 (N,) — each middle square's radius
  "radius_grid": float64 (N, 3, 3) — each cell's radius
  "radius_is_at_least": bool (N,) — the semi-major axis reached the cap
  "ellipse_axes": float64 (N, 2) — [semi-major, semi-minor]
  "ellipse_axes_is_at_least": bool (N, 2) — per axis, the cap was reached
  "ellipse_major_angle": float64 (N,) — the major angle
  "tolerance": float64 (N,) — the tolerance, infinite without texture
  "covered": bool (N,) — any sample of the bitmap carries data
Raises: TypeError for an option of the wrong type; OverflowError for a max_radius outside 0 to 2^32 - 1;
ValueError naming max_radius when its (2r + 1)^2 shifts pass what a size can count; MemoryError when they
cannot fit in memory; ValueError for bitmaps that are not a uint8 or float32 array, not four-dimensional, not square and at least
3 x 3, or without 1 to 4 channels.)doc");
}

}  // namespace orvane_py::patches
