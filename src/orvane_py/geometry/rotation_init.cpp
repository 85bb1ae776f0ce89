/*
 * Binds the core's rotation_init as one Python function. Arguments are converted and checked while
 * the GIL is held, the reconstruction runs without it on plain C++ data, and the result is then
 * turned into a dict of NumPy arrays, or None when the core finds no reconstruction. The steps
 * have to stay in that order, since Python objects may be touched only with the GIL held.
 */
#include "orvane_core/geometry/rotation_init/rotation_init.hpp"

#include <cstdint>
#include <span>
#include <vector>

#include "orvane_py/analysis/triangulation.hpp"
#include "orvane_py/geometry/estimator_results.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/geometry/reconstruction_growth.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"

namespace orvane_py::geometry {

namespace h = orvane_py::helpers;
namespace rinit = orvane_core::geometry::rotation_init;

namespace {

py::object rotation_init(py::args args, py::kwargs kwargs) {
  // Slots are numbered in the order of this list, across positional and keyword-only names alike:
  // f0 is slot 5 and seed is slot 6. Inserting a name shifts the index of each later one in the
  // calls below.
  auto a = h::bind_args(
      "rotation_init()",
      {h::req("cluster_indexes"), h::req("image_indexes"), h::req("positions_xy"), h::req("width"),
       h::req("height"), h::req("f0"), h::kw_opt("seed"), h::kw_opt("min_images"), h::kw_opt("max_images")},
      args, kwargs);
  const py::array clusters = h::array_arg<std::uint32_t>(a, 0, 1);
  const py::array images = h::array_arg<std::uint32_t>(a, 1, 1);
  // Asking for two dimensions here is what makes the later shape(1) test valid.
  const py::array positions = h::array_arg<double>(a, 2, 2);
  const std::uint32_t width = h::u32_arg(a, 3);
  const std::uint32_t height = h::u32_arg(a, 4);
  const double f0 = h::f64_arg(a, 5);
  // The fallbacks 0, 8 and 14 for the three optional arguments are repeated as text in the
  // docstring signature, so a change to one needs the same change in the other.
  const std::uint64_t seed = a.given(6) ? h::convert_arg(a, 6, h::to_u64) : 0;
  const std::uint64_t min_images = a.given(7) ? h::convert_arg(a, 7, h::to_u64) : 8;
  const std::uint64_t max_images = a.given(8) ? h::convert_arg(a, 8, h::to_u64) : 14;

  // The shape is stated before the lengths.
  if (positions.shape(1) != 2) h::raise_value_error("positions_xy must have shape (n_obs, 2)");
  // Raises for differing lengths and for decreasing cluster ids, so the core is not reached with
  // either.
  const Observations obs = read_observations(clusters, images, positions);

  // The lambda uses only obs and plain numbers. A py:: call inside it would run without the GIL
  // and could corrupt the interpreter's state.
  const auto r = h::without_gil([&] {
    return rinit::rotation_init(obs.cluster_indexes, obs.image_indexes, obs.positions_xy, width, height, f0,
                             seed, static_cast<std::size_t>(min_images),
                             static_cast<std::size_t>(max_images));
  });
  // An empty result is an ordinary outcome and not an error, so callers in Python must test for
  // None before they index the dict.
  if (!r) return py::none();
  // Python dicts keep insertion order, so the order of these assignments is the key order that the
  // docstring promises.
  py::dict out;
  // r is const, so the ids are copied into a temporary vector that adopt_column can take over.
  out["image_indexes"] = h::adopt_column(std::vector<std::uint32_t>(r->image_indexes));
  // Each array of four doubles becomes one row, giving (n_posed, 4); the translations and points
  // below become rows of three in the same way.
  out["quaternions_wxyz"] =
      analysis::rows_to_array<double>(std::span<const std::array<double, 4>>(r->quaternions_wxyz));
  out["translations"] = analysis::rows_to_array<double>(std::span<const rinit::Vec3>(r->translations));
  out["points"] = analysis::rows_to_array<double>(std::span<const rinit::Vec3>(r->points));
  // This column tells how to read the matching row of "points": a row marked True holds a
  // direction, not a position, so the two arrays must keep the same row order.
  out["point_at_infinity"] = bool_array(r->point_at_infinity);
  out["inlier_fractions"] = f64_vector(r->inlier_fractions);
  return out;
}

}  // namespace

// Called with the module to add the function to. The first docstring line doubles as the text
// signature, so its names must match those bound in rotation_init.
void register_rotation_init(py::module_& m) {
  h::def_function(
      m, "rotation_init", &rotation_init,
      h::doc({R"doc(rotation_init(cluster_indexes, image_indexes, positions_xy, width, height, f0, *, seed=0, min_images=8, max_images=14)
--

First reconstruction of images sharing one pinhole camera of focal f0, its principal point at the image centre.

Rotations from far-field conjugate homographies averaged over the largest image graph, a linear seed
baseline, rotation-locked translation growth up to max_images images and one staged bundle adjustment at
the fixed focal. The seed pair's centres are one unit apart.

Parameters: cluster_indexes: uint32 (n_obs,), the cluster id of each observation, nondecreasing;
image_indexes: uint32 (n_obs,), its image id; positions_xy: float64 (n_obs, 2), its keypoint position in
full-resolution pixels; width: the shared image width in pixels, 0 to 2^32 - 1; height: the shared image
height; f0: the shared focal length in pixels (typically a focal vote's consensus); seed (default 0): the
seed of the homography RANSAC, 0 to 2^64 - 1; min_images (default 8): fewer images in the largest rotation
component give None; max_images (default 14): the size budget of the translation growth (below 2 gives
None).
Returns: None when no reconstruction is found (no rotation edge validates, the largest component is below
min_images, the seed pair fails its cheirality floor, no observations, or f0 not finite and positive), else dict with keys, in order:
  "image_indexes": uint32, (n_posed,) — the posed images' ids
  "quaternions_wxyz": float64, (n_posed, 4) — each posed image's world-to-camera rotation as a unit
      quaternion
  "translations": float64, (n_posed, 3) — its world-to-camera translation
  "points": float64, (n_clusters, 3) — one row per cluster id (the largest id plus one rows): NaN where the
      cluster has no point, a unit world direction where point_at_infinity is True, else a position
  "point_at_infinity": bool, (n_clusters,) — True where the cluster is modelled at infinity
  "inlier_fractions": float64, (n_posed,) — each posed image's inlier fraction
Conventions: )doc", h::docs::kPoses, R"doc(; )doc", h::docs::kPixels, R"doc(.
Raises: ValueError "positions_xy must have shape (n_obs, 2)", "cluster_indexes, image_indexes, and
positions_xy must share n_obs" or "cluster_indexes must be nondecreasing"; )doc", h::docs::kArgRaises, R"doc(.)doc"}));
}

}  // namespace orvane_py::geometry
