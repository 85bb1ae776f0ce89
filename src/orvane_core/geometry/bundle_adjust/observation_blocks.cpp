/*
 * Turns one observation into a robustly weighted residual of two components and its derivatives by
 * lens, pose and point, the lens and pose ones tagged with their global columns.
 * observation_blocks_into is the defining scalar form; observation_blocks_of walks a list, gathers
 * runs of four entries of one lane_kind for blocks4 and sends the rest through the scalar form.
 * The two paths must keep the same operations in the same order, so a change to a formula in one
 * has to be made in the other. On request both also write the point-by-camera coupling rows, with
 * frozen columns zeroed.
 */
#include "orvane_core/geometry/bundle_adjust/observation_blocks.hpp"

#include <cmath>

#include "orvane_core/camera/distortion/bspline.hpp"
#include "orvane_core/camera/pinhole_jacobian.hpp"
#include "orvane_core/geometry/bundle_adjust/row_lanes.hpp"
#include "orvane_core/geometry/pose_refine/pose_refine.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"

#include <immintrin.h>

namespace orvane_core::geometry::bundle_adjust {

using camera::Mat2x3;
using camera::intrinsics::CameraModelKind;
using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::mul;
using orvane_core_base::geometry::transpose;
using namespace orvane_core_base::geometry::vec_ops;

// A kind that is not listed counts as analytic, so a new model without an analytic Jacobian has to
// be added to the cases that return false.
bool analytic_jacobian_model(const CameraIntrinsics& camera) {
  switch (camera.model.kind()) {
    case CameraModelKind::OpenCvFisheye:
    case CameraModelKind::RadialFisheye:
    case CameraModelKind::ThinPrismFisheye:
    case CameraModelKind::RadTanThinPrismFisheye:
    case CameraModelKind::Equirectangular:
      return false;
    default:
      return true;
  }
}

namespace {

bool finite3(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// J·v for a 2×3 J.
std::array<double, 2> jv(const Mat2x3& j, const Vec3& v) {
  return {j[0][0] * v[0] + j[0][1] * v[1] + j[0][2] * v[2], j[1][0] * v[0] + j[1][1] * v[1] + j[1][2] * v[2]};
}

// J·M for a 2×3 J and a 3×3 M.
Mat2x3 jm(const Mat2x3& j, const Mat3& m) {
  Mat2x3 r{};
  for (int a = 0; a < 2; ++a)
    for (int c = 0; c < 3; ++c) r[a][c] = j[a][0] * m[0][c] + j[a][1] * m[1][c] + j[a][2] * m[2][c];
  return r;
}

// −[a]×: the derivative of ω × a with respect to ω.
Mat3 neg_cross(const Vec3& a) { return {{{0.0, a[2], -a[1]}, {-a[2], 0.0, a[0]}, {a[1], -a[0], 0.0}}}; }

std::array<double, 2> col(const Mat2x3& j, int c) { return {j[0][c], j[1][c]}; }

// A released spline's columns of an observation at (x, y, z), rr its distance from the axis (not 0):
// put(k, its lens column past the first, ∂x, ∂y) for each of the four basis entries of its span from
// the third lens column on.
template <class Put>
[[gnu::always_inline]] inline void spline_columns(const LinLens& lens, double rr, double x, double y, double z,
                                                  const Put& put) {
  // The camera looks along −z, so a point in front has z < 0 and −z is its depth. The curve's
  // argument is the slope r/−z for a pinhole base and the angle from the axis otherwise.
  const double tau = lens.pinhole_domain ? rr / (-z) : std::atan2(rr, -z);
  const auto b = camera::distortion::bspline::basis_at(lens.spline_count, lens.spline_max, tau);
  // Beyond spline_max each basis entry runs on along its slope; up to it delta is 0 and the plain
  // value is used.
  const double delta = std::max(tau - lens.spline_max, 0.0);
  for (std::size_t k = 0; k < 4; ++k) {
    const std::size_t cp = b.span + k;
    // The first two control points have no column: a span of 0 yields only k = 2 and 3, and cp = 2
    // lands two past the lens's first column.
    if (cp < 2) continue;
    const double s = lens.focal * (b.values[k] + delta * b.derivatives[k]);
    put(k, static_cast<std::uint32_t>(cp), s * x / rr, -s * y / rr);
  }
}

}  // namespace

template <std::size_t N>
void observation_blocks_into(const LinContext& ctx, std::size_t observation, std::size_t image,
                             std::size_t point, double c2, ObsBlocks<N>& out) {
  static_assert(N == 8 || N == 12);
  // Lens columns come first, 2 or 6 of them, then six for the pose: rotation at kPose to kPose + 2
  // and translation at kPose + 3 to kPose + 5.
  constexpr std::size_t kPose = N - 6;
  ORVANE_CHECK(image < ctx.rotations.size() && image < ctx.slot_camera.size(), "image slot out of range");
  ORVANE_CHECK(ctx.rotation_matrices.empty() || ctx.rotation_matrices.size() == ctx.rotations.size(),
               "rotation matrices must have one entry per image slot");
  ORVANE_CHECK(point < ctx.values.size(), "point slot out of range");
  ORVANE_CHECK(observation < ctx.uv.size(), "observation out of range");
  ORVANE_CHECK(ctx.slot_camera[image] < ctx.lenses.size(), "camera out of range");
  const LinLens& lens = ctx.lenses[ctx.slot_camera[image]];
  // A fresh block, but the extras keep their storage.
  out.extras.clear();
  // Everything starts at zero because the branches below write just the columns that apply; a held
  // point or a fixed focal length relies on it.
  out.residual = {};
  out.camera = {};
  out.point_block = {};
  out.point = static_cast<std::uint32_t>(point);
  const auto l = static_cast<std::uint32_t>(lens.lens_column);
  out.columns[0] = l;
  // Slots that get no column of their own point at l + 1 with zero derivatives, so they stay valid
  // indices and add nothing there.
  for (std::size_t k = 1; k < kPose; ++k) out.columns[k] = l + 1;
  const auto pose0 = static_cast<std::uint32_t>(ctx.first_pose_column + 6 * image);
  for (std::size_t k = 0; k < 6; ++k) out.columns[kPose + k] = pose0 + static_cast<std::uint32_t>(k);

  const Vec3& p = ctx.values[point];
  const RotQuaternion& q = ctx.rotations[image];
  const Vec3& t = ctx.translations[image];
  const bool inv = !ctx.anchored.empty() && ctx.anchored[point];
  const bool dir = ctx.direction[point] != 0;
  const bool held = ctx.held[point] != 0;
  const DistanceOrigin* origin =
      (!ctx.origins.empty() && ctx.origins[point]) ? &*ctx.origins[point] : nullptr;
  const double rho = inv ? ctx.inv_depth[point] : 0.0;

  Vec3 a{}, xc{};
  // The point is anchor + p/ρ, here scaled by ρ: xc = R·(p + ρ·anchor) + ρ·t. Scaling by a
  // positive factor leaves the projection alone, and ρ = 0 turns into the pure direction R·p
  // without a division.
  if (inv) {
    a = q.rotate_vector(p + rho * ctx.anchors[point]);
    xc = a + rho * t;
  } else {
    a = q.rotate_vector(p);
    xc = dir ? a : a + t;
  }
  // Kept when the point is not finite or cannot be projected; the columns are then all zero, so
  // the observation adds cost but no direction to move in.
  std::array<double, 2> e{kInvalidNorm, 0.0};
  // Inlined at each of its calls below, so that an inline projection's pixel and Jacobian stay in registers.
  auto blocks = [&](const Mat2x3& j, const Pixel& px) __attribute__((always_inline)) {
    const Pixel& obs = ctx.uv[observation];
    e = {px[0] - obs[0], px[1] - obs[1]};
    // The offset from the principal point is proportional to the focal length: px = 500, cx = 320
    // and focal 600 give 0.3 pixels per unit.
    if (lens.opt_f) out.camera[0] = {(px[0] - lens.cx) / lens.focal, (px[1] - lens.cy) / lens.focal};
    // Only the k1 and spline columns read the radius.
    const double rr = (lens.opt_k1 || (N == 12 && lens.opt_bspline)) ? std::hypot(xc[0], -xc[1]) : 0.0;
    // The k1 term shifts the pixel outward by focal·θ³ per unit. The outward direction is
    // undefined on the axis, where the column stays zero.
    if (lens.opt_k1 && rr != 0.0) {
      const double th = std::atan2(rr, -xc[2]);
      const double s = lens.focal * th * th * th / rr;
      out.camera[1] = {s * xc[0], -s * xc[1]};
    }
    if constexpr (N == 12) {
      if (lens.opt_bspline && rr != 0.0)
        spline_columns(lens, rr, xc[0], xc[1], xc[2], [&](std::size_t k, std::uint32_t cp, double dx, double dy) {
          out.camera[2 + k] = {dx, dy};
          out.columns[2 + k] = l + cp;
        });
    }
    // The pose rotation is perturbed from the left, so a small ω moves the rotated point by ω × a.
    // This uses a and not xc, as the translation is added after the rotation.
    const Mat2x3 jr = jm(j, neg_cross(a));
    for (int k = 0; k < 3; ++k) out.camera[kPose + k] = col(jr, k);
    const Mat3 r = ctx.rotation_matrices.empty() ? q.to_rotation_matrix() : ctx.rotation_matrices[image];
    const Mat2x3 jR = jm(j, r);
    if (inv) {
      // xc contains ρ·t, hence the factor ρ on the translation columns.
      for (int k = 0; k < 3; ++k) out.camera[kPose + 3 + k] = {rho * j[0][k], rho * j[1][k]};
      const auto& [b1, b2] = ctx.tangents[point];
      // Two steps along the tangents move the direction, and the third column is the derivative by
      // ρ, R·anchor + t.
      out.point_block[0] = jv(jR, b1);
      out.point_block[1] = jv(jR, b2);
      out.point_block[2] = jv(j, mul(r, ctx.anchors[point]) + t);
    } else if (dir) {
      // A direction has no translation and no depth, so those columns stay zero.
      if (!held) {
        const auto& [b1, b2] = ctx.tangents[point];
        out.point_block[0] = jv(jR, b1);
        out.point_block[1] = jv(jR, b2);
      }
    } else if (origin) {
      for (int k = 0; k < 3; ++k) out.camera[kPose + 3 + k] = col(j, k);
      const auto& [b1, b2] = ctx.tangents[point];
      const auto d1 = jv(jR, b1), d2 = jv(jR, b2);
      out.point_block[0] = {origin->distance * d1[0], origin->distance * d1[1]};
      out.point_block[1] = {origin->distance * d2[0], origin->distance * d2[1]};
      // Here the point lies at a fixed distance from an origin that moves with the listed cameras.
      // The centre −Rjᵀ·tj changes by −Rjᵀ per step in tj and by Rjᵀ·(−[tj]×) per left rotation
      // step, each scaled by weight and carried through J·R.
      for (std::uint32_t js : origin->slots) {
        const Mat3 rjt = transpose(ctx.rotation_matrices.empty() ? ctx.rotations[js].to_rotation_matrix()
                                                                 : ctx.rotation_matrices[js]);
        const Mat2x3 base = jm(jR, rjt);                               // J·R·Rjᵀ
        const Mat2x3 rot = jm(base, neg_cross(ctx.translations[js]));  // J·R·Rjᵀ·(−[tj]×)
        const auto c0 = static_cast<std::uint32_t>(ctx.first_pose_column + 6 * js);
        for (int k = 0; k < 3; ++k)
          out.extras.push_back(
              {c0 + static_cast<std::uint32_t>(k), origin->weight * rot[0][k], origin->weight * rot[1][k]});
        for (int k = 0; k < 3; ++k)
          out.extras.push_back({c0 + 3 + static_cast<std::uint32_t>(k), -origin->weight * base[0][k],
                                -origin->weight * base[1][k]});
      }
    } else {
      for (int k = 0; k < 3; ++k) out.camera[kPose + 3 + k] = col(j, k);
      // A held point still constrains the pose; only its own columns stay zero.
      if (!held)
        for (int k = 0; k < 3; ++k) out.point_block[k] = col(jR, k);
    }
  };
  if (finite3(p)) {
    namespace ci = camera::intrinsics;
    const InlineLens& view = lens.projection;
    if (view.projection == LinProjection::pinhole) {
      if (const auto pj = ci::pinhole_jacobian(view.principal, xc)) blocks(pj->jacobian, pj->point);
    } else if (view.projection == LinProjection::spline_pinhole) {
      const auto pj = ci::spline_pinhole_jacobian(
          view.principal, xc, [&](double r) { return camera::distortion::bspline::table_delta_and_deriv(view.spline, r); });
      if (pj) blocks(pj->jacobian, pj->point);
    } else if (const auto pj = pose_refine::project_with_jac(*lens.camera, xc, lens.analytic_jacobian)) {
      blocks(pj->jacobian, pj->point);
    }
  }
  // Each pixel component has its own soft-L1 weight with s = 1 + e²/c2. Residual times column
  // carries s^(1/4)·s^(−3/4) = 1/√s, the loss's slope factor, and a column squared carries
  // s^(−3/2), its curvature. For e² = 15·c2, s is 16, the residual is scaled by 2 and the columns
  // by 0.125.
  for (int c = 0; c < 2; ++c) {
    // s^(1/4) by two square roots and s^(−3/4) as s^(1/4)/s: a few times cheaper than two powers.
    const double s = 1.0 + e[c] * e[c] / c2;
    const double q = std::sqrt(std::sqrt(s));
    const double w = q / s;
    out.residual[c] = e[c] * q;
    for (auto& column : out.camera) column[c] *= w;
    for (auto& column : out.point_block) column[c] *= w;
    for (auto& x : out.extras) (c == 0 ? x.dx : x.dy) *= w;
  }
}

template <std::size_t N>
ObsBlocks<N> observation_blocks(const LinContext& ctx, std::size_t observation, std::size_t image,
                                std::size_t point, double c2) {
  ObsBlocks<N> out;
  observation_blocks_into<N>(ctx, observation, image, point, c2, out);
  return out;
}

namespace {

// Which of observation_blocks_into's paths the lanes below take for this entry: a finite point (free or
// in inverse depth; no direction, range or hold) through an inline pinhole whose k1 stays. 0: another.
// A spline pinhole's lanes add 2.
enum LaneKind : int { kNoLanes = 0, kPlainLanes = 1, kInverseLanes = 2, kSplineLanes = 2 };

// The bounds tests come first because the lookups below use those indices. The rotation matrices
// must be cached, since blocks4 reads them and does not form them itself.
LaneKind lane_kind(const LinContext& ctx, const CostEntry& e) {
  if (e.image_slot >= ctx.rotations.size() || e.image_slot >= ctx.slot_camera.size() ||
      e.point_slot >= ctx.values.size() || e.observation >= ctx.uv.size() ||
      ctx.slot_camera[e.image_slot] >= ctx.lenses.size() || ctx.rotation_matrices.size() != ctx.rotations.size())
    return kNoLanes;                   // the scalar form says what is wrong
  const LinLens& lens = ctx.lenses[ctx.slot_camera[e.image_slot]];
  const std::size_t j = e.point_slot;
  const LinProjection how = lens.projection.projection;
  if ((how != LinProjection::pinhole && how != LinProjection::spline_pinhole) || lens.opt_k1 || ctx.held[j] != 0 ||
      (!ctx.origins.empty() && ctx.origins[j]) || !finite3(ctx.values[j]))
    return kNoLanes;
  // Plain and inverse are 1 and 2, and a spline makes them 3 and 4, so the returned values stay
  // distinct although two names share 2.
  const int spline = how == LinProjection::spline_pinhole ? kSplineLanes : 0;
  if (!ctx.anchored.empty() && ctx.anchored[j]) return LaneKind(kInverseLanes + spline);
  return ctx.direction[j] == 0 ? LaneKind(kPlainLanes + spline) : kNoLanes;
}

// The rows of a frozen column zero, in each of `n` blocks' rows (3·N doubles apart).
template <std::size_t N>
void zero_frozen_rows(const ObsBlocks<N>* const* blocks, std::size_t n, double* rows, const std::uint8_t* frozen) {
  // Blocks store lens columns first, rows store the six pose columns first: with N = 8, block
  // column 1 is row place 7 and block column 2 is row place 0. frozen is indexed by global column.
  constexpr std::size_t kPose = N - 6;
  for (std::size_t i = 0; i < n; ++i, rows += 3 * N)
    for (std::size_t a = 0; a < N; ++a)
      if (frozen[blocks[i]->columns[a]])
        for (std::size_t x = 0; x < 3; ++x) rows[N * x + (a < kPose ? 6 + a : a - kPose)] = 0.0;
}

// One block's coupling rows, as observation_blocks_of gives them.
template <std::size_t N>
void coupling_rows(const ObsBlocks<N>& b, double* rows, const std::uint8_t* frozen) {
  constexpr std::size_t kPose = N - 6;
  // Row x is the point's column x times each camera column, summed over the two pixel components.
  // The extras have no place here.
  for (int x = 0; x < 3; ++x) {
    const double p0 = b.point_block[x][0], p1 = b.point_block[x][1];
    double* wx = rows + N * x;
    for (std::size_t a = 0; a < 6; ++a) wx[a] = b.camera[kPose + a][0] * p0 + b.camera[kPose + a][1] * p1;
    for (std::size_t a = 0; a < kPose; ++a) wx[6 + a] = b.camera[a][0] * p0 + b.camera[a][1] * p1;
  }
  const ObsBlocks<N>* one = &b;
  zero_frozen_rows<N>(&one, 1, rows, frozen);
}

#pragma GCC push_options
#pragma GCC target("avx2")

using row_lanes::V4;

// Paths of observation_blocks_into for four entries of one kind, lane by lane the same operations in the
// same order (no fused ones), so the same bits; a released spline's columns lane by lane as it forms
// them. False, writing nothing, where a point lies behind its camera: the scalar form then takes all four.
template <std::size_t N, bool Inverse, bool Spline>
bool blocks4(const LinContext& ctx, const CostEntry* const* e, ObsBlocks<N>* const* out, double* rows,
             const std::uint8_t* frozen) {
  constexpr std::size_t kPose = N - 6;
  V4 px_, py_, pz_, qw, qx, qy, qz, tx, ty, tz, u0, u1, c2, fcx, fcy, ffx, ffy, lcx, lcy, lf, optf;
  V4 rho, an[3], b1[3], b2[3];
  V4 R[3][3];
  // The four entries may differ in image, lens and point; each lane collects the inputs of its own
  // entry.
  for (int i = 0; i < 4; ++i) {
    const LinLens& lens = ctx.lenses[ctx.slot_camera[e[i]->image_slot]];
    const std::size_t j = e[i]->point_slot;
    const Vec3& p = ctx.values[j];
    const RotQuaternion& q = ctx.rotations[e[i]->image_slot];
    const Vec3& t = ctx.translations[e[i]->image_slot];
    const Pixel& uv = ctx.uv[e[i]->observation];
    const Mat3& r = ctx.rotation_matrices[e[i]->image_slot];
    px_[i] = p[0], py_[i] = p[1], pz_[i] = p[2];
    qw[i] = q.w, qx[i] = q.x, qy[i] = q.y, qz[i] = q.z;
    tx[i] = t[0], ty[i] = t[1], tz[i] = t[2];
    u0[i] = uv[0], u1[i] = uv[1];
    c2[i] = e[i]->s2;
    fcx[i] = lens.projection.principal.cx, fcy[i] = lens.projection.principal.cy;
    ffx[i] = lens.projection.principal.fx, ffy[i] = lens.projection.principal.fy;
    lcx[i] = lens.cx, lcy[i] = lens.cy, lf[i] = lens.focal;
    optf[i] = lens.opt_f ? 1.0 : 0.0;
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) R[a][b][i] = r[a][b];
    if constexpr (Inverse) {
      rho[i] = ctx.inv_depth[j];
      const auto& [t1, t2] = ctx.tangents[j];
      for (int a = 0; a < 3; ++a) an[a][i] = ctx.anchors[j][a], b1[a][i] = t1[a], b2[a][i] = t2[a];
    }
  }
  const V4 zero{0.0, 0.0, 0.0, 0.0};
  // The rotated point a = q·v, v = p + ρ·anchor in inverse depth.
  V4 a0 = px_, a1 = py_, a2 = pz_;
  if constexpr (Inverse) a0 = px_ + rho * an[0], a1 = py_ + rho * an[1], a2 = pz_ + rho * an[2];
  row_lanes::rotate4(qw, qx, qy, qz, a0, a1, a2);
  V4 X, Y, Z;
  if constexpr (Inverse)
    X = a0 + rho * tx, Y = a1 + rho * ty, Z = a2 + rho * tz;
  else
    X = a0 + tx, Y = a1 + ty, Z = a2 + tz;
  // One lane at or behind the camera plane turns down all four, before anything is written to out
  // or rows.
  if (_mm256_movemask_pd(_mm256_cmp_pd(Z, zero, _CMP_GE_OQ)) != 0) return false;
  const V4 z2 = Z * Z, nZ = -Z;
  V4 pu, pv, j[2][3];
  if constexpr (Spline) {
    // The spline pinhole: u = (X/−Z, Y/Z), r = |u|, the curve's (Δ, Δ') at r from each lane's table.
    const V4 x = X / nZ, y = Y / Z;
    const V4 r = V4(_mm256_sqrt_pd(x * x + y * y));
    V4 delta, deriv;
    for (int i = 0; i < 4; ++i) {
      // The negated comparison also sends a NaN radius to the scalar form. The divisions by r
      // below need this lower bound.
      if (!(r[i] >= camera::kOnAxisEpsilon)) return false;     // on the axis: the scalar form's own case
      const auto d = camera::distortion::bspline::table_delta_and_deriv(
          ctx.lenses[ctx.slot_camera[e[i]->image_slot]].projection.spline, r[i]);
      delta[i] = d.delta, deriv[i] = d.deriv;
    }
    const V4 rd = r + delta;
    // All four lanes must have a positive distorted radius, hence the mask 0xf.
    if (_mm256_movemask_pd(_mm256_cmp_pd(rd, zero, _CMP_GT_OQ)) != 0xf) return false;
    const V4 g = rd / r;
    const V4 dx = g * x, dy = g * y;
    // The distorted point is g·(x, y) with g = (r + Δ)/r. q is dg/dr divided by r, so its 2×2
    // Jacobian a is g·I + q·(x, y)(x, y)ᵀ.
    const V4 q = (deriv * r - delta) / (r * r * r);
    const V4 a[4] = {g + x * x * q, x * y * q, x * y * q, g + y * y * q};
    const V4 xX = -1.0 / Z, xZ = X / z2, yY = 1.0 / Z, yZ = -Y / z2;
    pu = fcx + ffx * dx, pv = fcy + ffy * dy;
    j[0][0] = ffx * a[0] * xX, j[0][1] = ffx * a[1] * yY, j[0][2] = ffx * (a[0] * xZ + a[1] * yZ);
    j[1][0] = ffy * a[2] * xX, j[1][1] = ffy * a[3] * yY, j[1][2] = ffy * (a[2] * xZ + a[3] * yZ);
  } else {
    const V4 fxX = ffx * X, fyY = ffy * Y;
    // Z is negative here, so a positive Y lowers v: with focal lengths of 100 and the point (1, 1,
    // −2) the pixel lies at cx + 50, cy − 50.
    pu = fcx + fxX / nZ, pv = fcy + fyY / Z;
    // The pinhole Jacobian, its zeros included: the scalar form multiplies by them.
    j[0][0] = ffx / nZ, j[0][1] = zero, j[0][2] = fxX / z2;
    j[1][0] = zero, j[1][1] = ffy / Z, j[1][2] = (-ffy * Y) / z2;
  }
  const V4 e0 = pu - u0, e1 = pv - u1;
  const __m256d has_f = _mm256_cmp_pd(optf, zero, _CMP_NEQ_OQ);
  V4 cam[N][2];
  // Masking leaves +0.0 where the focal length is fixed, as in the scalar form; multiplying by 0
  // could leave −0.0 and change the bits.
  cam[0][0] = V4(_mm256_and_pd(has_f, (pu - lcx) / lf));
  cam[0][1] = V4(_mm256_and_pd(has_f, (pv - lcy) / lf));
  for (std::size_t k = 1; k < kPose; ++k) cam[k][0] = zero, cam[k][1] = zero;
  // A released spline's columns lane by lane: each lane's span of the basis at its ray's angle.
  std::uint32_t columns[4][4];
  if constexpr (N == 12) {
    for (int i = 0; i < 4; ++i) {
      const LinLens& lens = ctx.lenses[ctx.slot_camera[e[i]->image_slot]];
      const auto l = static_cast<std::uint32_t>(lens.lens_column);
      for (int k = 0; k < 4; ++k) columns[i][k] = l + 1;
      const double rr = lens.opt_bspline ? std::hypot(X[i], -Y[i]) : 0.0;
      if (!(lens.opt_bspline && rr != 0.0)) continue;
      spline_columns(lens, rr, X[i], Y[i], Z[i], [&](std::size_t k, std::uint32_t cp, double dx, double dy) {
        cam[2 + k][0][i] = dx, cam[2 + k][1][i] = dy;
        columns[i][k] = l + cp;
      });
    }
  }
  const V4 m[3][3] = {{zero, a2, -a1}, {-a2, zero, a0}, {a1, -a0, zero}};
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 2; ++r) {
      cam[kPose + c][r] = j[r][0] * m[0][c] + j[r][1] * m[1][c] + j[r][2] * m[2][c];
      // Inverse is a template constant, so rho, which is unset in the plain form, is not read
      // there.
      cam[kPose + 3 + c][r] = Inverse ? rho * j[r][c] : j[r][c];
    }
  V4 jR[2][3];
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 2; ++r) jR[r][c] = j[r][0] * R[0][c] + j[r][1] * R[1][c] + j[r][2] * R[2][c];
  V4 pt[3][2];
  if constexpr (Inverse) {
    V4 d[3];                           // R·anchor + t
    for (int a = 0; a < 3; ++a) d[a] = R[a][0] * an[0] + R[a][1] * an[1] + R[a][2] * an[2];
    d[0] = d[0] + tx, d[1] = d[1] + ty, d[2] = d[2] + tz;
    for (int r = 0; r < 2; ++r) {
      pt[0][r] = jR[r][0] * b1[0] + jR[r][1] * b1[1] + jR[r][2] * b1[2];
      pt[1][r] = jR[r][0] * b2[0] + jR[r][1] * b2[1] + jR[r][2] * b2[2];
      pt[2][r] = j[r][0] * d[0] + j[r][1] * d[1] + j[r][2] * d[2];
    }
  } else {
    for (int c = 0; c < 3; ++c)
      for (int r = 0; r < 2; ++r) pt[c][r] = jR[r][c];
  }
  V4 res[2];
  const V4 err[2] = {e0, e1};
  for (int c = 0; c < 2; ++c) {
    const V4 s = 1.0 + err[c] * err[c] / c2;
    // IEEE square roots are correctly rounded in vector and scalar form alike, so taking them four
    // at a time keeps the bits.
    const V4 q = V4(_mm256_sqrt_pd(_mm256_sqrt_pd(s)));
    const V4 w = q / s;
    res[c] = err[c] * q;
    for (auto& column : cam) column[c] *= w;
    for (auto& column : pt) column[c] *= w;
  }
  // The refusals lie behind, so from here on the outputs may be overwritten. The extras are
  // cleared since a block may hold some from an earlier use.
  for (int i = 0; i < 4; ++i) {
    ObsBlocks<N>& o = *out[i];
    const LinLens& lens = ctx.lenses[ctx.slot_camera[e[i]->image_slot]];
    o.extras.clear();
    o.point = e[i]->point_slot;
    const auto l = static_cast<std::uint32_t>(lens.lens_column);
    o.columns[0] = l;
    for (std::size_t k = 1; k < kPose; ++k) o.columns[k] = l + 1;
    if constexpr (N == 12)
      for (std::size_t k = 0; k < 4; ++k) o.columns[2 + k] = columns[i][k];
    const auto pose0 = static_cast<std::uint32_t>(ctx.first_pose_column + 6 * std::size_t{e[i]->image_slot});
    for (std::uint32_t k = 0; k < 6; ++k) o.columns[kPose + k] = pose0 + k;
    o.residual = {res[0][i], res[1][i]};
    for (std::size_t k = 0; k < N; ++k) o.camera[k] = {cam[k][0][i], cam[k][1][i]};
    for (int k = 0; k < 3; ++k) o.point_block[k] = {pt[k][0][i], pt[k][1][i]};
  }
  if (rows) {
    for (int x = 0; x < 3; ++x)
      for (std::size_t a = 0; a < N; ++a) {
        const V4 w = cam[a][0] * pt[x][0] + cam[a][1] * pt[x][1];
        // Lane i's rows start 3·N·i doubles on. For N = 8, lane 2, x = 1 and the first pose column
        // (a = 2) the place is 48 + 8 + 0 = 56.
        const std::size_t at = N * x + (a < kPose ? 6 + a : a - kPose);
        for (int i = 0; i < 4; ++i) rows[3 * N * i + at] = w[i];
      }
    zero_frozen_rows<N>(out, 4, rows, frozen);
  }
  return true;
}

#pragma GCC pop_options

}  // namespace

// out is indexed by entry number, rows by position in which: block k goes to out[which[k]], its
// rows to rows + 3·N·k. rows may be null, and then frozen is not read; otherwise frozen must cover
// the global columns the blocks name.
template <std::size_t N>
void observation_blocks_of(const LinContext& ctx, std::span<const CostEntry> entries,
                           std::span<const std::uint32_t> which, std::span<ObsBlocks<N>> out, double* rows,
                           const std::uint8_t* frozen) {
  auto scalar = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      const CostEntry& s = entries[which[k]];
      observation_blocks_into<N>(ctx, s.observation, s.image_slot, s.point_slot, s.s2, out[which[k]]);
      if (rows) coupling_rows<N>(out[which[k]], rows + 3 * N * k, frozen);
    }
  };
  std::size_t k = 0;                   // entries before k are done; those from k on are of `kind`
  if (which.size() >= 4 && orvane_core_base::numeric::use_avx2_fma()) {
    const CostEntry* e[4];
    ObsBlocks<N>* o[4];
    LaneKind kind = kNoLanes;
    for (std::size_t i = 0; i < which.size(); ++i) {
      const CostEntry& entry = entries[which[i]];
      const LaneKind here = lane_kind(ctx, entry);
      // With kinds A A B B B B A, the change at index 2 sends 0 and 1 to the scalar form, entries
      // 2 to 5 fill the lanes, and the last A is left for the final call.
      if (here != kind || here == kNoLanes) {   // the run so far, and an entry of no lanes, go one by one
        scalar(k, here == kNoLanes ? i + 1 : i);
        k = here == kNoLanes ? i + 1 : i;
        kind = here;
        if (here == kNoLanes) continue;
      }
      e[i - k] = &entry;
      o[i - k] = &out[which[i]];
      if (i - k < 3) continue;
      double* r = rows ? rows + 3 * N * k : nullptr;
      const bool done = kind == kPlainLanes               ? blocks4<N, false, false>(ctx, e, o, r, frozen)
                        : kind == kInverseLanes             ? blocks4<N, true, false>(ctx, e, o, r, frozen)
                        : kind == kPlainLanes + kSplineLanes ? blocks4<N, false, true>(ctx, e, o, r, frozen)
                                                             : blocks4<N, true, true>(ctx, e, o, r, frozen);
      // blocks4 wrote nothing, so the same four are computed one by one into the same places.
      if (!done) scalar(k, i + 1);
      k = i + 1;
    }
  }
  scalar(k, which.size());
}

// The templates are defined in this source file, so both sizes have to be instantiated here for
// other files to link against them; another N would fail the static_assert.
template void observation_blocks_of<8>(const LinContext&, std::span<const CostEntry>, std::span<const std::uint32_t>,
                                       std::span<ObsBlocks<8>>, double*, const std::uint8_t*);
template void observation_blocks_of<12>(const LinContext&, std::span<const CostEntry>, std::span<const std::uint32_t>,
                                        std::span<ObsBlocks<12>>, double*, const std::uint8_t*);

template ObsBlocks<8> observation_blocks<8>(const LinContext&, std::size_t, std::size_t, std::size_t, double);
template ObsBlocks<12> observation_blocks<12>(const LinContext&, std::size_t, std::size_t, std::size_t,
                                              double);
template void observation_blocks_into<8>(const LinContext&, std::size_t, std::size_t, std::size_t, double,
                                         ObsBlocks<8>&);
template void observation_blocks_into<12>(const LinContext&, std::size_t, std::size_t, std::size_t, double,
                                          ObsBlocks<12>&);

}  // namespace orvane_core::geometry::bundle_adjust
