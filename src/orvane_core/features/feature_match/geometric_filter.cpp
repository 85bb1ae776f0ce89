#include "orvane_core/features/feature_match/geometric_filter.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::feature_match::geometric_filter {
namespace {

constexpr double DEG_TO_RAD = 0.017453292519943295;

Vec3 mul(const Mat3& m, const Vec3& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

Mat3 transpose(const Mat3& m) { return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]}; }

Mat3 mul(const Mat3& a, const Mat3& b) {
  Mat3 c{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) c[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
  return c;
}

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

double shape_size(double a00, double a01, double a10, double a11) {
  return 0.5 * (std::hypot(a00, a10) + std::hypot(a01, a11));
}

}  // namespace

std::expected<CameraParams, SingularIntrinsicsError> CameraParams::create(const Mat3& k, const Mat3& r,
                                                                          const Vec3& t) {
  const double c00 = k[4] * k[8] - k[5] * k[7];
  const double c01 = k[5] * k[6] - k[3] * k[8];
  const double c02 = k[3] * k[7] - k[4] * k[6];
  const double det = k[0] * c00 + k[1] * c01 + k[2] * c02;
  if (det == 0.0) return std::unexpected(SingularIntrinsicsError{});
  CameraParams cam;
  cam.k = k;
  cam.r = r;
  cam.t = t;
  // Adjugate (transposed cofactors) over the determinant.
  const Mat3 adj{c00,
                 k[2] * k[7] - k[1] * k[8],
                 k[1] * k[5] - k[2] * k[4],
                 c01,
                 k[0] * k[8] - k[2] * k[6],
                 k[2] * k[3] - k[0] * k[5],
                 c02,
                 k[1] * k[6] - k[0] * k[7],
                 k[0] * k[4] - k[1] * k[3]};
  for (int i = 0; i < 9; ++i) cam.k_inv[i] = adj[i] / det;
  cam.r_transpose = transpose(r);
  const Vec3 rt = mul(cam.r_transpose, t);
  cam.center = {-rt[0], -rt[1], -rt[2]};
  return cam;
}

std::expected<StereoPairGeometry, SingularIntrinsicsError> StereoPairGeometry::create(
    const Mat3& k1, const Mat3& k2, const Mat3& r1, const Mat3& r2, const Vec3& t1, const Vec3& t2) {
  auto cam1 = CameraParams::create(k1, r1, t1);
  if (!cam1) return std::unexpected(cam1.error());
  auto cam2 = CameraParams::create(k2, r2, t2);
  if (!cam2) return std::unexpected(cam2.error());
  const Mat3 m = mul(r2, transpose(r1));
  StereoPairGeometry g;
  g.rotation_2x2 = {m[0], m[1], m[3], m[4]};
  g.camera1 = *cam1;
  g.camera2 = *cam2;
  return g;
}

double compute_ray_angle_cosine(std::span<const double, 2> pos1, std::span<const double, 2> pos2,
                                const StereoPairGeometry& geometry) {
  const Vec3 r1 = mul(geometry.camera1.r_transpose, mul(geometry.camera1.k_inv, Vec3{pos1[0], pos1[1], 1.0}));
  const Vec3 r2 = mul(geometry.camera2.r_transpose, mul(geometry.camera2.k_inv, Vec3{pos2[0], pos2[1], 1.0}));
  const double c = dot(r1, r2) / (std::sqrt(dot(r1, r1)) * std::sqrt(dot(r2, r2)));
  if (std::isnan(c)) return c;
  return std::clamp(c, -1.0, 1.0);
}

std::optional<Vec3> triangulate_point_dlt(std::span<const double, 2> pos1, std::span<const double, 2> pos2,
                                          const Mat3& k1, const Mat3& k2, const Mat3& r1, const Vec3& t1,
                                          const Mat3& r2, const Vec3& t2) {
  auto projection = [](const Mat3& k, const Mat3& r, const Vec3& t) {
    Eigen::Matrix<double, 3, 4> rt;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) rt(i, j) = r[3 * i + j];
      rt(i, 3) = t[i];
    }
    Eigen::Matrix3d km;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) km(i, j) = k[3 * i + j];
    return Eigen::Matrix<double, 3, 4>(km * rt);
  };
  const Eigen::Matrix<double, 3, 4> p1 = projection(k1, r1, t1);
  const Eigen::Matrix<double, 3, 4> p2 = projection(k2, r2, t2);
  Eigen::Matrix4d a;
  a.row(0) = pos1[0] * p1.row(2) - p1.row(0);
  a.row(1) = pos1[1] * p1.row(2) - p1.row(1);
  a.row(2) = pos2[0] * p2.row(2) - p2.row(0);
  a.row(3) = pos2[1] * p2.row(2) - p2.row(1);
  if (!a.allFinite()) return std::nullopt;
  const Eigen::JacobiSVD<Eigen::Matrix4d> svd(a, Eigen::ComputeFullV);
  const Eigen::Vector4d x = svd.matrixV().col(3);
  if (!(std::abs(x[3]) >= 1e-12)) return std::nullopt;
  return Vec3{x[0] / x[3], x[1] / x[3], x[2] / x[3]};
}

std::vector<std::uint8_t> check_orientation_consistency_batch(const Mat2& predicted,
                                                              std::span<const double> affines2, std::size_t n,
                                                              double cos_max) {
  ORVANE_CHECK(affines2.size() / 4 >= n, "index out of range: candidate shapes are shorter than the count");
  std::vector<std::uint8_t> keep(n, 0);
  const double px = predicted[0];
  const double py = predicted[2];
  const double pn2 = px * px + py * py;
  if (pn2 == 0.0) return keep;
  const double pn = std::sqrt(pn2);
  for (std::size_t i = 0; i < n; ++i) {
    const double ax = affines2[4 * i];
    const double ay = affines2[4 * i + 2];
    const double an2 = ax * ax + ay * ay;
    if (an2 == 0.0) continue;
    const double c = (ax * px + ay * py) / (std::sqrt(an2) * pn);
    keep[i] = c >= cos_max ? 1 : 0;  // NaN compares false
  }
  return keep;
}

std::vector<std::uint8_t> two_stage_geometric_filter(std::span<const double, 2> pos1, const Mat2& affine1,
                                                     std::span<const double> positions2,
                                                     std::span<const double> affines2, std::size_t n,
                                                     const StereoPairGeometry& geometry,
                                                     const GeometricFilterConfig& config) {
  ORVANE_CHECK(positions2.size() / 2 >= n, "index out of range: candidate positions are shorter than the count");
  ORVANE_CHECK(affines2.size() / 4 >= n, "index out of range: candidate shapes are shorter than the count");
  if (n == 0) return {};
  const Mat2& b = geometry.rotation_2x2;
  const Mat2 predicted{b[0] * affine1[0] + b[1] * affine1[2], b[0] * affine1[1] + b[1] * affine1[3],
                       b[2] * affine1[0] + b[3] * affine1[2], b[2] * affine1[1] + b[3] * affine1[3]};
  std::vector<std::uint8_t> keep =
      check_orientation_consistency_batch(predicted, affines2, n, std::cos(config.max_angle_diff * DEG_TO_RAD));
  const double cos_min = std::cos(config.min_tri_angle * DEG_TO_RAD);
  const CameraParams& c1 = geometry.camera1;
  const CameraParams& c2 = geometry.camera2;
  for (std::size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    const std::span<const double, 2> pos2(positions2.data() + 2 * i, 2);
    const double c = compute_ray_angle_cosine(pos1, pos2, geometry);
    if (c > cos_min) continue;  // narrow rays: orientation alone decides
    keep[i] = 0;
    const auto x = triangulate_point_dlt(pos1, pos2, c1.k, c2.k, c1.r, c1.t, c2.r, c2.t);
    if (!x) continue;
    const double d1 = mul(c1.r, *x)[2] + c1.t[2];
    if (!(d1 > 0.0)) continue;
    const double d2 = mul(c2.r, *x)[2] + c2.t[2];
    if (!(d2 > 0.0)) continue;
    const double s = d1 / d2;
    const double predicted_size = 0.5 * (std::hypot(s * predicted[0], s * predicted[2]) +
                                         std::hypot(s * predicted[1], s * predicted[3]));
    if (predicted_size == 0.0) continue;
    const double* a = affines2.data() + 4 * i;
    const double ratio = shape_size(a[0], a[1], a[2], a[3]) / predicted_size;
    keep[i] = (ratio >= config.size_ratio_min && ratio <= config.size_ratio_max) ? 1 : 0;
  }
  return keep;
}

}  // namespace orvane_core::features::feature_match::geometric_filter
