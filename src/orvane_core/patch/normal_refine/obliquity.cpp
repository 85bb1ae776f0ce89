/*
 * Scores a candidate normal against the view directions, once as a scalar averaged over all
 * directions and once as a floored weight per kept view.
 */
#include "orvane_core/patch/normal_refine/obliquity.hpp"

#include <cmath>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::normal_refine {

using orvane_core_base::geometry::dot;

double fronto_prior(const Vec3& normal, std::span<const Vec3> dirs, double lambda) {
  if (lambda == 0.0 || dirs.empty()) return 0.0;
  // Negative zero is the exact identity of floating-point addition, so the first square enters the
  // sum unchanged.
  double sum = -0.0;
  for (const Vec3& d : dirs) {
    const double c = dot(d, normal);
    sum += c * c;
  }
  return lambda * sum / static_cast<double>(dirs.size());
}

void fill_kept_obliquity_priors(std::span<const std::size_t> kept, std::span<const Vec3> dirs,
                                const Vec3& normal, double power, std::vector<double>& out) {
  for (std::size_t v : kept) {
    ORVANE_CHECK(v < dirs.size(), "obliquity prior: a kept view lies beyond the directions");
    // fmax returns its other operand when one is NaN, which is how a NaN power ends at the floor;
    // a view at right angles with power 1 gets 1e-6, not 0.
    out.push_back(std::fmax(std::pow(std::fabs(dot(dirs[v], normal)), power), 1e-6));
  }
}

}  // namespace orvane_core::patch::normal_refine
