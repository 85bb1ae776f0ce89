/*
 * Traces where the viewing ray of a pixel in one camera lands in the image of a second one, and
 * derives the fundamental matrix and epipoles. plot_epipolar_curve looks for a visible range
 * around the anchor, bisect_boundary walks from it to both ends of the visible stretch, and
 * subdivide_worst_first adds vertices where the curve bends. The search works in log range and the
 * refinement in inverse range, and both test points through EpipolarSearch::visible_pixel. The
 * search state is built per curve and only read, which lets the batch version run curves in
 * parallel. The matrix functions stand apart and take plain matrices.
 */
#include "orvane_core/camera/epipolar_curve.hpp"

#include <tbb/parallel_for.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/eigen_instances.hpp"

namespace orvane_core::camera::epipolar {

using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;

namespace {

constexpr double kLn2 = 0.6931471805599453;
// In natural-log units, so a boundary is located to about 0.1 % of its range.
constexpr double kLogRangeResolution = 0.001;
// Used by the seed search and again by the boundary march, each moving by a factor of 2 per step,
// so each spans a factor of 2^24.
constexpr int kMarchSteps = 24;

double cross2(const Vec2& a, const Vec2& b) { return a[0] * b[1] - a[1] * b[0]; }

std::optional<Mat3> inverse_of(const Mat3& m) {
  const double det = orvane_core_base::geometry::determinant(m);
  if (det == 0.0) return std::nullopt;
  Mat3 adj{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // adj[i][j] is the cofactor of m[j][i].
      const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
      // The cyclic indices already carry the cofactor sign: i = 0, j = 1 gives m[2][1]·m[0][2] −
      // m[2][2]·m[0][1], so no (−1)^(i+j) is needed.
      adj[i][j] = (m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0]) / det;
    }
  return adj;
}

// The last row of Vᵀ of m: its null direction.
Vec3 null_direction(const Mat3& m) {
  Eigen::Matrix3d e;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) e(i, j) = m[i][j];
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(e, Eigen::ComputeFullV);
  // A non-finite input passes through to the result; only a finite matrix with a non-finite V
  // breaks the contract.
  ORVANE_CHECK(svd.matrixV().allFinite() || !e.allFinite(), "SVD failed to compute V^T");
  // Eigen sorts singular values in decreasing order, so column 2 belongs to the smallest.
  const Eigen::Vector3d v = svd.matrixV().col(2);
  return {v(0), v(1), v(2)};
}

}  // namespace

std::optional<Vec2> EpipolarSearch::visible_pixel(double range) const {
  const Vec3 x = c1 + range * d;
  const Vec3 q = pose2.transform_point(x);
  // Cameras look along −Z, so points in front have negative z. The negated form also rejects a
  // NaN.
  if (!(q[2] < 0.0)) return std::nullopt;
  const auto px = camera2->ray_to_pixel(q);
  if (!px) return std::nullopt;
  const double u = (*px)[0], v = (*px)[1];
  // Half-open bounds: u = 0 is inside, u = width2 is not, and a NaN fails.
  if (!(u >= 0.0 && u < width2 && v >= 0.0 && v < height2)) return std::nullopt;
  return px;
}

double bisect_boundary(const EpipolarSearch& search, double s, double step) {
  double a = s;
  double b = 0.0;
  bool found = false;
  for (int i = 1; i <= kMarchSteps; ++i) {
    const double si = s + i * step;
    if (search.visible_pixel(std::exp(si))) {
      // From here on a is the last range seen visible and b, once set, a hidden one; the bisection
      // keeps both properties.
      a = si;
    } else {
      b = si;
      found = true;
      break;
    }
  }
  if (!found) return s + kMarchSteps * step;
  // The bracket may run either way, hence the absolute value. A bracket of ln 2 needs ten
  // halvings: 0.693 / 1024 ≈ 0.0007.
  while (std::abs(b - a) > kLogRangeResolution) {
    const double m = (a + b) / 2.0;
    (search.visible_pixel(std::exp(m)) ? a : b) = m;
  }
  // The visible side is returned, so the caller can project the end point.
  return a;
}

GapRecord eval_gap(const EpipolarSearch& search, const CurveVertex& a, const CurveVertex& b) {
  // Averaging inverse ranges puts the midpoint of ranges 2 and 8 at 1 / 0.3125 = 3.2 rather than
  // 5, nearer the camera where the pixel moves faster.
  const double inv_m = (a.inv_range + b.inv_range) / 2.0;
  const auto m = search.visible_pixel(std::exp(-std::log(inv_m)));
  // Two visible ends do not guarantee a visible midpoint. The default record is invalid, so such a
  // gap is never split.
  if (!m) return {};
  const Vec2 c{b.pixel[0] - a.pixel[0], b.pixel[1] - a.pixel[1]};
  const Vec2 am{(*m)[0] - a.pixel[0], (*m)[1] - a.pixel[1]};
  const double c2 = c[0] * c[0] + c[1] * c[1];
  double e;
  // A chord shorter than 1e-6 pixels has no usable direction and would divide by almost nothing,
  // so the distance from a is measured instead.
  if (c2 < 1e-12) {
    e = am[0] * am[0] + am[1] * am[1];
  } else {
    const double x = cross2(c, am);
    // Squared distance from the chord's line: chord (4, 0) and offset (2, 1) give 4² / 16 = 1.
    e = x * x / c2;
  }
  return {true, inv_m, *m, e};
}

std::vector<Vec2> subdivide_worst_first(const EpipolarSearch& search, const CurveVertex& first,
                                        const CurveVertex& last, const EpipolarCurveOptions& options) {
  const std::size_t n_max = std::max<std::size_t>(options.max_vertices, 2);
  const double tau = options.curvature_tolerance_px > 0.0 ? options.curvature_tolerance_px : 0.0;  // NaN: 0
  const double tau2 = tau * tau;
  std::vector<CurveVertex> vertices;
  std::vector<GapRecord> gaps;
  vertices.reserve(std::min<std::size_t>(n_max, 64));
  gaps.reserve(std::min<std::size_t>(n_max, 64));
  vertices.push_back(first);
  vertices.push_back(last);
  // gaps[i] describes the stretch from vertices[i] to vertices[i + 1], so there is one gap fewer
  // than vertices. Each split below must keep the two lists in step.
  gaps.push_back(eval_gap(search, first, last));
  while (vertices.size() < n_max) {
    // The list size stands for "no gap found". On equal errors the earlier gap wins.
    std::size_t worst = gaps.size();
    for (std::size_t i = 0; i < gaps.size(); ++i)
      if (gaps[i].valid && gaps[i].error > tau2 &&
          (worst == gaps.size() || gaps[i].error > gaps[worst].error))
        worst = i;
    if (worst == gaps.size()) break;
    // Copied out because gaps[worst] is overwritten below; the pixel is reused without another
    // projection.
    const CurveVertex mid{gaps[worst].inv_range, gaps[worst].pixel};
    vertices.insert(vertices.begin() + static_cast<std::ptrdiff_t>(worst) + 1, mid);
    const GapRecord left = eval_gap(search, vertices[worst], mid);
    // The insertion has moved the old right-hand vertex to worst + 2.
    const GapRecord right = eval_gap(search, mid, vertices[worst + 2]);
    gaps[worst] = left;
    gaps.insert(gaps.begin() + static_cast<std::ptrdiff_t>(worst) + 1, right);
  }
  std::vector<Vec2> out;
  out.reserve(vertices.size());
  for (const CurveVertex& v : vertices) out.push_back(v.pixel);
  return out;
}

std::vector<Vec2> plot_epipolar_curve(const Vec2& p1, const CameraIntrinsics& camera1,
                                      const RigidTransform& pose1, const CameraIntrinsics& camera2,
                                      const RigidTransform& pose2, double anchor_range,
                                      const EpipolarCurveOptions& options) {
  const Vec3 c1 = pose1.inverse_translation_origin();
  const Vec3 c2 = pose2.inverse_translation_origin();
  if (orvane_core_base::geometry::norm(c1 - c2) < 1e-9) return {};  // no baseline
  // The transposed world-to-camera rotation turns the camera ray into world axes; a direction
  // needs no translation.
  const Vec3 d = orvane_core_base::geometry::mul(orvane_core_base::geometry::transpose(pose1.to_rotation_matrix()), camera1.pixel_to_ray(p1));
  const EpipolarSearch search{
      c1, d, pose2, &camera2, static_cast<double>(camera2.width), static_cast<double>(camera2.height)};

  const double a = std::abs(anchor_range);
  const double s0 = std::log(a >= 1e-12 ? a : 1e-12);  // also for a NaN anchor
  std::optional<double> start;
  if (search.visible_pixel(std::exp(s0))) start = s0;
  // Tries ever wider ranges, farther before nearer: anchor 5 gives 10, 2.5, 20, 1.25 and so on.
  // The break leaves only the inner loop; the test on start ends the outer one.
  for (int j = 1; j <= kMarchSteps && !start; ++j) {
    for (const double s : {s0 + j * kLn2, s0 - j * kLn2})
      if (search.visible_pixel(std::exp(s))) {
        start = s;
        break;
      }
  }
  if (!start) return {};

  const double s_near = bisect_boundary(search, *start, -kLn2);
  const double s_far = bisect_boundary(search, *start, kLn2);
  const auto p_near = search.visible_pixel(std::exp(s_near));
  if (!p_near) return {};
  // Ends closer than the bisection resolution cannot be told apart, so one vertex stands for both.
  if (std::abs(s_far - s_near) < kLogRangeResolution) return {*p_near};
  const auto p_far = search.visible_pixel(std::exp(s_far));
  if (!p_far) return {*p_near};
  // exp(−s) is the inverse range. Passing the near end first fixes the order of the whole
  // polyline.
  return subdivide_worst_first(search, {std::exp(-s_near), *p_near}, {std::exp(-s_far), *p_far}, options);
}

std::vector<std::vector<Vec2>> plot_epipolar_curves_batch(
    std::span<const Vec2> points1, std::span<const double> anchor_ranges, const CameraIntrinsics& camera1,
    const RigidTransform& pose1, const CameraIntrinsics& camera2, const RigidTransform& pose2,
    const EpipolarCurveOptions& options) {
  ORVANE_CHECK(points1.size() == anchor_ranges.size(), "points1 and anchor_depths must have the same length");
  std::vector<std::vector<Vec2>> out(points1.size());
  // Each task writes only its own slot of the presized vector, so no lock is needed and the input
  // order holds.
  tbb::parallel_for(std::size_t{0}, points1.size(), [&](std::size_t i) {
    out[i] = plot_epipolar_curve(points1[i], camera1, pose1, camera2, pose2, anchor_ranges[i], options);
  });
  return out;
}

std::optional<Mat3> compute_fundamental_matrix(const Mat3& k1, const Mat3& r1, const Vec3& t1, const Mat3& k2,
                                               const Mat3& r2, const Vec3& t2) {
  const auto k2_inv = inverse_of(k2);
  if (!k2_inv) return std::nullopt;
  const auto k1_inv = inverse_of(k1);
  if (!k1_inv) return std::nullopt;
  // Solving x1 = R1·X + t1 for X and inserting it into camera 2's pose gives x2 = r·x1 + t, the
  // motion from camera 1 to camera 2.
  const Mat3 r = orvane_core_base::geometry::mul(r2, orvane_core_base::geometry::transpose(r1));
  const Vec3 t = t2 - orvane_core_base::geometry::mul(r, t1);
  // Cross product as a matrix: tx·v = t × v.
  const Mat3 tx{{{0.0, -t[2], t[1]}, {t[2], 0.0, -t[0]}, {-t[1], t[0], 0.0}}};
  return orvane_core_base::geometry::mul(orvane_core_base::geometry::mul(orvane_core_base::geometry::mul(orvane_core_base::geometry::transpose(*k2_inv), tx), r), *k1_inv);
}

std::optional<std::pair<Vec2, Vec2>> compute_epipole_pair(const Mat3& f) {
  const Vec3 e2 = null_direction(orvane_core_base::geometry::transpose(f));
  // The null vector has unit length, so the limit on its third component does not depend on the
  // scale of f.
  if (std::abs(e2[2]) < 1e-10) return std::nullopt;
  const Vec3 e1 = null_direction(f);
  if (std::abs(e1[2]) < 1e-10) return std::nullopt;
  // Dividing by the third component also cancels the arbitrary sign of a singular vector.
  return std::pair{Vec2{e1[0] / e1[2], e1[1] / e1[2]}, Vec2{e2[0] / e2[2], e2[1] / e2[2]}};
}

}  // namespace orvane_core::camera::epipolar
