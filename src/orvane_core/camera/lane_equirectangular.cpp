#include "orvane_core/camera/lane_equirectangular.hpp"

#include <immintrin.h>

#include "orvane_core/camera/lane_arith.hpp"
#include "orvane_core/camera/projection_ops.hpp"

namespace orvane_core::camera::lane_projection {

namespace {

using namespace lane_arith;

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
  const D4 sign = all(-0.0);
  Reduced lon[kGroups], lat[kGroups];
  D4 lon_offset[kGroups], lon_value[kGroups], lon_sign[kGroups], lat_sign[kGroups], height[kGroups],
      horizontal[kGroups];
  int special[kGroups];
  for (; i + 4 * kGroups <= n; i += 4 * kGroups) {
    for (std::size_t g = 0; g < kGroups; ++g) {
      D4 X, Y, Z;
      load_rays(in[i + 4 * g].data(), X, Y, Z);
      const D4 a = abs(X), b = abs(Z), c = abs(Y);
      const D4 h{_mm256_sqrt_pd((X * X + Z * Z).v)};
      // Lanes whose arctangent operands need none of full_atan2's and latitude's special cases: neither
      // pair both zero, none NaN, infinite or above 2^1000. There the substitutions and scaling are
      // identities and the plain reduction gives the same bits. h > 0 and |Y| + h ≤ 2^1000 suffice: h > 0
      // leaves neither pair both zero, |X| or |Z| above 2^1000 makes h infinite, and a NaN fails the
      // comparisons.
      special[g] = 0xF ^ _mm256_movemask_pd(
                             both(gt(h, all(0.0)), _mm256_cmp_pd((c + h).v, all(0x1p1000).v, _CMP_LE_OQ)));
      // The blend takes the sign bit of Z as its mask: set where x = −Z is in the right half plane.
      lon[g] = reduce_ratio(pick(Z.v, a, b), pick(Z.v, b, a));
      lon_offset[g] = pick(Z.v, all(0.0), all(distortion::kernels::lens_angle::kPiOver2));
      // The angles are +0 or above on these lanes, so the sign bit is put on, of X and of −Y.
      lon_sign[g] = {_mm256_and_pd(X.v, sign.v)};
      lat_sign[g] = {_mm256_andnot_pd(Y.v, sign.v)};
      height[g] = c;
      horizontal[g] = h;
    }
    for (std::size_t g = 0; g < kGroups; ++g) {
      lat[g] = reduce_ratio(height[g], horizontal[g]);
      lon_value[g] = {_mm256_or_pd((lon_offset[g] + reduced_angle(lon[g])).v, lon_sign[g].v)};
    }
    for (std::size_t g = 0; g < kGroups; ++g) {
      const D4 lat_value{_mm256_or_pd(reduced_angle(lat[g]).v, lat_sign[g].v)};
      store_pixels((cx + fx * lon_value[g]).v, (cy + fy * lat_value).v, out[i + 4 * g].data());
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
