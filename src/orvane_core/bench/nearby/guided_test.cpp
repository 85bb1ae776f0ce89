#include "orvane_core/bench/nearby/guided.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "orvane_core/bench/nearby/nearby_test_support.hpp"
#include "orvane_core/features/kdforest/feature_sources.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench::nearby {
namespace guided_test {

using test_rig::Rig;

// A 3 × 3 grid of points on z = 0, each with its own descriptor, seen by every camera of a ring.
struct Scene {
  Rig rig{test_rig::ring(3)};
  std::vector<Vec3> points;
  std::vector<std::vector<std::uint8_t>> codes;
  std::vector<ImageKeypoints> keypoints{3};
  std::vector<std::vector<std::uint8_t>> bytes{3};

  Scene() {
    std::uint32_t seed = 12345;
    for (int y = -1; y <= 1; ++y)
      for (int x = -1; x <= 1; ++x) {
        points.push_back({0.5 * x, 0.4 * y, 0.1 * (x + y)});
        std::vector<std::uint8_t> code(kDescriptorBytes);
        for (auto& b : code) {
          seed = seed * 1664525u + 1013904223u;
          b = static_cast<std::uint8_t>(20 + (seed >> 24) % 200);
        }
        codes.push_back(code);
      }
    for (std::uint32_t i = 0; i < 3; ++i)
      for (std::size_t p = 0; p < points.size(); ++p) add(i, rig.pixel(i, points[p]), codes[p], i == 0 ? 0 : 3);
  }
  Scene(const Scene&) = delete;

  // A keypoint with the code, its first byte raised by `noise`.
  std::uint32_t add(std::uint32_t image, const Vec2& at, std::vector<std::uint8_t> code, int noise) {
    code[0] = static_cast<std::uint8_t>(code[0] + noise);
    keypoints[image].positions.push_back({static_cast<float>(at[0]), static_cast<float>(at[1])});
    keypoints[image].affine_shapes.push_back({});
    bytes[image].insert(bytes[image].end(), code.begin(), code.end());
    return static_cast<std::uint32_t>(keypoints[image].positions.size() - 1);
  }
  // Gives the queried keypoint of a row the first two bytes 0, 0, and the row in each other image those
  // bytes too, or 180, 240 where loose: exactly 300 away (180² + 240² = 300²).
  void loosen(std::uint32_t row, const std::vector<bool>& loose) {
    for (std::uint32_t i = 0; i < 3; ++i) {
      bytes[i][row * kDescriptorBytes + 0] = static_cast<std::uint8_t>(loose[i] ? 180 : 0);
      bytes[i][row * kDescriptorBytes + 1] = static_cast<std::uint8_t>(loose[i] ? 240 : 0);
    }
  }
  std::vector<ImageDescriptors> descriptors() const {
    std::vector<ImageDescriptors> d;
    for (const auto& b : bytes) d.emplace_back(b);
    return d;
  }
  auto run(const Vec2& at, const GuidedOptions& o = {}) const {
    const KeypointRays rays(3);
    return guided_matches(rig.images(), keypoints, descriptors(), rays, 0, at, o);
  }
};

TEST(GuidedMatches, RefusesInOrderKeypointsDescriptorsRaysImagePixelCounts) {
  Scene s;
  const auto d = s.descriptors();
  const KeypointRays rays(3), two_rays(2);
  const std::span<const ImageKeypoints> kp(s.keypoints);
  const std::span<const ImageDescriptors> ds(d);
  const auto& im = s.rig.images();
  EXPECT_EQ(guided_matches(im, kp.first(2), ds.first(1), two_rays, 9, {-1.0, 0.0}, {}).error().message(),
            "keypoints has 2 entries, but the reconstruction has 3 images");
  EXPECT_EQ(guided_matches(im, kp, ds.first(1), two_rays, 9, {-1.0, 0.0}, {}).error().message(),
            "descriptors has 1 entries, but the reconstruction has 3 images");
  EXPECT_EQ(guided_matches(im, kp, ds, two_rays, 9, {-1.0, 0.0}, {}).error().message(),
            "rays has 2 entries, but the reconstruction has 3 images");
  EXPECT_EQ(guided_matches(im, kp, ds, rays, 9, {-1.0, 0.0}, {}).error().message(),
            "image 9 is not one of the reconstruction's 3 images");
  EXPECT_EQ(guided_matches(im, kp, ds, rays, 0, {-1.0, 0.0}, {}).error().message(),
            "the pixel (-1.0, 0.0) is not on the 640x480 photograph");
  std::vector<ImageDescriptors> short_one = d;
  short_one[1] = ImageDescriptors(std::vector<std::uint8_t>(4 * kDescriptorBytes));
  EXPECT_EQ(guided_matches(im, kp, short_one, rays, 0, {10.0, 10.0}, {}).error().message(),
            "image 1 has 9 keypoints but 4 descriptors");
  try {
    ImageDescriptors bad(std::vector<std::uint8_t>(130));
    FAIL();
  } catch (const orvane::ContractViolation& e) {
    EXPECT_STREQ(e.what(), "descriptors come in rows of 128");
  }
}

TEST(GuidedMatches, MatchesAlongTheRaysAndMeetsThem) {
  Scene s;
  const Vec2 at = s.rig.pixel(0, s.points[4]);
  const auto r = s.run({at[0] + 1.0, at[1]});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  const NearbyCandidate& c = r->front();
  EXPECT_EQ(c.source, NearbySource::Guided);
  EXPECT_EQ(c.id, std::optional<std::uint32_t>(4));
  ASSERT_EQ(c.views.size(), 3u);
  EXPECT_EQ(c.views[0].image, 0u);
  EXPECT_EQ(c.views[1].image, 1u);
  EXPECT_EQ(c.views[2].image, 2u);
  EXPECT_NEAR(c.distance_px, 1.0, 1e-4);
  EXPECT_LT(c.max_reproj_px, 0.01);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(c.position[k], s.points[4][k], 1e-4);

  // The radius takes more keypoints, nearest first; max_keypoints caps them.
  GuidedOptions o;
  o.radius_px = 400.0;
  EXPECT_EQ(s.run(at, o)->size(), 8u);
  EXPECT_EQ(s.run(at, o)->front().id, std::optional<std::uint32_t>(4));
  o.max_keypoints = 2;
  EXPECT_EQ(s.run(at, o)->size(), 2u);
  // No keypoint within the radius gives nothing.
  EXPECT_TRUE(s.run({5.0, 5.0})->empty());
  // min_views above the images gives nothing.
  GuidedOptions many;
  many.min_views = 4;
  EXPECT_TRUE(s.run(at, many)->empty());
}

TEST(GuidedMatches, EqualDescriptorDistancesFailTheRatioTest) {
  Scene s;
  // Beside image 1's keypoint of point 4, a decoy 0.5 px away whose code lies as far from the query.
  const Vec2 p1 = s.rig.pixel(1, s.points[4]);
  std::vector<std::uint8_t> decoy = s.codes[4];
  s.add(1, {p1[0] + 0.5, p1[1]}, decoy, -3);
  const Vec2 at = s.rig.pixel(0, s.points[4]);
  auto r = s.run(at);
  ASSERT_EQ(r->size(), 1u);
  ASSERT_EQ(r->front().views.size(), 2u);
  EXPECT_EQ(r->front().views[1].image, 2u);
  // A decoy farther by descriptor passes at ratio 3/10.
  s.bytes[1][9 * kDescriptorBytes] = static_cast<std::uint8_t>(s.codes[4][0] - 10);
  r = s.run(at);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().views.size(), 3u);
  // Two exact copies of the query's code (both distances 0) are as ambiguous.
  s.bytes[1][4 * kDescriptorBytes] = s.codes[4][0];
  s.bytes[1][9 * kDescriptorBytes] = s.codes[4][0];
  r = s.run(at);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().views.size(), 2u);
}

TEST(GuidedMatches, LooseMatchesJoinOnlyWhenTheMeetingHolds) {
  Scene s;
  const Vec2 at = s.rig.pixel(0, s.points[4]);
  // Image 2's match lies 300 away: loose. Exact geometry lets it join.
  s.loosen(4, {false, false, true});
  auto r = s.run(at);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().views.size(), 3u);
  EXPECT_EQ(r->front().views[2].image, 2u);
  // Moved along its epipolar line (the point 0.3 farther down the queried ray), it passes the ray gap
  // but not the meeting, and is left out.
  const Vec3 d = orvane_core_base::geometry::vec_ops::operator-(s.points[4], s.rig.views()[0].centre);
  const double n = orvane_core_base::geometry::norm(d);
  const Vec3 farther{s.points[4][0] + 0.3 * d[0] / n, s.points[4][1] + 0.3 * d[1] / n,
                     s.points[4][2] + 0.3 * d[2] / n};
  const Vec2 moved = s.rig.pixel(2, farther);
  s.keypoints[2].positions[4] = {static_cast<float>(moved[0]), static_cast<float>(moved[1])};
  r = s.run(at);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().views.size(), 2u);
  // With image 1 loose too, only the queried sighting is firm: no candidate.
  s.loosen(4, {false, true, true});
  EXPECT_TRUE(s.run(at)->empty());
  // A firm bar of 300 takes both in as firm again.
  GuidedOptions o;
  o.max_distance = 300.0f;
  EXPECT_EQ(s.run(at, o)->size(), 1u);
}

TEST(KeypointsNear, RadiusSkipOrderAndCount) {
  const std::vector<std::array<float, 2>> p{{10, 10}, {13, 14}, {10, 15}, {10, 5}, {30, 30}, {10, 11}};
  EXPECT_EQ(keypoints_near(p, {10.0, 10.0}, 8, 5.0, -1.0), (std::vector<std::uint32_t>{0, 5, 1, 2, 3}));
  EXPECT_EQ(keypoints_near(p, {10.0, 10.0}, 8, 5.0, 0.0), (std::vector<std::uint32_t>{5, 1, 2, 3}));
  EXPECT_EQ(keypoints_near(p, {10.0, 10.0}, 8, 5.0, 1.0), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(keypoints_near(p, {10.0, 10.0}, 2, 5.0, -1.0), (std::vector<std::uint32_t>{0, 5}));
  EXPECT_TRUE(keypoints_near(p, {10.0, 10.0}, 0, 5.0, -1.0).empty());
}

TEST(GuidedDescriptorDistance, RootsTheIntegerSumInSinglePrecision) {
  std::vector<std::uint8_t> a(kDescriptorBytes, 0), b(kDescriptorBytes, 0);
  b[0] = 180;
  b[1] = 240;
  EXPECT_EQ(descriptor_distance(a, b), 300.0f);
  std::fill(b.begin(), b.end(), 255);
  EXPECT_EQ(descriptor_distance(a, b), std::sqrt(static_cast<float>(128u * 255u * 255u)));
}

TEST(KeypointRays, BuildsOnceAndComputesAfreshForOtherIntrinsics) {
  Scene s;
  const KeypointRays rays(3);
  const auto first = rays.get(s.rig.images(), s.keypoints, 1);
  EXPECT_EQ(first, rays.get(s.rig.images(), s.keypoints, 1));  // the slot, shared
  ASSERT_EQ(first->size(), 9u);
  // The keypoint's ray through the camera (pose applied) passes through its point.
  const ViewCamera& v = s.rig.views()[1];
  const Vec3 w = v.ray(s.rig.pixel(1, s.points[0]));
  const Vec3 expected = orvane_core_base::geometry::mul(v.rotation, w);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR((*first)[0][k], expected[k], 1e-6);

  // Other intrinsics for image 1: rays for them, the slot untouched.
  const camera::intrinsics::CameraIntrinsics other{camera::intrinsics::CameraModel::Pinhole{400.0, 400.0, 320.0, 240.0}, 640, 480};
  std::vector<ProjectedImage> moved;
  for (std::size_t i = 0; i < 3; ++i)
    moved.push_back({i == 1 ? other : s.rig.images()[i].camera, s.rig.images()[i].cam_from_world,
                     s.rig.images()[i].pyramid});
  const auto fresh = KeypointRays(3).get(moved, s.keypoints, 1);
  const auto stale = rays.get(moved, s.keypoints, 1);
  EXPECT_NE(stale, first);
  EXPECT_EQ(*stale, *fresh);
  EXPECT_NE(*stale, *first);
  EXPECT_EQ(rays.get(s.rig.images(), s.keypoints, 1), first);
  EXPECT_THROW(rays.get(s.rig.images(), s.keypoints, 3), orvane::ContractViolation);
}

}  // namespace guided_test
}  // namespace orvane_core::bench::nearby
