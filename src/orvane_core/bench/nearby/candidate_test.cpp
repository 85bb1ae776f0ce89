/*
 * Pins down the measures candidate() derives from a position and its sightings, together with the
 * helpers around it: source names, ray angles, track equality and the wording of refusals. Camera
 * geometry comes from the shared test rig, so expected pixels are projections of known points and
 * not typed-in numbers. Each test builds its own data and none depends on another having run.
 */
#include "orvane_core/bench/nearby/candidate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "orvane_core/bench/nearby/nearby_test_support.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench::nearby {
namespace candidate_test {

using test_rig::look_at;
using test_rig::Rig;

TEST(Candidate, FormsItsMeasuresFromItsViews) {
  const Rig rig(test_rig::ring(3));
  const Vec3 p{0.1, 0.2, -0.3};
  std::vector<Sighting> views{rig.sight(1, p), rig.sight(0, p), rig.sight(2, p)};
  // The asked pixel is offset by (3, -4) from the first view, so distance_px must come out as the
  // hypotenuse 5.
  const Vec2 asked{views[0].pixel[0] + 3.0, views[0].pixel[1] - 4.0};
  // The first sighting is in image 1, not 0, so query_pixel and depth must follow the first view
  // and not the first camera.
  const NearbyCandidate c =
      candidate(rig.views(), NearbySource::Guided, 7u, p, views, {0.5, std::nan(""), 1.5}, asked);
  EXPECT_EQ(c.query_pixel, views[0].pixel);
  EXPECT_DOUBLE_EQ(c.distance_px, 5.0);
  EXPECT_EQ(c.max_reproj_px, 1.5);  // NaN ignored
  EXPECT_NEAR(c.depth, rig.views()[1].depth_of(p), 0.0);
  EXPECT_EQ(c.id, std::optional<std::uint32_t>(7));
  EXPECT_FALSE(c.point);
  EXPECT_EQ(c.source, NearbySource::Guided);
  const std::vector<std::uint32_t> images{1, 0, 2};
  EXPECT_EQ(c.max_ray_angle_deg, ray_angle(rig.views(), images, p));
  EXPECT_GT(c.max_ray_angle_deg, 30.0);
  // Its distance along the queried pixel's ray, from that camera's centre.
  const Vec3 d = orvane_core_base::geometry::vec_ops::operator-(p, rig.views()[1].centre);
  EXPECT_NEAR(c.ray_distance(rig.images()), orvane_core_base::geometry::norm(d), 1e-9);

  // Without residuals the maximum stays at its starting value, negative infinity, and does not
  // read as a perfect 0.
  const NearbyCandidate empty =
      candidate(rig.views(), NearbySource::Points, std::nullopt, p, views, {}, asked);
  EXPECT_EQ(empty.max_reproj_px, -std::numeric_limits<double>::infinity());
  EXPECT_THROW(candidate(rig.views(), NearbySource::Points, std::nullopt, p, {}, {}, asked),
               orvane::ContractViolation);
  // Image 3 is the first index past the three cameras.
  EXPECT_THROW(candidate(rig.views(), NearbySource::Points, std::nullopt, p, {{3, {0.0, 0.0}}}, {}, asked),
               orvane::ContractViolation);
}

TEST(Candidate, SourceNames) {
  EXPECT_EQ(name_of(NearbySource::Points), "points");
  EXPECT_EQ(name_of(NearbySource::Clusters), "clusters");
  EXPECT_EQ(name_of(NearbySource::Guided), "guided");
  EXPECT_EQ(name_of(NearbySource::Constellation), "constellation");
  EXPECT_EQ(name_of(NearbySource::FarField), "far_field");
}

TEST(RayAngle, OneViewIsZeroAndAntiparallelViewsAre180) {
  // The cameras sit at z = 5 and z = -5 with the point midway, so the directions are exactly
  // opposite.
  const Rig rig({look_at({0.0, 0.0, 5.0}, {0.0, 0.0, 0.0}), look_at({0.0, 0.0, -5.0}, {0.0, 0.0, 0.0})});
  EXPECT_EQ(ray_angle(rig.views(), std::vector<std::uint32_t>{0}, {0.0, 0.0, 0.0}), 0.0);
  EXPECT_EQ(ray_angle(rig.views(), std::vector<std::uint32_t>{}, {0.0, 0.0, 0.0}), 0.0);
  EXPECT_EQ(ray_angle(rig.views(), std::vector<std::uint32_t>{0, 1}, {0.0, 0.0, 0.0}), 180.0);
}

TEST(SameSightings, Table) {
  const std::vector<Sighting> a{{1, {10.0, 10.0}}, {2, {5.0, 5.0}}};
  struct Case {
    std::vector<Sighting> b;
    bool same;
  };
  // Row one reverses the list and moves one pixel by (0.6, 0.8), which needs the slack in
  // kSameSightingPx. The others fail by 1.01 px, by length, by a different image, and by a NaN,
  // which must count as a mismatch.
  const std::vector<Case> table{
      {{{2, {5.0, 5.9}}, {1, {10.6, 10.8}}}, true},
      {{{2, {5.0, 5.0}}, {1, {10.0, 11.01}}}, false},
      {{{1, {10.0, 10.0}}}, false},
      {{{1, {10.0, 10.0}}, {3, {5.0, 5.0}}}, false},
      {{{1, {10.0, 10.0}}, {2, {std::nan(""), 5.0}}}, false},
  };
  for (const Case& c : table) EXPECT_EQ(same_sightings(a, c.b), c.same);
  // A list naming an image twice never matches, not even itself.
  const std::vector<Sighting> twice{{1, {0.0, 0.0}}, {1, {0.0, 0.0}}};
  EXPECT_FALSE(same_sightings(twice, twice));
  EXPECT_TRUE(same_sightings({}, {}));
}

TEST(NearbySourceError, Sentences) {
  EXPECT_EQ((NearbySourceError{NearbySourceError::ImageOutOfRange{7, 5}}.message()),
            "image 7 is not one of the reconstruction's 5 images");
  // Pixel coordinates are printed to one decimal, so 700.26 reads 700.3.
  EXPECT_EQ((NearbySourceError{NearbySourceError::PixelOffPhotograph{700.26, -3.0, 640, 480}}.message()),
            "the pixel (700.3, -3.0) is not on the 640x480 photograph");
  EXPECT_EQ((NearbySourceError{NearbySourceError::WrongEntryCount{"keypoints", 2, 3}}.message()),
            "keypoints has 2 entries, but the reconstruction has 3 images");
  EXPECT_EQ((NearbySourceError{NearbySourceError::KeypointDescriptorMismatch{1, 10, 9}}.message()),
            "image 1 has 10 keypoints but 9 descriptors");
}

}  // namespace candidate_test
}  // namespace orvane_core::bench::nearby
