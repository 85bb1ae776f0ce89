#include "orvane_py/spatial/constellation_query.hpp"

#include <cmath>
#include <numbers>

#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"

namespace orvane_py::spatial::constellation_query {

namespace h = orvane_py::helpers;
namespace py = pybind11;

float radius_for_feature_count(std::uint32_t image_width, std::uint32_t image_height, std::uint64_t keypoint_count,
                               std::uint64_t target) {
  if (keypoint_count == 0) return 0.0f;
  const double area = static_cast<double>(image_width) * static_cast<double>(image_height);
  const double r = std::sqrt(static_cast<double>(target) * area /
                             (static_cast<double>(keypoint_count) * std::numbers::pi));
  return static_cast<float>(r);
}

void add_radius_for_feature_count(py::module_& m) {
  h::def_function(m, "radius_for_feature_count", [](py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("radius_for_feature_count()",
                          {h::req("image_width"), h::req("image_height"), h::req("keypoint_count"), h::req("target")},
                          args, kwargs);
    const std::uint32_t width = h::u32_arg(a, 0);
    const std::uint32_t height = h::u32_arg(a, 1);
    const std::uint64_t count = h::convert_arg(a, 2, h::to_u64);
    const std::uint64_t target = h::convert_arg(a, 3, h::to_u64);
    return py::float_(static_cast<double>(radius_for_feature_count(width, height, count, target)));
  }, "radius_for_feature_count(image_width, image_height, keypoint_count, target)\n--\n\n"
     "The radius of the disc in which a uniform keypoint density holds `target` keypoints.");
}

}  // namespace orvane_py::spatial::constellation_query
