/*
 * Decides whether a keypoint of image 2 may match one of image 1, judging by camera geometry and
 * the 2×2 shape of each keypoint. StereoPairGeometry::create derives the inverses and the relative
 * rotation, and PreparedFilter's constructor uses them to store rays, norms and sizes for both
 * sides. After that keeps only reads this state and runs its tests from cheap to costly:
 * orientation, ray angle, a bounded depth and size verdict, then a full SVD triangulation.
 * two_stage_geometric_filter is the same filter built for a single query.
 */
#include "orvane_core/features/feature_match/geometric_filter.hpp"

#include <Eigen/Dense>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <algorithm>
#include <cmath>

#include "orvane_core/features/feature_match/triangulation_bound.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/eigen_instances.hpp"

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

// Size is the mean length of the two columns. The shape {3, 0, 4, 5} has columns (3, 4) and (0,
// 5), both of length 5, so its size is 5.
double shape_size(double a00, double a01, double a10, double a11) {
  return 0.5 * (std::hypot(a00, a10) + std::hypot(a01, a11));
}

}  // namespace

std::expected<CameraParams, SingularIntrinsicsError> CameraParams::create(const Mat3& k, const Mat3& r,
                                                                          const Vec3& t) {
  // Cofactors of the first row. They give the determinant here and serve again below as the first
  // column of the adjugate.
  const double c00 = k[4] * k[8] - k[5] * k[7];
  const double c01 = k[5] * k[6] - k[3] * k[8];
  const double c02 = k[3] * k[7] - k[4] * k[6];
  const double det = k[0] * c00 + k[1] * c01 + k[2] * c02;
  // Only an exact zero is refused. For K = {1, 2, 3, 2, 4, 6, 0, 0, 1} the cofactors are 4, -2 and
  // 0, so det = 1·4 + 2·(-2) = 0.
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
  // Camera 1 is examined first and the first error ends the call, so the caller gets either two
  // complete cameras or none.
  auto cam1 = CameraParams::create(k1, r1, t1);
  if (!cam1) return std::unexpected(cam1.error());
  auto cam2 = CameraParams::create(k2, r2, t2);
  if (!cam2) return std::unexpected(cam2.error());
  const Mat3 m = mul(r2, transpose(r1));
  StereoPairGeometry g;
  // Elements 0, 1, 3 and 4 of the row-major 3×3 are its x and y rows and columns. This block turns
  // image 1 shapes into image 2's axes and carries no depth scale; keeps applies that later.
  g.rotation_2x2 = {m[0], m[1], m[3], m[4]};
  g.camera1 = *cam1;
  g.camera2 = *cam2;
  return g;
}

namespace {

// The world-frame ray of a pixel: Rᵀ·K⁻¹·(x, y, 1).
Vec3 world_ray(const CameraParams& cam, double x, double y) {
  // The ray isn't normalised, so whoever takes an angle from it must divide by its length.
  return mul(cam.r_transpose, mul(cam.k_inv, Vec3{x, y, 1.0}));
}

// Rounding can push the quotient of two parallel rays just past 1, hence the clamp. NaN, for
// instance 0/0 from a zero-length ray, is handed back as it is; in keeps it then fails the
// "greater than" test and the pair goes on to stage 2.
double clamped_cosine(const Vec3& r1, double n1, const Vec3& r2, double n2) {
  const double c = dot(r1, r2) / (n1 * n2);
  if (std::isnan(c)) return c;
  return std::clamp(c, -1.0, 1.0);
}

using Projection = std::array<double, 12>;  // 3×4, row-major

Projection projection(const Mat3& k, const Mat3& r, const Vec3& t) {
  Eigen::Matrix<double, 3, 4> rt;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) rt(i, j) = r[3 * i + j];
    rt(i, 3) = t[i];
  }
  Eigen::Matrix3d km;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) km(i, j) = k[3 * i + j];
  const Eigen::Matrix<double, 3, 4> p(km * rt);
  Projection out;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = p(i, j);
  return out;
}

using DltMatrix = std::array<double, 16>;  // 4×4, row-major

// The rows x₁·P₁³ − P₁¹, y₁·P₁³ − P₁², x₂·P₂³ − P₂¹, y₂·P₂³ − P₂², unweighted.
DltMatrix dlt_matrix(double x1, double y1, double x2, double y2, const Projection& p1, const Projection& p2) {
  DltMatrix a;
  // Each row times the homogeneous point is zero when the point projects onto that pixel
  // coordinate. With x1 = 320 and a first camera K·[I | 0] using the K above, the first row is
  // (-500, 0, 0, 0), which forces X = 0.
  for (int j = 0; j < 4; ++j) {
    a[j] = x1 * p1[8 + j] - p1[j];
    a[4 + j] = y1 * p1[8 + j] - p1[4 + j];
    a[8 + j] = x2 * p2[8 + j] - p2[j];
    a[12 + j] = y2 * p2[8 + j] - p2[4 + j];
  }
  return a;
}

bool all_finite(const DltMatrix& a) {
  return std::all_of(a.begin(), a.end(), [](double v) { return std::isfinite(v); });
}

// The point of the right singular vector of the smallest singular value; none at infinity.
std::optional<Vec3> svd_point(const DltMatrix& a) {
  Eigen::Matrix4d m;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) m(i, j) = a[4 * i + j];
  const Eigen::JacobiSVD<Eigen::Matrix4d> svd(m, Eigen::ComputeFullV);
  // Eigen sorts singular values in decreasing order, so the last column belongs to the smallest.
  const Eigen::Vector4d x = svd.matrixV().col(3);
  // The vector has unit length, so the limit is relative: a point some 1e12 units away counts as
  // infinite. The negated comparison also sends NaN to nullopt.
  if (!(std::abs(x[3]) >= 1e-12)) return std::nullopt;
  return Vec3{x[0] / x[3], x[1] / x[3], x[2] / x[3]};
}

// The product b·a1. Elements 0 and 2 of the result are the first column, which the orientation
// test uses.
Mat2 predicted_shape(const Mat2& b, const Mat2& a1) {
  return {b[0] * a1[0] + b[1] * a1[2], b[0] * a1[1] + b[1] * a1[3], b[2] * a1[0] + b[3] * a1[2],
          b[2] * a1[1] + b[3] * a1[3]};
}

}  // namespace

double compute_ray_angle_cosine(std::span<const double, 2> pos1, std::span<const double, 2> pos2,
                                const StereoPairGeometry& geometry) {
  const Vec3 r1 = world_ray(geometry.camera1, pos1[0], pos1[1]);
  const Vec3 r2 = world_ray(geometry.camera2, pos2[0], pos2[1]);
  return clamped_cosine(r1, std::sqrt(dot(r1, r1)), r2, std::sqrt(dot(r2, r2)));
}

std::optional<Vec3> triangulate_point_dlt(std::span<const double, 2> pos1, std::span<const double, 2> pos2,
                                          const Mat3& k1, const Mat3& k2, const Mat3& r1, const Vec3& t1,
                                          const Mat3& r2, const Vec3& t2) {
  const DltMatrix a = dlt_matrix(pos1[0], pos1[1], pos2[0], pos2[1], projection(k1, r1, t1), projection(k2, r2, t2));
  // Non-finite input gives the same empty result as a point at infinity. The sign of the depth
  // isn't tested here, so a point behind a camera is still returned.
  if (!all_finite(a)) return std::nullopt;
  return svd_point(a);
}

std::vector<std::uint8_t> check_orientation_consistency_batch(const Mat2& predicted,
                                                              std::span<const double> affines2, std::size_t n,
                                                              double cos_max) {
  // Dividing the length, rather than multiplying n by four, keeps a huge n from overflowing past
  // the check.
  ORVANE_CHECK(affines2.size() / 4 >= n, "index out of range: candidate shapes are shorter than the count");
  std::vector<std::uint8_t> keep(n, 0);
  const double px = predicted[0];
  const double py = predicted[2];
  const double pn2 = px * px + py * py;
  // A zero first column has no direction to compare with, so no candidate is kept.
  if (pn2 == 0.0) return keep;
  const double pn = std::sqrt(pn2);
  for (std::size_t i = 0; i < n; ++i) {
    const double ax = affines2[4 * i];
    const double ay = affines2[4 * i + 2];
    const double an2 = ax * ax + ay * ay;
    if (an2 == 0.0) continue;
    // The cosine is signed, so a shape turned by 180° gives -1 and fails any bound above that. At
    // 20° it is about 0.940, below cos 15° ≈ 0.966, and the flag is 0.
    const double c = (ax * px + ay * py) / (std::sqrt(an2) * pn);
    keep[i] = c >= cos_max ? 1 : 0;  // NaN compares false
  }
  return keep;
}

PreparedFilter::PreparedFilter(std::span<const double> positions1, std::span<const double> affines1, std::size_t n1,
                               std::span<const double> positions2, std::span<const double> affines2, std::size_t n2,
                               const StereoPairGeometry& geometry, const GeometricFilterConfig& config) {
  ORVANE_CHECK(positions1.size() / 2 >= n1 && positions2.size() / 2 >= n2,
               "index out of range: candidate positions are shorter than the count");
  ORVANE_CHECK(affines1.size() / 4 >= n1 && affines2.size() / 4 >= n2,
               "index out of range: candidate shapes are shorter than the count");
  const CameraParams& c1 = geometry.camera1;
  const CameraParams& c2 = geometry.camera2;
  // Sizes without hypot's care for overflow: the bounded test only needs them to a few roundings and
  // turns to the exact ones when they leave the range where that holds.
  const auto rough_size = [](double a00, double a01, double a10, double a11) {
    return 0.5 * (std::sqrt(a00 * a00 + a10 * a10) + std::sqrt(a01 * a01 + a11 * a11));
  };
  // Both vectors get their final size before the loops start. Each task then writes only the slots
  // of its own range, so no lock is needed.
  queries_.resize(n1);
  candidates_.resize(n2);
  // TBB splits a range only while it is longer than the grain, so lists of up to 2048 keypoints
  // stay in one piece.
  constexpr std::size_t GRAIN = 2048;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n1, GRAIN), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      Query& q = queries_[i];
      q.x = positions1[2 * i];
      q.y = positions1[2 * i + 1];
      const Mat2 a1{affines1[4 * i], affines1[4 * i + 1], affines1[4 * i + 2], affines1[4 * i + 3]};
      q.predicted = predicted_shape(geometry.rotation_2x2, a1);
      q.px = q.predicted[0];
      q.py = q.predicted[2];
      q.pn2 = q.px * q.px + q.py * q.py;
      q.pn = std::sqrt(q.pn2);
      q.predicted_size = rough_size(q.predicted[0], q.predicted[1], q.predicted[2], q.predicted[3]);
      q.ray = world_ray(c1, q.x, q.y);
      q.ray_norm = std::sqrt(dot(q.ray, q.ray));
    }
  });
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n2, GRAIN), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t j = r.begin(); j < r.end(); ++j) {
      Candidate& c = candidates_[j];
      c.x = positions2[2 * j];
      c.y = positions2[2 * j + 1];
      // Shapes are row-major, so a[0] and a[2] form the first column, a[1] and a[3] the second.
      const double* a = affines2.data() + 4 * j;
      c.ax = a[0];
      c.ay = a[2];
      c.bx = a[1];
      c.by = a[3];
      c.an2 = c.ax * c.ax + c.ay * c.ay;
      c.an = std::sqrt(c.an2);
      c.size = rough_size(a[0], a[1], a[2], a[3]);
      c.ray = world_ray(c2, c.x, c.y);
      c.ray_norm = std::sqrt(dot(c.ray, c.ray));
    }
  });
  p1_ = projection(c1.k, c1.r, c1.t);
  p2_ = projection(c2.k, c2.r, c2.t);
  r1_ = c1.r;
  r2_ = c2.r;
  t1_ = c1.t;
  t2_ = c2.t;
  // Cosine falls as the angle grows, so the largest allowed turn becomes a lower bound: 15° gives
  // about 0.966. For the rays, 5° gives about 0.996, and a cosine above that means they are too
  // close to parallel for a depth test.
  cos_max_ = std::cos(config.max_angle_diff * DEG_TO_RAD);
  cos_min_ = std::cos(config.min_tri_angle * DEG_TO_RAD);
  // Depth in a camera is the third row of R times the point, plus t's third element. The norms
  // cover these four numbers together.
  test_.depth_row1 = {c1.r[6], c1.r[7], c1.r[8]};
  test_.depth_t1 = c1.t[2];
  test_.depth_row2 = {c2.r[6], c2.r[7], c2.r[8]};
  test_.depth_t2 = c2.t[2];
  test_.depth_norm1 = std::sqrt(c1.r[6] * c1.r[6] + c1.r[7] * c1.r[7] + c1.r[8] * c1.r[8] + c1.t[2] * c1.t[2]);
  test_.depth_norm2 = std::sqrt(c2.r[6] * c2.r[6] + c2.r[7] * c2.r[7] + c2.r[8] * c2.r[8] + c2.t[2] * c2.t[2]);
  test_.ratio_min = config.size_ratio_min;
  test_.ratio_max = config.size_ratio_max;
}

// query must be below n1 and candidate below n2; neither is checked here.
bool PreparedFilter::keeps(std::size_t query, std::size_t candidate) const {
  const Query& q = queries_[query];
  const Candidate& c = candidates_[candidate];
  // Stage 1: orientation.
  if (q.pn2 == 0.0 || c.an2 == 0.0) return false;
  // The same arithmetic in the same order as check_orientation_consistency_batch. The negated test
  // below also rejects NaN.
  const double cos_shape = (c.ax * q.px + c.ay * q.py) / (c.an * q.pn);
  if (!(cos_shape >= cos_max_)) return false;
  // Rays meeting at less than the angle floor: orientation alone decides.
  if (clamped_cosine(q.ray, q.ray_norm, c.ray, c.ray_norm) > cos_min_) return true;
  // Stage 2: depth and size, decided without the decomposition where its bound allows.
  const DltMatrix a = dlt_matrix(q.x, q.y, c.x, c.y, p1_, p2_);
  if (!all_finite(a)) return false;
  // The bounded test works from the rough sizes. Only an unsure verdict leaves the switch and pays
  // for the SVD with exact sizes.
  switch (bounded_depth_size_verdict(a, test_, q.predicted_size, c.size)) {
    case Verdict::keep: return true;
    case Verdict::reject: return false;
    case Verdict::unsure: break;
  }
  const auto x = svd_point(a);
  if (!x) return false;
  const double d1 = mul(r1_, *x)[2] + t1_[2];
  // Negated so that a NaN depth is rejected along with zero and negative ones.
  if (!(d1 > 0.0)) return false;
  const double d2 = mul(r2_, *x)[2] + t2_[2];
  if (!(d2 > 0.0)) return false;
  // A patch looks larger the nearer the camera is. With d1 = 10 and d2 = 5, s = 2, and a predicted
  // size of 10 becomes 20.
  const double s = d1 / d2;
  const Mat2& t = q.predicted;
  // Recomputed with hypot from the full shape, because the stored q.predicted_size is exact only
  // to a few roundings.
  const double predicted_size = 0.5 * (std::hypot(s * t[0], s * t[2]) + std::hypot(s * t[1], s * t[3]));
  if (predicted_size == 0.0) return false;
  // Both bounds are inclusive. With limits 0.8 and 1.25 and a predicted size of 10, a candidate of
  // size 12 (1.2) stays and one of size 13 (1.3) goes.
  const double ratio = shape_size(c.ax, c.bx, c.ay, c.by) / predicted_size;
  return ratio >= test_.ratio_min && ratio <= test_.ratio_max;
}

std::vector<std::uint8_t> two_stage_geometric_filter(std::span<const double, 2> pos1, const Mat2& affine1,
                                                     std::span<const double> positions2,
                                                     std::span<const double> affines2, std::size_t n,
                                                     const StereoPairGeometry& geometry,
                                                     const GeometricFilterConfig& config) {
  ORVANE_CHECK(positions2.size() / 2 >= n, "index out of range: candidate positions are shorter than the count");
  ORVANE_CHECK(affines2.size() / 4 >= n, "index out of range: candidate shapes are shorter than the count");
  if (n == 0) return {};
  // The query goes in as a list of one, hence index 0 below. Every call prepares all n candidates
  // anew, so for many queries against the same candidates one shared PreparedFilter costs less.
  const PreparedFilter filter(pos1, affine1, 1, positions2, affines2, n, geometry, config);
  std::vector<std::uint8_t> keep(n, 0);
  for (std::size_t i = 0; i < n; ++i) keep[i] = filter.keeps(0, i) ? 1 : 0;
  return keep;
}

}  // namespace orvane_core::features::feature_match::geometric_filter
