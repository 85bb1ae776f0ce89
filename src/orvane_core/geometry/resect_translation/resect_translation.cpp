/*
 * Solves for the translation that puts rotated points onto their observed rays, alternating a 3×3
 * linear solve with a pixel gate. Unusable observations are masked out once at the start; the
 * solve then runs on the current set, and residual_norm decides which points form the next one.
 * The linear step ignores the sign along a ray, so the gate is what removes points behind the
 * camera.
 */
#include "orvane_core/geometry/resect_translation/resect_translation.hpp"

#include <algorithm>
#include <cmath>

#include "orvane_core_base/numeric/lu.hpp"

namespace orvane_core::geometry::resect_translation {

using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;

namespace gp = orvane_core_base::geometry;

double residual_norm(const CameraIntrinsics& camera, const Pixel& uv, const Vec3& d, const Vec3& q, const Vec3& t) {
  const Vec3 p = q + t;
  // The perspective frame looks down −z. For other models a visible point may have z ≥ 0, so the
  // side is taken from the observed ray instead.
  const bool in_front =
      orvane_core::camera::intrinsics::is_perspective(camera.model.kind()) ? p[2] < 0.0 : gp::dot(d, p) > 0.0;
  if (!in_front) return kNoResidual;
  const auto xy = camera.model.distort_ray(p);
  if (!xy) return kNoResidual;
  const auto k = camera.model.focal_principal();
  return std::hypot(k.fx * (*xy)[0] + k.cx - uv[0], k.fy * (*xy)[1] + k.cy - uv[1]);
}

std::optional<TranslationResection> resect_translation(const CameraIntrinsics& camera, const RotQuaternion& rotation,
                                                       std::span<const Vec3> points, std::span<const Pixel> uv,
                                                       double max_error_px, std::size_t min_inliers) {
  const std::size_t n = points.size();
  // The floor of one rejects empty input even when min_inliers is 0.
  if (uv.size() != n || n < std::max<std::size_t>(min_inliers, 1)) return std::nullopt;
  const auto k = camera.model.focal_principal();
  std::vector<std::uint8_t> valid(n, 0);
  std::vector<Vec3> rays(n, Vec3{0.0, 0.0, 0.0});
  std::vector<Vec3> rotated(n);
  std::size_t valid_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 ray = camera.model.undistort_to_ray({(uv[i][0] - k.cx) / k.fx, (uv[i][1] - k.cy) / k.fy});
    const double len = gp::norm(ray);
    rotated[i] = rotation.rotate_vector(points[i]);
    const bool q_finite = std::isfinite(rotated[i][0]) && std::isfinite(rotated[i][1]) && std::isfinite(rotated[i][2]);
    // Skipped entries keep a zero ray and a zero flag, so they stay out of the sums and the gate
    // while the arrays remain parallel to the input.
    if (!std::isfinite(len) || len < 1e-12 || !q_finite) continue;
    rays[i] = {ray[0] / len, ray[1] / len, ray[2] / len};
    valid[i] = 1;
    ++valid_count;
  }
  if (valid_count < min_inliers) return std::nullopt;

  std::vector<std::uint8_t> current = valid, next(n);
  Vec3 t{};
  for (int round = 0; round < 3; ++round) {
    // For a unit ray d, M = I − d·dᵀ removes the part along d, so M·(q + t) = 0 says that q + t
    // lies on the ray's line. Summed over the set this gives (ΣM)·t = −ΣM·q, which is why b is
    // decremented.
    orvane_core_base::numeric::SquareMatrix<3> a{};
    std::array<double, 3> b{};
    for (std::size_t i = 0; i < n; ++i) {
      if (!current[i]) continue;
      const Vec3& d = rays[i];
      const Vec3& q = rotated[i];
      for (std::size_t r = 0; r < 3; ++r) {
        double bq = 0.0;
        for (std::size_t c = 0; c < 3; ++c) {
          const double m = (r == c ? 1.0 : 0.0) - d[r] * d[c];
          a[r][c] += m;
          bq += m * q[c];
        }
        b[r] -= bq;
      }
    }
    auto solved = orvane_core_base::numeric::lu_solve<3>(a, b);
    if (!solved) {
      // Parallel rays leave t free along their shared direction and the matrix singular. A small
      // diagonal term scaled by the trace makes it solvable: ten unit rays have trace 20, so eps
      // is 2e-11.
      const double eps = 1e-12 * std::max(std::fabs(a[0][0] + a[1][1] + a[2][2]), 1.0);
      for (std::size_t r = 0; r < 3; ++r) a[r][r] += eps;
      solved = orvane_core_base::numeric::lu_solve<3>(a, b);
      if (!solved) return std::nullopt;
    }
    t = *solved;
    std::size_t survivors = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Tests each valid point, not just the current set, so a point dropped in one round can
      // return in the next.
      const bool in = valid[i] && residual_norm(camera, uv[i], rays[i], rotated[i], t) < max_error_px;
      next[i] = in ? 1 : 0;
      survivors += in ? 1 : 0;
    }
    if (survivors < min_inliers) return std::nullopt;
    // An unchanged set would give the same system and the same t, so another round adds nothing.
    const bool same = next == current;
    current = next;
    if (same) break;
  }
  TranslationResection out;
  out.translation = t;
  out.residual_norms.resize(n);
  // Uses the final t, the same one that the last gate used, so the flags and the norms agree.
  for (std::size_t i = 0; i < n; ++i)
    out.residual_norms[i] = valid[i] ? residual_norm(camera, uv[i], rays[i], rotated[i], t) : kNoResidual;
  out.inliers = std::move(current);
  return out;
}

}  // namespace orvane_core::geometry::resect_translation
