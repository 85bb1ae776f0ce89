/*
 * Rescales a point's two patch half-vectors when its distance from the mean camera centre changes,
 * with patch_frame_scale choosing the factor and rescale_patch_frame applying it to the columns
 * that are present.
 */
#include "orvane_core/reconstruction/triangulation/retriangulate/rescale_patch_frame.hpp"

#include <cmath>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::reconstruction::bundle_adjust {

std::array<double, 3> mean_camera_centre(const ZuvoReconstruction& r) {
  std::array<double, 3> mean{0.0, 0.0, 0.0};
  const auto centres = r.camera_centers();
  for (const auto& c : centres)
    for (int a = 0; a < 3; ++a) mean[a] += c[a];
  if (!centres.empty())
    for (double& m : mean) m /= static_cast<double>(centres.size());
  return mean;
}

std::optional<float> patch_frame_scale(const std::array<double, 3>& mean, std::optional<double> old_distance,
                                       const std::optional<std::array<double, 3>>& new_position) {
  const double d0 = old_distance.value_or(1.0);
  if (!std::isfinite(d0) || !(d0 > 0.0)) return std::nullopt;
  double d1 = 1.0;
  if (new_position) {
    const auto& p = *new_position;
    d1 = std::sqrt((p[0] - mean[0]) * (p[0] - mean[0]) + (p[1] - mean[1]) * (p[1] - mean[1]) +
                   (p[2] - mean[2]) * (p[2] - mean[2]));
    // isnormal refuses zero, subnormal, infinite and NaN distances, such as that of a new position
    // right on the mean centre.
    if (!std::isnormal(d1) || !(d1 > 0.0)) return std::nullopt;
  }
  const auto s = static_cast<float>(d1 / d0);
  // Old distance 4 and new distance 6 give 1.5; a bearing placed at distance 6 gives 6; bearing to
  // bearing gives 1 and so nothing. The test for 1 comes after narrowing to float, so a change too
  // small for a float is dropped as well.
  if (std::isnan(s) || std::isinf(s) || s == 1.0f) return std::nullopt;
  return s;
}

void rescale_patch_frame(ZuvoReconstruction& r, std::size_t point_index, std::optional<double> old_distance,
                         const std::optional<std::array<double, 3>>& new_position) {
  const auto scale = patch_frame_scale(mean_camera_centre(r), old_distance, new_position);
  if (!scale) return;
  const float s = *scale;
  for (auto* half : {&r.point_set.patch_u_halfvec_xyz, &r.point_set.patch_v_halfvec_xyz}) {
    if (!*half) continue;
    auto& a = **half;
    ORVANE_CHECK(a.shape.size() == 2 && a.shape[1] == 3 && point_index < a.rows() &&
                     3 * point_index + 2 < a.values.size(),
                 "the point's row is inside the half-vector column");
    for (int c = 0; c < 3; ++c) a.values[3 * point_index + c] *= s;
  }
}

}  // namespace orvane_core::reconstruction::bundle_adjust
