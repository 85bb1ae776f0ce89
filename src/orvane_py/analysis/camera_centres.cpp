#include "orvane_py/analysis/camera_centres.hpp"

#include <fmt/format.h>

#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"

namespace orvane_py::analysis {

using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;

std::expected<std::vector<Vec3>, std::string> camera_centres(std::span<const double> quaternions_wxyz,
                                                             std::span<const double> translations,
                                                             std::size_t images) {
  // Reading past either sequence would read memory that is not there.
  if (quaternions_wxyz.size() / 4 < images)
    return std::unexpected(fmt::format("the poses of {} images need {} quaternion values, got {}", images,
                                       4 * images, quaternions_wxyz.size()));
  if (translations.size() / 3 < images)
    return std::unexpected(fmt::format("the poses of {} images need {} translation values, got {}", images,
                                       3 * images, translations.size()));
  std::vector<Vec3> centres;
  centres.reserve(images);
  for (std::size_t i = 0; i < images; ++i) {
    const double* q = &quaternions_wxyz[4 * i];
    const double* t = &translations[3 * i];
    centres.push_back(RotQuaternion(q[0], q[1], q[2], q[3]).camera_center({t[0], t[1], t[2]}));
  }
  return centres;
}

}  // namespace orvane_py::analysis
