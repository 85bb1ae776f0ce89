#include "orvane_core/geometry/pose_refine/pose_refine.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "orvane_core/camera/projection_loops.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/hypot.hpp"
#include "orvane_core_base/numeric/lu.hpp"
#include "orvane_core_base/numeric/simd.hpp"

namespace orvane_core::geometry::pose_refine {

using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;

namespace gp = orvane_core_base::geometry;
using orvane_core::camera::intrinsics::CameraModelKind;

namespace {

constexpr double kNoPixelCost = 1e12;
constexpr double kNoPixelNorm = 1e6;

// The five models whose pixel Jacobian is taken by central differences here.
bool numeric_jacobian(CameraModelKind kind) {
  switch (kind) {
    case CameraModelKind::OpenCvFisheye:
    case CameraModelKind::RadialFisheye:
    case CameraModelKind::ThinPrismFisheye:
    case CameraModelKind::RadTanThinPrismFisheye:
    case CameraModelKind::Equirectangular: return true;
    default: return false;
  }
}

std::size_t saturating_index(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

void check_lengths(std::span<const Pixel> uv, std::span<const Vec3> points) {
  ORVANE_CHECK(uv.size() == points.size(), "pose refinement: uv and points differ in length");
}

// Two doubles operated on lane by lane (SSE2 on x86-64).
using Lanes = double __attribute__((vector_size(16)));


bool same_bits(const RotQuaternion& a, const RotQuaternion& b) {
  const double x[4] = {a.w, a.x, a.y, a.z}, y[4] = {b.w, b.x, b.y, b.z};
  return std::memcmp(x, y, sizeof x) == 0;
}

#pragma GCC push_options
#pragma GCC target("avx2")

// |px − uv| four at a time where all four have a pixel (the scalar form elsewhere); returns how many
// leading entries of `out` it wrote.
std::size_t pixel_distances_avx2(std::span<const std::optional<Pixel>> px, std::span<const Pixel> uv,
                                 std::span<double> out) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  std::size_t i = 0;
  for (; i + 4 <= px.size(); i += 4) {
    if (px[i] && px[i + 1] && px[i + 2] && px[i + 3]) {
      const __m256d du = _mm256_setr_pd((*px[i])[0] - uv[i][0], (*px[i + 1])[0] - uv[i + 1][0],
                                        (*px[i + 2])[0] - uv[i + 2][0], (*px[i + 3])[0] - uv[i + 3][0]);
      const __m256d dv = _mm256_setr_pd((*px[i])[1] - uv[i][1], (*px[i + 1])[1] - uv[i + 1][1],
                                        (*px[i + 2])[1] - uv[i + 2][1], (*px[i + 3])[1] - uv[i + 3][1]);
      if (orvane_core_base::numeric::hypot4(du, dv, sign, out.data() + i)) continue;
    }
    for (std::size_t k = i; k < i + 4; ++k)
      out[k] = px[k] ? orvane_core_base::numeric::hypot((*px[k])[0] - uv[k][0], (*px[k])[1] - uv[k][1])
                     : kNoPixelNorm;
  }
  return i;
}

#pragma GCC pop_options

// The pinhole models whose analytic Jacobian and ray projection have the lane forms below.
bool pinhole_lanes(CameraModelKind kind) {
  return (kind == CameraModelKind::Pinhole || kind == CameraModelKind::SimplePinhole) &&
         orvane_core_base::numeric::simd::cpu_has_avx2();
}

// One subset in structure-of-arrays form, padded to whole blocks of four with copies of its last entry
// (whose lanes are then dropped).
struct SubsetLanes {
  std::vector<double> x, y, z, u, v;
  std::size_t m = 0;
  std::size_t blocks() const { return (m + 3) / 4; }
};

SubsetLanes subset_lanes(std::span<const Vec3> xs, std::span<const Pixel> us) {
  SubsetLanes out;
  out.m = xs.size();
  const std::size_t padded = out.blocks() * 4;
  for (auto* c : {&out.x, &out.y, &out.z, &out.u, &out.v}) c->resize(padded);
  for (std::size_t j = 0; j < padded; ++j) {
    const std::size_t i = std::min(j, out.m - 1);
    out.x[j] = xs[i][0], out.y[j] = xs[i][1], out.z[j] = xs[i][2];
    out.u[j] = us[i][0], out.v[j] = us[i][1];
  }
  return out;
}

// One residual row pair of the Gauss-Newton system: J (2 × 6) and r.
struct RowPair {
  double jr[2][6];
  double r0, r1;
};

#pragma GCC push_options
#pragma GCC target("avx2")

using V4 = double __attribute__((vector_size(32)));

inline V4 splat4(double v) { return V4{v, v, v, v}; }
inline V4 load4(const double* p) {
  V4 r;
  std::memcpy(&r, p, sizeof r);
  return r;
}

// q.rotate_vector(v) lane by lane, with its operations: c = 2·(u × v), then (v + w·c) + u × c.
inline void rotate4(const RotQuaternion& q, V4 vx, V4 vy, V4 vz, V4& rx, V4& ry, V4& rz) {
  const V4 ux = splat4(q.x), uy = splat4(q.y), uz = splat4(q.z), w = splat4(q.w), two = splat4(2.0);
  const V4 c0 = two * (uy * vz - uz * vy);
  const V4 c1 = two * (uz * vx - ux * vz);
  const V4 c2 = two * (ux * vy - uy * vx);
  rx = (vx + w * c0) + (uy * c2 - uz * c1);
  ry = (vy + w * c1) + (uz * c0 - ux * c2);
  rz = (vz + w * c2) + (ux * c1 - uy * c0);
}

// The pinhole form of the subset cost: each lane projects as ray_to_pixel does (no pixel where Z ≥ 0),
// and the terms are added one by one in subset order, as in `cost`.
double pinhole_cost4(const SubsetLanes& s, const orvane_core::camera::intrinsics::FocalPrincipal& k,
                     const RotQuaternion& q, const Vec3& t) {
  const V4 tx = splat4(t[0]), ty = splat4(t[1]), tz = splat4(t[2]);
  const V4 fx = splat4(k.fx), fy = splat4(k.fy), cx = splat4(k.cx), cy = splat4(k.cy);
  const V4 zero = splat4(0.0), none = splat4(kNoPixelCost);
  double total = 0.0;
  alignas(32) double e[4];
  for (std::size_t b = 0; b < s.blocks(); ++b) {
    const std::size_t j = 4 * b;
    V4 X, Y, Z;
    rotate4(q, load4(&s.x[j]), load4(&s.y[j]), load4(&s.z[j]), X, Y, Z);
    X += tx, Y += ty, Z += tz;
    const V4 du = (cx + fx * (X / -Z)) - load4(&s.u[j]);
    const V4 dv = (cy + fy * (-Y / -Z)) - load4(&s.v[j]);
    const V4 term = du * du + dv * dv;
    const auto behind = Z >= zero;  // all ones where the pinhole has no pixel
    const V4 pick = behind ? none : term;
    std::memcpy(e, &pick, sizeof e);
    const std::size_t n = std::min<std::size_t>(4, s.m - j);
    for (std::size_t l = 0; l < n; ++l) total += e[l];
  }
  return total;
}

// residual_norms for the pinhole models, four correspondences at a time: each lane projects as
// ray_to_pixel does and takes the inlined hypot's operations (the library's where a lane is out of its
// range); 1e6 where there is no pixel. Returns how many leading entries it wrote.
std::size_t pinhole_norms4(const orvane_core::camera::intrinsics::FocalPrincipal& k, std::span<const Pixel> uv,
                           std::span<const Vec3> points, const RotQuaternion& q, const Vec3& t,
                           std::span<double> out) {
  const V4 tx = splat4(t[0]), ty = splat4(t[1]), tz = splat4(t[2]);
  const V4 fx = splat4(k.fx), fy = splat4(k.fy), cx = splat4(k.cx), cy = splat4(k.cy);
  const __m256d sign = _mm256_set1_pd(-0.0), zero = _mm256_setzero_pd(), none = _mm256_set1_pd(kNoPixelNorm);
  std::size_t i = 0;
  alignas(32) double d[4];
  for (; i + 4 <= points.size(); i += 4) {
    const Vec3* v = &points[i];
    V4 X, Y, Z;
    rotate4(q, V4{v[0][0], v[1][0], v[2][0], v[3][0]}, V4{v[0][1], v[1][1], v[2][1], v[3][1]},
            V4{v[0][2], v[1][2], v[2][2], v[3][2]}, X, Y, Z);
    X += tx, Y += ty, Z += tz;
    const V4 du = (cx + fx * (X / -Z)) - V4{uv[i][0], uv[i + 1][0], uv[i + 2][0], uv[i + 3][0]};
    const V4 dv = (cy + fy * (-Y / -Z)) - V4{uv[i][1], uv[i + 1][1], uv[i + 2][1], uv[i + 3][1]};
    if (!orvane_core_base::numeric::hypot4(__m256d(du), __m256d(dv), sign, d))
      for (int l = 0; l < 4; ++l) d[l] = orvane_core_base::numeric::hypot(du[l], dv[l]);
    const __m256d behind = _mm256_cmp_pd(__m256d(Z), zero, _CMP_GE_OQ);
    _mm256_storeu_pd(out.data() + i, _mm256_blendv_pd(_mm256_load_pd(d), none, behind));
  }
  return i;
}

// The normal equations H = JᵀJ (upper triangle) and g = Jᵀr of the subset at (q, t) for the pinhole
// models. Each lane takes the analytic pinhole Jacobian's operations, the rows' products and every
// entry's term as the one-point loop writes them, four points at a time; the terms are then turned to
// one register per entry group and added point by point in subset order, so every entry is the same
// sum in the same order. Points without a pixel add nothing.
void pinhole_normal4(const SubsetLanes& s, const orvane_core::camera::intrinsics::FocalPrincipal& k,
                     const RotQuaternion& q, const Vec3& t, double (&h)[6][6], double (&g)[6]) {
  const V4 tx = splat4(t[0]), ty = splat4(t[1]), tz = splat4(t[2]);
  const V4 fx = splat4(k.fx), fy = splat4(k.fy), cx = splat4(k.cx), cy = splat4(k.cy);
  const V4 zero = splat4(0.0), nfy = splat4(-k.fy);
  // Entries in groups of four: the 21 of H's upper triangle row by row, then g's six, then a pad.
  constexpr int kGroups = 7;
  V4 acc[kGroups];
  for (auto& a : acc) a = zero;
  for (std::size_t b = 0; b < s.blocks(); ++b) {
    const std::size_t j = 4 * b;
    V4 x0, x1, x2;
    rotate4(q, load4(&s.x[j]), load4(&s.y[j]), load4(&s.z[j]), x0, x1, x2);
    const V4 X = x0 + tx, Y = x1 + ty, Z = x2 + tz;
    const V4 z2 = Z * Z;
    // The point and Jacobian of the pinhole projection (see camera/projection.cpp).
    const V4 p0 = cx + fx * X / -Z, p1 = cy + fy * Y / Z;
    const V4 jp[2][3] = {{fx / -Z, zero, fx * X / z2}, {zero, fy / Z, nfy * Y / z2}};
    const V4 r0 = p0 - load4(&s.u[j]), r1 = p1 - load4(&s.v[j]);
    V4 jr[2][6];
    for (int row = 0; row < 2; ++row) {
      // J_p·(−[X′]×): column c of −[X′]× is −(e_c × X′) = X′ × e_c.
      jr[row][0] = jp[row][1] * (-x2) + jp[row][2] * x1;
      jr[row][1] = jp[row][0] * x2 + jp[row][2] * (-x0);
      jr[row][2] = jp[row][0] * (-x1) + jp[row][1] * x0;
      jr[row][3] = jp[row][0];
      jr[row][4] = jp[row][1];
      jr[row][5] = jp[row][2];
    }
    V4 term[4 * kGroups];
#pragma GCC unroll 6
    for (int a = 0; a < 6; ++a) {
      const int row = a * 6 - a * (a - 1) / 2;  // where row a of the upper triangle starts
#pragma GCC unroll 6
      for (int c = a; c < 6; ++c) term[row + c - a] = jr[0][c] * jr[0][a] + jr[1][c] * jr[1][a];
    }
#pragma GCC unroll 6
    for (int c = 0; c < 6; ++c) term[21 + c] = jr[0][c] * r0 + jr[1][c] * r1;
    term[27] = zero;
    // The lanes that add: a pixel (not Z ≥ 0) and inside the subset.
    const std::size_t n = std::min<std::size_t>(4, s.m - j);
    const int behind = _mm256_movemask_pd(_mm256_cmp_pd(Z, zero, _CMP_GE_OQ));
    const int adds = ~behind & ((1 << n) - 1);
#pragma GCC unroll 7
    for (int grp = 0; grp < kGroups; ++grp) {
      const __m256d a = term[4 * grp], bq = term[4 * grp + 1], c = term[4 * grp + 2], d = term[4 * grp + 3];
      const __m256d t0 = _mm256_unpacklo_pd(a, bq), t1 = _mm256_unpackhi_pd(a, bq);
      const __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
      const __m256d pt[4] = {_mm256_permute2f128_pd(t0, t2, 0x20), _mm256_permute2f128_pd(t1, t3, 0x20),
                             _mm256_permute2f128_pd(t0, t2, 0x31), _mm256_permute2f128_pd(t1, t3, 0x31)};
      if (adds == 0xF) {
        acc[grp] += V4(pt[0]);
        acc[grp] += V4(pt[1]);
        acc[grp] += V4(pt[2]);
        acc[grp] += V4(pt[3]);
      } else {
#pragma GCC unroll 4
        for (int l = 0; l < 4; ++l)
          if (adds & (1 << l)) acc[grp] += V4(pt[l]);
      }
    }
  }
  double flat[4 * kGroups];
  std::memcpy(flat, acc, sizeof flat);
  int e = 0;
  for (int a = 0; a < 6; ++a)
    for (int c = a; c < 6; ++c) h[a][c] = h[c][a] = flat[e++];
  for (int c = 0; c < 6; ++c) g[c] = flat[e++];
}

#pragma GCC pop_options

}  // namespace

Vec3 quaternion_to_rotation_vector(const RotQuaternion& q) {
  double x = q.x, y = q.y, z = q.z;
  if (q.w < 0.0) x = -x, y = -y, z = -z;
  const double s = std::sqrt(x * x + y * y + z * z);
  if (!(s > 0.0)) return {0.0, 0.0, 0.0};
  const double angle = 2.0 * std::atan2(s, std::fabs(q.w));
  return {angle * (x / s), angle * (y / s), angle * (z / s)};
}

RotQuaternion rotation_vector_to_quaternion(const Vec3& v) {
  const Vec3 h{v[0] / 2.0, v[1] / 2.0, v[2] / 2.0};
  const double hh = gp::dot(h, h);
  if (hh <= 0x1p-104) return RotQuaternion::identity();
  const double len = std::sqrt(hh);
  const double f = std::sin(len) / len;
  return RotQuaternion::unnormalized(std::cos(len), f * h[0], f * h[1], f * h[2]);
}

std::optional<PointJacobian> project_with_jac(const CameraIntrinsics& camera, const Vec3& point, bool analytic) {
  if (analytic) return camera.ray_to_pixel_with_jacobian(point);
  const auto pixel = camera.ray_to_pixel(point);
  if (!pixel) return std::nullopt;
  const double h = 1e-6 * gp::norm(point);
  if (!(h > 0.0) || !std::isfinite(h)) return std::nullopt;
  PointJacobian out{*pixel, {}};
  for (std::size_t k = 0; k < 3; ++k) {
    Vec3 plus = point, minus = point;
    plus[k] += h;
    minus[k] -= h;
    const auto a = camera.ray_to_pixel(plus);
    const auto b = camera.ray_to_pixel(minus);
    if (!a || !b) return std::nullopt;
    out.jacobian[0][k] = ((*a)[0] - (*b)[0]) / (2.0 * h);
    out.jacobian[1][k] = ((*a)[1] - (*b)[1]) / (2.0 * h);
  }
  return out;
}

double quantile(std::span<const double> values, double q) {
  ORVANE_CHECK(q >= 0.0 && q <= 1.0, "quantile: q must lie in [0, 1]");
  if (values.empty()) return 0.0;
  std::vector<double> sorted(values.begin(), values.end());
  // A total order with NaN last, so that the order statistics are well defined; only the one or two
  // that the interpolation reads are placed.
  auto less = [](double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  };
  const double pos = q * static_cast<double>(sorted.size() - 1);
  const std::size_t lo = std::min(saturating_index(std::floor(pos)), sorted.size() - 1);
  const std::size_t hi = std::min(saturating_index(std::ceil(pos)), sorted.size() - 1);
  const auto at_lo = sorted.begin() + static_cast<std::ptrdiff_t>(lo);
  std::nth_element(sorted.begin(), at_lo, sorted.end(), less);
  const double v_lo = *at_lo;
  if (lo == hi) return v_lo;
  const double v_hi = *std::min_element(at_lo + 1, sorted.end(), less);
  return v_lo + (v_hi - v_lo) * (pos - static_cast<double>(lo));
}

double cost(const CameraIntrinsics& camera, std::span<const Pixel> uv, std::span<const Vec3> points,
            std::span<const std::size_t> subset, const RotQuaternion& q, const Vec3& t) {
  check_lengths(uv, points);
  double total = 0.0;
  for (std::size_t i : subset) {
    ORVANE_CHECK(i < points.size(), "pose refinement: subset index past the correspondences");
    const auto px = camera.ray_to_pixel(q.rotate_vector(points[i]) + t);
    if (!px) {
      total += kNoPixelCost;
      continue;
    }
    const double du = (*px)[0] - uv[i][0], dv = (*px)[1] - uv[i][1];
    total += du * du + dv * dv;
  }
  return total;
}

std::vector<double> residual_norms(const CameraIntrinsics& camera, std::span<const Pixel> uv,
                                   std::span<const Vec3> points, const RotQuaternion& q, const Vec3& t) {
  check_lengths(uv, points);
  if (pinhole_lanes(camera.model.kind())) {
    std::vector<double> out(points.size());
    const std::size_t done = pinhole_norms4(camera.model.focal_principal(), uv, points, q, t, out);
    for (std::size_t i = done; i < points.size(); ++i) {
      const auto px = camera.ray_to_pixel(q.rotate_vector(points[i]) + t);
      out[i] = px ? orvane_core_base::numeric::hypot((*px)[0] - uv[i][0], (*px)[1] - uv[i][1]) : kNoPixelNorm;
    }
    return out;
  }
  std::vector<Vec3> xc(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) xc[i] = q.rotate_vector(points[i]) + t;
  std::vector<std::optional<Pixel>> px(points.size());
  camera::intrinsics::ray_to_pixel_each(camera, xc, px);
  std::vector<double> out(points.size());
  const std::size_t done =
      orvane_core_base::numeric::simd::cpu_has_avx2() ? pixel_distances_avx2(px, uv, out) : 0;
  for (std::size_t i = done; i < points.size(); ++i)
    out[i] = px[i] ? orvane_core_base::numeric::hypot((*px[i])[0] - uv[i][0], (*px[i])[1] - uv[i][1])
                   : kNoPixelNorm;
  return out;
}

Pose6 lm_fit(const CameraIntrinsics& camera, std::span<const Pixel> uv, std::span<const Vec3> points,
             std::span<const std::size_t> subset, const Pose6& pose) {
  check_lengths(uv, points);
  if (subset.size() < 3) return pose;
  for (std::size_t i : subset)
    ORVANE_CHECK(i < points.size(), "pose refinement: subset index past the correspondences");
  const bool analytic = !numeric_jacobian(camera.model.kind());
  const std::size_t m = subset.size();
  // The subset's points and pixels side by side, and per-pass buffers, so that every pass projects one
  // contiguous list with the camera model chosen once.
  std::vector<Vec3> xs(m), xr, xc;
  std::vector<Pixel> us(m);
  for (std::size_t j = 0; j < m; ++j) {
    xs[j] = points[subset[j]];
    us[j] = uv[subset[j]];
  }
  // The pinhole models take lane forms of the projections, with the same bits, and need none of the
  // one-point buffers.
  const bool lanes = pinhole_lanes(camera.model.kind());
  const auto k_fp = camera.model.focal_principal();
  const SubsetLanes sl = lanes ? subset_lanes(xs, us) : SubsetLanes{};
  std::vector<std::optional<Pixel>> px;
  std::vector<std::optional<PointJacobian>> pjs;
  std::vector<RowPair> rows;
  if (!lanes) {
    xr.resize(m), xc.resize(m), px.resize(m), pjs.resize(m), rows.resize(m);
  }
  // The same sum, in the same order, as `cost`.
  auto subset_cost = [&](const RotQuaternion& q, const Vec3& t) {
    if (lanes) return pinhole_cost4(sl, k_fp, q, t);
    for (std::size_t j = 0; j < m; ++j) xc[j] = q.rotate_vector(xs[j]) + t;
    camera::intrinsics::ray_to_pixel_each(camera, xc, px);
    double total = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
      if (!px[j]) {
        total += kNoPixelCost;
        continue;
      }
      const double du = (*px[j])[0] - us[j][0], dv = (*px[j])[1] - us[j][1];
      total += du * du + dv * dv;
    }
    return total;
  };
  // The rows of every point with a pixel, in subset order; returns their count.
  auto build_rows = [&](const RotQuaternion& q, const Vec3& t) -> std::size_t {
    for (std::size_t j = 0; j < m; ++j) {
      xr[j] = q.rotate_vector(xs[j]);
      xc[j] = xr[j] + t;
    }
    if (analytic) {
      camera::intrinsics::ray_to_pixel_with_jacobian_each(camera, xc, pjs);
    } else {
      for (std::size_t j = 0; j < m; ++j) pjs[j] = project_with_jac(camera, xc[j], false);
    }
    std::size_t count = 0;
    for (std::size_t j = 0; j < m; ++j) {
      const auto& pj = pjs[j];
      if (!pj) continue;  // (1e6, 0) with a zero Jacobian adds nothing
      const Vec3& x = xr[j];
      RowPair& r = rows[count++];
      r.r0 = pj->point[0] - us[j][0];
      r.r1 = pj->point[1] - us[j][1];
      for (int row = 0; row < 2; ++row) {
        const auto& jp = pj->jacobian[static_cast<std::size_t>(row)];
        // J_p·(−[X′]×): column c of −[X′]× is −(e_c × X′) = X′ × e_c.
        r.jr[row][0] = jp[1] * (-x[2]) + jp[2] * x[1];
        r.jr[row][1] = jp[0] * x[2] + jp[2] * (-x[0]);
        r.jr[row][2] = jp[0] * (-x[1]) + jp[1] * x[0];
        r.jr[row][3] = jp[0];
        r.jr[row][4] = jp[1];
        r.jr[row][5] = jp[2];
      }
    }
    return count;
  };

  RotQuaternion q = rotation_vector_to_quaternion({pose[0], pose[1], pose[2]});
  Vec3 t{pose[3], pose[4], pose[5]};
  double current = subset_cost(q, t);
  double lambda = 1e-3;
  for (int k = 1; k <= 30; ++k) {
    orvane_core_base::numeric::SquareMatrix<6> h{};
    std::array<double, 6> g{};
    if (lanes) {
      double hl[6][6], gl[6];
      pinhole_normal4(sl, k_fp, q, t, hl, gl);
      for (std::size_t a = 0; a < 6; ++a) {
        g[a] = gl[a];
        for (std::size_t b = 0; b < 6; ++b) h[a][b] = hl[a][b];
      }
    } else {
      const std::size_t n_rows = build_rows(q, t);
      // Pairs of entries of H and g are summed side by side; each lane does the scalar sum's operations
      // in the same order, so the bits are those of a one-entry-at-a-time loop. Row a needs the pairs
      // from the one holding the diagonal on; the rest of H is mirrored.
      Lanes hp[6][3] = {};
      Lanes gp[3] = {};
      for (std::size_t j = 0; j < n_rows; ++j) {
        const RowPair& rp = rows[j];
        const double r0 = rp.r0, r1 = rp.r1;
        const auto& jr = rp.jr;
        Lanes j0[3], j1[3];
        std::memcpy(j0, jr[0], sizeof j0);
        std::memcpy(j1, jr[1], sizeof j1);
#pragma GCC unroll 3
        for (int p = 0; p < 3; ++p) gp[p] += j0[p] * r0 + j1[p] * r1;
#pragma GCC unroll 6
        for (int a = 0; a < 6; ++a) {
          const double a0 = jr[0][a], a1 = jr[1][a];
#pragma GCC unroll 3
          for (int p = a / 2; p < 3; ++p) hp[a][p] += j0[p] * a0 + j1[p] * a1;
        }
      }
      for (std::size_t a = 0; a < 6; ++a) {
        g[a] = gp[a / 2][a % 2];
        for (std::size_t b = a; b < 6; ++b) h[a][b] = h[b][a] = hp[a][b / 2][b % 2];
      }
    }
    std::array<double, 6> d;
    for (std::size_t a = 0; a < 6; ++a) d[a] = std::max(h[a][a], 1e-12);
    bool accepted = false;
    bool stop = false;
    for (int attempt = 0; attempt < 12; ++attempt) {
      auto damped = h;
      std::array<double, 6> rhs;
      for (std::size_t a = 0; a < 6; ++a) {
        damped[a][a] += lambda * d[a];
        rhs[a] = -g[a];
      }
      const auto delta = orvane_core_base::numeric::lu_solve<6>(damped, rhs);
      if (!delta) {
        lambda *= 4.0;
        continue;
      }
      const RotQuaternion dq = rotation_vector_to_quaternion({(*delta)[0], (*delta)[1], (*delta)[2]});
      const RotQuaternion q2 = dq * q;
      const Vec3 t2{t[0] + (*delta)[3], t[1] + (*delta)[4], t[2] + (*delta)[5]};
      // A step too small to change a bit of the pose has exactly the current cost, so it is refused
      // without a pass over the subset.
      if (!same_bits(q2, q) || std::memcmp(t2.data(), t.data(), sizeof t) != 0) {
        const double c2 = subset_cost(q2, t2);
        if (c2 < current) {
          q = q2;
          t = t2;
          current = c2;
          lambda = std::max(lambda / 2.0, 1e-12);
          accepted = true;
          break;
        }
      }
      lambda *= 4.0;
      if (lambda > 1e12) {
        stop = true;
        break;
      }
    }
    if (!accepted || stop) break;
  }
  const Vec3 v = quaternion_to_rotation_vector(q);
  return {v[0], v[1], v[2], t[0], t[1], t[2]};
}

RefinedPose refine_absolute_pose(const CameraIntrinsics& camera, std::span<const Pixel> uv,
                                 std::span<const Vec3> points, const RotQuaternion& rotation, const Vec3& translation,
                                 std::size_t trim_rounds, double keep_fraction, double inlier_px) {
  check_lengths(uv, points);
  ORVANE_CHECK(keep_fraction >= 0.0 && keep_fraction <= 1.0, "pose refinement: keep_fraction outside [0, 1]");
  const std::size_t n = points.size();
  const Vec3 v0 = quaternion_to_rotation_vector(rotation);
  Pose6 pose{v0[0], v0[1], v0[2], translation[0], translation[1], translation[2]};
  auto at = [&](const Pose6& p) {
    return residual_norms(camera, uv, points, rotation_vector_to_quaternion({p[0], p[1], p[2]}), {p[3], p[4], p[5]});
  };
  std::vector<std::size_t> kept;
  for (std::size_t round = 0; round < trim_rounds; ++round) {
    const std::vector<double> norms = at(pose);
    const double threshold = quantile(norms, keep_fraction);
    kept.clear();
    for (std::size_t i = 0; i < n; ++i)
      if (norms[i] <= threshold) kept.push_back(i);
    pose = lm_fit(camera, uv, points, kept, pose);
  }
  std::vector<double> norms = at(pose);
  kept.clear();
  for (std::size_t i = 0; i < n; ++i)
    if (norms[i] < inlier_px) kept.push_back(i);
  if (kept.size() >= 6) {
    pose = lm_fit(camera, uv, points, kept, pose);
    norms = at(pose);
  }
  std::size_t inliers = 0;
  for (double v : norms) inliers += v < inlier_px ? 1 : 0;
  RefinedPose out;
  out.rotation = rotation_vector_to_quaternion({pose[0], pose[1], pose[2]});
  out.translation = {pose[3], pose[4], pose[5]};
  out.inlier_fraction = n == 0 ? 0.0 : static_cast<double>(inliers) / static_cast<double>(n);
  return out;
}

}  // namespace orvane_core::geometry::pose_refine
