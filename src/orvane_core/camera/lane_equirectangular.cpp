#include "orvane_core/camera/lane_equirectangular.hpp"

#include <immintrin.h>

#include "orvane_core/camera/lane_arith.hpp"
#include "orvane_core/camera/projection_ops.hpp"

namespace orvane_core::camera::lane_projection {

using namespace lane_arith;

__attribute__((target("avx2"))) void equirectangular_rays_to_pixels(const intrinsics::CameraModel::Equirectangular& m,
                                                                    const Vec3* in, Vec2* out, std::size_t n) {
  const auto k = distortion::ops::focal_principal(m);
  const D4 fx = all(k.fx), fy = all(k.fy), cx = all(k.cx), cy = all(k.cy);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    D4 X, Y, Z;
    load_rays(in[i].data(), X, Y, Z);
    const D4 lon = full_atan2(X, -Z);
    const D4 lat = latitude(-Y, D4{_mm256_sqrt_pd((X * X + Z * Z).v)});
    store_pixels((cx + fx * lon).v, (cy + fy * lat).v, out[i].data());
  }
  // distort_ray of this lens always answers.
  for (; i < n; ++i) out[i] = *projection_ops::ray_to_pixel(m, k, in[i]);
}

}  // namespace orvane_core::camera::lane_projection
