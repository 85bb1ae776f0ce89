/*
 * Rewrites stored patch frames point by point as points move between finite positions and
 * directions. Half-vectors are edited in place through references into the reconstruction, while
 * bitmaps go to a private copy that replaces the shared column after the last fix. Fixes run in
 * the given order, so a later fix to the same point starts from the result of an earlier one.
 */
#include "orvane_core/analysis/infinity/patch_fix.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::analysis::infinity {

namespace {

using reconstruction::NdArray;

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Rows are three consecutive floats, widened to double for the arithmetic; set_row narrows them
// again.
Vec3 row_of(const NdArray<float>& a, std::size_t p) {
  ORVANE_CHECK(3 * p + 3 <= a.values.size(), "patch half-vectors hold a row for every fixed point");
  return {a.values[3 * p], a.values[3 * p + 1], a.values[3 * p + 2]};
}

void set_row(NdArray<float>& a, std::size_t p, const Vec3& v) {
  ORVANE_CHECK(3 * p + 3 <= a.values.size(), "patch half-vectors hold a row for every fixed point");
  for (int k = 0; k < 3; ++k) a.values[3 * p + k] = static_cast<float>(v[k]);
}

// Works on the patch columns for one batch of fixes. u and v refer to the reconstruction's own
// columns, and any of the three may be absent.
struct Columns {
  std::optional<NdArray<float>>& u;
  std::optional<NdArray<float>>& v;
  const reconstruction::SharedU8Array& shared_bitmaps;  // null without bitmaps
  std::size_t point_count;
  std::optional<NdArray<std::uint8_t>> bitmaps{};  // the written copy, made on the first clear

  void clear(std::size_t p) {
    if (u) set_row(*u, p, {0.0, 0.0, 0.0});
    if (v) set_row(*v, p, {0.0, 0.0, 0.0});
    if (shared_bitmaps && point_count > 0) {
      // Copied before the first write so that reconstructions sharing the column keep theirs.
      if (!bitmaps) bitmaps = *shared_bitmaps;
      // Assumes bitmaps of equal size: 48 bytes over 3 points give 16 each, so point 2 owns bytes
      // 32 to 47.
      const std::size_t per_point = bitmaps->values.size() / point_count;
      ORVANE_CHECK(p < point_count, "patch bitmaps hold a bitmap for every fixed point");
      std::fill_n(bitmaps->values.begin() + static_cast<std::ptrdiff_t>(p * per_point), per_point, std::uint8_t{0});
    }
  }

  void to_world(std::size_t p, double distance) {
    for (auto* column : {&u, &v}) {
      if (!*column) continue;
      const Vec3 x = row_of(**column, p);
      set_row(**column, p, {x[0] * distance, x[1] * distance, x[2] * distance});
    }
  }

  void to_angular(std::size_t p, double k, const Vec3& d) {
    // Both vectors are needed, as the degeneracy test and the orientation come from their cross
    // product.
    if (!u || !v) return;
    const Vec3 u0 = row_of(*u, p), v0 = row_of(*v, p);
    if (u0[0] == 0.0 && u0[1] == 0.0 && u0[2] == 0.0) return;  // no frame
    const double ud = dot(u0, d), vd = dot(v0, d);
    // Removes the part along d, then scales. With d = (0, 0, 1) and k = 0.5, (2, 0, 1) becomes (1,
    // 0, 0). This is a projection only for a unit d.
    const Vec3 u1{(u0[0] - ud * d[0]) * k, (u0[1] - ud * d[1]) * k, (u0[2] - ud * d[2]) * k};
    const Vec3 v1{(v0[0] - vd * d[0]) * k, (v0[1] - vd * d[1]) * k, (v0[2] - vd * d[2]) * k};
    const double lu = dot(u1, u1), lv = dot(v1, v1);
    const double m = (std::isnan(lv) || lu >= lv) ? lu : lv;
    const Vec3 n = cross(u1, v1);
    // |n|² is compared with the square of the larger squared length, so the test does not depend
    // on the patch's scale. Perpendicular lengths 1 and 1e-7 give 1e-14 and are cleared; 1 and
    // 1e-5 give 1e-10 and stay. Zero vectors need their own test, since 0 < 0 is false.
    if (m == 0.0 || dot(n, n) < 1e-12 * m * m) {
      clear(p);
      return;
    }
    // The angular frame's normal must not point along the direction.
    if (dot(d, n) > 0.0) {
      set_row(*u, p, v1);
      set_row(*v, p, u1);
    } else {
      set_row(*u, p, u1);
      set_row(*v, p, v1);
    }
  }
};

}  // namespace

void apply_patch_fixes(reconstruction::ZuvoReconstruction& r, std::span<const PatchFix> fixes) {
  if (fixes.empty()) return;
  auto& ps = r.point_set;
  Columns c{ps.patch_u_halfvec_xyz, ps.patch_v_halfvec_xyz, ps.patch_bitmaps_y_x_rgba, r.point_count()};
  for (const PatchFix& fix : fixes) {
    ORVANE_CHECK(fix.point < r.point_count(), "a patch fix names a point of the reconstruction");
    if (const auto* a = std::get_if<PatchFix::ToAngular>(&fix.kind)) c.to_angular(fix.point, a->inverse_distance, a->direction);
    else if (const auto* w = std::get_if<PatchFix::ToWorld>(&fix.kind)) c.to_world(fix.point, w->distance);
    else c.clear(fix.point);
  }
  // Set if some fix cleared a bitmap; otherwise the reconstruction keeps sharing its column.
  if (c.bitmaps) ps.patch_bitmaps_y_x_rgba = std::make_shared<const NdArray<std::uint8_t>>(std::move(*c.bitmaps));
}

}  // namespace orvane_core::analysis::infinity
