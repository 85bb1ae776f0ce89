/*
 * Turns a list of residuals into a noise figure per camera and one overall, in two passes. The
 * first collects the absolute components of each camera and derives its squared gate from their
 * median; the second compares each residual with that gate and sums the kept ones. Sigmas are
 * formed from the sums at the end.
 */
#include "orvane_core/reconstruction/noise/reprojection_noise.hpp"

#include <cmath>
#include <limits>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/median.hpp"

namespace orvane_core::reconstruction::noise {

namespace {
constexpr double kMadToSigma = 1.482602218505602;
}

ReprojectionNoise gated_reprojection_noise(std::span<const ObservationResidual> residuals,
                                           std::size_t camera_count, double gate) {
  std::vector<std::vector<double>> components(camera_count);
  for (const ObservationResidual& r : residuals) {
    ORVANE_CHECK(r.camera < camera_count, "a residual's camera index must be below the camera count");
    components[r.camera].push_back(std::fabs(r.dx));
    components[r.camera].push_back(std::fabs(r.dy));
  }
  // An infinite gate is the default, so a camera without a positive spread rejects nothing.
  std::vector<double> gate2(camera_count, std::numeric_limits<double>::infinity());
  for (std::size_t c = 0; c < camera_count; ++c) {
    if (components[c].empty()) continue;
    // The median may reorder the components, which are not needed afterwards.
    const double spread = kMadToSigma * orvane_core_base::numeric::median_in_place(components[c]);
    if (spread > 0.0) gate2[c] = (gate * spread) * (gate * spread);
  }
  ReprojectionNoise out;
  std::vector<double> sums(camera_count, 0.0);
  out.per_camera_observation_count.assign(camera_count, 0);
  for (const ObservationResidual& r : residuals) {
    const double q = r.dx * r.dx + r.dy * r.dy;
    if (q > gate2[r.camera]) {
      ++out.outlier_count;
    } else {
      sums[r.camera] += q;
      ++out.per_camera_observation_count[r.camera];
    }
  }
  out.per_camera_sigma_px.assign(camera_count, std::nullopt);
  double total = 0.0;
  for (std::size_t c = 0; c < camera_count; ++c) {
    const std::size_t n = out.per_camera_observation_count[c];
    // Each kept residual contributes two components, hence 2n.
    if (n != 0) out.per_camera_sigma_px[c] = std::sqrt(sums[c] / (2.0 * static_cast<double>(n)));
    out.observation_count += n;
    // Pooling the sums weights cameras by their kept residuals, which averaging the sigmas would
    // not.
    total += sums[c];
  }
  if (out.observation_count != 0)
    out.sigma_px = std::sqrt(total / (2.0 * static_cast<double>(out.observation_count)));
  return out;
}

}  // namespace orvane_core::reconstruction::noise
