#include "orvane_core/bench/nearby/patch_read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "orvane_core/patch/synthetic_scene_test_support.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench::nearby {
namespace patch_read_test {

namespace ts = orvane_core::patch::test_scene;
using camera::image::ImageU8;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kRadius = 5.0;
// Camera 0 looks at the plane centre through its principal point, 4 units away.
const Vec2 kCentrePixel{64.0, 48.0};

const ts::PlaneScene& scene() {
  static const ts::PlaneScene s;
  return s;
}

TEST(PatchGrid, OffsetsAndMiddleMask) {
  const auto o = patch_offsets(5.0);
  EXPECT_EQ(o, (std::array<double, 11>{-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5}));
  const auto odd = patch_offsets(0.7);
  EXPECT_EQ(odd[10], 0.7);
  EXPECT_EQ(odd[5], -0.7 + 5 * (2 * 0.7 / 10));
  const auto& mask = patch_middle_mask();
  std::size_t n = 0;
  for (std::size_t i = 0; i < kPatchSamples; ++i) {
    const std::size_t r = i / 11, c = i % 11;
    EXPECT_EQ(mask[i], r >= 3 && r <= 7 && c >= 3 && c <= 7) << i;
    n += mask[i];
  }
  EXPECT_EQ(n, 25u);
  EXPECT_TRUE(mask[kPatchCentre]);
}

TEST(PatchRead, ReadsBestAtTheSurfaceAndDirectionsAlike) {
  const auto views = scene().views();
  const GreyImages grey(views.size());
  const std::vector<double> distances{3.0, 4.0, 5.0, kInf, std::nan(""), -kInf};
  const std::vector<std::uint32_t> read{1, 2, 3};
  const auto r = read_patch_along_ray(views, grey, 0, kCentrePixel, kRadius, distances, read, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->images, read);
  ASSERT_EQ(r->whole.size(), 18u);
  EXPECT_GT(r->middle_std, 1.0);
  for (std::size_t k = 0; k < read.size(); ++k) {
    // The read plane faces camera 0 while the surface is tilted 25° from it, hence not quite 1.
    EXPECT_GT(r->whole[r->index(1, k)], 0.8) << k;
    EXPECT_GT(r->middle[r->index(1, k)], 0.8) << k;
    EXPECT_LT(r->whole[r->index(0, k)], r->whole[r->index(1, k)]) << k;
    EXPECT_LT(r->whole[r->index(2, k)], r->whole[r->index(1, k)]) << k;
    // The plane centre projects to each camera's principal point.
    EXPECT_NEAR(r->centres[2 * r->index(1, k)], 64.0, 1e-6);
    EXPECT_NEAR(r->centres[2 * r->index(1, k) + 1], 48.0, 1e-6);
    // Every distance that is not finite reads the same directions (here their vanishing point lies off
    // the other photographs).
    for (const std::size_t d : {3u, 4u, 5u}) {
      EXPECT_EQ(r->whole[r->index(d, k)], -1.0);
      EXPECT_EQ(r->middle[r->index(d, k)], -1.0);
      EXPECT_TRUE(std::isnan(r->centres[2 * r->index(d, k)]));
    }
  }
  // The queried photograph read through its own camera gives the template back at every distance,
  // directions (−∞ too) included.
  const auto self = read_patch_along_ray(views, grey, 0, kCentrePixel, kRadius, distances,
                                         std::vector<std::uint32_t>{0}, true);
  ASSERT_TRUE(self);
  for (std::size_t d = 0; d < distances.size(); ++d) {
    EXPECT_NEAR(self->whole[d], 1.0, 1e-6) << d;
    EXPECT_NEAR(self->centres[2 * d], 64.0, 1e-9) << d;
  }
  for (std::size_t i = 0; i < kPatchSamples; ++i)
    EXPECT_NEAR(self->samples->values[121 + i], self->samples->template_values[i], 1e-3) << i;
  // The template is the queried patch itself, in grid order.
  const GreyImage& own = grey.get(views, 0);
  EXPECT_EQ(r->samples->template_values[0], own.sample(59.0, 43.0));
  EXPECT_EQ(r->samples->template_values[120], own.sample(69.0, 53.0));
  EXPECT_EQ(r->samples->middle_mask, patch_middle_mask());
  ASSERT_EQ(r->samples->values.size(), 18u * 121u);
  EXPECT_FALSE(std::isnan(r->samples->values[121 * r->index(1, 0)]));
  // Without samples nothing else changes.
  const auto plain = read_patch_along_ray(views, grey, 0, kCentrePixel, kRadius, distances, read, false);
  EXPECT_FALSE(plain->samples);
  EXPECT_EQ(plain->whole, r->whole);
}

TEST(PatchRead, TheTemplateMustLieOnItsPhotographAndHaveTexture) {
  const auto views = scene().views();
  const GreyImages grey(views.size());
  const std::vector<double> d{4.0};
  const std::vector<std::uint32_t> read{1};
  // r + 0.5 ≤ x < width − r − 0.5, and likewise for y.
  EXPECT_TRUE(read_patch_along_ray(views, grey, 0, {5.5, 48.0}, kRadius, d, read, false));
  EXPECT_FALSE(read_patch_along_ray(views, grey, 0, {5.4, 48.0}, kRadius, d, read, false));
  EXPECT_FALSE(read_patch_along_ray(views, grey, 0, {64.0, 90.6}, kRadius, d, read, false));
  EXPECT_THROW(
      read_patch_along_ray(views, grey, 0, kCentrePixel, kRadius, d, std::vector<std::uint32_t>{4}, false),
      orvane::ContractViolation);
  EXPECT_THROW(read_patch_along_ray(views, GreyImages(1), 0, kCentrePixel, kRadius, d, read, false),
               orvane::ContractViolation);

  ts::PlaneScene flat;
  flat.set_photograph(0, ImageU8(128, 96, 3, std::vector<std::uint8_t>(128 * 96 * 3, 90)));
  const auto flat_views = flat.views();
  EXPECT_FALSE(read_patch_along_ray(flat_views, GreyImages(4), 0, kCentrePixel, kRadius, d, read, false));
}

TEST(PatchRead, SkippedReadsAndFlatReads) {
  ts::PlaneScene s;
  // Image 2 is uniform: its reads are complete but score −1, not NaN.
  s.set_photograph(2, ImageU8(128, 96, 3, std::vector<std::uint8_t>(128 * 96 * 3, 200)));
  auto views = s.views();
  // Camera 1 claims a narrower photograph: its centre lands within r/2 of that edge at 66 columns, not at 67.
  const auto narrow = [&](std::uint32_t width) {
    camera::intrinsics::CameraIntrinsics c = s.cameras()[1];
    c.width = width;
    return c;
  };
  const auto c66 = narrow(66), c67 = narrow(67);
  std::vector<ProjectedImage> list;
  for (const auto& v : views) list.push_back(v);
  list.push_back({c66, s.poses()[1], s.pyramids()[1]});
  list.push_back({c67, s.poses()[1], s.pyramids()[1]});
  const GreyImages grey(list.size());
  const std::vector<double> d{4.0};
  const std::vector<std::uint32_t> read{2, 4, 5};
  const auto r = read_patch_along_ray(list, grey, 0, kCentrePixel, kRadius, d, read, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->whole[0], -1.0);
  EXPECT_EQ(r->middle[0], -1.0);
  EXPECT_NEAR(r->centres[0], 64.0, 1e-6);
  EXPECT_EQ(r->whole[1], -1.0);
  EXPECT_EQ(r->middle[1], -1.0);
  EXPECT_TRUE(std::isnan(r->centres[2]) && std::isnan(r->centres[3]));
  EXPECT_TRUE(std::isnan(r->samples->values[121]));
  EXPECT_GT(r->whole[2], 0.8);
}

}  // namespace patch_read_test
}  // namespace orvane_core::bench::nearby
