#include "orvane_core/patch/normal_refine/refine_patch_normal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "orvane_core/patch/synthetic_scene_test_support.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::normal_refine {
namespace refine_patch_normal_test {

using namespace orvane_core_base::geometry::vec_ops;
using orvane_core_base::geometry::cross;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::norm;

double angle_deg(const Vec3& a, const Vec3& b) {
  return std::acos(std::clamp(dot(a, b) / (norm(a) * norm(b)), -1.0, 1.0)) * 180.0 / std::numbers::pi;
}

// Eight cameras in a ring 25° off the plane normal, the patch about 2.4° across as seen from each: the
// first few of them see it from one side, so the mean viewing direction is not the normal either.
const test_scene::PlaneScene& ring() {
  static const test_scene::PlaneScene s([] {
    test_scene::PlaneSceneOptions o;
    o.cameras = 8;
    o.distance = 12.0;
    o.focal = 336.0;
    o.width = 96;
    o.height = 96;
    o.frequency = 2.0;
    return o;
  }());
  return s;
}

// The true patch turned by `deg` about an in-plane axis between u and v.
OrientedPatch tilted(const test_scene::PlaneScene& s, double half_extent, double deg) {
  const double t = deg * std::numbers::pi / 180.0;
  const Vec3 axis = (1.0 / std::sqrt(2.0)) * (s.u_axis() + s.v_axis());
  const Vec3 n = std::cos(t) * s.normal() + std::sin(t) * cross(axis, s.normal());
  return OrientedPatch::from_center_normal(s.center(), n, s.v_axis(), {half_extent, half_extent});
}

void expect_same(const OrientedPatch& a, const OrientedPatch& b) {
  EXPECT_EQ(a.center, b.center);
  EXPECT_EQ(a.u_axis, b.u_axis);
  EXPECT_EQ(a.v_axis, b.v_axis);
  EXPECT_EQ(a.half_extent, b.half_extent);
  EXPECT_EQ(a.w, b.w);
}

void expect_unchanged(const NormalRefineResult& r, const OrientedPatch& input, std::uint32_t views) {
  expect_same(r.patch, input);
  EXPECT_TRUE(std::isnan(r.photoconsistency));
  EXPECT_TRUE(std::isnan(r.init_photoconsistency));
  EXPECT_EQ(r.confidence, 0.0);
  EXPECT_EQ(r.valid_view_count, views);
  EXPECT_FALSE(r.bitmap);
}

TEST(RefinePatchNormal, FindsATwentyDegreeTiltWithinOneDegree) {
  const auto all = ring().views();
  for (std::size_t count : {4u, 5u, 6u})
    for (CacheMode cache : {CacheMode::Fronto, CacheMode::Off}) {
      SCOPED_TRACE(::testing::Message() << count << " views, cache " << name_of(cache));
      NormalRefineParams params;
      params.cache = cache;
      params.compute_confidence = true;
      const OrientedPatch start = tilted(ring(), 0.5, 20.0);
      const NormalRefineResult r = refine_patch_normal(start, std::span(all).first(count), 24, params);
      EXPECT_LT(angle_deg(r.patch.normal(), ring().normal()), 1.0);
      EXPECT_GE(r.photoconsistency, r.init_photoconsistency);
      EXPECT_GT(r.photoconsistency, 0.98);
      EXPECT_EQ(r.valid_view_count, count);
      EXPECT_GT(r.confidence, 0.0);
      EXPECT_LT(r.confidence, 1.0);
      EXPECT_FALSE(r.bitmap);
      // Centre, size and w are kept; v is the old v projected onto the new plane.
      EXPECT_EQ(r.patch.center, start.center);
      EXPECT_EQ(r.patch.half_extent, start.half_extent);
      EXPECT_EQ(r.patch.w, start.w);
      const Vec3 n = r.patch.normal();
      const Vec3 p = start.v_axis - dot(start.v_axis, n) * n;
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.patch.v_axis[k], p[k] / norm(p), 1e-12);
    }
}

TEST(RefinePatchNormal, RefusalsGiveTheUnchangedResult) {
  const auto all = ring().views();
  const NormalRefineParams params;
  // At infinity.
  OrientedPatch far = OrientedPatch::from_infinity_direction({0.1, 0.2, 1.0}, {0, 1, 0}, {0.01, 0.01});
  expect_unchanged(refine_patch_normal(far, all, 24, params), far, 0);
  // One view needs a second one even with min_views 0; two views fall short of the default three.
  NormalRefineParams none_needed = params;
  none_needed.min_views = 0;
  const OrientedPatch start = tilted(ring(), 0.5, 10.0);
  expect_unchanged(refine_patch_normal(start, std::span(all).first(1), 24, none_needed), start, 0);
  expect_unchanged(refine_patch_normal(start, std::span(all).first(2), 24, params), start, 0);
  // Facing away from every camera: no context at the input normal.
  const OrientedPatch away =
      OrientedPatch::from_center_normal(ring().center(), -ring().normal(), ring().v_axis(), {0.5, 0.5});
  expect_unchanged(refine_patch_normal(away, all, 24, params), away, 0);
  // A keypoint list shorter than the views is a broken contract.
  const std::vector<std::optional<Keypoint>> short_list(2);
  EXPECT_THROW(refine_patch_normal(start, std::span(all).first(3), 24, params,
                                   std::span<const std::optional<Keypoint>>(short_list)),
               orvane::ContractViolation);
}

TEST(RefinePatchNormal, ASearchThatCannotImproveReturnsTheInputBitForBit) {
  // The true frame is exactly (1, 0, 0), (0, 1, 0), (0, 0, 1); cameras all round it make the mean viewing
  // direction the normal too, and a coarse single level of 10° tilts cannot beat the truth.
  test_scene::PlaneSceneOptions o;
  o.cameras = 4;
  o.distance = 12.0;
  o.focal = 336.0;
  o.width = 96;
  o.height = 96;
  o.frequency = 2.0;
  const test_scene::PlaneScene s(o);
  const auto views = s.views();
  const OrientedPatch truth = s.patch(0.5);
  ASSERT_EQ(truth.normal(), (Vec3{0.0, 0.0, 1.0}));
  for (CacheMode cache : {CacheMode::Fronto, CacheMode::Off}) {
    NormalRefineParams params;
    params.cache = cache;
    params.angular_range_deg = 10.0;
    params.init_steps = 3;
    params.refine_levels = 1;
    const NormalRefineResult r = refine_patch_normal(truth, views, 24, params);
    expect_same(r.patch, truth);
    EXPECT_EQ(r.photoconsistency, r.init_photoconsistency);
    EXPECT_GT(r.photoconsistency, 0.98);
    EXPECT_TRUE(std::isnan(r.confidence));
    EXPECT_EQ(r.valid_view_count, 4u);
  }
}

TEST(RefinePatchNormal, ViewCapBitmapAndFrontoPrior) {
  const auto all = ring().views();
  const OrientedPatch start = tilted(ring(), 0.5, 12.0);
  // A cap of 2 under min_views 3 refines over 3 views; a cap at the view count over all of them.
  NormalRefineParams capped;
  capped.max_refine_views = 2;
  EXPECT_EQ(refine_patch_normal(start, std::span(all).first(6), 24, capped).valid_view_count, 3u);
  capped.max_refine_views = 6;
  EXPECT_EQ(refine_patch_normal(start, std::span(all).first(6), 24, capped).valid_view_count, 6u);

  // The fused texture: R·R RGBA at the found normal, close to the plane's colours, opaque where views agree.
  NormalRefineParams bitmaps;
  bitmaps.render_bitmaps = true;
  const NormalRefineResult r = refine_patch_normal(start, std::span(all).first(4), 16, bitmaps);
  ASSERT_TRUE(r.bitmap);
  ASSERT_EQ(r.bitmap->size(), 16u * 16u * 4u);
  // Each colour channel correlates with the plane's texture at the cells' points.
  const auto& b = *r.bitmap;
  for (int k = 0; k < 3; ++k) {
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, n = 0;
    for (std::size_t row = 0; row < 16; ++row)
      for (std::size_t col = 0; col < 16; ++col) {
        const std::size_t at = (row * 16 + col) * 4;
        if (b[at + 3] == 0) continue;
        const double s_ = (col + 0.5) / 8.0 - 1.0, t_ = 1.0 - (row + 0.5) / 8.0;
        const Vec3 x =
            r.patch.center + (0.5 * s_) * r.patch.u_axis + (0.5 * t_) * r.patch.v_axis - ring().center();
        const double want = ring().colour(dot(x, ring().u_axis()), dot(x, ring().v_axis()))[k],
                     got = b[at + k];
        sx += want, sy += got, sxx += want * want, syy += got * got, sxy += want * got, n += 1;
      }
    ASSERT_GT(n, 100);
    const double corr = (sxy - sx * sy / n) / std::sqrt((sxx - sx * sx / n) * (syy - sy * sy / n));
    EXPECT_GT(corr, 0.8) << k;  // the photographs blur the finest waves
  }
  EXPECT_LT(angle_deg(r.patch.normal(), ring().normal()), 1.5);

  // Two cameras on one side, a strong fronto prior: a normal nearer to them wins at a lower Φ.
  NormalRefineParams prior;
  prior.min_views = 2;
  prior.fronto_prior_weight = 5.0;
  const OrientedPatch truth = ring().patch(0.5);
  const NormalRefineResult leaning = refine_patch_normal(truth, std::span(all).first(2), 24, prior);
  EXPECT_LT(leaning.photoconsistency, leaning.init_photoconsistency);
  EXPECT_GT(angle_deg(leaning.patch.normal(), ring().normal()), 5.0);
}

TEST(RefinePatchNormal, KeypointsAnchorTheRenders) {
  // Keypoints at each view's projection of the patch centre change nothing of substance.
  const auto all = ring().views();
  const auto views = std::span(all).first(5);
  const OrientedPatch start = tilted(ring(), 0.5, 20.0);
  std::vector<std::optional<Keypoint>> keypoints;
  for (const ProjectedImage& v : views) {
    const auto px = v.camera.project_homogeneous(v.cam_from_world, start.center, 1.0);
    keypoints.push_back(Keypoint{(*px)[0], (*px)[1]});
  }
  keypoints[2].reset();
  const NormalRefineParams params;
  const NormalRefineResult r =
      refine_patch_normal(start, views, 24, params, std::span<const std::optional<Keypoint>>(keypoints));
  EXPECT_LT(angle_deg(r.patch.normal(), ring().normal()), 1.0);
  EXPECT_EQ(r.valid_view_count, 5u);
}

}  // namespace refine_patch_normal_test
}  // namespace orvane_core::patch::normal_refine
