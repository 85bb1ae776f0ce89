#include "orvane_core/patch/normal_refine/level.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "orvane_core/patch/synthetic_scene_test_support.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::normal_refine {
namespace level_test {

using camera::image::ImageU8;
using camera::image::ImageU8Pyramid;
using camera::intrinsics::CameraModel;

const test_scene::PlaneScene& scene() {
  static const test_scene::PlaneScene s([] {
    test_scene::PlaneSceneOptions o;
    o.cameras = 4;
    o.width = 96;
    o.height = 72;
    o.focal = 80.0;
    return o;
  }());
  return s;
}

TEST(LevelContext, KeepsTheViewsThatSeeThePatch) {
  const auto views = scene().views();
  const OrientedPatch patch = scene().patch(0.4);
  const std::vector<double> w = window_weights(WindowKind::GaussianDisk, 24, 0.6);
  const NormalRefineParams params;
  const auto ctx = build_level_context(patch, scene().normal(), views, 24, w, params, std::nullopt);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->views, (std::vector<std::size_t>{0, 1, 2, 3}));
  const Support support = build_support(WindowKind::GaussianDisk, 24, 0.6);
  EXPECT_EQ(ctx->cells, support.cells);
  EXPECT_EQ(ctx->weights, support.weights);

  // Turned away from every camera the finite patch has no view; at infinity it skips none.
  using namespace orvane_core_base::geometry::vec_ops;
  EXPECT_FALSE(build_level_context(patch, -scene().normal(), views, 24, w, params, std::nullopt));
  // Fewer views than required.
  EXPECT_FALSE(
      build_level_context(patch, scene().normal(), std::span(views).first(2), 24, w, params, std::nullopt));
}

// A camera at the origin that sees exactly the right three of five columns of a fronto-parallel patch.
struct EdgeView {
  CameraIntrinsics camera{CameraModel::Pinhole{100, 100, 0.5, 50}, 100, 100};
  RigidTransform pose{};
  ImageU8Pyramid pyramid =
      ImageU8Pyramid::from_image(ImageU8(100, 100, 1, std::vector<std::uint8_t>(10000)), 1);
  ProjectedImage view() const { return {camera, pose, pyramid}; }
};

TEST(LevelContext, CoverageAndViewCountEdges) {
  const EdgeView edge;
  const std::vector<ProjectedImage> two{edge.view(), edge.view()};
  const OrientedPatch patch = OrientedPatch::from_center_normal({0, 0, -2}, {0, 0, 1}, {0, 1, 0}, {1.0, 1.0});
  const std::vector<double> w = window_weights(WindowKind::Uniform, 5, 0.6);
  const std::vector<bool> mask = view_valid_mask(patch, two[0], 5, w, std::nullopt);
  ASSERT_EQ(std::count(mask.begin(), mask.end(), true), 15);  // 0.6 of the weight exactly

  NormalRefineParams params;
  params.min_views = 2;
  params.min_valid_fraction = 0.6;
  const auto ctx = build_level_context(patch, {0, 0, 1}, two, 5, w, params, std::nullopt);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->views.size(), 2u);
  EXPECT_EQ(ctx->cells.size(), 15u);
  for (std::size_t c : ctx->cells) EXPECT_TRUE(mask[c]);
  params.min_valid_fraction = std::nextafter(0.6, 1.0);
  EXPECT_FALSE(build_level_context(patch, {0, 0, 1}, two, 5, w, params, std::nullopt));

  // One or no required view still needs two.
  params.min_valid_fraction = 0.6;
  for (std::uint32_t min_views : {0u, 1u}) {
    params.min_views = min_views;
    EXPECT_FALSE(build_level_context(patch, {0, 0, 1}, std::span(two).first(1), 5, w, params, std::nullopt));
    EXPECT_TRUE(build_level_context(patch, {0, 0, 1}, two, 5, w, params, std::nullopt));
  }
  // Fewer than eight cells seen by all views.
  const std::vector<double> w2 = window_weights(WindowKind::Uniform, 2, 0.6);
  EXPECT_FALSE(build_level_context(patch, {0, 0, 1}, two, 2, w2, params, std::nullopt));
  // No positive weight.
  EXPECT_FALSE(
      build_level_context(patch, {0, 0, 1}, two, 5, std::vector<double>(25, 0.0), params, std::nullopt));
}

TEST(LevelContext, PatchAtInfinityKeepsViewsBehindItsFace) {
  const EdgeView edge;
  const std::vector<ProjectedImage> two{edge.view(), edge.view()};
  // Facing away from the camera: a finite patch loses both views, a patch at infinity keeps them.
  OrientedPatch patch = OrientedPatch::from_center_normal({0.5, 0, -1}, {0, 0, -1}, {0, 1, 0}, {0.2, 0.2});
  const std::vector<double> w = window_weights(WindowKind::Uniform, 5, 0.6);
  NormalRefineParams params;
  params.min_views = 2;
  EXPECT_FALSE(build_level_context(patch, {0, 0, -1}, two, 5, w, params, std::nullopt));
  patch.w = 0.0;
  const auto ctx = build_level_context(patch, {0, 0, -1}, two, 5, w, params, std::nullopt);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->views.size(), 2u);
}

TEST(LevelContext, KeypointsMoveTheWindow) {
  const EdgeView edge;
  const std::vector<ProjectedImage> two{edge.view(), edge.view()};
  const OrientedPatch patch = OrientedPatch::from_center_normal({0, 0, -2}, {0, 0, 1}, {0, 1, 0}, {1.0, 1.0});
  const std::vector<double> w = window_weights(WindowKind::Uniform, 5, 0.6);
  NormalRefineParams params;
  params.min_views = 2;
  // Anchored at a keypoint 40 px right of the principal point, the whole patch lies in the image.
  const std::vector<std::optional<Keypoint>> kps{Keypoint{40.5, 50.0}, Keypoint{40.5, 50.0}};
  const auto ctx = build_level_context(patch, {0, 0, 1}, two, 5, w, params, kps);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->cells.size(), 25u);
  EXPECT_THROW(build_level_context(patch, {0, 0, 1}, two, 5, w, params, std::span(kps).first(1)),
               orvane::ContractViolation);
}

}  // namespace level_test
}  // namespace orvane_core::patch::normal_refine
