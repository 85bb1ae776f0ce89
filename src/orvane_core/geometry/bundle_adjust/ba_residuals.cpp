/*
 * Measures how far projected points land from their observed pixels, as plain norms with depths
 * and as soft-L1 cost terms. Both paths rotate a point into the camera frame, add the translation
 * unless the point is a direction, and project it through `projected`. The cost path can also use
 * lenses that choose_projection has filled beforehand, and then takes runs of four like entries
 * with AVX2. That four-wide arithmetic repeats the scalar one step for step, so a change to
 * cost_term or `projected` has to be made in cost_terms4 as well. A point that gives no pixel
 * yields a fixed large value instead of an error.
 */
#include "orvane_core/geometry/bundle_adjust/ba_residuals.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core/camera/distortion/model_ops.hpp"
#include "orvane_core/geometry/bundle_adjust/pool_range.hpp"
#include "orvane_core/geometry/bundle_adjust/row_lanes.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"

#include <immintrin.h>

namespace orvane_core::geometry::bundle_adjust {

using camera::intrinsics::CameraModelKind;
using namespace orvane_core_base::geometry::vec_ops;

namespace {
bool finite3(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// The 1e12 is the square of a 1e6 px residual on one axis. With s2 = 4 the term is 8 · (√(1 +
// 2.5e11) − 1), about 3,999,992: large but finite, so totals can still be compared.
double invalid_term(double s2) { return s2 * 2.0 * (std::sqrt(1.0 + 1e12 / s2) - 1.0); }

// The pinhole models inline, with the bits the camera's own calls give: the cost takes one projection for
// every observation of every trial step, and a call through the camera returns its pixel through memory. An
// active spline pinhole reads its spans from `lens`, when given.
inline std::optional<Pixel> projected(const CameraIntrinsics& camera, const Vec3& xc,
                                      const InlineLens* lens = nullptr) {
  namespace ops = camera::distortion::ops;
  using Model = camera::intrinsics::CameraModel;
  if (lens && lens->projection == LinProjection::spline_pinhole) {
    const auto d = ops::spline_pinhole_distort_ray(
        xc, [&](double r) { return camera::distortion::bspline::table_delta(lens->spline, r); });
    if (!d) return std::nullopt;
    return Pixel{lens->principal.cx + lens->principal.fx * (*d)[0], lens->principal.cy + lens->principal.fy * (*d)[1]};
  }
  auto through = [&](const auto& m) -> std::optional<Pixel> {
    const auto p = ops::distort_ray(m, xc);
    if (!p) return std::nullopt;
    const auto fp = ops::focal_principal(m);
    return Pixel{fp.cx + fp.fx * (*p)[0], fp.cy + fp.fy * (*p)[1]};
  };
  const auto& value = camera.model.value;
  if (const auto* m = std::get_if<Model::SimplePinhole>(&value)) return through(*m);
  if (const auto* m = std::get_if<Model::OrvanePinhole>(&value)) return through(*m);
  if (const auto* m = std::get_if<Model::Pinhole>(&value)) return through(*m);
  // Every other model goes through the camera's own calls, with the same principal point and focal
  // step after the distortion.
  const auto p = camera.model.distort_ray(xc);
  if (!p) return std::nullopt;
  const auto fp = camera.model.focal_principal();
  return Pixel{fp.cx + fp.fx * (*p)[0], fp.cy + fp.fy * (*p)[1]};
}
}  // namespace

std::optional<Pixel> project_ray(const CameraIntrinsics& camera, const Vec3& xc) { return projected(camera, xc); }

void choose_projection(const CameraIntrinsics& camera, InlineLens& lens) {
  using Model = camera::intrinsics::CameraModel;
  // Start from the state that needs no table, so that a lens filled earlier for another camera
  // keeps no spans from it.
  lens.projection = LinProjection::camera;
  lens.spline.usable = false;
  lens.spline.cubics.clear();
  const auto& value = camera.model.value;
  if (std::holds_alternative<Model::Pinhole>(value) || std::holds_alternative<Model::SimplePinhole>(value)) {
    lens.projection = LinProjection::pinhole;
  } else if (const auto* m = std::get_if<Model::OrvanePinhole>(&value)) {
    lens.projection = LinProjection::pinhole;
    // A spline that is not active, such as one with all coefficients zero, stays `pinhole` and
    // needs no span table.
    if (camera::distortion::ops::active(*m)) {
      lens.projection = LinProjection::spline_pinhole;
      camera::distortion::bspline::fill_span_table(m->coefficients, m->rho_max, lens.spline);
    }
  }
  // For `camera` the principal terms keep their earlier value; nothing reads them under that
  // projection.
  if (lens.projection != LinProjection::camera) lens.principal = camera.model.focal_principal();
}

NormsDepths residual_norms_depths(std::span<const CameraIntrinsics> cameras,
                                  std::span<const std::uint32_t> image_camera,
                                  std::span<const RotQuaternion> quats, std::span<const Vec3> translations,
                                  std::span<const Vec3> points,
                                  std::span<const std::uint8_t> point_at_infinity, std::span<const Pixel> uv,
                                  std::span<const std::uint32_t> obs_img,
                                  std::span<const std::uint32_t> obs_pt) {
  const std::size_t n = obs_img.size();
  ORVANE_CHECK(obs_pt.size() == n && uv.size() == n,
               "obs_img, obs_pt and uv must have one entry per observation");
  NormsDepths out;
  // Both markers are written up front, so the loop below can leave an observation with `continue`
  // and its slots still hold a defined value.
  out.norms.assign(n, kInvalidNorm);
  out.depths.assign(n, -std::numeric_limits<double>::infinity());
  // The checks in observation order first, so that the first bad observation is the one refused.
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t i = obs_img[k], p = obs_pt[k];
    ORVANE_CHECK(i < quats.size() && i < translations.size() && i < image_camera.size(),
                 "obs_img must be below the image count");
    ORVANE_CHECK(p < points.size() && p < point_at_infinity.size(), "obs_pt must be below the point count");
    ORVANE_CHECK(image_camera[i] < cameras.size(), "image_camera must be below the camera count");
  }
  // Each observation fills its own two slots.
  for_each_range(pool_available(), n, 1024, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const std::uint32_t i = obs_img[k], p = obs_pt[k];
      const CameraIntrinsics& cam = cameras[image_camera[i]];
      if (!finite3(points[p])) continue;
      Vec3 xc = quats[i].rotate_vector(points[p]);
      if (!point_at_infinity[p]) xc = xc + translations[i];
      // Wide-angle models measure depth along the ray, perspective ones along the axis.
      out.depths[k] = !orvane_core::camera::intrinsics::is_perspective(cam.model.kind())
                          ? orvane_core_base::geometry::norm(xc)
                          : -xc[2];
      const auto px = project_ray(cam, xc);
      // The depth is already stored here, so a point without a pixel still reports one: (0, 0, 3)
      // before an unturned pinhole at the origin has depth −3 and norm 1e6.
      if (!px) continue;
      out.norms[k] = std::hypot((*px)[0] - uv[k][0], (*px)[1] - uv[k][1]);
    }
  });
  return out;
}

// Directions are left out because they have no distance, and the test for a positive finite depth
// drops the −inf markers. Depths 4, 2, 8 and 6 sort to 2, 4, 6, 8; index 4 / 2 = 2 picks 6, so the
// floor is 6e-6.
double in_front_floor(std::span<const double> depths, std::span<const std::uint32_t> obs_pt,
                      std::span<const std::uint8_t> point_at_infinity) {
  std::vector<double> d;
  for (std::size_t k = 0; k < depths.size(); ++k)
    if (!point_at_infinity[obs_pt[k]] && std::isfinite(depths[k]) && depths[k] > 0.0) d.push_back(depths[k]);
  // Without this return, `mid` would be the end iterator and could not be read.
  if (d.empty()) return 0.0;
  const auto mid = d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2);
  std::nth_element(d.begin(), mid, d.end());
  return 1e-6 * *mid;
}

std::vector<Vec3> free_point_anchors(std::span<const RotQuaternion> quats, std::span<const Vec3> translations,
                                     std::span<const std::uint32_t> obs_img,
                                     std::span<const std::uint32_t> obs_pt, const Constraints& constraints) {
  const std::size_t n_img = std::min(quats.size(), translations.size());
  std::vector<Vec3> centres(n_img);
  // Centres are formed once per image, since many observations share one.
  for (std::size_t i = 0; i < n_img; ++i) centres[i] = quats[i].camera_center(translations[i]);
  const std::size_t n_pt = constraints.kinds.size();
  std::vector<Vec3> sums(n_pt, Vec3{0.0, 0.0, 0.0});
  std::vector<std::size_t> counts(n_pt, 0);
  for (std::size_t k = 0; k < obs_img.size(); ++k) {
    ORVANE_CHECK(obs_img[k] < n_img, "obs_img must be below the image count");
    ORVANE_CHECK(obs_pt[k] < n_pt, "obs_pt must be below the point count");
    // The mean is per observation, not per distinct image: an image that sees the point twice
    // weighs twice.
    sums[obs_pt[k]] = sums[obs_pt[k]] + centres[obs_img[k]];
    ++counts[obs_pt[k]];
  }
  // NaN marks a point without an anchor, and the zero count test also keeps the division below
  // from dividing by zero.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Vec3> out(n_pt, Vec3{nan, nan, nan});
  for (std::size_t p = 0; p < n_pt; ++p)
    if (constraints.kinds[p] == kPointFree && counts[p] != 0)
      out[p] = (1.0 / static_cast<double>(counts[p])) * sums[p];
  return out;
}

namespace {

// One entry's soft-L1 term.
double cost_term(const CostState& st, const CostEntry& e, std::span<const Pixel> uv) {
  const Vec3& pj = st.values[e.point_slot];
  if (!finite3(pj)) return invalid_term(e.s2);
  const RotQuaternion& r = st.rotations[e.image_slot];
  const Vec3& t = st.translations[e.image_slot];
  Vec3 xc;
  // `anchored` is tested before `direction`, so an anchored point ignores its direction flag.
  // term_kind must decide in the same order.
  if (!st.anchored.empty() && st.anchored[e.point_slot]) {
    const double rho = st.inv_depth[e.point_slot];
    // The point is anchor + pj / rho; here the whole camera-frame vector is multiplied by rho.
    // That avoids the division, so rho = 0 simply leaves the rotated direction, and a positive
    // scale does not move a pinhole pixel.
    xc = r.rotate_vector(pj + rho * st.anchors[e.point_slot]) + rho * t;
  } else {
    xc = r.rotate_vector(pj);
    if (!st.direction[e.point_slot]) xc = xc + t;
  }
  const auto px = projected(st.cameras[e.camera], xc, st.lenses.empty() ? nullptr : &st.lenses[e.camera]);
  if (!px) return invalid_term(e.s2);
  const double rx = (*px)[0] - uv[e.observation][0];
  const double ry = (*px)[1] - uv[e.observation][1];
  // With s2 = 4 and residuals 3 and 4 this is 4 · (2 · (√3.25 − 1) + 2 · (√5 − 1)), about 16.31. A
  // small residual costs about r², a large one grows only linearly.
  return e.s2 * (2.0 * (std::sqrt(1.0 + rx * rx / e.s2) - 1.0) + 2.0 * (std::sqrt(1.0 + ry * ry / e.s2) - 1.0));
}

}  // namespace

double robust_cost(const CostState& st, std::span<const CostEntry> entries, std::span<const Pixel> uv) {
  // Adding any term to −0.0 returns that term unchanged, even −0.0 itself, which +0.0 would not
  // do. An empty list gives −0.0.
  double total = -0.0;
  for (const CostEntry& e : entries) total += cost_term(st, e, uv);
  return total;
}

namespace {

// How cost_term takes an entry, for the lanes below: its point free (+ t), a direction (no t) or in
// inverse depth, through an inline pinhole or spline pinhole (+ kSplineTerm). 0: another way.
enum TermKind : int { kNoTerm = 0, kFreeTerm = 1, kDirectionTerm = 2, kInverseTerm = 3, kSplineTerm = 3 };

// Kinds 1 to 3 are plain pinhole and 4 to 6 spline pinhole: kSplineTerm is an offset, so a
// direction through a spline is 2 + 3 = 5. Its being equal to kInverseTerm has no meaning.
TermKind term_kind(const CostState& st, const CostEntry& e) {
  if (st.lenses.empty() || !finite3(st.values[e.point_slot])) return kNoTerm;
  const LinProjection how = st.lenses[e.camera].projection;
  int spline = 0;
  if (how == LinProjection::spline_pinhole) {
    spline = kSplineTerm;
  } else {
    // The pinhole models whose inline pixel is the lens's principal terms (cost_term's `projected`).
    using Model = camera::intrinsics::CameraModel;
    const auto& value = st.cameras[e.camera].model.value;
    // An OrvanePinhole with an inactive spline is also marked `pinhole`, but it is refused here
    // and goes through the scalar form.
    if (how != LinProjection::pinhole ||
        !(std::holds_alternative<Model::SimplePinhole>(value) || std::holds_alternative<Model::Pinhole>(value)))
      return kNoTerm;
  }
  if (!st.anchored.empty() && st.anchored[e.point_slot]) return TermKind(kInverseTerm + spline);
  return TermKind((st.direction[e.point_slot] ? kDirectionTerm : kFreeTerm) + spline);
}

#pragma GCC push_options
#pragma GCC target("avx2")

using row_lanes::V4;

// cost_term of four entries of one kind, lane by lane the same operations in the same order (no fused
// ones), so the same bits. False, writing nothing, where a lane has no pixel or lies on the axis: the
// scalar form then takes all four.
template <int Point, bool Spline>
bool cost_terms4(const CostState& st, const CostEntry* const* e, std::span<const Pixel> uv, double* out) {
  V4 px_, py_, pz_, qw, qx, qy, qz, tx, ty, tz, u0, u1, s2, fcx, fcy, ffx, ffy, rho, an[3];
  // Only the kind has to match across the lanes; each lane may have its own camera, image, point
  // and scale.
  for (int i = 0; i < 4; ++i) {
    const Vec3& p = st.values[e[i]->point_slot];
    const RotQuaternion& q = st.rotations[e[i]->image_slot];
    const Vec3& t = st.translations[e[i]->image_slot];
    const auto& k = st.lenses[e[i]->camera].principal;
    px_[i] = p[0], py_[i] = p[1], pz_[i] = p[2];
    qw[i] = q.w, qx[i] = q.x, qy[i] = q.y, qz[i] = q.z;
    tx[i] = t[0], ty[i] = t[1], tz[i] = t[2];
    u0[i] = uv[e[i]->observation][0], u1[i] = uv[e[i]->observation][1];
    s2[i] = e[i]->s2;
    fcx[i] = k.cx, fcy[i] = k.cy, ffx[i] = k.fx, ffy[i] = k.fy;
    // These spans may be empty when no point is anchored, so they are read only for the
    // inverse-depth kind.
    if constexpr (Point == kInverseTerm) {
      rho[i] = st.inv_depth[e[i]->point_slot];
      for (int a = 0; a < 3; ++a) an[a][i] = st.anchors[e[i]->point_slot][a];
    }
  }
  const V4 zero{0.0, 0.0, 0.0, 0.0};
  V4 X = px_, Y = py_, Z = pz_;
  if constexpr (Point == kInverseTerm) X = px_ + rho * an[0], Y = py_ + rho * an[1], Z = pz_ + rho * an[2];
  row_lanes::rotate4(qw, qx, qy, qz, X, Y, Z);
  if constexpr (Point == kInverseTerm)
    X = X + rho * tx, Y = Y + rho * ty, Z = Z + rho * tz;
  else if constexpr (Point == kFreeTerm)
    X = X + tx, Y = Y + ty, Z = Z + tz;
  // The camera looks along −Z, so Z ≥ 0 means at or behind its plane. One such lane refuses the
  // whole group.
  if (_mm256_movemask_pd(_mm256_cmp_pd(Z, zero, _CMP_GE_OQ)) != 0) return false;
  // The y axis is flipped on the way to the image: (1, 1, −2) gives d0 = 0.5 and d1 = −0.5.
  V4 d0 = X / -Z, d1 = -Y / -Z;
  if constexpr (Spline) {
    const V4 r = V4(_mm256_sqrt_pd(d0 * d0 + d1 * d1));
    V4 rd;
    for (int i = 0; i < 4; ++i) {
      // Written as a negation so that a NaN radius is refused too. It also keeps the division by r
      // below away from zero.
      if (!(r[i] >= camera::kOnAxisEpsilon)) return false;
      rd[i] = r[i] + camera::distortion::bspline::table_delta(st.lenses[e[i]->camera].spline, r[i]);
    }
    if (_mm256_movemask_pd(_mm256_cmp_pd(rd, zero, _CMP_GT_OQ)) != 0xf) return false;
    // The ray keeps its direction and only its radius changes: r = 0.5 with a delta of 0.05 gives
    // g = 1.1.
    const V4 g = rd / r;
    d0 = g * d0, d1 = g * d1;
  }
  const V4 rx = (fcx + ffx * d0) - u0, ry = (fcy + ffy * d1) - u1;
  const V4 sx = V4(_mm256_sqrt_pd(1.0 + rx * rx / s2)), sy = V4(_mm256_sqrt_pd(1.0 + ry * ry / s2));
  // Keep the grouping of cost_term's return; another order of the same sums could round
  // differently.
  const V4 term = s2 * (2.0 * (sx - 1.0) + 2.0 * (sy - 1.0));
  // The store comes after the last refusal, which is why a false return leaves `out` untouched.
  _mm256_storeu_pd(out, term);
  return true;
}

#pragma GCC pop_options

// The terms of entry(k) into term(k) for k < n: four at a time where four in a row are of one kind.
template <class Entry, class Term>
void terms_of(const CostState& st, std::size_t n, std::span<const Pixel> uv, const Entry& entry, const Term& term) {
  std::size_t k = 0;
  // cost_terms4 is compiled for AVX2, so it may run only after this runtime check.
  if (n >= 4 && orvane_core_base::numeric::use_avx2_fma()) {
    while (k + 4 <= n) {
      // `entry` has to return a reference to stored entries, because their addresses are kept for
      // the whole step.
      const CostEntry* e[4] = {&entry(k), &entry(k + 1), &entry(k + 2), &entry(k + 3)};
      const TermKind kind = term_kind(st, *e[0]);
      bool same = kind != kNoTerm;
      for (int i = 1; same && i < 4; ++i) same = term_kind(st, *e[i]) == kind;
      double out[4];
      bool done = false;
      if (same) {
        switch (static_cast<int>(kind)) {
          case kFreeTerm: done = cost_terms4<kFreeTerm, false>(st, e, uv, out); break;
          case kDirectionTerm: done = cost_terms4<kDirectionTerm, false>(st, e, uv, out); break;
          case kInverseTerm: done = cost_terms4<kInverseTerm, false>(st, e, uv, out); break;
          case kFreeTerm + kSplineTerm: done = cost_terms4<kFreeTerm, true>(st, e, uv, out); break;
          case kDirectionTerm + kSplineTerm: done = cost_terms4<kDirectionTerm, true>(st, e, uv, out); break;
          // Only inverse depth through a spline is left here, since `same` already rules out
          // kNoTerm.
          default: done = cost_terms4<kInverseTerm, true>(st, e, uv, out); break;
        }
      }
      if (done) {
        for (int i = 0; i < 4; ++i) term(k + i) = out[i];
        k += 4;
      } else {
        // Only the first entry is taken alone, then the window moves by one. With kinds 1, 2, 2,
        // 2, 2 the first goes scalar and the next four go together.
        term(k) = cost_term(st, *e[0], uv);
        ++k;
      }
    }
  }
  // Takes the last one to three entries, or all of them when the four-wide path is not used.
  for (; k < n; ++k) term(k) = cost_term(st, entry(k), uv);
}

}  // namespace

void robust_cost_terms(const CostState& st, std::span<const CostEntry> entries, std::span<const Pixel> uv,
                       std::span<double> terms) {
  ORVANE_CHECK(terms.size() == entries.size(), "robust_cost_terms needs one term per entry");
  terms_of(
      st, entries.size(), uv, [&](std::size_t k) -> const CostEntry& { return entries[k]; },
      [&](std::size_t k) -> double& { return terms[k]; });
}

void robust_cost_terms_of(const CostState& st, std::span<const CostEntry> entries,
                          std::span<const std::uint32_t> which, std::span<const Pixel> uv, std::span<double> terms) {
  // `terms` is sized to the entries, not to `which`: each result goes to its entry's own position
  // and the others keep their old value. Indices in `which` must be below the entry count; a
  // repeated one just writes the same value again.
  ORVANE_CHECK(terms.size() == entries.size(), "robust_cost_terms_of needs one term per entry");
  terms_of(
      st, which.size(), uv, [&](std::size_t k) -> const CostEntry& { return entries[which[k]]; },
      [&](std::size_t k) -> double& { return terms[which[k]]; });
}

// Floating-point addition depends on order, so the terms are summed one by one from the front.
// Summing partial totals per range could change the last bits.
double sum_in_order(std::span<const double> terms) {
  double total = -0.0;
  for (double t : terms) total += t;
  return total;
}

}  // namespace orvane_core::geometry::bundle_adjust
