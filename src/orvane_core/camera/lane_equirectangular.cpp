#include "orvane_core/camera/lane_equirectangular.hpp"

#include <immintrin.h>

#include "orvane_core/camera/lane_arith.hpp"
#include "orvane_core/camera/projection_ops.hpp"

namespace orvane_core::camera::lane_projection {

namespace {

using namespace lane_arith;

// Lanes whose arctangent operands (a, b ≥ 0 or NaN) need none of full_atan2's and latitude's special
// cases: not both zero, neither NaN nor infinite, neither above 2^1000. There the special cases'
// substitutions and scaling are identities and the plain reduction gives the same bits.
__attribute__((target("avx2"), always_inline)) inline __m256d ordinary(D4 a, D4 b) {
  const D4 s = a + b;
  return both(gt(s, all(0.0)), _mm256_cmp_pd(s.v, all(0x1p1000).v, _CMP_LE_OQ));
}

}  // namespace

__attribute__((target("avx2"))) void equirectangular_rays_to_pixels(const intrinsics::CameraModel::Equirectangular& m,
                                                                    const Vec3* in, Vec2* out, std::size_t n) {
  const auto k = distortion::ops::focal_principal(m);
  const D4 fx = all(k.fx), fy = all(k.fy), cx = all(k.cx), cy = all(k.cy);
  const auto one_by_one = [&](std::size_t j) { out[j] = *projection_ops::ray_to_pixel(m, k, in[j]); };
  std::size_t i = 0;
  // A block of rays in three passes, each loop a short dependency chain, so that the processor
  // overlaps many groups' latencies: the horizontal length and the longitude's reduction; the
  // latitude's reduction and the longitude; the latitude. A group with a special lane has that ray
  // redone one by one.
  constexpr std::size_t kGroups = 16;
  SignedAngle lon[kGroups], lat[kGroups];
  D4 lon_value[kGroups], height[kGroups], horizontal[kGroups];
  int special[kGroups];
  for (; i + 4 * kGroups <= n; i += 4 * kGroups) {
    for (std::size_t g = 0; g < kGroups; ++g) {
      D4 X, Y, Z;
      load_rays(in[i + 4 * g].data(), X, Y, Z);
      const D4 a = abs(X), b = abs(Z);
      const D4 h{_mm256_sqrt_pd((X * X + Z * Z).v)};
      special[g] = _mm256_movemask_pd(but_not(all_lanes(), both(ordinary(a, b), ordinary(abs(Y), h))));
      // The sign bit of x = −Z: the left half plane.
      const __m256d left = _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_castpd_si256(Z.v), _mm256_set1_epi64x(-1)));
      lon[g] = {reduce_ratio(pick(left, b, a), pick(left, a, b)),
                pick(left, all(distortion::kernels::lens_angle::kPiOver2), all(0.0)), X};
      height[g] = -Y;
      horizontal[g] = h;
    }
    for (std::size_t g = 0; g < kGroups; ++g) {
      lat[g] = {reduce_ratio(abs(height[g]), horizontal[g]), all(0.0), height[g]};
      lon_value[g] = signed_full_angle(lon[g]);
    }
    for (std::size_t g = 0; g < kGroups; ++g) {
      store_pixels((cx + fx * lon_value[g]).v, (cy + fy * signed_angle(lat[g])).v, out[i + 4 * g].data());
      for (int bits = special[g], j = 0; bits != 0; bits >>= 1, ++j) {
        if (bits & 1) one_by_one(i + 4 * g + static_cast<std::size_t>(j));
      }
    }
  }
  for (; i + 4 <= n; i += 4) {
    D4 X, Y, Z;
    load_rays(in[i].data(), X, Y, Z);
    const D4 lon1 = full_atan2(X, -Z);
    const D4 lat1 = latitude(-Y, D4{_mm256_sqrt_pd((X * X + Z * Z).v)});
    store_pixels((cx + fx * lon1).v, (cy + fy * lat1).v, out[i].data());
  }
  for (; i < n; ++i) one_by_one(i);
}

}  // namespace orvane_core::camera::lane_projection
