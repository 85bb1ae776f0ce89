#include "orvane_py/patches/keypoint_point_maps.hpp"

#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/conversions.hpp"

namespace orvane_py::patches {

namespace h = orvane_py::helpers;
namespace py = pybind11;

PointViewSets to_point_view_sets(py::handle obj) {
  PointViewSets out;
  for (const auto& [k, v] : h::to_dict(obj)) out.emplace_back(h::to_u32(k), to_point_list(v));
  return out;
}

std::vector<std::uint32_t> to_point_list(py::handle obj) {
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
