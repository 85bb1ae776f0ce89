#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/data/affine_shape.hpp"
#include "orvane_core/reconstruction/recompute.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"

namespace orvane_core::reconstruction {
namespace {

// The test camera: pinhole, focal 500, principal point (320, 240); every image at the origin.
ZuvoReconstruction at_origin(bool embedded) {
  auto r = *from_zuvo_data(embedded ? orvane_zuvo_format::testing::small_embedded_data()
                                    : orvane_zuvo_format::testing::small_sift_data());
  for (auto& im : r.image_table.images) {
    im.quaternion_wxyz = {1, 0, 0, 0};
    im.translation_xyz = {0, 0, 0};
  }
  return r;
}

TEST(PatchAffineShape, Cases) {
  const ImageTable table = at_origin(true).image_table;
  struct Case {
    const char* name;
    std::array<double, 4> x;
    std::array<double, 3> u, v;
    std::uint32_t image;
    std::array<float, 2> keypoint;
    std::optional<std::array<float, 4>> shape;
  };
  const std::vector<Case> cases = {
      // Fronto-parallel at depth 4: f·|u|/d and f·|v|/d; image y runs down, world y up.
      {"fronto-parallel", {0, 0, -4, 1}, {0.2, 0, 0}, {0, -0.3, 0}, 0, {320, 240}, {{25, 0, 0, 37.5}}},
      // The keypoint ray meets the plane off the point: the centre moves along the ray, the shape stays.
      {"off-centre keypoint", {0, 0, -4, 1}, {0.2, 0, 0}, {0, -0.3, 0}, 0, {370, 240}, {{25, 0, 0, 37.5}}},
      // The ray runs along the plane: the point itself is the centre; v points at the camera.
      {"ray along the plane", {0, 0, -4, 1}, {0.2, 0, 0}, {0, 0, 0.3}, 0, {320, 240}, {{25, 0, 0, 0}}},
      {"direction", {0, 0, -1, 0}, {0.01, 0, 0}, {0, -0.02, 0}, 1, {0, 0}, {{5, 0, 0, 10}}},
      {"zero u", {0, 0, -4, 1}, {0, 0, 0}, {0, -0.3, 0}, 0, {320, 240}, std::nullopt},
      {"zero v", {0, 0, -4, 1}, {0.2, 0, 0}, {0, 0, 0}, 0, {320, 240}, std::nullopt},
      {"image past the table", {0, 0, -4, 1}, {0.2, 0, 0}, {0, -0.3, 0}, 3, {320, 240}, std::nullopt},
      {"parallel half-vectors", {0, 0, -4, 1}, {0.2, 0, 0}, {0.4, 0, 0}, 0, {320, 240}, std::nullopt},
      {"behind the camera", {0, 0, 4, 1}, {0.2, 0, 0}, {0, -0.3, 0}, 0, {320, 240}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = patch_affine_shape(c.x, c.u, c.v, table, c.image, c.keypoint);
    ASSERT_EQ(a.has_value(), c.shape.has_value());
    if (!a) continue;
    for (int i = 0; i < 4; ++i) EXPECT_NEAR((*a)[i], (*c.shape)[i], 1e-4f) << i;
  }
  // A camera index past the table gives nothing.
  ImageTable broken = table;
  broken.images[0].camera_index = 5;
  EXPECT_FALSE(patch_affine_shape({0, 0, -4, 1}, {0.2, 0, 0}, {0, -0.3, 0}, broken, 0, {320, 240}));
}

TEST(PatchAffineShape, SlantedPlaneUsesTheKeypointRay) {
  // A plane tilted about y: the ray through a keypoint right of centre meets it deeper, so the patch
  // looks smaller there than at the principal point.
  const ImageTable table = at_origin(true).image_table;
  const double h = std::sqrt(0.5);
  const std::array<double, 3> u{0.2 * h, 0, -0.2 * h}, v{0, -0.2, 0};
  const auto centre = patch_affine_shape({0, 0, -4, 1}, u, v, table, 0, {320, 240});
  const auto right = patch_affine_shape({0, 0, -4, 1}, u, v, table, 0, {420, 240});
  ASSERT_TRUE(centre && right);
  EXPECT_LT((*right)[3], (*centre)[3]);
}

TEST(MaxEmbeddedFeatureSize, PerPointLargestObservation) {
  auto r = at_origin(true);
  auto& ps = r.point_set;
  for (auto& p : ps.points) p.position_xyzw = {0, 0, -4, 1};
  auto& kp = std::get<EmbeddedPatches>(ps.observation_source).keypoints_xy;
  for (std::size_t i = 0; i < kp.rows(); ++i) {
    kp.values[2 * i] = 320;
    kp.values[2 * i + 1] = 240;
  }

  ps.patch_u_halfvec_xyz.reset();
  EXPECT_EQ(max_embedded_feature_size_per_point(r), std::vector<float>(r.point_count(), 0.0f));

  const std::size_t P = r.point_count();
  ps.patch_u_halfvec_xyz = NdArray<float>::zeros({P, 3});
  ps.patch_v_halfvec_xyz = NdArray<float>::zeros({P, 3});
  for (std::size_t p = 0; p < P; ++p) {
    ps.patch_u_halfvec_xyz->values[3 * p] = 0.2f * static_cast<float>(p + 1);
    ps.patch_v_halfvec_xyz->values[3 * p + 1] = -0.1f;
  }
  const auto sizes = max_embedded_feature_size_per_point(r).value();
  ASSERT_EQ(sizes.size(), P);
  for (std::size_t p = 0; p < P; ++p) {
    const bool observed = ps.observation_offsets[p + 1] > ps.observation_offsets[p];
    const float expected = observed ? 0.5f * (25.0f * static_cast<float>(p + 1) + 12.5f) : 0.0f;
    EXPECT_NEAR(sizes[p], expected, 1e-3f) << p;
  }

  // SiftFiles without filled-in keypoints has no inline pixels.
  auto sift = at_origin(false);
  std::get<SiftFiles>(sift.point_set.observation_source).keypoints_xy.reset();
  EXPECT_FALSE(max_embedded_feature_size_per_point(sift).has_value());
}

}  // namespace
}  // namespace orvane_core::reconstruction
