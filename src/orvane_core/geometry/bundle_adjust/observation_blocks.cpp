#include "orvane_core/geometry/bundle_adjust/observation_blocks.hpp"

#include <cmath>

#include "orvane_core/camera/distortion/bspline.hpp"
#include "orvane_core/camera/pinhole_jacobian.hpp"
#include "orvane_core/geometry/pose_refine/pose_refine.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::geometry::bundle_adjust {

using camera::Mat2x3;
using camera::intrinsics::CameraModelKind;
using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::mul;
using orvane_core_base::geometry::transpose;
using namespace orvane_core_base::geometry::vec_ops;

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

}  // namespace

template <std::size_t N>
void observation_blocks_into(const LinContext& ctx, std::size_t observation, std::size_t image,
                             std::size_t point, double c2, ObsBlocks<N>& out) {
  static_assert(N == 8 || N == 12);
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
  out.residual = {};
  out.camera = {};
  out.point_block = {};
  out.point = static_cast<std::uint32_t>(point);
  const auto l = static_cast<std::uint32_t>(lens.lens_column);
  out.columns[0] = l;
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
  if (inv) {
    a = q.rotate_vector(p + rho * ctx.anchors[point]);
    xc = a + rho * t;
  } else {
    a = q.rotate_vector(p);
    xc = dir ? a : a + t;
  }
  std::array<double, 2> e{kInvalidNorm, 0.0};
  // Inlined at each of its calls below, so that an inline projection's pixel and Jacobian stay in registers.
  auto blocks = [&](const Mat2x3& j, const Pixel& px) __attribute__((always_inline)) {
    const Pixel& obs = ctx.uv[observation];
    e = {px[0] - obs[0], px[1] - obs[1]};
    if (lens.opt_f) out.camera[0] = {(px[0] - lens.cx) / lens.focal, (px[1] - lens.cy) / lens.focal};
    // Only the k1 and spline columns read the radius.
    const double rr = (lens.opt_k1 || (N == 12 && lens.opt_bspline)) ? std::hypot(xc[0], -xc[1]) : 0.0;
    if (lens.opt_k1 && rr != 0.0) {
      const double th = std::atan2(rr, -xc[2]);
      const double s = lens.focal * th * th * th / rr;
      out.camera[1] = {s * xc[0], -s * xc[1]};
    }
    if constexpr (N == 12) {
      if (lens.opt_bspline && rr != 0.0) {
        const double tau = lens.pinhole_domain ? rr / (-xc[2]) : std::atan2(rr, -xc[2]);
        const auto b = camera::distortion::bspline::basis_at(lens.spline_count, lens.spline_max, tau);
        const double delta = std::max(tau - lens.spline_max, 0.0);
        for (std::size_t k = 0; k < 4; ++k) {
          const std::size_t cp = b.span + k;
          if (cp < 2) continue;
          const double s = lens.focal * (b.values[k] + delta * b.derivatives[k]);
          out.camera[2 + k] = {s * xc[0] / rr, -s * xc[1] / rr};
          out.columns[2 + k] = l + static_cast<std::uint32_t>(cp);
        }
      }
    }
    const Mat2x3 jr = jm(j, neg_cross(a));
    for (int k = 0; k < 3; ++k) out.camera[kPose + k] = col(jr, k);
    const Mat3 r = ctx.rotation_matrices.empty() ? q.to_rotation_matrix() : ctx.rotation_matrices[image];
    const Mat2x3 jR = jm(j, r);
    if (inv) {
      for (int k = 0; k < 3; ++k) out.camera[kPose + 3 + k] = {rho * j[0][k], rho * j[1][k]};
      const auto& [b1, b2] = ctx.tangents[point];
      out.point_block[0] = jv(jR, b1);
      out.point_block[1] = jv(jR, b2);
      out.point_block[2] = jv(j, mul(r, ctx.anchors[point]) + t);
    } else if (dir) {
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

template ObsBlocks<8> observation_blocks<8>(const LinContext&, std::size_t, std::size_t, std::size_t, double);
template ObsBlocks<12> observation_blocks<12>(const LinContext&, std::size_t, std::size_t, std::size_t,
                                              double);
template void observation_blocks_into<8>(const LinContext&, std::size_t, std::size_t, std::size_t, double,
                                         ObsBlocks<8>&);
template void observation_blocks_into<12>(const LinContext&, std::size_t, std::size_t, std::size_t, double,
                                          ObsBlocks<12>&);

}  // namespace orvane_core::geometry::bundle_adjust
