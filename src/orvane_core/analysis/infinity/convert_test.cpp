/*
 * Exercises the conversion of points between finite positions and directions on small synthetic
 * scenes whose right answers can be worked out by hand. The classification tests share one scene
 * of eight points and rely on its order, while the materialisation and patch tests build their
 * own. Each result is compared with the input, which also shows that conversion works on a copy.
 */
#include "orvane_core/analysis/infinity/convert.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "orvane_core/analysis/infinity/patch_fix.hpp"
#include "orvane_core/analysis/test_scene.hpp"

namespace orvane_core::analysis::infinity {
namespace {

using test_scene::ScenePoint;
namespace rec = orvane_core::reconstruction;

// Three cameras 0.5 apart; near points at depth 4 to 6, one point 10⁷ away and one stored at infinity
// that is really at depth 5.
rec::ZuvoReconstruction mixed_scene() {
  // The order is part of the fixture: points 0 to 5 are near, 6 is the far one and 7 the false
  // direction. At i = 5 the near point is (0.5, 0.2, -6).
  std::vector<ScenePoint> points;
  for (int i = 0; i < 6; ++i) points.push_back({{0.2 * i - 0.5, 0.1 * i - 0.3, -4.0 - 0.4 * i, 1.0}, {}});
  points.push_back({{2e6, 1e6, -1e7, 1.0}, {}});
  points.push_back({{0.3, 0.2, -5.0, 1.0}, {}});
  auto r = test_scene::scene({{0, 0, 0}, {0.5, 0, 0}, {1.0, 0.1, 0}}, points, 0.3);
  // Stored as a direction although its pixels see it at depth 5.
  auto& x = r.point_set.points[7].position_xyzw;
  const double n = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
  // A w of 0 makes the point a direction. The right side is built in full before it is assigned,
  // so all three divisions read the old coordinates.
  x = {x[0] / n, x[1] / n, x[2] / n, 0.0};
  r.point_set.patch_u_halfvec_xyz = rec::NdArray<float>({8, 3}, std::vector<float>(24, 0.01f));
  r.point_set.patch_v_halfvec_xyz = rec::NdArray<float>({8, 3}, std::vector<float>(24, -0.02f));
  // Elsewhere u and v are parallel and u × v is zero, which would tell nothing about orientation.
  // Value 20 is the z of point 6, whose u becomes (0.01, 0.01, 0.05).
  r.point_set.patch_u_halfvec_xyz->values[3 * 6 + 2] = 0.05f;  // a frame not parallel to v
  // Confidence 9, code 2, distance 3 and image 1 all differ from the released values, so a reset
  // shows up.
  r.point_set.normal_confidence = std::vector<std::uint8_t>(8, 9);
  r.point_set.constraints = rec::PointConstraintColumns{std::vector<std::uint8_t>(8, 2), std::vector<double>(8, 3.0),
                                                        std::vector<std::uint32_t>(8, 1)};
  r.rebuild_derived_fields();
  // A marker that tells a blanked hash from a kept one.
  r.content_hash.metadata_xxh128 = "kept";
  return r;
}

TEST(ClassifyPointsAtInfinity, DemotesTheFarPointAndPromotesTheNearDirection) {
  const auto r = mixed_scene();
  // Without a sigma the noise has to be measured from the scene, and should come back close to the
  // 0.3 the scene was built with.
  const auto got = classify_points_at_infinity(r, std::nullopt);
  ASSERT_TRUE(got.has_value());
  const auto& [out, s] = *got;
  EXPECT_EQ(s.demoted, 1u);
  EXPECT_EQ(s.promoted, 1u);
  EXPECT_EQ(s.kept, 6u);
  // The counters split the points without overlap, here 1 + 1 + 6 = 8.
  EXPECT_EQ(s.promoted + s.demoted + s.kept + s.refitted + s.bearing_behind_camera + s.no_usable_point +
                s.left_unusable + s.unscored,
            r.point_count());
  ASSERT_TRUE(s.noise.has_value());
  EXPECT_NEAR(*s.sigma_px, 0.3, 0.01);
  const auto& far = out.point_set.points[6];
  // Compared exactly, because points at infinity are counted by w being exactly 0.
  EXPECT_EQ(far.position_xyzw[3], 0.0);
  EXPECT_NEAR(std::hypot(far.position_xyzw[0], far.position_xyzw[1], far.position_xyzw[2]), 1.0, 1e-12);
  EXPECT_EQ(far.normal, (std::array<float, 3>{0, 0, 0}));
  const auto& near = out.point_set.points[7];
  EXPECT_EQ(near.position_xyzw[3], 1.0);
  EXPECT_NEAR(near.position_xyzw[2], -5.0, 0.05);
  EXPECT_LT(near.error, 1.0f);
  EXPECT_EQ(out.point_set.infinity_point_count, 1u);
  EXPECT_EQ(out.metadata.infinity_point_count, 1u);
  EXPECT_EQ(out.content_hash, orvane_zuvo_format::ContentHash{});
  // Kept points keep everything; changed ones are released.
  EXPECT_EQ(out.point_set.points[0], r.point_set.points[0]);
  EXPECT_EQ((*out.point_set.normal_confidence)[0], 9);
  for (const std::size_t p : {6u, 7u}) {
    EXPECT_EQ((*out.point_set.normal_confidence)[p], 0);
    EXPECT_EQ(out.point_set.constraints->point_constraints[p], 0);
    EXPECT_TRUE(std::isnan(out.point_set.constraints->constraint_distances[p]));
    EXPECT_EQ(out.point_set.constraints->constraint_reference_images[p], rec::kNoImage);
  }
  // The demoted frame is angular: perpendicular to its direction, with u × v not along it.
  const auto& u = out.point_set.patch_u_halfvec_xyz->values;
  const auto& v = out.point_set.patch_v_halfvec_xyz->values;
  const Vec3 d{far.position_xyzw[0], far.position_xyzw[1], far.position_xyzw[2]};
  // Each point has three values per half vector, so point 6 starts at 18 and point 7 at 21.
  const Vec3 u6{u[18], u[19], u[20]}, v6{v[18], v[19], v[20]};
  EXPECT_NEAR(u6[0] * d[0] + u6[1] * d[1] + u6[2] * d[2], 0.0, 1e-12);
  const Vec3 n{u6[1] * v6[2] - u6[2] * v6[1], u6[2] * v6[0] - u6[0] * v6[2], u6[0] * v6[1] - u6[1] * v6[0]};
  EXPECT_LE(n[0] * d[0] + n[1] * d[1] + n[2] * d[2], 0.0);
  // A cleared frame of zeros would pass both checks above, so its length is tested as well.
  EXPECT_GT(std::hypot(u6[0], u6[1], u6[2]), 0.0);
  // The promoted frame is scaled by its distance from the camera centroid.
  const Vec3 c = camera_centroid(r);
  const double dist = std::hypot(near.position_xyzw[0] - c[0], near.position_xyzw[1] - c[1], near.position_xyzw[2] - c[2]);
  // The centroid is about (0.5, 0.033, 0), some 5.007 from the promoted point, so 0.01 grows to
  // about 0.05.
  EXPECT_NEAR(u[21], 0.01 * dist, 1e-6);
  // The input is untouched.
  EXPECT_EQ(r.point_set.points[6].position_xyzw[3], 1.0);
  EXPECT_EQ(r.content_hash.metadata_xxh128, "kept");
}

TEST(ClassifyPointsAtInfinity, SameOnOneAndAllThreads) {
  const auto r = mixed_scene();
  const auto all = classify_points_at_infinity(r, 0.5);
  // The type of `all` is const and can't be assigned to, so the optional lets the second result be
  // constructed inside the scope below.
  std::optional<decltype(all)> one;
  {
    // The limit to one thread lasts as long as this object, hence the inner block.
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    one.emplace(classify_points_at_infinity(r, 0.5));
  }
  ASSERT_TRUE(all.has_value() && one->has_value());
  EXPECT_EQ(all->first.point_set.points, (*one)->first.point_set.points);
  // A given sigma is used as it is and no noise is measured.
  EXPECT_FALSE(all->second.noise.has_value());
  EXPECT_EQ(*all->second.sigma_px, 0.5);
}

TEST(ClassifyPointsAtInfinity, NoNoiseLevelReturnsAnUnchangedCopy) {
  auto r = mixed_scene();
  // With every w at 0 no finite point is left to measure from, so the noise report exists but
  // holds no sigma.
  for (auto& p : r.point_set.points) p.position_xyzw[3] = 0.0;
  const auto got = classify_points_at_infinity(r, std::nullopt);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->second.sigma_px.has_value());
  EXPECT_TRUE(got->second.noise.has_value());
  // Zero counters show that no point was classified at all.
  EXPECT_EQ(got->second.kept + got->second.demoted + got->second.unscored, 0u);
  EXPECT_EQ(got->first.content_hash.metadata_xxh128, "kept");
  EXPECT_EQ(got->first.point_set.points, r.point_set.points);
  const auto bad = classify_points_at_infinity(r, -2.0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "sigma_px must be finite and positive, got -2");
}

TEST(MaterializePointsAtInfinity, ParallaxDistanceOrFallback) {
  // One image at the centroid: no parallax, so the fallback 1.0.
  auto one = test_scene::scene({{1, 2, 3}}, {ScenePoint{{0.0, 0.0, -2.0, 0.0}, {}}, ScenePoint{{0, 0, 0, 0}, {}}});
  const auto m1 = materialize_points_at_infinity(one).value();
  // The direction (0, 0, -2) is taken at unit length: (1, 2, 3) + 1 · (0, 0, -1) = (1, 2, 2).
  EXPECT_EQ(m1.point_set.points[0].position_xyzw, (std::array<double, 4>{1.0, 2.0, 2.0, 1.0}));
  EXPECT_EQ(m1.point_set.points[1].position_xyzw, (std::array<double, 4>{0, 0, 0, 0}));  // no direction
  // The all-zero point can't be moved anywhere and still counts as being at infinity.
  EXPECT_EQ(m1.point_set.infinity_point_count, 1u);
  // Two images 0.2 apart across the direction: D = 0.1 · f.
  auto two = test_scene::scene({{-0.1, 0, 0}, {0.1, 0, 0}}, {ScenePoint{{0.0, 0.0, -1.0, 0.0}, {}}});
  const auto m2 = materialize_points_at_infinity(two).value();
  const double f = two.image_table.cameras[0].model.focal_principal().fx;
  // Each camera sits 0.1 from the centroid, square to the direction. Its parallax is 0.1 · f / D
  // pixels, which falls to one pixel at D = 0.1 · f.
  EXPECT_NEAR(m2.point_set.points[0].position_xyzw[2], -0.1 * f, 1e-9);
  EXPECT_EQ(m2.point_set.points[0].position_xyzw[3], 1.0);
  EXPECT_EQ(m2.point_set.infinity_point_count, 0u);
  EXPECT_EQ(m2.content_hash, orvane_zuvo_format::ContentHash{});
}

TEST(ApplyPatchFixes, ConvertsClearsAndCopiesSharedBitmaps) {
  auto r = test_scene::scene({{0, 0, 0}}, {ScenePoint{}, ScenePoint{}, ScenePoint{}, ScenePoint{}});
  r.point_set.patch_u_halfvec_xyz = rec::NdArray<float>({4, 3}, {1, 0, 0, 0.5f, 0, 0, 0, 0, 0, 1, 0, 1});
  r.point_set.patch_v_halfvec_xyz = rec::NdArray<float>({4, 3}, {0, 1, 0, 0, 2, 0, 0, 1, 0, 0, 1, 0});
  // The test keeps its own reference to the bitmaps, so a write in place would show in the last
  // check.
  const auto shared = std::make_shared<const rec::NdArray<std::uint8_t>>(
      rec::NdArray<std::uint8_t>({4, 1, 1, 4}, std::vector<std::uint8_t>(16, 7)));
  r.point_set.patch_bitmaps_y_x_rgba = shared;
  const std::vector<PatchFix> fixes = {
      {0, PatchFix::ToAngular{0.5, {0, 0, 1}}},  // u × v = +z, along the direction: swapped
      {1, PatchFix::ToWorld{4.0}},
      {2, PatchFix::ToAngular{2.0, {0, 0, 1}}},  // no frame: left alone
      {3, PatchFix::ToAngular{1.0, {0, 1, 0}}},  // v along the direction: degenerate, cleared
  };
  apply_patch_fixes(r, fixes);
  const auto& u = r.point_set.patch_u_halfvec_xyz->values;
  const auto& v = r.point_set.patch_v_halfvec_xyz->values;
  // Row 0 is halved and swapped, row 1 goes from 0.5 to 2 in u and from 2 to 8 in v, row 2 stays,
  // and row 3 is zeroed in both.
  EXPECT_EQ(std::vector<float>(u.begin(), u.begin() + 12), (std::vector<float>{0, 0.5f, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<float>(v.begin(), v.begin() + 12), (std::vector<float>{0.5f, 0, 0, 0, 8, 0, 0, 1, 0, 0, 0, 0}));
  const auto& bitmaps = r.point_set.patch_bitmaps_y_x_rgba->values;
  // Each bitmap is four bytes, and only that of the cleared point 3 is wiped.
  EXPECT_EQ(bitmaps, (std::vector<std::uint8_t>{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 0, 0, 0, 0}));
  EXPECT_EQ(shared->values, std::vector<std::uint8_t>(16, 7));
}

}  // namespace
}  // namespace orvane_core::analysis::infinity
