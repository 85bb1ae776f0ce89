/*
 * Checks the distance range along camera 0's ray, and the camera spread, on small synthetic rigs.
 * A test takes a known point, derives its pixel and distance in camera 0, and passes sightings of
 * it, exact or shifted, to distance_range. A separately built RayError then measures the error at
 * the returned ends, so the tests check the property the ends must have rather than fixed
 * distances.
 */
#include "orvane_core/bench/nearby/range.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "orvane_core/bench/nearby/candidate.hpp"
#include "orvane_core/bench/nearby/nearby_test_support.hpp"

namespace orvane_core::bench::nearby {
namespace range_test {

using test_rig::look_at;
using test_rig::Rig;

constexpr double kInf = std::numeric_limits<double>::infinity();
const Vec3 kPoint{0.0, 0.0, 0.0};

// The ray of camera 0 through the point's pixel, and the point's distance along it.
struct Ray {
  Vec2 pixel;
  double distance;
};
// The distance runs from camera 0's centre, the same origin distance_range measures from, so it
// can be passed on directly.
Ray ray_to(const Rig& rig, const Vec3& p) {
  const ViewCamera& c = rig.views()[0];
  return {rig.pixel(0, p),
          orvane_core_base::geometry::norm(orvane_core_base::geometry::vec_ops::operator-(p, c.centre))};
}

// Mirrors the setup inside distance_range, including the unit direction, but does not filter out
// sightings of image 0; callers pass only those of other images.
RayError error_of(const Rig& rig, const Ray& ray, const std::vector<Sighting>& others) {
  std::vector<RayError::Other> o;
  for (const Sighting& s : others) o.push_back({s, rig.views()[s.image]});
  const Vec3 d = rig.views()[0].ray(ray.pixel);
  const double n = orvane_core_base::geometry::norm(d);
  return RayError(o, rig.views()[0].centre, {d[0] / n, d[1] / n, d[2] / n});
}

TEST(DistanceRange, WithoutOtherSightingsTheRangeIsOpen) {
  const Rig rig(test_rig::ring(2));
  const Ray ray = ray_to(rig, kPoint);
  // A sighting in the queried image takes no part, whatever its pixel.
  const std::vector<Sighting> own{{0, {1e9, -1e9}}};
  const auto r = distance_range(rig.images(), 0, ray.pixel, own, ray.distance, 1.0);
  ASSERT_TRUE(r);
  // With the own sighting dropped the error is 0 everywhere, so no halving fails and near stays 0,
  // while an empty error skips the far search.
  EXPECT_EQ(*r, (std::pair<double, double>{0.0, kInf}));
  EXPECT_EQ(error_of(rig, ray, {}).at(3.0), 0.0);
}

TEST(DistanceRange, AnErrorAtTheDistanceWidensTheTolerance) {
  const Rig rig(test_rig::ring(2));
  const Ray ray = ray_to(rig, kPoint);
  // The sighting in image 1 is 2.3 px away from the true projection, so the error at the true
  // distance is already above the 1 px asked for.
  const std::vector<Sighting> s{rig.sight(0, kPoint), rig.sight(1, kPoint, 2.3, 0.0)};
  const RayError err = error_of(rig, ray, {s[1]});
  const double e0 = err.at(ray.distance);
  EXPECT_NEAR(e0, 2.3, 1e-6);
  const auto r = distance_range(rig.images(), 0, ray.pixel, s, ray.distance, 1.0);
  ASSERT_TRUE(r);
  const auto [near, far] = *r;
  EXPECT_LT(near, ray.distance);
  EXPECT_GT(far, ray.distance);
  EXPECT_LT(far, kInf);
  // The ends lie within 2.8 px, not within the 1 px asked for: the tolerance is e0 + 0.5.
  EXPECT_LE(err.at(near), e0 + 0.5);
  EXPECT_GT(err.at(near), 1.0);
  EXPECT_LE(err.at(far), e0 + 0.5);
  EXPECT_GT(err.at(far), 1.0);
  // Asking for exactly the widened tolerance selects the same value inside, so both ends must
  // match bit for bit.
  EXPECT_EQ(distance_range(rig.images(), 0, ray.pixel, s, ray.distance, e0 + 0.5), r);
  // A larger tolerance widens the range.
  const auto wide = distance_range(rig.images(), 0, ray.pixel, s, ray.distance, 20.0);
  // Here 20 exceeds e0 + 0.5, about 2.8, so the requested tolerance is the one used.
  EXPECT_LT(wide->first, near);
  EXPECT_GT(wide->second, far);
}

TEST(DistanceRange, APointAtInfinityAndAnUnseeingCamera) {
  auto poses = test_rig::ring(2);
  poses.push_back(look_at({0.0, 0.0, -5.0}, {0.0, 0.0, -10.0}));  // cannot see the point
  const Rig rig(poses);
  const Ray ray = ray_to(rig, kPoint);
  const std::vector<Sighting> s{rig.sight(0, kPoint), rig.sight(1, kPoint)};
  // At infinity the far end is open and the near end halves down from 1e7.
  const auto inf = distance_range(rig.images(), 0, ray.pixel, s, kInf, 1.0);
  ASSERT_TRUE(inf);
  EXPECT_EQ(inf->second, kInf);
  // One camera that cannot image the point makes the whole error infinite, whatever the others
  // measure.
  EXPECT_TRUE(std::isinf(error_of(rig, ray, {{2, {320.0, 240.0}}}).at(ray.distance)));
  // A sighting whose camera cannot see the point at the distance opens the range.
  std::vector<Sighting> blind = s;
  // The infinite error at the distance makes the tolerance infinite too. No probe can exceed that,
  // so both searches leave their ends open, even though image 1 alone would bound them.
  blind.push_back({2, {320.0, 240.0}});
  EXPECT_EQ(distance_range(rig.images(), 0, ray.pixel, blind, ray.distance, 1.0),
            (std::pair<double, double>{0.0, kInf}));
}

TEST(DistanceRange, AnImageOutsideTheReconstructionIsRefused) {
  const Rig rig(test_rig::ring(5));
  const Ray ray = ray_to(rig, kPoint);
  // The first sighting is in the queried image and is passed over; the second names image 7 of 5
  // and stops the call.
  const std::vector<Sighting> s{rig.sight(0, kPoint), {7, {1.0, 1.0}}};
  const auto r = distance_range(rig.images(), 0, ray.pixel, s, ray.distance, 1.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "image 7 is not one of the reconstruction's 5 images");
  // The queried image is checked before the sightings, so it is refused even when there are none.
  EXPECT_EQ(distance_range(rig.images(), 9, ray.pixel, {}, 1.0, 1.0).error().image, 9u);
}

TEST(DistanceRange, TheCandidateRangeIsTheRangeOfItsQueriedPixel) {
  const Rig rig(test_rig::ring(3));
  // The 1.5 px shift in image 1 raises the tolerance to about 2 px, so the comparison also covers
  // the widening.
  const std::vector<Sighting> views{rig.sight(0, kPoint), rig.sight(1, kPoint, 1.5), rig.sight(2, kPoint)};
  const NearbyCandidate c = candidate(rig.views(), NearbySource::Points, std::nullopt, kPoint, views,
                                      {0.0, 1.5, 0.0}, views[0].pixel);
  const Ray ray = ray_to(rig, kPoint);
  EXPECT_NEAR(c.ray_distance(rig.images()), ray.distance, 1e-9);
  EXPECT_EQ(c.range(rig.images(), 1.0),
            distance_range(rig.images(), 0, views[0].pixel, views, c.ray_distance(rig.images()), 1.0));
  NearbyCandidate outside = c;
  // The first view supplies the queried image, so changing it alone is enough to have the range
  // refused.
  outside.views[0].image = 4;
  EXPECT_EQ(outside.range(rig.images(), 1.0).error().message(),
            "image 4 is not one of the reconstruction's 3 images");
}

TEST(CameraSpread, TheWidestPairOfCentres) {
  const Rig one({look_at({1.0, 2.0, 3.0}, {0.0, 0.0, 0.0})});
  EXPECT_EQ(camera_spread(one.images()), 0.0);
  const Rig three({look_at({0.0, 0.0, 5.0}, {0.0, 0.0, 0.0}), look_at({3.0, 0.0, 5.0}, {0.0, 0.0, 0.0}),
                   look_at({0.0, 4.0, 5.0}, {0.0, 0.0, 0.0})});
  // The centres are 3, 4 and 5 apart, and the widest pair is the two that exclude the first
  // camera.
  EXPECT_NEAR(camera_spread(three.images()), 5.0, 1e-12);
}

}  // namespace range_test
}  // namespace orvane_core::bench::nearby
