/*
 * Exposes the core covisibility matrix to Python as a class with two static constructors and a set
 * of read-only queries. Both constructors end in one helper that turns a core error into
 * ValueError or wraps the built value. A query binds and converts its arguments, checks image
 * indexes against the image count, calls the core and passes the result back as a numpy array,
 * number, tuple or dict. Displacement data is optional: queries that need it go through two
 * accessors which refuse with one shared message when the object was built without positions,
 * while thinning, reach and ranking by count work either way.
 */
#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/csr_args.hpp"
#include "orvane_py/helpers/u8_arrays.hpp"
#include "orvane_py/io/io_args.hpp"
#include "orvane_py/io/matches_file.hpp"
#include "orvane_py/matching/covisibility/covisibility.hpp"

namespace orvane_py::matching::covisibility {
namespace {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace disp = core::displacement;
using W = PyClusterCovisibility;

// Shared by both accessors below, so all displacement queries fail with the same words. Several
// docstrings quote the text literally and have to follow any change to it.
constexpr const char* kNoPositions =
    "constructed without positions_xy \u2014 displacement queries are unavailable";

// The object's dtype name for a refusal, "?" when it has none.
std::string covisibility_dtype_or_unknown(py::handle obj) {
  // Runs while a TypeError message is being put together, for objects that may not be arrays at
  // all. Without the catch, the failed dtype lookup would replace the error the caller should see.
  // Only Python errors are swallowed; other C++ exceptions pass through.
  try {
    return h::dtype_name(obj);
  } catch (py::error_already_set&) {
    return "?";
  }
}

// The fallback is returned without conversion when the argument was left out. Callers pass the
// default shown in the Python signature, so the two have to be kept equal.
std::uint64_t covisibility_u64_arg(const h::BoundArgs& a, std::size_t i, std::uint64_t fallback) {
  if (!a.present(i)) return fallback;
  return io::io_arg(a, i, h::to_u64);
}
// The 32-bit counterpart, used for the shared-cluster thresholds; the default differs by method, 1
// for nearest and farthest, 8 for reach and seed_image_groups.
std::uint32_t u32_arg(const h::BoundArgs& a, std::size_t i, std::uint32_t fallback) {
  if (!a.present(i)) return fallback;
  return io::io_arg(a, i, h::to_u32);
}

// Valid indexes are 0 to num_images - 1: with 5 images 4 passes and 5 is refused, and a matrix
// without images refuses every index. Methods call this before handing an index to the core.
void check_cluster_image(const W& self, std::uint32_t image) {
  if (image >= self.value.num_images)
    h::raise_value_error(
        fmt::format("image index {} out of range for {} images", image, self.value.num_images));
}

// Returns a reference into self, not a copy, so it is valid only as long as the wrapped object is.
// The test has to precede the dereference, since the neighbourhood is absent when no positions
// were supplied.
const disp::DisplacementNeighborhood& neighborhood_of(const W& self) {
  if (!self.value.neighborhood) h::raise_value_error(kNoPositions);
  return *self.value.neighborhood;
}

// Guards the sampled per-pair matrices, which are held apart from the neighbourhood:
// pair_displacement_magnitude and pair_displacement_counts read these, the ranking and pair
// queries read the other.
const disp::DisplacementTables& tables_of(const W& self) {
  if (!self.value.displacement) h::raise_value_error(kNoPositions);
  return *self.value.displacement;
}

template <class T>
py::array square_copy(const std::vector<T>& values, std::size_t n) {
  // Copies first, because adopt_vector takes over the vector it is given and the object must keep
  // its own. Python code can then write to the array without changing the matrix. The vector must
  // hold n * n values, 9 for n = 3.
  return h::adopt_vector(std::vector<T>(values), {n, n});
}

py::object wrap(std::expected<core::ClusterCovisibility, core::CovisibilityError>&& built) {
  // Raising here keeps the dereference below from touching an expected that holds an error. Length
  // and offset mistakes found by the core reach Python through this line as ValueError.
  if (!built) h::raise_value_error(built.error().message());
  // Moves the matrix into the wrapper instead of copying it; the second member starts out
  // value-initialised.
  return py::cast(W{std::move(*built), {}});
}

py::object from_arrays(py::args args, py::kwargs kwargs) {
  // The indexes used below follow this list: starts 0, images 1, num_images 2, mask 3, positions
  // 4, seed 5.
  const auto a = h::bind_args("ClusterCovisibility.from_arrays()",
                              {h::req("cluster_starts"), h::req("member_images"), h::req("num_images"),
                               h::opt("member_accepted"), h::opt("positions_xy"), h::opt("seed")},
                              args, kwargs);
  // The two integers are converted before the arrays, so with several bad arguments the error for
  // num_images or seed is the one raised.
  const std::uint64_t num_images = io::io_arg(a, 2, h::to_u64);
  const std::uint64_t seed = covisibility_u64_arg(a, 5, 0);
  const py::array starts_array = h::extract_u32_1d(a[0], "cluster_starts");
  const py::array images_array = h::extract_u32_1d(a[1], "member_images");
  // Stays empty when the argument is omitted or None, which means all members count. That differs
  // from an array of length zero, which is a mask and is passed on as one.
  std::optional<py::array> mask_array;
  if (a.given(3)) {
    py::handle m = a[3];
    // The order of the tests matters: the object may be treated as an array only after isinstance
    // has succeeded. The dtype must be bool itself, so a uint8 array of zeros and ones is refused.
    const bool ok = py::isinstance<py::array>(m) && py::reinterpret_borrow<py::array>(m).ndim() == 1 &&
                    py::reinterpret_borrow<py::array>(m).dtype().equal(py::dtype::of<bool>());
    if (!ok)
      h::raise_type_error(
          fmt::format("member_accepted must be a 1-D bool array, got {}", covisibility_dtype_or_unknown(m)));
    mask_array = py::reinterpret_borrow<py::array>(m);
  }
  // Declared at function level because the span made from it further down must still point at live
  // data when the core is called.
  std::optional<std::vector<std::array<float, 2>>> positions;
  if (a.given(4)) {
    py::handle p = a[4];
    bool ok = false;
    if (py::isinstance<py::array>(p)) {
      const auto arr = py::reinterpret_borrow<py::array>(p);
      // Dimensions and dtype are settled here as a TypeError, the width below as a ValueError. An
      // integer (M, 2) array therefore gives TypeError, and a float32 (M, 3) array gives
      // ValueError with width 3.
      ok = arr.ndim() == 2 &&
           (arr.dtype().equal(py::dtype::of<float>()) || arr.dtype().equal(py::dtype::of<double>()));
    }
    if (!ok)
      h::raise_type_error(fmt::format("positions_xy must be an (M, 2) float32 or float64 array, got {}",
                                      covisibility_dtype_or_unknown(p)));
    // Reading shape(1) relies on the check above, which has already established two dimensions.
    const auto width = py::reinterpret_borrow<py::array>(p).shape(1);
    if (width != 2)
      h::raise_value_error(fmt::format("positions_xy must be an (M, 2) array; got width {}", width));
    // Both accepted dtypes end up as float32, so float64 input is rounded: 4096.0001 becomes
    // 4096.0, as float32 values just above 4096 are about 0.0005 apart.
    const h::F32Array values =
        h::float_array_f32(p, 2, "positions_xy must be an (M, 2) float32 or float64 array");
    // Regroups the flat row-major values into pairs. Three rows arrive as 6 values and give 3
    // entries, and row 2 takes values 4 and 5.
    positions.emplace(values.values.size() / 2);
    for (std::size_t r = 0; r < positions->size(); ++r)
      (*positions)[r] = {values.values[2 * r], values.values[2 * r + 1]};
  }
  // From here on only views are made. Each element holder must outlive the core call, since the
  // spans passed to it point into these objects.
  const h::ArrayElements<std::uint32_t> starts(starts_array);
  const h::ArrayElements<std::uint32_t> images(images_array);
  std::optional<h::ArrayElements<std::uint8_t>> mask;
  // numpy stores a bool in one byte, so the mask can be read as uint8. It is built in place with
  // emplace, as element holders cannot be moved.
  if (mask_array) mask.emplace(*mask_array);
  std::optional<std::span<const std::uint8_t>> mask_view;
  if (mask) mask_view = mask->span();
  std::optional<std::span<const std::array<float, 2>>> positions_view;
  if (positions) positions_view = std::span<const std::array<float, 2>>(*positions);
  // The lengths of mask and positions are not compared with the member count here; the core does
  // that, and its refusal comes back through wrap.
  return wrap(core::ClusterCovisibility::from_clusters_with_positions(starts.span(), images.span(), mask_view,
                                                                      num_images, positions_view, seed));
}

py::object from_matches(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args("ClusterCovisibility.from_matches()", {h::req("matches_file"), h::opt("seed")},
                              args, kwargs);
  // The converter returns a pointer so that the open file is not copied on its way through io_arg.
  // The object stays alive for the whole call because the argument tuple or keyword dict still
  // holds it.
  const io::PyMatchesFile& file =
      *io::io_arg(a, 0, [](py::handle x) { return &h::instance<io::PyMatchesFile>(x, "MatchesFile"); });
  const std::uint64_t seed = covisibility_u64_arg(a, 1, 0);
  // Holds a shared borrow of the file while the core reads it. The guard is a named local on
  // purpose: a temporary would release the borrow at the end of this statement, before the read
  // begins.
  h::BorrowFlag::Shared read(file.borrow);
  return wrap(core::ClusterCovisibility::from_matches(file.value, seed));
}

// Common body of nearest and farthest, which differ only in the flag and in the name shown in
// argument errors. An index out of range is reported before missing positions, as the image is
// checked first.
py::object ranked(const W& self, const char* display, bool farthest, py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args(display, {h::req("image"), h::req("k"), h::opt("min_shared")}, args, kwargs);
  const std::uint32_t image = io::io_arg(a, 0, h::to_u32);
  const std::uint64_t k = io::io_arg(a, 1, h::to_u64);
  const std::uint32_t min_shared = u32_arg(a, 2, 1);
  check_cluster_image(self, image);
  const auto& nb = neighborhood_of(self);
  // The result can be shorter than k, or empty, when too few partners reach min_shared.
  return h::adopt_column(nb.ranked_partners(image, k, min_shared, farthest));
}

// Converts both indexes before checking either, then checks i first. Equal indexes pass; the two
// callers answer them with None rather than an error.
std::pair<std::uint32_t, std::uint32_t> pair_args(const W& self, const char* display, py::args args,
                                                  py::kwargs kwargs) {
  const auto a = h::bind_args(display, {h::req("i"), h::req("j")}, args, kwargs);
  const std::uint32_t i = io::io_arg(a, 0, h::to_u32);
  const std::uint32_t j = io::io_arg(a, 1, h::to_u32);
  check_cluster_image(self, i);
  check_cluster_image(self, j);
  return {i, j};
}

py::object neighborhood_arrays(const W& self) {
  // to_arrays yields a separate set of columns, so they can be moved into numpy without disturbing
  // the stored neighbourhood.
  disp::NeighborhoodArrays arrays = neighborhood_of(self).to_arrays();
  // Read now because arrays.i is moved from below, and its size could no longer be relied on for
  // the shape of mean_vector.
  const std::size_t pairs = arrays.i.size();
  std::vector<double> flat;
  flat.reserve(2 * pairs);
  // Lays the pairs end to end in row order: (1, 2) and (3, 4) become 1, 2, 3, 4, which the shape
  // {2, 2} turns back into two rows.
  for (const auto& v : arrays.mean_vector) flat.insert(flat.end(), v.begin(), v.end());
  py::dict out;
  out["i"] = h::adopt_column(std::move(arrays.i));
  out["j"] = h::adopt_column(std::move(arrays.j));
  out["count"] = h::adopt_column(std::move(arrays.count));
  out["mean_magnitude"] = h::adopt_column(std::move(arrays.mean_magnitude));
  out["mean_vector"] = h::adopt_vector(std::move(flat), {pairs, 2});
  return out;
}

// Meant for non-finite values only; a finite positive number would come out as "inf". NaN has to
// be tested first, because it compares false with 0 and would otherwise read "-inf".
std::string tau_text(double tau) {
  if (std::isnan(tau)) return "NaN";
  return tau > 0 ? "inf" : "-inf";
}

}  // namespace

// Instances come only from the two static constructors, which return ready wrapped values. The
// getters receive the core value while most methods receive the wrapper, hence the differing
// lambda parameters.
void register_cluster_covisibility(py::module_& m) {
  auto cls = h::make_class<W>(
      m, "ClusterCovisibility",
      "Per-image-pair shared-cluster counts of a cluster backbone (symmetric, zero diagonal), with the "
      "grouping queries built on them: thinning, reach, ranking, displacement neighbours and seed groups.\n\n"
      "Constructed via ``from_arrays`` or ``from_matches``. This is cluster covisibility, computed from "
      "match "
      "clusters before any reconstruction exists.");

  h::def_static(
      cls, "from_arrays", from_arrays,
      h::doc({"from_arrays(cluster_starts, member_images, num_images, member_accepted=None, positions_xy=None, "
      "seed=0)\n--\n\n"
      "Counts the clusters every two images share from the backbone arrays (uint32). "
      "``member_accepted`` (bool, one per member) keeps only the marked members; ``positions_xy`` "
      "((M, 2) float32 or float64 pixels) adds the displacement tables, sampled with ``seed``, and "
      "the displacement neighbourhood. At most 4096 images.\n\n"
      R"doc(Parameters: cluster_starts: uint32 (C + 1,) offsets of each cluster's members; member_images: uint32
(M,) each member's image; num_images: N, the images the matrix covers (at most 4096); member_accepted
(default None): bool (M,), keep only the marked members, None for all; positions_xy (default None): float32
or float64 (M, 2) member pixels, which enable the displacement queries; seed (default 0): seed of the
displacement sampling.
Returns: ClusterCovisibility.
Conventions: )doc", h::docs::kPixels, R"doc(.
Raises: ValueError "num_images (<N>) exceeds the dense covisibility bound (4096) ...", "cluster_starts must be
non-empty, non-decreasing, start at 0, and end at the member count M (<M>)", "member image index <g> is out of
range for <N> images", or when member_accepted or positions_xy is not parallel to member_images; TypeError
"<name> must be a 1-D uint32 array, got <dtype>", "member_accepted must be a 1-D bool array, got <dtype>" or
"positions_xy must be an (M, 2) float32 or float64 array, got <dtype>"; ValueError "positions_xy must be an
(M, 2) array; got width <w>".)doc"}));
  h::def_static(cls, "from_matches", from_matches,
                R"doc(from_matches(matches_file, seed=0)
--

Counts from an open MatchesFile's cluster backbone: its image count, its member positions when stored, and, with cluster patches, only the reference and kept members.

Parameters: matches_file: an open io.MatchesFile holding clusters; seed (default 0): seed of the
displacement sampling.
Returns: ClusterCovisibility.
Raises: ValueError "this .matches file carries no clusters/ section: cluster covisibility needs the cluster
backbone, not pairwise matches", or for more than 4096 images; TypeError if matches_file is not a
MatchesFile.)doc");

  h::def_getter(
      cls, "num_images", [](const core::ClusterCovisibility& c) { return c.num_images; },
      "Number of images the matrix covers.\n\nReturns: int, N.");
  // Each access makes a new copy, so code that loops should read the property once. At the limit
  // of 4096 images one copy takes 64 MiB.
  h::def_getter(
      cls, "counts", [](const core::ClusterCovisibility& c) { return square_copy(c.counts, c.num_images); },
      "The full count matrix as a numpy (N, N) uint32 copy.\n\n"
      "Returns: uint32 array (N, N), symmetric with a zero diagonal: the clusters images i and j share.");

  h::def_method(
      cls, "pair_displacement_magnitude",
      [](const W& self, py::args args, py::kwargs kwargs) {
        // Called for its check alone: with an empty parameter list, anything passed to the method
        // is refused under its display name.
        h::bind_args("ClusterCovisibility.pair_displacement_magnitude()", {}, args, kwargs);
        return square_copy(tables_of(self).mean_magnitude, self.value.num_images);
      },
      R"doc(pair_displacement_magnitude($self)
--

The sampled mean displacement magnitude of every image pair, pixels, as a float64 (N, N) copy; 0 where no sample landed.

Returns: float64 array (N, N), a fresh copy.
Raises: ValueError "constructed without positions_xy — displacement queries are unavailable".)doc");
  h::def_method(
      cls, "pair_displacement_counts",
      [](const W& self, py::args args, py::kwargs kwargs) {
        h::bind_args("ClusterCovisibility.pair_displacement_counts()", {}, args, kwargs);
        // These counts tell the two meanings of a zero magnitude apart: with a count of 0 no
        // sample landed on the pair, with a positive count the sampled keypoints did not move.
        return square_copy(tables_of(self).sample_counts, self.value.num_images);
      },
      R"doc(pair_displacement_counts($self)
--

The number of samples behind each sampled mean, as a uint32 (N, N) copy.

Returns: uint32 array (N, N), a fresh copy.
Raises: ValueError "constructed without positions_xy — displacement queries are unavailable".)doc");
  h::def_method(
      cls, "nearest",
      [](const W& self, py::args args, py::kwargs kwargs) {
        // The false selects ascending order, so the partners with the smallest mean displacement
        // come first.
        return ranked(self, "ClusterCovisibility.nearest()", false, args, kwargs);
      },
      R"doc(nearest($self, image, k, min_shared=1)
--

At most k partners of ``image`` sharing at least ``min_shared`` clusters with it, by ascending mean displacement magnitude (ties by partner index), as a uint32 array.

Parameters: image: the image index; k: the most partners returned; min_shared (default 1): fewest shared
clusters of a partner.
Returns: uint32 array of at most k partner image indexes.
Raises: ValueError "image index <i> out of range for <N> images"; ValueError "constructed without positions_xy — displacement queries are unavailable".)doc");
  h::def_method(
      cls, "farthest",
      [](const W& self, py::args args, py::kwargs kwargs) {
        // The true reverses the ranking by magnitude; the min_shared filter and the tie rule stay
        // the same.
        return ranked(self, "ClusterCovisibility.farthest()", true, args, kwargs);
      },
      R"doc(farthest($self, image, k, min_shared=1)
--

At most k partners of ``image`` sharing at least ``min_shared`` clusters with it, by descending mean displacement magnitude (ties by partner index), as a uint32 array.

Parameters: image: the image index; k: the most partners returned; min_shared (default 1): fewest shared
clusters of a partner.
Returns: uint32 array of at most k partner image indexes.
Raises: ValueError "image index <i> out of range for <N> images"; ValueError "constructed without positions_xy — displacement queries are unavailable".)doc");
  // The explicit py::object return type is required, because None and the tuple are different C++
  // types and the lambda could not deduce one from both.
  h::def_method(
      cls, "pair_magnitude",
      [](const W& self, py::args args, py::kwargs kwargs) -> py::object {
        const auto [i, j] = pair_args(self, "ClusterCovisibility.pair_magnitude()", args, kwargs);
        // An empty result is the core's answer for a pair with nothing in common and is turned
        // into None, so callers have to test for None before unpacking.
        const auto r = neighborhood_of(self).pair_magnitude(i, j);
        if (!r) return py::none();
        return py::make_tuple(r->first, r->second);
      },
      R"doc(pair_magnitude($self, i, j)
--

(shared count, mean displacement magnitude) of the pair, or None when i equals j or the pair shares no cluster.

Parameters: i: an image index; j: another, in either order.
Returns: None, or tuple (count, magnitude) of an int and a float in pixels.
Raises: ValueError "image index <i> out of range for <N> images"; ValueError "constructed without positions_xy — displacement queries are unavailable".)doc");
  h::def_method(
      cls, "pair_vector",
      [](const W& self, py::args args, py::kwargs kwargs) -> py::object {
        const auto [i, j] = pair_args(self, "ClusterCovisibility.pair_vector()", args, kwargs);
        const auto r = neighborhood_of(self).pair_vector(i, j);
        if (!r) return py::none();
        // The vector becomes a nested tuple, as in (3, (1.5, -2.0)). Asking for (5, 2) gives the
        // same vector as (2, 5), pointing from image 2 to image 5, so callers wanting the other
        // direction negate it themselves.
        return py::make_tuple(r->first, py::make_tuple(r->second[0], r->second[1]));
      },
      R"doc(pair_vector($self, i, j)
--

(shared count, (dx, dy)) of the pair, the mean displacement from the lower-indexed image's keypoint to the higher-indexed one's, or None when i equals j or the pair shares no cluster.

Parameters: i: an image index; j: another, in either order.
Returns: None, or tuple (count, (dx, dy)) of an int and two floats in pixels, from the lower-indexed image
to the higher-indexed one whatever the order of i and j.
Raises: ValueError "image index <i> out of range for <N> images"; ValueError "constructed without positions_xy — displacement queries are unavailable".)doc");
  h::def_method(
      cls, "neighborhood_arrays",
      [](const W& self, py::args args, py::kwargs kwargs) {
        h::bind_args("ClusterCovisibility.neighborhood_arrays()", {}, args, kwargs);
        return neighborhood_arrays(self);
      },
      R"doc(neighborhood_arrays($self)
--

The displacement neighbourhood as a dict of arrays, one row per covisible pair sorted by (i, j).

Returns: dict with keys, in order:
  "i": uint32, (n_pairs,) — the lower image of each pair
  "j": uint32, (n_pairs,) — the higher image, i < j
  "count": uint32, (n_pairs,) — the clusters the pair shares
  "mean_magnitude": float64, (n_pairs,) — mean displacement magnitude in pixels
  "mean_vector": float64, (n_pairs, 2) — mean displacement from i to j in pixels
Raises: ValueError "constructed without positions_xy — displacement queries are unavailable".)doc");
  h::def_method(
      cls, "thin",
      [](const W& self, py::args args, py::kwargs kwargs) {
        const auto a = h::bind_args("ClusterCovisibility.thin()", {h::req("tau")}, args, kwargs);
        const double tau = io::io_arg(a, 0, h::to_f64);
        // NaN and the infinities are refused before the sweep, whose interval [tau/8, tau) needs a
        // finite number. With tau = 40 a later image is kept when its largest count against the
        // kept ones is from 5 to 39.
        if (!std::isfinite(tau)) h::raise_value_error("tau must be finite, got " + tau_text(tau));
        return h::adopt_column(self.value.thin(tau));
      },
      R"doc(thin($self, tau)
--

The redundancy-thinned images, ascending: swept by decreasing isolation (index order without positions), the first kept, each later one kept when its largest count against the kept ones lies in [tau/8, tau).

Parameters: tau: the shared-cluster count at which an image is redundant, a finite float.
Returns: uint32 array of the kept image indexes, ascending.
Raises: ValueError "tau must be finite, got <tau>".)doc");
  // The target is aimed at, not guaranteed: the search moves tau and keeps the closest subset, so
  // the returned length can differ from the number asked for.
  h::def_method(
      cls, "thin_to",
      [](const W& self, py::args args, py::kwargs kwargs) {
        const auto a = h::bind_args("ClusterCovisibility.thin_to()", {h::req("target")}, args, kwargs);
        const std::uint64_t target = io::io_arg(a, 0, h::to_u64);
        return h::adopt_column(self.value.thin_to(target));
      },
      R"doc(thin_to($self, target)
--

The thinned subset closest in size to ``target`` over 25 bisection steps of tau between 1 and the median row maximum, ascending.

Parameters: target: the number of images wanted.
Returns: uint32 array of image indexes, ascending; empty for a matrix without images.
Raises: TypeError or OverflowError if target is not a non-negative int.)doc");
  h::def_method(
      cls, "reach",
      [](const W& self, py::args args, py::kwargs kwargs) {
        const auto a = h::bind_args("ClusterCovisibility.reach()", {h::req("images"), h::opt("min_shared")},
                                    args, kwargs);
        // Converted before the images array, so a bad min_shared is the error raised when both are
        // wrong.
        const std::uint32_t min_shared = u32_arg(a, 1, 8);
        const py::array images_array = h::extract_u32_1d(a[0], "images");
        const h::ArrayElements<std::uint32_t> images(images_array);
        // The whole subset is checked before the core sees it, so one bad index fails the call and
        // no partial fraction is returned.
        for (const std::uint32_t s : images.span())
          if (s >= self.value.num_images)
            h::raise_value_error(
                fmt::format("subset image index {} out of range for {} images", s, self.value.num_images));
        // The fraction is taken over all images, the subset included: with 10 images, a subset of
        // 2 that reaches 3 others gives 0.5.
        return self.value.reach(images.span(), min_shared);
      },
      R"doc(reach($self, images, min_shared=8)
--

The fraction of all images that are in ``images`` or share at least ``min_shared`` clusters with one of them; 0.0 for an empty subset.

Parameters: images: uint32 1-D array, the subset; min_shared (default 8): fewest shared clusters that count
as reached.
Returns: float in [0, 1].
Raises: ValueError "subset image index <i> out of range for <N> images"; TypeError "images must be a 1-D
uint32 array, got <dtype>".)doc");
  h::def_method(
      cls, "rank_by_covisibility",
      [](const W& self, py::args args, py::kwargs kwargs) {
        const auto a = h::bind_args("ClusterCovisibility.rank_by_covisibility()",
                                    {h::req("image"), h::req("candidates")}, args, kwargs);
        // Both arguments are converted first, then image is checked, then the candidates in order,
        // so the first offending candidate is the one named in the error.
        const std::uint32_t image = io::io_arg(a, 0, h::to_u32);
        const py::array candidates_array = h::extract_u32_1d(a[1], "candidates");
        check_cluster_image(self, image);
        const h::ArrayElements<std::uint32_t> candidates(candidates_array);
        for (const std::uint32_t c : candidates.span())
          if (c >= self.value.num_images)
            h::raise_value_error(
                fmt::format("candidate image index {} out of range for {} images", c, self.value.num_images));
        // Uses counts only and so works without positions. If candidates 7, 2 and 5 share 4, 0 and
        // 9 clusters with the image, the result is 5, 7.
        return h::adopt_column(self.value.rank_by_covisibility(image, candidates.span()));
      },
      R"doc(rank_by_covisibility($self, image, candidates)
--

The candidates sharing at least one cluster with ``image``, by descending count and then ascending index, duplicates kept, as a uint32 array.

Parameters: image: the image index; candidates: uint32 1-D array of image indexes to rank.
Returns: uint32 array of at most len(candidates) image indexes; image itself and candidates sharing nothing
with it are dropped.
Raises: ValueError "image index <i> out of range for <N> images", "candidate image index <c> out of range for <N> images"; TypeError "candidates must be a 1-D
uint32 array, got <dtype>".)doc");
  h::def_method(
      cls, "seed_image_groups",
      [](py::handle self, py::args args, py::kwargs kwargs) {
        const auto a = h::bind_args("ClusterCovisibility.seed_image_groups()",
                                    {h::opt("group_size"), h::kw_opt("min_shared")}, args, kwargs);
        // Both fields are set explicitly, so the defaults 5 and 8 given here decide, whatever the
        // struct starts with. min_shared is keyword-only, matching the "*" in the signature text.
        core::SeedGroupParams params;
        params.group_size = covisibility_u64_arg(a, 0, 5);
        params.min_shared = u32_arg(a, 1, 8);
        return make_seed_image_groups(self, params);
      },
      R"doc(seed_image_groups($self, group_size=5, *, min_shared=8)
--

A lazy iterator over greedy groups of at most ``group_size`` mutually covisible images, each grown from the strongest remaining edge; every pair in a group shares at least ``min_shared`` clusters.

Parameters: group_size (default 5): the most images of a group; min_shared (default 8): fewest clusters every
pair of a group shares.
Returns: ClusterCovisibilitySeedImageGroups, an iterator of SeedImageGroup; each image joins one group at
most.
Raises: TypeError or OverflowError if group_size or min_shared is not a non-negative int.)doc");
}

}  // namespace orvane_py::matching::covisibility
