/*
 * Moves a normal by two angles within its tangent plane and rebuilds the patch about the result.
 */
#include "orvane_core/patch/normal_refine/parameterization.hpp"

#include <cmath>

namespace orvane_core::patch::normal_refine {

using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;
using orvane_core_base::geometry::cross;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::norm;

std::pair<Vec3, Vec3> tangent_basis(const Vec3& n) {
  const Vec3 u = (1.0 / norm(n)) * n;
  const double ax = std::fabs(u[0]), ay = std::fabs(u[1]), az = std::fabs(u[2]);
  Vec3 e{0.0, 0.0, 1.0};
  // The smallest component of a unit vector is at most 1/√3, so the projection p below keeps a
  // length of at least about 0.816 and its division stays well conditioned. For n = (0, 0, 2) the
  // tie picks x, giving t1 = (1, 0, 0) and t2 = (0, 1, 0).
  if (ax <= ay && ax <= az)
    e = {1.0, 0.0, 0.0};
  else if (ay <= az)
    e = {0.0, 1.0, 0.0};
  const Vec3 p = e - dot(e, u) * u;
  const Vec3 t1 = (1.0 / norm(p)) * p;
  return {t1, cross(u, t1)};
}

Vec3 exp_tilt(const Vec3& c, const Vec3& t1, const Vec3& t2, double a, double b) {
  const double theta = std::hypot(a, b);
  // Also avoids 0/0 at a = b = 0.
  if (theta < 1e-12) return c;
  const double ct = std::cos(theta), st = std::sin(theta);
  Vec3 out{};
  for (int k = 0; k < 3; ++k) out[k] = ct * c[k] + st * (a * t1[k] + b * t2[k]) / theta;
  return out;
}

OrientedPatch candidate_patch(const OrientedPatch& patch, const Vec3& normal) {
  OrientedPatch p = OrientedPatch::from_center_normal(patch.center, normal, patch.v_axis, patch.half_extent);
  // The factory is not given w, so a patch at infinity would lose its w = 0 without this copy.
  p.w = patch.w;
  return p;
}

}  // namespace orvane_core::patch::normal_refine
