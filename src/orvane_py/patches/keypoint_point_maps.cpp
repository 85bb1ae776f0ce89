/*
 * Converts per-point dictionaries and lists from Python into vectors, and works out which views
 * each patch uses. Dictionary keys are point indexes, not patch positions, so patch_view_lists
 * matches them through the cloud's point_indexes. Bad types raise during conversion, and view
 * ranges are checked later, once the number of views is known.
 */
#include "orvane_py/patches/keypoint_point_maps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "orvane_core/patch/normal_refine/refine_cloud_normals.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/errors.hpp"

namespace orvane_py::patches {

namespace h = orvane_py::helpers;
namespace py = pybind11;

PointViewSets to_point_view_sets(py::handle obj) {
  PointViewSets out;
  for (const auto& [k, v] : h::to_dict(obj)) out.emplace_back(h::to_u32(k), to_point_list(v));
  return out;
}

std::vector<std::vector<std::uint32_t>> patch_view_lists(
    const orvane_core::reconstruction::ZuvoReconstruction* recon, const orvane_core::patch::cloud::PatchCloud& cloud,
    const std::optional<PointViewSets>& view_sets, std::size_t view_count) {
  const std::size_t n = cloud.patches.size();
  std::vector<std::vector<std::uint32_t>> lists =
      recon ? orvane_core::patch::normal_refine::view_indices_from_reconstruction(*recon, cloud)
            : std::vector<std::vector<std::uint32_t>>(n);
  // Guarantees one entry per patch, so indexing by patch is valid even if the core returned fewer
  // lists.
  lists.resize(n);
  if (!view_sets) return lists;
  // Runs over all entries before any list is replaced, including those for points the cloud does
  // not hold. With 4 views, image 3 passes and 4 raises.
  for (const auto& [point, list] : *view_sets)
    for (std::uint32_t image : list)
      if (image >= view_count)
        h::raise_value_error(fmt::format(
            "view_sets contains image index {} out of range for this scene's {} views", image, view_count));
  std::unordered_map<std::uint32_t, const std::vector<std::uint32_t>*> by_point;
  // Holds pointers into view_sets, which stays unchanged while they are used. If a point occurs
  // twice, the later entry wins.
  for (const auto& [point, list] : *view_sets) by_point[point] = &list;
  // A named point takes the caller's list whole, with no merging, so an empty list leaves the
  // patch without views. An unnamed point keeps its track.
  for (std::size_t i = 0; i < n; ++i)
    if (auto it = by_point.find(cloud.point_indexes[i]); it != by_point.end()) lists[i] = *it->second;
  return lists;
}

std::vector<std::uint32_t> to_point_list(py::handle obj) {
  // A str is itself a sequence in Python, so it is turned away before the list conversion.
  if (py::isinstance<py::str>(obj)) h::raise_type_error("Can't extract `str` to `Vec`");
  return h::to_u32_list(obj);
}

std::vector<std::pair<std::uint32_t, std::vector<std::optional<std::array<double, 2>>>>> to_point_seeds(
    py::handle obj, bool allow_none) {
  std::vector<std::pair<std::uint32_t, std::vector<std::optional<std::array<double, 2>>>>> out;
  for (const auto& [k, v] : h::to_dict(obj)) {
    if (py::isinstance<py::str>(v)) h::raise_type_error("Can't extract `str` to `Vec`");
    std::vector<std::optional<std::array<double, 2>>> seeds;
    for (const py::handle item : py::reinterpret_borrow<py::sequence>(v)) {
      // None becomes an empty optional and so keeps its position: [None, [3, 4]] gives two seeds,
      // the first unset.
      if (allow_none && item.is_none())
        seeds.emplace_back(std::nullopt);
      else
        seeds.emplace_back(h::to_f64_array<2>(item));
    }
    out.emplace_back(h::to_u32(k), std::move(seeds));
  }
  return out;
}

}  // namespace orvane_py::patches
