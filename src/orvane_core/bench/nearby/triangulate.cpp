/*
 * Finds the point nearest to a set of viewing rays and, when the sightings do not fit it well,
 * drops the worst and tries again. Each round solves for the point, measures its pixel error in
 * every image and either accepts, removes one sighting or gives up.
 */
#include "orvane_core/bench/nearby/triangulate.hpp"

#include <cmath>
#include <limits>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/lu.hpp"

namespace orvane_core::bench::nearby {

// Sums, over the rays, the matrix I - d dᵀ, which for a unit direction d removes the part along
// the ray, and solves for the point with the least squared distance to all of them.
std::optional<std::pair<Vec3, std::vector<double>>> meet_rays(std::span<const ViewCamera> cameras,
                                                              std::span<const Sighting> sightings) {
  if (sightings.empty()) return std::nullopt;
  orvane_core_base::numeric::SquareMatrix<3> a{};
  std::array<double, 3> b{};
  for (const Sighting& s : sightings) {
    ORVANE_CHECK(s.image < cameras.size(), "a sighting's image is below the camera count");
    const ViewCamera& cam = cameras[s.image];
    const Vec3 d = cam.ray(s.pixel);
    const Vec3& c = cam.centre;
    for (int r = 0; r < 3; ++r) {
      double m_c = 0.0;
      for (int k = 0; k < 3; ++k) {
        const double m = (r == k ? 1.0 : 0.0) - d[r] * d[k];
        a[r][k] += m;
        m_c += m * c[k];
      }
      b[r] += m_c;
    }
  }
  const auto x = orvane_core_base::numeric::lu_solve<3>(a, b);
  // Parallel rays, or a single one, fix no point along their direction, so the system has no
  // unique solution.
  if (!x) return std::nullopt;
  const Vec3 position{(*x)[0], (*x)[1], (*x)[2]};
  std::vector<double> residuals;
  residuals.reserve(sightings.size());
  for (const Sighting& s : sightings) {
    const ViewCamera& cam = cameras[s.image];
    const auto p = cam.project_homogeneous(position, 1.0);
    // One camera with the point behind it refuses the whole meeting, not just that sighting.
    if (!p || !(cam.depth_of(position) > 0.0)) return std::nullopt;
    const double dx = (*p)[0] - s.pixel[0], dy = (*p)[1] - s.pixel[1];
    residuals.push_back(std::sqrt(dx * dx + dy * dy));
  }
  return std::make_pair(position, std::move(residuals));
}

// Among equals the earliest wins: 1, 3, 3 gives index 1. An empty span gives index 0 with minus
// infinity, so the index is usable only when there are residuals.
std::pair<std::size_t, double> first_largest(std::span<const double> residuals) {
  double worst = -std::numeric_limits<double>::infinity();
  std::size_t at = 0;
  for (std::size_t i = 0; i < residuals.size(); ++i)
    if (residuals[i] > worst) {
      worst = residuals[i];
      at = i;
    }
  return {at, worst};
}

// With a limit of 2 and residuals 1, 5, 3, the second sighting goes and the remaining two are met
// afresh, as all residuals change with the point. Each round removes one sighting, so the loop
// ends.
std::optional<RayMeeting> meet_dropping_worst(std::span<const ViewCamera> cameras,
                                              std::vector<Sighting> sightings, std::uint32_t keep_image,
                                              double max_reproj_px) {
  if (sightings.size() < 2) return std::nullopt;
  while (true) {
    auto met = meet_rays(cameras, sightings);
    if (!met) return std::nullopt;
    const auto [worst_at, worst] = first_largest(met->second);
    if (worst <= max_reproj_px) return RayMeeting{std::move(sightings), std::move(met->second), met->first};
    // Tested before the erase, so a returned meeting has at least two sightings.
    if (sightings.size() < 3) return std::nullopt;
    // When the worst sighting is in the image to keep, the search gives up and does not drop the
    // next worst instead.
    if (sightings[worst_at].image == keep_image) return std::nullopt;
    sightings.erase(sightings.begin() + static_cast<std::ptrdiff_t>(worst_at));
  }
}

}  // namespace orvane_core::bench::nearby
