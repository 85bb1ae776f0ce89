#pragma once

// The thin-prism fisheyes' maps of equidistant coordinates (u, v) on four lanes, as thin_prism_map and
// rad_tan_map give them, shared by the ray projection and the pixel-ray solve. Internal to the camera
// folder.

#include "orvane_core/camera/camera_model.hpp"
#include "orvane_core/camera/lane_arith.hpp"

namespace orvane_core::camera::lane_arith {

// THIN_PRISM_FISHEYE from q = u² + v² and the radial term r = q·(k1 + q·(k2 + …)).
__attribute__((target("avx2"), always_inline)) inline void thin_prism_point(const intrinsics::CameraModel::ThinPrismFisheye& m,
                                                                           D4 u, D4 v, D4 q, D4 r, D4& xd, D4& yd) {
  const D4 two = all(2.0), uv = u * v;
  xd = u + u * r + all(2.0 * m.p1) * uv + all(m.p2) * (q + two * u * u) + all(m.sx1) * q;
  yd = v + v * r + all(2.0 * m.p2) * uv + all(m.p1) * (q + two * v * v) + all(m.sy1) * q;
}

// RAD_TAN_THIN_PRISM_FISHEYE from q = u² + v² and its radial factor f = 1 + q·(k0 + q·(k1 + …)).
__attribute__((target("avx2"), always_inline)) inline void rad_tan_point(
    const intrinsics::CameraModel::RadTanThinPrismFisheye& m, D4 u, D4 v, D4 q, D4 f, D4& xd, D4& yd) {
  const D4 a = f * u, b = f * v;
  const D4 w = f * f * q;
  const D4 g = all(1.0) + (all(2.0 * m.p0) * a + all(2.0 * m.p1) * b);
  xd = a * g + w * (all(m.p0 + m.s0) + all(m.s1) * w);
  yd = b * g + w * (all(m.p1 + m.s2) + all(m.s3) * w);
}

}  // namespace orvane_core::camera::lane_arith
