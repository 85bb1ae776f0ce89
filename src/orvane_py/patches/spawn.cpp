/*
 * Binds the candidate spawning kernel to Python. A call runs in three stages: the arguments become
 * C++ values and are checked against one another, the kernel runs with the GIL released, and its
 * result vectors are handed over to numpy arrays in a dict. The checks go from the cloud and its
 * parents to the scene and then the images, so a bad parent is reported before a photograph is
 * turned into a pyramid. The cloud is read in place under a shared borrow, while the request
 * arrays are copied.
 */
#include "orvane_py/patches/spawn.hpp"

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <array>
#include <vector>

#include "orvane_core/patch/spawn/spawn.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/patches/cloud.hpp"
#include "orvane_py/patches/views.hpp"

namespace orvane_py::patches {

namespace h = orvane_py::helpers;
namespace sp = orvane_core::patch::spawn;

namespace {

// Converts a sequence of sequences into one index list per request. A `str` is itself a Python
// sequence, so it is refused by name at both levels; otherwise its characters would be walked as
// items.
std::vector<std::vector<std::uint32_t>> spawn_view_sets(py::handle obj) {
  if (py::isinstance<py::str>(obj)) h::raise_type_error("Can't extract `str` to `Vec`");
  std::vector<std::vector<std::uint32_t>> out;
  for (const py::handle item : py::reinterpret_borrow<py::sequence>(obj)) {
    if (py::isinstance<py::str>(item)) h::raise_type_error("Can't extract `str` to `Vec`");
    out.push_back(h::to_u32_list(item));
  }
  return out;
}

// Packs fixed-size rows into one contiguous buffer and gives it the shape (rows, K). Two rows with
// K = 3 become six values in row order and shape (2, 3); no rows give shape (0, K), so the column
// count survives an empty result.
template <class T, std::size_t K>
py::array spawn_rows(const std::vector<std::array<T, K>>& v) {
  std::vector<T> flat;
  flat.reserve(v.size() * K);
  for (const auto& r : v) flat.insert(flat.end(), r.begin(), r.end());
  return h::adopt_vector(std::move(flat), {v.size(), K});
}

py::object spawn_candidate_tracks(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args(
      "spawn_candidate_tracks()",
      {h::req("views"), h::req("images"), h::req("cloud"), h::req("parents"), h::req("offsets_uv"),
       h::req("view_sets"), h::kw_opt("resolution"), h::kw_opt("search"), h::kw_opt("max_shift_px"),
       h::kw_opt("subpixel_sweeps"), h::kw_opt("min_views"), h::kw_opt("max_reproj_rms_px")},
      args, kwargs);
  const auto& cloud_obj = h::with_note("cloud", [&]() -> const PyPatchCloud& {
    if (!py::isinstance<PyPatchCloud>(a[2])) h::raise_not_instance(a[2], "PatchCloud");
    return a[2].cast<const PyPatchCloud&>();
  });
  // Held until the function returns, because the kernel reads the cloud by reference while other
  // Python threads may run.
  const h::BorrowFlag::Shared read(cloud_obj.borrow);
  const py::array parents_arr = h::array_arg<std::uint32_t>(a, 3, 1);
  const py::array offsets_arr = h::array_arg<double>(a, 4, 2);
  const auto view_sets = h::convert_arg(a, 5, spawn_view_sets);
  sp::SpawnOptions options;
  // An option left out keeps the value that sp::SpawnOptions starts with, so no default is
  // repeated in this function.
  if (a.given(6)) options.resolution = h::u32_arg(a, 6);
  if (a.given(7)) options.search = h::f64_arg(a, 7);
  if (a.given(8)) options.max_shift_px = h::f64_arg(a, 8);
  if (a.given(9)) options.subpixel_sweeps = h::u32_arg(a, 9);
  if (a.given(10)) options.min_views = h::u32_arg(a, 10);
  if (a.given(11)) options.max_reproj_rms_px = h::f64_arg(a, 11);

  // The pairing of offsets further down reads two values per row, so the column count has to be
  // settled first.
  const auto offsets_shape = h::array_shape(offsets_arr);
  if (offsets_shape.size() != 2 || offsets_shape[1] != 2)
    h::raise_value_error("offsets_uv must have shape (n, 2)");
  const std::vector<std::uint32_t> parents = h::copy_elements<std::uint32_t>(parents_arr);
  if (offsets_shape[0] != parents.size())
    h::raise_value_error(
        fmt::format("offsets_uv has {} rows but parents has {} entries", offsets_shape[0], parents.size()));
  if (view_sets.size() != parents.size())
    h::raise_value_error(
        fmt::format("view_sets has {} entries but parents has {}", view_sets.size(), parents.size()));
  const auto& cloud = cloud_obj.value;
  // This loop must come before the next one, which indexes cloud.patches with the same values.
  for (std::uint32_t p : parents)
    if (p >= cloud.patches.size())
      h::raise_value_error(fmt::format("parents contains {}, out of range for the cloud's {} patches", p,
                                       cloud.patches.size()));
  for (std::uint32_t p : parents)
    if (cloud.patches[p].w == 0.0)
      h::raise_value_error(
          fmt::format("parents contains {}, whose patch is a point at infinity; candidate spawning displaces "
                      "a frame in world "
                      "units and triangulates a finite position, so only finite parents can be spawned from",
                      p));
  ResolvedScene scene = resolve_scene(a[0]);
  const std::size_t v_count = scene.views().size();
  // The index k is carried along so the message can name the failing request. With 3 views, the
  // images 0 to 2 pass and 3 is refused.
  for (std::size_t k = 0; k < view_sets.size(); ++k)
    for (std::uint32_t image : view_sets[k])
      if (image >= v_count)
        h::raise_value_error(
            fmt::format("view_sets[{}] contains image index {} out of range for this scene's {} views", k,
                        image, v_count));
  const std::vector<double> flat = h::copy_elements<double>(offsets_arr);
  std::vector<std::array<double, 2>> offsets(parents.size());
  // Row k of the flat copy starts at 2 * k, so request 1 takes flat[2] and flat[3].
  for (std::size_t k = 0; k < parents.size(); ++k) offsets[k] = {flat[2 * k], flat[2 * k + 1]};
  const PyramidSet pyramids = resolve_pyramids(scene.views(), a[1]);
  const auto views = projected_images(scene.views(), pyramids);
  // The lambda touches C++ values alone, which is what allows the GIL to be dropped around it. All
  // the request data was copied out of the numpy arrays beforehand.
  auto spawned = h::without_gil(
      [&] { return sp::spawn_candidate_tracks(views, cloud, parents, offsets, view_sets, options); });
  if (!spawned) h::raise(PyExc_MemoryError, spawned.error().message());
  sp::SpawnedTracks& t = *spawned;
  py::dict d;
  // Taken before status is moved from, since the later arrays use it for their shapes too.
  const std::size_t n = t.status.size();
  d["status"] = h::adopt_vector(std::move(t.status), {n});
  d["positions"] = spawn_rows(t.positions);
  d["requested_centers"] = spawn_rows(t.requested_centers);
  d["reproj_rms_px"] = h::adopt_vector(std::move(t.reproj_rms_px), {n});
  d["n_views"] = h::adopt_vector(std::move(t.n_views), {n});
  // One entry more than there are requests, so the last request has an end as well. Two requests
  // with 3 and 0 observations give 0, 3, 3.
  d["obs_offsets"] = h::adopt_vector(std::move(t.obs_offsets), {n + 1});
  // Counts observations, not requests, and is read before the vector is moved from.
  const std::size_t m = t.obs_view_indexes.size();
  d["obs_view_indexes"] = h::adopt_vector(std::move(t.obs_view_indexes), {m});
  d["obs_keypoints_xy"] = spawn_rows(t.obs_keypoints_xy);
  return d;
}

}  // namespace

// The defaults in the docstring are plain text, while a call takes them from sp::SpawnOptions. A
// change to one has to be made in the other by hand.
void add_spawn_function(py::module_& m) {
  h::def_function(
      m, "spawn_candidate_tracks", spawn_candidate_tracks,
      R"doc(spawn_candidate_tracks(views, images, cloud, parents, offsets_uv, view_sets, *, resolution=24, search=6.0, max_shift_px=8.0, subpixel_sweeps=1, min_views=3, max_reproj_rms_px=2.0)
--

Candidate tracks beside parent patches.

Each request moves its parent's frame within its plane by (du, dv) half extents, localises it in its views,
refines the keypoints, triangulates them and gates the result.

Parameters: views: ZuvoReconstruction or CameraViews, the posed cameras; images: ImagePyramidSet or one
uint8 (H, W, C) photograph per view; cloud: PatchCloud holding the parents; parents: uint32 (n,) patch
indexes; offsets_uv: float64 (n, 2), each request's move within the parent's plane in half extents;
view_sets: n sequences of image indexes, the views each request is localised in; resolution (default 24):
R of the R x R patch grid; search (default 6.0): half width of the whole-cell shift search in cells;
max_shift_px (default 8.0): largest keypoint move the localisation accepts; subpixel_sweeps (default 1):
sweeps of the sub-pixel refinement, 0 for none; min_views (default 3): fewest localised views a track
needs; max_reproj_rms_px (default 2.0): the gate on the triangulated point's RMS reprojection error.
Returns: dict with keys, in order:
  "status": uint8 (n,) — 0 spawned, 1 too_few_views, 2 bad_triangulation, 3 high_reproj
  "positions": float64 (n, 3) — the triangulated points, NaN where none
  "requested_centers": float64 (n, 3) — each request's moved centre
  "reproj_rms_px": float64 (n,) — RMS reprojection error, NaN where none
  "n_views": uint32 (n,) — views of each track
  "obs_offsets": uint32 (n + 1,) — request i's observations are rows obs_offsets[i] to obs_offsets[i + 1]
  "obs_view_indexes": uint32 (n_obs,) — the image of each observation
  "obs_keypoints_xy": float64 (n_obs, 2) — the keypoint [x, y] of each observation
Raises: TypeError for arguments of the wrong type; ValueError for the shape, range and parent refusals;
MemoryError when localisation runs out of memory.)doc");
}

}  // namespace orvane_py::patches
