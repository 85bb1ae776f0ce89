/*
 * Checks the residuals, the inlier share and the viewing-angle mask against small scenes whose
 * results can be worked out by hand. The residual tests share one pinhole camera that sees points
 * at negative z, so a positive z after the pose means behind the camera. Contract breaks are
 * expected to surface as exceptions, including those raised inside the parallel loop.
 */
#include "orvane_core/camera/reprojection_residuals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::geometry {

using namespace orvane_core_base::geometry;
namespace {

using camera::intrinsics::CameraIntrinsics;
using camera::intrinsics::CameraModel;
using reprojection::inlier_fraction;
using reprojection::reprojection_residuals;
using viewing_angle::compute_narrow_track_mask;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// With these values a point (x, y, z) in front lands at u = 50 + 100·x/(−z), and y = 0 gives v =
// 40.
CameraIntrinsics pinhole() { return CameraIntrinsics{CameraModel::SimplePinhole{100, 50, 40}, 100, 80}; }

TEST(ReprojectionResiduals, ProjectedMinusObservedAndInvalidRows) {
  // Image 0 at the identity; image 1 rotated by π about Y, so the points in front of image 0 lie behind it.
  const std::vector<double> quats{1, 0, 0, 0, 0, 0, 1, 0};
  const std::vector<double> trans{0, 0, 0, 0, 0, 0};
  const std::vector<double> points{1, 0, -2, kNaN, 0, 0, 0, 0, 2};
  // Only the first pair affects the result: (100, 40) − (99, 41) = (1, −1). The other three
  // observations are invalid, so their observed pixels drop out.
  const std::vector<double> uv{99, 41, 0, 0, 10, 10, 10, 10};
  const std::vector<std::uint32_t> img{0, 0, 0, 1};
  // The last observation reuses point 0 with image 1, whose half turn takes (1, 0, −2) to (−1, 0,
  // 2).
  const std::vector<std::uint32_t> pt{0, 1, 2, 0};
  const auto r = reprojection_residuals(pinhole(), quats, trans, 1e6, points, uv, img, pt).value();
  ASSERT_EQ(r.size(), 8u);
  EXPECT_DOUBLE_EQ(r[0], 1.0);   // u = 50 + 100·0.5 = 100
  EXPECT_DOUBLE_EQ(r[1], -1.0);  // v = 40
  EXPECT_EQ(r[2], 1e6);          // NaN point
  EXPECT_EQ(r[3], 0.0);
  EXPECT_EQ(r[4], 1e6);  // behind image 0
  EXPECT_EQ(r[5], 0.0);
  EXPECT_EQ(r[6], 1e6);  // in front of image 0, behind image 1
  EXPECT_EQ(r[7], 0.0);
}

TEST(ReprojectionResiduals, QuaternionsAreNormalisedAndOrderIsKept) {
  const double h = std::sqrt(0.5);
  const std::vector<double> unit{h, 0, h, 0};
  const std::vector<double> doubled{2 * h, 0, 2 * h, 0};
  // The translation must not be zero: if an unnormalised quaternion merely scaled the rotated
  // point, the pixel would stay the same without an offset, and the comparison would miss it.
  const std::vector<double> trans{0.1, -0.2, 0.3};
  std::vector<double> points;
  std::vector<double> uv;
  std::vector<std::uint32_t> img;
  std::vector<std::uint32_t> pt;
  for (int i = 0; i < 5000; ++i) {  // more than one parallel chunk
    // The turn gives (0.5, y, −3) and the translation (0.6, y − 0.2, −2.7), so u is about 72.2 for
    // every point.
    points.insert(points.end(), {3.0, 0.001 * i, 0.5});  // in front after the 90° turn
    uv.insert(uv.end(), {static_cast<double>(i), 0.0});
    img.push_back(0);
    pt.push_back(static_cast<std::uint32_t>(i));
  }
  const auto a = reprojection_residuals(pinhole(), unit, trans, 1e6, points, uv, img, pt).value();
  const auto b = reprojection_residuals(pinhole(), doubled, trans, 1e6, points, uv, img, pt).value();
  ASSERT_EQ(a.size(), 10000u);
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-9);
  // Rules out a hollow match in which both runs return 1e6 throughout.
  ASSERT_LT(a[0], 1e5);
  // Projected u is constant and observed u is i, so du falls by 1 per observation; a misplaced
  // chunk would break the descent.
  for (int i = 1; i < 5000; ++i) ASSERT_LT(a[2 * i], a[2 * i - 2]) << i;  // observed u grows with i
}

TEST(ReprojectionResiduals, BrokenContractsStop) {
  // One image and one point in front of it, so each call below breaks just one rule.
  const std::vector<double> q{1, 0, 0, 0}, t{0, 0, 0}, p{0, 0, -1};
  const std::vector<std::uint32_t> three{0, 0, 0}, four{0, 0, 0, 0};
  const std::vector<double> uv6(6, 0.0), uv5(5, 0.0);
  // The message is compared too, which shows that the intended check fired. Six uv values suit
  // three observations, leaving only the index lengths at odds.
  try {
    (void)reprojection_residuals(pinhole(), q, t, 1e6, p, uv6, three, four);
    FAIL();
  } catch (const orvane::ContractViolation& e) {
    EXPECT_STREQ(e.what(), "obs_img and obs_pt length mismatch");
  }
  try {
    (void)reprojection_residuals(pinhole(), q, t, 1e6, p, uv5, three, three);
    FAIL();
  } catch (const orvane::ContractViolation& e) {
    EXPECT_STREQ(e.what(), "uv must be n_obs * 2");
  }
  // Index 1 is one past the end for both the single image and the single point, so the same array
  // serves both calls.
  const std::vector<std::uint32_t> bad_image{1};
  const std::vector<std::uint32_t> zero{0};
  const std::vector<double> uv2(2, 0.0);
  EXPECT_THROW((void)reprojection_residuals(pinhole(), q, t, 1e6, p, uv2, bad_image, zero), orvane::ContractViolation);
  EXPECT_THROW((void)reprojection_residuals(pinhole(), q, t, 1e6, p, uv2, zero, bad_image), orvane::ContractViolation);
}

TEST(InlierFraction, StrictThresholdTrailingEntryAndNonFinitePairs) {
  struct Case {
    std::vector<double> residuals;
    double threshold;
    double expected;
  };
  // The length of (3, 4) is exactly 5, which fails a threshold of 5. The NaN and infinite pairs
  // still count in the total, hence 1 of 2 in the last two cases.
  const std::vector<Case> cases{
      {{}, 1.0, 0.0},
      {{3, 4}, 5.0, 0.0},
      {{3, 4}, 5.0001, 1.0},
      {{3, 4, 1}, 5.0001, 1.0},
      {{kNaN, 0, 0, 0}, 1.0, 0.5},
      {{kInf, 0, 1e300, 1e300}, kInf, 0.5},  // no overflow in the length of (1e300, 1e300)
  };
  for (const Case& c : cases) EXPECT_EQ(inlier_fraction(c.residuals, c.threshold), c.expected);
}

TEST(NarrowTrackMask, WidestAngleAgainstThreshold) {
  // Identity rotations; centre C = −t. Cameras at (1, 0, 0), (0, 1, 0) and (0, 0, 0).
  const std::vector<double> quats{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  const std::vector<double> trans{-1, 0, 0, 0, -1, 0, 0, 0, 0};
  // Point 0 at the origin seen by cameras 0 and 1 (90°) and by camera 2 (on the point, skipped);
  // point 1 seen twice by camera 0; point 2 unobserved; an entry for point 7 is skipped.
  const std::vector<double> positions{0, 0, 0, 0, 0, -5, 1, 1, 1};
  const std::vector<std::uint32_t> track_point{0, 0, 0, 1, 1, 7};
  const std::vector<std::uint32_t> track_image{0, 1, 2, 0, 0, 2};
  const double half_pi = std::numbers::pi / 2;
  auto mask = [&](double angle) {
    return compute_narrow_track_mask(quats, trans, 3, angle, positions, 3, track_point, track_image);
  };
  // Point 0 sees directions (−1, 0, 0) and (0, −1, 0), whose product 0 gives exactly π/2. Equality
  // passes here, and the next larger double below fails.
  EXPECT_EQ(mask(half_pi), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(mask(std::nextafter(half_pi, 4.0)), (std::vector<bool>{false, false, false}));
  // Point 1 has two equal directions and so reaches an angle of 0; point 2 has no observers and
  // stays false.
  EXPECT_EQ(mask(0.0), (std::vector<bool>{true, true, false}));
  EXPECT_TRUE(compute_narrow_track_mask(quats, trans, 3, 0.1, {}, 0, track_point, track_image).empty());
  // Both entries go to point 0 because a point with a single entry is skipped before its image
  // index is looked at.
  const std::vector<std::uint32_t> bad_image{0, 5};
  const std::vector<std::uint32_t> two{0, 0};
  EXPECT_THROW(compute_narrow_track_mask(quats, trans, 3, 0.1, positions, 3, two, bad_image),
               orvane::ContractViolation);
}

}  // namespace
}  // namespace orvane_core::geometry
