/*
 * Finds the camera pose p = R·X + t that makes world points X line up with their unit viewing
 * directions. p3p_solve proposes poses from three correspondences, score_pose marks and counts the
 * correspondences within an angular bound, and local_optimize refines a pose over a chosen set of
 * inliers; estimate_absolute_pose runs the search through lo_ransac. Scoring and refinement have
 * vector paths that keep the scalar operations and summation order, so changing one path means
 * changing the others alike. No state is kept between calls.
 */
#include "orvane_core/geometry/absolute_pose/absolute_pose.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

#include <Eigen/Dense>

#include "orvane_core/geometry/cubic_polish.hpp"
#include "orvane_core/geometry/ransac/lo_ransac.hpp"
#include "orvane_core_base/geometry/primitives/polynomial.hpp"
#include "orvane_core_base/numeric/eigen_instances.hpp"
#include "orvane_core_base/numeric/lu.hpp"
#include "orvane_core_base/numeric/simd.hpp"

namespace orvane_core::geometry::absolute_pose {

using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;

namespace {

using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Mat3;
namespace gp = orvane_core_base::geometry;

Eigen::Vector3d ev(const Vec3& v) { return {v[0], v[1], v[2]}; }
Vec3 av(const Eigen::Vector3d& v) { return {v(0), v(1), v(2)}; }

Mat3 from_eigen3(const Eigen::Matrix3d& m) {
  Mat3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = m(i, j);
  return r;
}

bool finite(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// The absolute value of w is taken because q and −q are the same rotation. atan2 keeps tiny angles
// that an arccosine would lose: the cosine of half of 1e-9 already rounds to 1, yet p3p_solve
// compares against 1e-9.
double quaternion_angle_between(const RotQuaternion& a, const RotQuaternion& b) {
  const RotQuaternion rel = a.inverse() * b;
  const double vec = std::sqrt(rel.x * rel.x + rel.y * rel.y + rel.z * rel.z);
  return 2.0 * std::atan2(vec, std::fabs(rel.w));
}

// The pose carrying the camera-frame points onto the world points' frame, or nothing.
std::optional<CameraPose> pose_from_points(const std::array<Eigen::Vector3d, 3>& cam,
                                           const std::array<Vec3, 3>& world) {
  // Least-squares rigid alignment: both triangles are centred, the rotation comes from the
  // singular value decomposition of their 3 × 3 correlation, and the translation then matches the
  // centroids. The result takes world points to camera points, cam = r·world + t.
  const Eigen::Vector3d cp = (cam[0] + cam[1] + cam[2]) / 3.0;
  const Eigen::Vector3d cx = (ev(world[0]) + ev(world[1]) + ev(world[2])) / 3.0;
  Eigen::Matrix3d h = Eigen::Matrix3d::Zero();
  for (std::size_t i = 0; i < 3; ++i) h += (ev(world[i]) - cx) * (cam[i] - cp).transpose();
  if (!h.allFinite()) return std::nullopt;
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Vector3d s = svd.singularValues();
  // Three centred points span at most a plane, so the third singular value is expected to be about
  // zero and is not tested. A tiny second one means the points are nearly on a line, which leaves
  // the turn about that line open. The negated first test also refuses NaN.
  if (!(s(0) > 0.0) || s(1) < 1e-9 * s(0)) return std::nullopt;
  const Eigen::Matrix3d u = svd.matrixU();
  const Eigen::Matrix3d v = svd.matrixV();
  Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
  // Without this sign the product could be a reflection with determinant −1. The flip is put on
  // the smallest singular value, where it costs the alignment least.
  d(2, 2) = (v * u.transpose()).determinant() < 0.0 ? -1.0 : 1.0;
  const Eigen::Matrix3d r = v * d * u.transpose();
  const RotQuaternion q = RotQuaternion::from_rotation_matrix(from_eigen3(r));
  const Eigen::Vector3d t = cp - r * cx;
  if (!std::isfinite(q.w) || !std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z) || !t.allFinite())
    return std::nullopt;
  return CameraPose{q, av(t)};
}


// The quadratic form vᵀ·m·v, which p3p_solve uses to evaluate its distance equations.
double quad(const Eigen::Matrix3d& m, const Eigen::Vector3d& v) { return v.dot(m * v); }

}  // namespace

namespace {

#pragma GCC push_options
#pragma GCC target("avx2")

// The leading whole blocks of four of score_pose, each lane with the scalar test's operations (the
// rotation as rotate_vector takes it); returns how many correspondences it scored.
std::size_t score_pose4(const CameraPose& pose, std::span<const Vec3> bearings, std::span<const Vec3> points,
                        double cos_bound, std::span<std::uint8_t> mask, std::size_t& count) {
  using L4 = double __attribute__((vector_size(32)));
  const RotQuaternion& q = pose.rotation;
  const L4 ux = {q.x, q.x, q.x, q.x}, uy = {q.y, q.y, q.y, q.y}, uz = {q.z, q.z, q.z, q.z};
  const L4 w = {q.w, q.w, q.w, q.w}, two = {2.0, 2.0, 2.0, 2.0};
  const Vec3& t = pose.translation;
  const L4 tx = {t[0], t[0], t[0], t[0]}, ty = {t[1], t[1], t[1], t[1]}, tz = {t[2], t[2], t[2], t[2]};
  const __m256d tiny = _mm256_set1_pd(1e-15), bound = _mm256_set1_pd(cos_bound);
  const __m256d inf = _mm256_set1_pd(INFINITY), sign = _mm256_set1_pd(-0.0);
  std::size_t i = 0;
  // Only whole blocks are taken: with 11 bearings this scores 8 and returns 8, and score_pose then
  // does one pair and one single.
  for (; i + 4 <= bearings.size(); i += 4) {
    const Vec3* v = &points[i];
    const Vec3* b = &bearings[i];
    const L4 vx = {v[0][0], v[1][0], v[2][0], v[3][0]}, vy = {v[0][1], v[1][1], v[2][1], v[3][1]};
    const L4 vz = {v[0][2], v[1][2], v[2][2], v[3][2]};
    // The rotation is v + w·c + u×c with c = 2·(u×v), which presumes a unit quaternion. For a
    // quarter turn about z, u = (0, 0, √½) and w = √½, so v = (1, 0, 0) gives c = (0, √2, 0) and
    // the sum (1, 0, 0) + (0, 1, 0) + (−1, 0, 0) = (0, 1, 0).
    const L4 c0 = two * (uy * vz - uz * vy), c1 = two * (uz * vx - ux * vz), c2 = two * (ux * vy - uy * vx);
    const L4 x = ((vx + w * c0) + (uy * c2 - uz * c1)) + tx;
    const L4 y = ((vy + w * c1) + (uz * c0 - ux * c2)) + ty;
    const L4 z = ((vz + w * c2) + (ux * c1 - uy * c0)) + tz;
    const L4 n = L4(_mm256_sqrt_pd(__m256d((x * x + y * y) + z * z)));
    const L4 bx = {b[0][0], b[1][0], b[2][0], b[3][0]}, by = {b[0][1], b[1][1], b[2][1], b[3][1]};
    const L4 bz = {b[0][2], b[1][2], b[2][2], b[3][2]};
    // The division happens before the length is tested, so a lane with zero length may hold NaN or
    // infinity here; the length tests below turn that lane off.
    const L4 c = (bx * (x / n) + by * (y / n)) + bz * (z / n);
    // Finite (|n| below infinity; NaN fails), at least 1e-15, and within the bound.
    const __m256d ok = _mm256_and_pd(
        _mm256_and_pd(_mm256_cmp_pd(_mm256_andnot_pd(sign, __m256d(n)), inf, _CMP_LT_OQ),
                      _mm256_cmp_pd(__m256d(n), tiny, _CMP_GE_OQ)),
        _mm256_cmp_pd(__m256d(c), bound, _CMP_GE_OQ));
    // Bit k belongs to lane k, so the mask entries come out in correspondence order and the
    // population count is the number of inliers in the block.
    const int bits = _mm256_movemask_pd(ok);
    for (int k = 0; k < 4; ++k) mask[i + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>((bits >> k) & 1);
    count += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(bits)));
  }
  return i;
}

#pragma GCC pop_options

}  // namespace

// Unit bearings against unit-tested transformed points: b·(p/|p|) ≥ cos bound. Four (or two) points at a
// time in lanes, each lane doing the scalar test's operations.
std::size_t score_pose(const CameraPose& pose, std::span<const Vec3> bearings, std::span<const Vec3> points,
                       double cos_bound, std::span<std::uint8_t> mask) {
  using Lanes = double __attribute__((vector_size(16)));
  std::size_t count = 0;
  std::size_t i = 0;
  // The four-lane code reaches its blocks through raw pointers, so it is entered only when points
  // and mask are at least as long as bearings. Otherwise i stays 0 and the loops below do all the
  // work.
  if (orvane_core_base::numeric::simd::cpu_has_avx2() && points.size() >= bearings.size() &&
      mask.size() >= bearings.size())
    i = score_pose4(pose, bearings, points, cos_bound, mask, count);
  for (; i + 2 <= bearings.size(); i += 2) {
    const Vec3 p0 = pose.rotation.rotate_vector(points[i]) + pose.translation;
    const Vec3 p1 = pose.rotation.rotate_vector(points[i + 1]) + pose.translation;
    const Lanes x{p0[0], p1[0]}, y{p0[1], p1[1]}, z{p0[2], p1[2]};
    const Lanes n = _mm_sqrt_pd((x * x + y * y) + z * z);
    const Vec3& b0 = bearings[i];
    const Vec3& b1 = bearings[i + 1];
    const Lanes bx{b0[0], b1[0]}, by{b0[1], b1[1]}, bz{b0[2], b1[2]};
    const Lanes c = (bx * (x / n) + by * (y / n)) + bz * (z / n);
    for (int k = 0; k < 2; ++k) {
      // A NaN length fails isfinite, and a point closer than 1e-15 to the camera centre has no
      // usable direction; both count as outliers.
      const bool in = std::isfinite(n[k]) && n[k] >= 1e-15 && c[k] >= cos_bound;
      mask[i + static_cast<std::size_t>(k)] = in ? 1 : 0;
      count += in ? 1 : 0;
    }
  }
  // At most one correspondence is left after the pairs. Here the length is tested before dividing.
  for (; i < bearings.size(); ++i) {
    const Vec3 p = pose.rotation.rotate_vector(points[i]) + pose.translation;
    const double n = gp::norm(p);
    bool in = false;
    if (std::isfinite(n) && n >= 1e-15) {
      const Vec3 d{p[0] / n, p[1] / n, p[2] / n};
      in = gp::dot(bearings[i], d) >= cos_bound;
    }
    mask[i] = in ? 1 : 0;
    count += in ? 1 : 0;
  }
  return count;
}

namespace {

// Two doubles operated on lane by lane (SSE2 on x86-64): each lane does the scalar operations.
using Lanes2 = double __attribute__((vector_size(16)));

// The four-lane instances pass AVX vectors by value; they are always inlined into AVX2 code, so the
// calling convention the compiler warns about is never used (its note comes at the end of the unit).
#pragma GCC diagnostic ignored "-Wpsabi"

template <class T>
[[gnu::always_inline]] inline T splat(double v) {
  // The branch is chosen at compile time from the type: a plain double, four lanes for a 32-byte
  // vector, or two lanes.
  if constexpr (std::is_same_v<T, double>) {
    return v;
  } else if constexpr (sizeof(T) == 4 * sizeof(double)) {
    return T{v, v, v, v};
  } else {
    return T{v, v};
  }
}

// Three terms summed in index order, and in the order the fixed-size products take for a last row.
template <class T>
[[gnu::always_inline]] inline T sum_in_order(T a0, T a1, T a2) {
  // The grouping matters because floating-point addition is not associative: 1e16, −1e16 and 1
  // give 1 in this order but 0 in that of sum_last_row.
  return (a0 + a1) + a2;
}
template <class T>
[[gnu::always_inline]] inline T sum_last_row(T a0, T a1, T a2) {
  return a0 + (a1 + a2);
}
template <class T>
[[gnu::always_inline]] inline T sum_row(int i, T a0, T a1, T a2) {
  // Rows 0 and 1 add from the left, and row 2 adds its last two terms first.
  return i < 2 ? sum_in_order(a0, a1, a2) : sum_last_row(a0, a1, a2);
}

// One correspondence's Jᵀ·J (upper triangle, row by row) and Jᵀ·r, J the 3×6 derivative of the
// perpendicular residual r = (I − b·bᵀ)·p/|p| in (rotation, translation). Written out entry by entry with
// the operations and summation orders of the fixed-size matrix expressions it stands for, so the sums
// keep their bits; in lanes, for two or four correspondences at once (inlined into each caller, so that
// the four-lane form takes the caller's AVX2 code).
template <class T>
[[gnu::always_inline]] inline void normal_terms(const T (&rx)[3], const T (&p)[3], T len, const T (&b)[3], T (&jtj)[21], T (&jtr)[6]) {
  // The length must be nonzero and b a unit vector, or pb is no projection; local_optimize filters
  // the lengths beforehand.
  const T d[3] = {p[0] / len, p[1] / len, p[2] / len};
  T pb[3][3], dd[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      // pb removes the component along the bearing, and dd the one along the predicted direction.
      // The derivative of p/|p| by p is dd/|p|, so jp = pb·dd/len is the translation half of J.
      pb[r][c] = splat<T>(r == c ? 1.0 : 0.0) - b[r] * b[c];
      dd[r][c] = splat<T>(r == c ? 1.0 : 0.0) - d[r] * d[c];
    }
  T res[3], jp[3][3];
  for (int i = 0; i < 3; ++i) {
    // The residual is zero when the predicted direction lies along the bearing, and its length is
    // the sine of the angle between them.
    res[i] = sum_row(i, pb[i][0] * d[0], pb[i][1] * d[1], pb[i][2] * d[2]);
    for (int k = 0; k < 3; ++k)
      jp[i][k] = sum_row(i, pb[i][0] * dd[0][k], pb[i][1] * dd[1][k], pb[i][2] * dd[2][k]) / len;
  }
  // −[rx]×, signed zeros included.
  const T z = splat<T>(-0.0);
  // A small rotation w applied from the left moves the rotated point by w × rx = −[rx]×·w. It uses
  // rx and not p because the translation is not turned by the update, which matches how
  // local_optimize applies its step.
  const T s[3][3] = {{z, rx[2], -rx[1]}, {-rx[2], z, rx[0]}, {rx[1], -rx[0], z}};
  T j[3][6];
  for (int i = 0; i < 3; ++i)
    for (int c = 0; c < 3; ++c) {
      j[i][c] = sum_in_order(jp[i][0] * s[0][c], jp[i][1] * s[1][c], jp[i][2] * s[2][c]);
      j[i][3 + c] = jp[i][c];
    }
  // The upper triangle of a 6 × 6 matrix has 6 + 5 + 4 + 3 + 2 + 1 = 21 entries. local_optimize
  // unpacks them with the same double loop, so the two orders must stay equal.
  int k = 0;
  for (int a = 0; a < 6; ++a) {
    for (int c = a; c < 6; ++c) jtj[k++] = sum_in_order(j[0][a] * j[0][c], j[1][a] * j[1][c], j[2][a] * j[2][c]);
    jtr[a] = sum_in_order(j[0][a] * res[0], j[1][a] * res[1], j[2][a] * res[2]);
  }
}

// The inputs of one usable correspondence.
struct NormalInput {
  // rx is the rotated point before translation, p the same point after it, b the bearing, and len
  // the norm of p, at least 1e-15.
  Vec3 rx, p, b;
  double len;
};

// Adds the terms of one correspondence, or of two in lanes (first, then second), to the sums.
void add_normal_terms(const NormalInput& e, double (&jtj)[21], double (&jtr)[6]) {
  double t[21], g[6];
  normal_terms<double>({e.rx[0], e.rx[1], e.rx[2]}, {e.p[0], e.p[1], e.p[2]}, e.len, {e.b[0], e.b[1], e.b[2]}, t,
                       g);
  for (int k = 0; k < 21; ++k) jtj[k] += t[k];
  for (int a = 0; a < 6; ++a) jtr[a] += g[a];
}

void add_normal_terms(const NormalInput& e, const NormalInput& f, double (&jtj)[21], double (&jtr)[6]) {
  auto pair = [](double x, double y) { return Lanes2{x, y}; };
  Lanes2 t[21], g[6];
  normal_terms<Lanes2>({pair(e.rx[0], f.rx[0]), pair(e.rx[1], f.rx[1]), pair(e.rx[2], f.rx[2])},
                       {pair(e.p[0], f.p[0]), pair(e.p[1], f.p[1]), pair(e.p[2], f.p[2])}, pair(e.len, f.len),
                       {pair(e.b[0], f.b[0]), pair(e.b[1], f.b[1]), pair(e.b[2], f.b[2])}, t, g);
  // Lane 0 is added in full before lane 1. Adding the two lanes to each other first would round
  // differently from two single additions.
  for (int k = 0; k < 21; ++k) jtj[k] += t[k][0];
  for (int a = 0; a < 6; ++a) jtr[a] += g[a][0];
  for (int k = 0; k < 21; ++k) jtj[k] += t[k][1];
  for (int a = 0; a < 6; ++a) jtr[a] += g[a][1];
}

#pragma GCC push_options
#pragma GCC target("avx2")

using Lanes4 = double __attribute__((vector_size(32)));

// The terms of four correspondences in lanes, added to the sums in their order.
void add_normal_terms4(const NormalInput (&e)[4], double (&jtj)[21], double (&jtr)[6]) {
  Lanes4 rx[3], p[3], b[3];
  // Turns four records into one vector per coordinate, with record l in lane l.
  for (int c = 0; c < 3; ++c) {
    const auto i = static_cast<std::size_t>(c);
    rx[c] = Lanes4{e[0].rx[i], e[1].rx[i], e[2].rx[i], e[3].rx[i]};
    p[c] = Lanes4{e[0].p[i], e[1].p[i], e[2].p[i], e[3].p[i]};
    b[c] = Lanes4{e[0].b[i], e[1].b[i], e[2].b[i], e[3].b[i]};
  }
  const Lanes4 len{e[0].len, e[1].len, e[2].len, e[3].len};
  Lanes4 t[21], g[6];
  normal_terms<Lanes4>(rx, p, len, b, t, g);
  // The lanes go into the sums one after another, which gives the same rounding as four single
  // calls in inlier order.
  for (int l = 0; l < 4; ++l) {
    for (int k = 0; k < 21; ++k) jtj[k] += t[k][l];
    for (int a = 0; a < 6; ++a) jtr[a] += g[a][l];
  }
}

#pragma GCC pop_options

}  // namespace

// Gauss–Newton on the part of each predicted direction perpendicular to its bearing.
CameraPose local_optimize(const CameraPose& start, std::span<const Vec3> bearings, std::span<const Vec3> points,
                          std::span<const std::size_t> inliers) {
  // Each step sums the normal equations over the inliers at the current pose, solves them for six
  // unknowns (rotation first, then translation) and applies the negated solution. It stops after
  // ten steps, on a negligible update, when no inlier is usable, or when the solve fails; in the
  // last two cases the pose reached so far is returned.
  CameraPose pose = start;
  const bool wide = orvane_core_base::numeric::simd::cpu_has_avx2();
  for (int step = 0; step < 10; ++step) {
    double jtj_sum[21] = {};
    double jtr_sum[6] = {};
    std::size_t usable = 0;
    // Terms are added per correspondence in inlier order, four (or two) at a time in lanes.
    NormalInput pending[4]{};
    const std::size_t width = wide ? 4 : 2;
    for (std::size_t i : inliers) {
      const Vec3 rx = pose.rotation.rotate_vector(points[i]);
      const Vec3 p = rx + pose.translation;
      const double len = ev(p).norm();
      // Written as a negation so that a NaN length is skipped too. A skipped point takes no slot
      // in pending, so the batches hold consecutive usable inliers.
      if (!(len >= 1e-15)) continue;
      pending[usable++ % width] = NormalInput{rx, p, bearings[i], len};
      if (usable % width != 0) continue;
      if (wide)
        add_normal_terms4(pending, jtj_sum, jtr_sum);
      else
        add_normal_terms(pending[0], pending[1], jtj_sum, jtr_sum);
    }
    // With 7 usable inliers and width 4, one batch is done and 3 remain: entries 0 and 1 go as a
    // pair, entry 2 alone. Entries from left onward belong to the previous batch and must not be
    // read.
    const std::size_t left = usable % width;
    if (left >= 2) add_normal_terms(pending[0], pending[1], jtj_sum, jtr_sum);
    if (left % 2 == 1) add_normal_terms(pending[left - 1], jtj_sum, jtr_sum);
    orvane_core_base::numeric::SquareMatrix<6> jtj{};
    std::array<double, 6> jtr{};
    std::size_t k = 0;
    for (std::size_t a = 0; a < 6; ++a) {
      jtr[a] = jtr_sum[a];
      // Fills both triangles from the packed upper one; k advances with c in the order
      // normal_terms wrote.
      for (std::size_t c = a; c < 6; ++c, ++k) jtj[a][c] = jtj[c][a] = jtj_sum[k];
    }
    if (usable == 0) break;
    // The small diagonal term keeps the system solvable when the inliers leave some direction
    // undetermined, for instance with too few of them.
    for (std::size_t a = 0; a < 6; ++a) jtj[a][a] += 1e-12;
    const auto delta = orvane_core_base::numeric::lu_solve<6>(jtj, jtr);
    if (!delta) break;
    const Eigen::Vector3d dw{(*delta)[0], (*delta)[1], (*delta)[2]};
    const Eigen::Vector3d dt{(*delta)[3], (*delta)[4], (*delta)[5]};
    const Eigen::Vector3d half = dw / 2.0;
    RotQuaternion dq;
    // The threshold is (2^-52)², so half the angle must exceed 2^-52. This keeps the division by
    // the angle away from zero; below it dq keeps its default-constructed value.
    if (half.squaredNorm() > 0x1p-104) {
      const double angle = dw.norm();
      // The system was solved for JᵀJ·δ = Jᵀr without a minus sign, so the step is −δ: the axis is
      // negated here and dt is subtracted below.
      const Eigen::Vector3d axis = -dw / angle;
      const double s = std::sin(angle / 2.0);
      dq = RotQuaternion::unnormalized(std::cos(angle / 2.0), s * axis(0), s * axis(1), s * axis(2));
    }
    // The increment multiplies from the left because the rotation derivative was taken that way;
    // on the right it would turn about the wrong axes.
    pose.rotation = dq * pose.rotation;
    pose.translation = pose.translation - av(dt);
    if (dw.norm() < 1e-12 && dt.norm() < 1e-12) break;
  }
  return pose;
}

std::vector<CameraPose> p3p_solve(const std::array<Vec3, 3>& bearings, const std::array<Vec3, 3>& points) {
  // Finds the three depths along the bearings that reproduce the distances between the world
  // points, then aligns the resulting camera-frame triangle with the world one. Non-finite or
  // degenerate input gives an empty result, and several poses can fit the same three
  // correspondences.
  std::vector<CameraPose> poses;
  for (std::size_t i = 0; i < 3; ++i)
    if (!finite(bearings[i]) || !finite(points[i])) return poses;
  std::array<Eigen::Vector3d, 3> y;
  for (std::size_t i = 0; i < 3; ++i) {
    const double n = gp::norm(bearings[i]);
    if (!(n >= 1e-12)) return poses;
    y[i] = ev(bearings[i]) / n;
  }
  const Eigen::Vector3d x1 = ev(points[0]), x2 = ev(points[1]), x3 = ev(points[2]);
  const double a12 = (x1 - x2).squaredNorm(), a13 = (x1 - x3).squaredNorm(), a23 = (x2 - x3).squaredNorm();
  // These are squared distances, so 1e-18 refuses points closer than 1e-9 to each other.
  if (a12 < 1e-18 || a13 < 1e-18 || a23 < 1e-18) return poses;
  const double b12 = y[0].dot(y[1]), b13 = y[0].dot(y[2]), b23 = y[1].dot(y[2]);
  // Parallel or opposite bearings give a cosine of ±1 and leave the triangle undetermined.
  for (double b : {b12, b13, b23})
    if (std::fabs(std::fabs(b) - 1.0) < 1e-12) return poses;

  // With depths λ, the law of cosines reads λᵀ·m12·λ = λ0² + λ1² − 2·b12·λ0·λ1 = a12, and likewise
  // for m13 and m23.
  Eigen::Matrix3d m12 = Eigen::Matrix3d::Zero(), m13 = Eigen::Matrix3d::Zero(), m23 = Eigen::Matrix3d::Zero();
  m12(0, 0) = m12(1, 1) = 1.0;
  m12(0, 1) = m12(1, 0) = -b12;
  m13(0, 0) = m13(2, 2) = 1.0;
  m13(0, 2) = m13(2, 0) = -b13;
  m23(1, 1) = m23(2, 2) = 1.0;
  m23(1, 2) = m23(2, 1) = -b23;
  // Combining two distance equations cancels their right-hand sides: λᵀ·d1·λ = a23·a12 − a12·a23 =
  // 0. The depths are then fixed only up to a common scale, which is restored further down.
  const Eigen::Matrix3d d1 = a23 * m12 - a12 * m23;
  const Eigen::Matrix3d d2 = a23 * m13 - a13 * m23;

  const auto c = detail::det_pencil(d1, d2);
  const gp::PolynomialRoots roots = gp::solve_cubic(c[0], c[1], c[2], c[3]);
  for (double root : roots) {
    const double gamma = detail::polish_cubic_root(c, root);
    // The true depths also satisfy any combination of d1 and d2. At a root of the cubic the
    // combination is singular and can split into two planes, which replaces a pair of quadratics
    // by simpler steps.
    const Eigen::Matrix3d d0 = d1 + gamma * d2;
    if (!d0.allFinite()) continue;
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(d0);
    if (eig.info() != Eigen::Success) continue;
    std::array<int, 3> order{0, 1, 2};
    const Eigen::Vector3d values = eig.eigenvalues();
    // Ordering by magnitude puts the eigenvalue that should be zero last. The first two must have
    // opposite signs, or the form has no pair of real planes.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return std::fabs(values(a)) > std::fabs(values(b)); });
    const double sa = values(order[0]), sb = values(order[1]);
    if (!(std::fabs(sa) >= 1e-15) || !(sa * sb < 0.0)) continue;
    // In the eigenbasis the form is sa·α² + sb·β² = 0, so α = ±s·β. With sa = 4 and sb = −1, s =
    // 0.5 and 4 · 0.25 − 1 = 0.
    const double s = std::sqrt(-sb / sa);
    if (!std::isfinite(s)) continue;
    const Eigen::Vector3d ea = eig.eigenvectors().col(order[0]);
    const Eigen::Vector3d eb = eig.eigenvectors().col(order[1]);
    const Eigen::Vector3d ec = eig.eigenvectors().col(order[2]);
    // Each sign gives one plane, spanned by w and the near-null eigenvector u.
    for (double sign : {1.0, -1.0}) {
      const Eigen::Vector3d w = sign * s * ea + eb;
      const Eigen::Vector3d& u = ec;
      // Putting w + x·u into d1 gives qc·x² + 2·qb·x + qa = 0; x·w + u gives the same equation
      // with qa and qc exchanged.
      const double qa = w.dot(d1 * w), qb = w.dot(d1 * u), qc = u.dot(d1 * u);
      std::vector<Eigen::Vector3d> lambdas;
      if (std::fabs(qc) <= std::fabs(qa)) {
        for (double x : gp::solve_quadratic(qc, 2.0 * qb, qa)) lambdas.push_back(w + x * u);
      } else {
        for (double x : gp::solve_quadratic(qa, 2.0 * qb, qc)) lambdas.push_back(x * w + u);
      }
      for (Eigen::Vector3d lambda : lambdas) {
        if (!lambda.allFinite() || lambda.norm() < 1e-15) continue;
        // Of the three distance equations, the one with the largest form value sets the scale,
        // which avoids dividing by a nearly cancelled number. With a = 4 and f = 0.25 the ratio is
        // 16 and the depths are multiplied by 4.
        double f = quad(m12, lambda), a = a12;
        const double f13 = quad(m13, lambda), f23 = quad(m23, lambda);
        if (std::fabs(f13) >= std::fabs(f)) f = f13, a = a13;
        if (std::fabs(f23) >= std::fabs(f)) f = f23, a = a23;
        if (std::fabs(f) < 1e-12) continue;
        const double ratio = a / f;
        if (!(ratio > 0.0) || !std::isfinite(ratio)) continue;
        double scale = std::sqrt(ratio);
        // λ and −λ solve the same scale-free equations, so an all-negative triple is flipped.
        // Mixed signs or a zero depth would put a point behind or at the camera centre and are
        // dropped.
        const bool positive = lambda(0) > 0 && lambda(1) > 0 && lambda(2) > 0;
        const bool negative = lambda(0) < 0 && lambda(1) < 0 && lambda(2) < 0;
        if (negative) scale = -scale;
        else if (!positive) continue;
        lambda *= scale;
        if (!lambda.allFinite()) continue;
        const std::array<Eigen::Vector3d, 3> cam{lambda(0) * y[0], lambda(1) * y[1], lambda(2) * y[2]};
        const auto pose = pose_from_points(cam, points);
        if (!pose) continue;
        // A double root or nearly coinciding planes can lead to the same pose twice, so a pose
        // within 1e-9 of an earlier one in both angle and translation is left out.
        bool duplicate = false;
        for (const CameraPose& other : poses) {
          if (quaternion_angle_between(other.rotation, pose->rotation) < 1e-9 &&
              gp::norm(other.translation - pose->translation) < 1e-9)
            duplicate = true;
        }
        if (!duplicate) poses.push_back(*pose);
      }
    }
    // The planes from one singular combination already contain all common solutions, so further
    // roots would only repeat them. The next root is tried only when this one gave no pose.
    if (!poses.empty()) break;
  }
  return poses;
}

std::optional<AbsolutePoseEstimate> estimate_absolute_pose(std::span<const Vec3> bearings,
                                                           std::span<const Vec3> points,
                                                           const AbsolutePoseOptions& options) {
  // The search loop is passed in as a callable that takes the solve, score and refit steps by
  // reference and forwards them to lo_ransac.
  return estimate_absolute_pose_with(bearings, points, options,
                                     [](std::size_t n, const ransac::LoRansacSettings& settings, auto& solve,
                                        auto& score, auto& refit) {
                                       return ransac::lo_ransac<CameraPose>(n, settings, solve, score, refit);
                                     });
}

}  // namespace orvane_core::geometry::absolute_pose
