#include "orvane_core/patch/normal_refine/fronto_cache.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "orvane_core/patch/normal_refine/search.hpp"
#include "orvane_core/patch/synthetic_scene_test_support.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace orvane_core::patch::normal_refine::fronto_cache {
namespace fronto_cache_test {

using namespace orvane_core_base::geometry::vec_ops;
using camera::intrinsics::CameraModel;
using orvane_core_base::geometry::norm;

const test_scene::PlaneScene& scene() {
  static const test_scene::PlaneScene s([] {
    test_scene::PlaneSceneOptions o;
    o.cameras = 4;
    o.distance = 12.0;
    o.focal = 336.0;
    o.width = 96;
    o.height = 96;
    o.frequency = 2.0;
    return o;
  }());
  return s;
}

TEST(FrontoCache, SupersampledResolution) {
  EXPECT_EQ(supersampled_resolution(24, 2.0), 48u);
  EXPECT_EQ(supersampled_resolution(24, 0.5), 24u);
  EXPECT_EQ(supersampled_resolution(24, std::numeric_limits<double>::quiet_NaN()), 24u);
  EXPECT_EQ(supersampled_resolution(24, 2.49), 60u);  // 59.76 rounds up
  EXPECT_EQ(supersampled_resolution(2, 1.25), 3u);    // 2.5: halves away from zero
  EXPECT_EQ(supersampled_resolution(24, 1e300), 4294967295u);
}

TEST(FrontoCache, PrerenderPacksEveryThreeChannelView) {
  const auto views = scene().views();
  const OrientedPatch patch = scene().patch(0.5);
  const NormalRefineParams params;
  const auto cache = prerender(patch, patch.normal(), views, 24, 2.0, params, std::nullopt);
  ASSERT_TRUE(cache);
  ASSERT_EQ(cache->bases.size(), 4u);
  for (const auto& base : cache->bases) {
    ASSERT_TRUE(base);
    EXPECT_EQ(base->stride, 52u);  // Rs 48 and a two-texel border each side
    ASSERT_EQ(base->texels.size(), 52u * 52u);
    EXPECT_EQ(base->offset, (Vec3{0, 0, 0}));
    // The border repeats the edge texels.
    const auto& t = base->texels;
    EXPECT_EQ(t[0], t[2 * 52 + 2]);
    EXPECT_EQ(t[51 * 52 + 51], t[49 * 52 + 49]);
    EXPECT_EQ(t[1 * 52 + 20], t[2 * 52 + 20]);
    EXPECT_EQ(t[30 * 52 + 50], t[30 * 52 + 49]);
    EXPECT_EQ(t[30 * 52 + 30] >> 24, 0u);
  }
  // The base maps the patch centre's chart position to the middle of the texture.
  const auto& base = *cache->bases[0];
  const ProjectedImage& v = views[0];
  const Vec3 pc =
      orvane_core_base::geometry::mul(v.cam_from_world.rotation.to_rotation_matrix(), patch.center) +
      v.cam_from_world.translation;
  const cloud::Vec2d chart{pc[0] / pc[2], pc[1] / pc[2]};
  const double dx = chart[0] - base.origin[0], dy = chart[1] - base.origin[1];
  EXPECT_NEAR(base.inverse[0] * dx + base.inverse[1] * dy, 23.5, 0.05);
  EXPECT_NEAR(base.inverse[2] * dx + base.inverse[3] * dy, 23.5, 0.05);

  // A grey photograph has no base; with a single three-channel view left the cache is none.
  test_scene::PlaneSceneOptions o = scene().options();
  o.channels = 1;
  const test_scene::PlaneScene grey(o);
  const auto mixed = std::vector<ProjectedImage>{views[0], grey.views()[1], views[2]};
  const auto two = prerender(patch, patch.normal(), mixed, 24, 2.0, params, std::nullopt);
  NormalRefineParams two_needed = params;
  two_needed.min_views = 2;
  const auto with_two = prerender(patch, patch.normal(), mixed, 24, 2.0, two_needed, std::nullopt);
  EXPECT_FALSE(two);  // three needed, two have a base
  ASSERT_TRUE(with_two);
  EXPECT_TRUE(with_two->bases[0] && !with_two->bases[1] && with_two->bases[2]);
  EXPECT_FALSE(prerender(patch, patch.normal(), std::vector<ProjectedImage>{views[0], grey.views()[1]}, 24,
                         2.0, two_needed, std::nullopt));
  // Facing away from every view.
  EXPECT_FALSE(prerender(patch, -patch.normal(), views, 24, 2.0, two_needed, std::nullopt));
}

TEST(FrontoCache, KeypointOffsetsLieInThePatchPlane) {
  const auto views = scene().views();
  const OrientedPatch patch = scene().patch(0.5);
  std::vector<std::optional<Keypoint>> keypoints(views.size());
  const auto px = views[1].camera.project_homogeneous(views[1].cam_from_world, patch.center, 1.0);
  keypoints[1] = Keypoint{(*px)[0] + 3.0, (*px)[1] - 2.0};
  const auto cache = prerender(patch, patch.normal(), views, 24, 2.0, NormalRefineParams{},
                               std::span<const std::optional<Keypoint>>(keypoints));
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->bases[0]->offset, (Vec3{0, 0, 0}));
  const Vec3 d = cache->bases[1]->offset;
  EXPECT_GT(norm(d), 0.05);
  EXPECT_NEAR(orvane_core_base::geometry::dot(d, patch.normal()), 0.0, 1e-12);
}

TEST(FrontoCache, CornerChart) {
  const OrientedPatch patch = OrientedPatch::from_center_normal({0, 0, -1}, {0, 0, 1}, {0, 1, 0}, {0.5, 0.5});
  const RigidTransform identity{};
  const CameraIntrinsics pinhole{CameraModel::Pinhole{100, 100, 50, 50}, 100, 100};
  // Perspective: (x/z, y/z) of the cell centres (0, 0), (n − 1, 0), (0, n − 1), (n − 1, n − 1).
  const auto c = corner_norm_pts(patch, pinhole, identity, 4);
  ASSERT_TRUE(c);
  EXPECT_DOUBLE_EQ((*c)[0][0], -0.375 / -1.0);
  EXPECT_DOUBLE_EQ((*c)[0][1], 0.375 / -1.0);
  EXPECT_DOUBLE_EQ((*c)[3][0], 0.375 / -1.0);
  EXPECT_DOUBLE_EQ((*c)[3][1], -0.375 / -1.0);
  // A corner on the camera plane or behind it has no position.
  // Normal +x, v = +y and u = −z: the cells at s = −0.75 reach z = −1 + 0.75·half_extent[0].
  OrientedPatch edge = OrientedPatch::from_center_normal({0, 0, -1}, {1, 0, 0}, {0, 1, 0}, {4.0 / 3.0, 0.5});
  ASSERT_EQ(edge.u_axis, (Vec3{0, 0, -1}));
  EXPECT_FALSE(corner_norm_pts(edge, pinhole, identity, 4));
  edge.half_extent = {2.0, 0.5};
  EXPECT_FALSE(corner_norm_pts(edge, pinhole, identity, 4));
  edge.half_extent = {1.0, 0.5};
  EXPECT_TRUE(corner_norm_pts(edge, pinhole, identity, 4));
  // Wide-angle models map to pixels, whatever side the point is on.
  const CameraIntrinsics fisheye{CameraModel::EquidistantFisheye{100, 50, 50}, 100, 100};
  const auto f = corner_norm_pts(patch, fisheye, identity, 4);
  ASSERT_TRUE(f);
  const auto want = fisheye.ray_to_pixel({-0.375, 0.375, -1.0});
  EXPECT_DOUBLE_EQ((*f)[0][0], (*want)[0]);
  EXPECT_DOUBLE_EQ((*f)[0][1], (*want)[1]);
  EXPECT_TRUE(corner_norm_pts(OrientedPatch::from_center_normal({0, 0, 1}, {0, 0, -1}, {0, 1, 0}, {0.5, 0.5}),
                              fisheye, identity, 4));
}

// A 1 × 1 base with a three-texel border: its stride is 5 and it holds one colour everywhere but where set.
FrontoBase small_base() {
  FrontoBase b;
  b.stride = 5;
  b.texels.assign(25, 0);
  for (std::uint32_t i = 0; i < 25; ++i) b.texels[i] = (i * 7) | ((i * 3) << 8) | ((200 - i) << 16);
  return b;
}

TEST(FrontoCache, ResampleSupportScalar) {
  const FrontoBase b = small_base();
  std::vector<float> out(3);
  const std::vector<std::int32_t> zero{0};
  // x = −0.5 + 2 = 1.5 in the padded texture: texels 1 and 2 of row 2 (y = 0 + 2), fx = 0.5.
  resample_support_scalar(b, {0, 0, -0.5f, 0, 0, 0.0f}, zero, zero, out);
  EXPECT_FLOAT_EQ(out[0], 0.5f * (11 * 7) + 0.5f * (12 * 7));
  // x = −2.5 + 2 = −0.5: clamped to texel 0 with fx = −0.5, an extrapolation.
  resample_support_scalar(b, {0, 0, -2.5f, 0, 0, 0.0f}, zero, zero, out);
  EXPECT_FLOAT_EQ(out[0], -0.5f * (11 * 7) + 1.5f * (10 * 7));
  EXPECT_FLOAT_EQ(out[1], -0.5f * (11 * 3) + 1.5f * (10 * 3));
  EXPECT_FLOAT_EQ(out[2], -0.5f * (200 - 11) + 1.5f * (200 - 10));
  // Past the far edge: clamped to the last texel pair (3 and 4 of row 2) with fx = 2.25.
  resample_support_scalar(b, {0, 0, 3.25f, 0, 0, 0.0f}, zero, zero, out);
  EXPECT_FLOAT_EQ(out[0], (14 * 7) * 2.25f + (13 * 7) * -1.25f);
  // NaN truncates to 0 and leaves NaN weights; huge coordinates saturate and read nothing beyond the texture.
  resample_support_scalar(b, {0, 0, std::numeric_limits<float>::quiet_NaN(), 0, 0, 0}, zero, zero, out);
  EXPECT_TRUE(std::isnan(out[0]));
  resample_support_scalar(b, {0, 0, 1e20f, 0, 0, -1e20f}, zero, zero, out);
  EXPECT_THROW(resample_support_scalar(b, {}, zero, std::vector<std::int32_t>{}, out),
               orvane::ContractViolation);
  EXPECT_THROW(resample_support_scalar(b, {}, zero, zero, std::span<float>(out).first(2)),
               orvane::ContractViolation);
}

TEST(FrontoCache, ResampleSupportKernelsGiveTheSameBits) {
  if (!orvane_core_base::numeric::use_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA";
  FrontoBase b;
  b.stride = 52;
  orvane_core_base::numeric::SplitMix64 rng(7);
  for (std::size_t i = 0; i < 52 * 52; ++i)
    b.texels.push_back(static_cast<std::uint32_t>(rng.next() & 0xFFFFFF));
  auto uniform = [&] {
    return static_cast<float>(static_cast<double>(rng.next() >> 11) / 9007199254740992.0);
  };
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<std::int32_t> cols, rows;
    const std::size_t n = 37 + trial;  // blocks of eight and a tail
    for (std::size_t i = 0; i < n; ++i) {
      cols.push_back(static_cast<std::int32_t>(rng.next() % 24));
      rows.push_back(static_cast<std::int32_t>(rng.next() % 24));
    }
    // Maps that stay inside, run off the edges, and (the last trials) reach huge and NaN coordinates.
    const float scale = trial < 15 ? 2.0f : 1e12f;
    AffineF32 m{scale * uniform(), uniform() - 0.5f,  40.0f * uniform() - 10.0f,
                uniform() - 0.5f,  scale * uniform(), 40.0f * uniform() - 10.0f};
    if (trial == 19) m[2] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> a(3 * n), v(3 * n);
    resample_support_scalar(b, m, cols, rows, a);
    resample_support_avx2(b, m, cols, rows, v);
    ASSERT_EQ(std::memcmp(a.data(), v.data(), a.size() * sizeof(float)), 0) << trial;
  }
}

TEST(FrontoCache, CachedPhiFollowsTheUncachedOne) {
  const auto views = scene().views();
  const OrientedPatch patch = scene().patch(0.5);
  const NormalRefineParams params;
  const auto window = window_weights(params.window, 24, params.window_sigma);
  std::vector<Vec3> dirs;
  for (const auto& v : views) {
    const Vec3 d = v.cam_from_world.inverse_translation_origin() - patch.center;
    dirs.push_back((1.0 / norm(d)) * d);
  }
  const auto cache = prerender(patch, patch.normal(), views, 24, 2.0, params, std::nullopt);
  const auto ctx = build_level_context(patch, patch.normal(), views, 24, window, params, std::nullopt);
  ASSERT_TRUE(cache && ctx);
  std::vector<std::int32_t> cols, rows;
  std::vector<float> sqrt_weights;
  double total = 0.0;
  for (std::size_t k = 0; k < ctx->cells.size(); ++k) {
    cols.push_back(static_cast<std::int32_t>(ctx->cells[k] % 24));
    rows.push_back(static_cast<std::int32_t>(ctx->cells[k] / 24));
    sqrt_weights.push_back(static_cast<float>(std::sqrt(ctx->weights[k])));
    total += ctx->weights[k];
  }
  Scratch scratch;
  const double t = 0.05;
  for (const Vec3& n :
       {patch.normal(), Vec3{0.0, std::sin(t), std::cos(t)}, Vec3{std::sin(2 * t), 0.0, std::cos(2 * t)}}) {
    const auto cached = eval_phi(patch, n, *ctx, views, *cache, cols, rows, total, sqrt_weights, 24, true, 3,
                                 Obliquity{dirs, 2.0}, scratch);
    NormalRefineParams with_prior = params;
    with_prior.obliquity_weight_power = 2.0;
    const auto plain =
        normal_refine::eval_phi(patch, n, *ctx, views, dirs, 24, with_prior, true, 3, std::nullopt);
    ASSERT_TRUE(cached && plain);
    EXPECT_NEAR(*cached, *plain, 0.01);
  }
  // No weight, or a context view without a base.
  EXPECT_FALSE(eval_phi(patch, patch.normal(), *ctx, views, *cache, cols, rows, 0.0, sqrt_weights, 24, true,
                        3, std::nullopt, scratch));
  FrontoCache missing = *cache;
  missing.bases[2].reset();
  EXPECT_FALSE(eval_phi(patch, patch.normal(), *ctx, views, missing, cols, rows, total, sqrt_weights, 24,
                        true, 3, std::nullopt, scratch));
}

}  // namespace fronto_cache_test
}  // namespace orvane_core::patch::normal_refine::fronto_cache
