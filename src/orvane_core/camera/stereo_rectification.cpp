/*
 * Builds rectifying rotations and projection matrices for a stereo pair, and maps pixels through
 * such a result. The relative rotation is split evenly between the cameras, then a common rotation
 * puts the baseline on the x axis. rectify_points takes one camera's rotation and projection
 * together with the inverse of its original intrinsic matrix.
 */
#include "orvane_core/camera/stereo_rectification.hpp"

#include <cmath>

#include "orvane_core_base/geometry/primitives/rotation.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::camera::rectification {

namespace {

// The fourth column is k times (tx, 0, 0): a k[0][0] of 100 and a tx of 0.5 put 50 in the first
// row.
Mat3x4 projection(const Mat3& k, double tx) {
  Mat3x4 p{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) p[i][j] = k[i][j];
    p[i][3] = k[i][0] * tx;
  }
  return p;
}

}  // namespace

StereoRectification compute_stereo_rectification(const Mat3& k1, const Mat3& k2, const Mat3& rotation,
                                                 const Vec3& translation, std::uint32_t, std::uint32_t) {
  // Near zero rotation the axis is poorly defined, so angles under 1e-12 use the identity instead.
  const orvane_core_base::geometry::AxisAngle aa = orvane_core_base::geometry::rotation_matrix_to_axis_angle(rotation);
  // Half the relative rotation per camera, so both images turn by the same amount.
  const Mat3 half = std::abs(aa.angle) < 1e-12
                        ? orvane_core_base::geometry::mat3_identity()
                        : orvane_core_base::geometry::axis_angle_to_rotation_matrix(aa.axis, aa.angle / 2.0);
  // Expresses the translation in the half-way frame. It must not be zero, since its length divides
  // below.
  const Vec3 t = orvane_core_base::geometry::mul(orvane_core_base::geometry::transpose(half), translation);
  const double b = orvane_core_base::geometry::norm(t);
  const Vec3 e1{t[0] / b, t[1] / b, t[2] / b};
  const double rho = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1]);
  Vec3 e2;
  if (rho >= 1e-10) {
    // Perpendicular to e1 with no z part: e1 = (0.6, 0.8, 0) gives e2 = (−0.8, 0.6, 0) and e3 =
    // (0, 0, 1).
    e2 = {-e1[1] / rho, e1[0] / rho, 0.0};
  } else {
    // Baseline along the optical axis: take the second axis in the x–z plane.
    const double s = std::sqrt(e1[0] * e1[0] + e1[2] * e1[2]);
    e2 = {e1[2] / s, 0.0, -e1[0] / s};
  }
  const Vec3 e3 = orvane_core_base::geometry::cross(e1, e2);
  // With the axes as rows, rect takes t to (b, 0, 0).
  const Mat3 rect{{e1, e2, e3}};

  StereoRectification out;
  // Since rotation = half · half, r2 · rotation equals r1, so both cameras end up with parallel
  // axes.
  out.r1 = orvane_core_base::geometry::mul(rect, half);
  out.r2 = orvane_core_base::geometry::mul(rect, orvane_core_base::geometry::transpose(half));
  Mat3 k{};
  k[0][0] = (k1[0][0] + k2[0][0]) / 2.0;
  k[1][1] = (k1[1][1] + k2[1][1]) / 2.0;
  k[0][2] = (k1[0][2] + k2[0][2]) / 2.0;
  k[1][2] = (k1[1][2] + k2[1][2]) / 2.0;
  k[2][2] = 1.0;
  out.p1 = projection(k, 0.0);
  out.p2 = projection(k, -b);
  return out;
}

std::vector<double> rectify_points(std::span<const double> pixels, std::size_t count, const Mat3& k_inverse,
                                   const Mat3& rotation, const Mat3x4& projection) {
  // Halving the size avoids the wrap that 2 * count could suffer for a huge count.
  ORVANE_CHECK(pixels.size() / 2 >= count, "pixels must hold two values per point");
  const Mat3 left{{{projection[0][0], projection[0][1], projection[0][2]},
                   {projection[1][0], projection[1][1], projection[1][2]},
                   {projection[2][0], projection[2][1], projection[2][2]}}};
  // Folded into one matrix so that each pixel costs a single product.
  const Mat3 m = orvane_core_base::geometry::mul(orvane_core_base::geometry::mul(left, rotation), k_inverse);
  const Vec3 shift{projection[0][3], projection[1][3], projection[2][3]};
  std::vector<double> out(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    const Vec3 h0 = orvane_core_base::geometry::mul(m, Vec3{pixels[2 * i], pixels[2 * i + 1], 1.0});
    const Vec3 h{h0[0] + shift[0], h0[1] + shift[1], h0[2] + shift[2]};
    out[2 * i] = h[0] / h[2];
    out[2 * i + 1] = h[1] / h[2];
  }
  return out;
}

}  // namespace orvane_core::camera::rectification
