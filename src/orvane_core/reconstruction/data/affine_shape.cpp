/*
 * Projects the patch centre and the tips of its two half-vectors into one image and returns the
 * pixel differences from the centre. For a point with w other than 0 the centre is first moved to
 * where the keypoint's ray meets the patch plane; for w = 0 the direction itself stays the centre.
 * An index out of range, a degenerate frame or a failed projection ends the computation with no
 * value.
 */
#include "orvane_core/reconstruction/data/affine_shape.hpp"

#include <cmath>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"

namespace orvane_core::reconstruction {

namespace {

using V3 = std::array<double, 3>;

double dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
V3 cross(const V3& a, const V3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

}  // namespace

std::optional<std::array<float, 4>> patch_affine_shape(const std::array<double, 4>& X, const V3& u, const V3& v,
                                                       const ImageTable& table, std::uint32_t k,
                                                       std::array<float, 2> keypoint) {
  if (dot(u, u) == 0.0 || dot(v, v) == 0.0) return std::nullopt;
  if (k >= table.images.size()) return std::nullopt;
  const ZuvoImage& im = table.images[k];
  if (im.camera_index >= table.cameras.size()) return std::nullopt;
  const auto& cam = table.cameras[im.camera_index];
  const auto R = orvane_core_base::geometry::RotQuaternion::unnormalized(im.quaternion_wxyz[0], im.quaternion_wxyz[1],
                                                                         im.quaternion_wxyz[2], im.quaternion_wxyz[3])
                     .to_rotation_matrix();
  const V3& t = im.translation_xyz;
  const double w = X[3];
  V3 c{X[0], X[1], X[2]};
  if (w != 0.0) {
    const V3 n_raw = cross(u, v);
    const double n2 = dot(n_raw, n_raw);
    // Parallel half-vectors pass the zero checks above but span no plane: (0.2, 0, 0) and (0.4, 0,
    // 0) have cross product 0.
    if (n2 == 0.0) return std::nullopt;
    const double inv = 1.0 / std::sqrt(n2);
    const V3 n{n_raw[0] * inv, n_raw[1] * inv, n_raw[2] * inv};
    const V3 r = cam.pixel_to_ray({keypoint[0], keypoint[1]});
    V3 d{};
    // R takes world to camera axes, so its transpose turns the ray back into the world. The length
    // of d cancels in s · d.
    for (int i = 0; i < 3; ++i) d[i] = R[0][i] * r[0] + R[1][i] * r[1] + R[2][i] * r[2];
    const V3 C = im.camera_center();
    const double nd = dot(n, d);
    // A ray along the patch plane meets it nowhere useful: keep the point itself as the centre.
    if (std::abs(nd) >= 1e-9) {
      const double s = dot(n, V3{X[0] - C[0], X[1] - C[1], X[2] - C[2]}) / nd;
      c = {C[0] + s * d[0], C[1] + s * d[1], C[2] + s * d[2]};
    }
  }
  const auto project = [&](const V3& p) {
    V3 cp{};
    // With w = 0 the translation drops out, so a direction is only rotated.
    for (int i = 0; i < 3; ++i) cp[i] = R[i][0] * p[0] + R[i][1] * p[1] + R[i][2] * p[2] + w * t[i];
    return cam.ray_to_pixel(cp);
  };
  const auto p0 = project(c);
  if (!p0) return std::nullopt;
  const auto pu = project({c[0] + u[0], c[1] + u[1], c[2] + u[2]});
  const auto pv = project({c[0] + v[0], c[1] + v[1], c[2] + v[2]});
  if (!pu || !pv) return std::nullopt;
  // Both x differences come first, then both y differences. At focal 500 and depth 4, u = (0.2, 0,
  // 0) gives a first entry of 500 · 0.2 / 4 = 25.
  return std::array<float, 4>{static_cast<float>((*pu)[0] - (*p0)[0]), static_cast<float>((*pv)[0] - (*p0)[0]),
                              static_cast<float>((*pu)[1] - (*p0)[1]), static_cast<float>((*pv)[1] - (*p0)[1])};
}

}  // namespace orvane_core::reconstruction
