/*
 * Builds a small synthetic reconstruction whose true geometry is known, runs the adjustment on it
 * and compares the answer, the report, the progress events and the refusals with values worked out
 * here. scene() supplies the input, with pixels computed by project() from the true points while
 * the stored points are displaced, so a correct solve has a near-zero residual to reach. Refusal
 * cases break one or more properties of that input and compare the exact sentence through
 * refusal(), so changing a message or the order of the checks shows up here. The last test needs
 * no scene and feeds the two median helpers by hand.
 */
#include "orvane_core/edit/bundle_adjust/bundle_adjust.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"

namespace orvane_core::edit::bundle_adjust {

using orvane_core::reconstruction::DigestBytes;
using orvane_core::reconstruction::EmbeddedPatches;
using orvane_core::reconstruction::NdArray;
using orvane_core::reconstruction::Point3D;
using orvane_core::reconstruction::SiftFiles;
using orvane_core::reconstruction::ZuvoImage;
namespace {

using camera::intrinsics::CameraIntrinsics;
using camera::intrinsics::CameraModel;

constexpr double kF = 500, kCx = 320, kCy = 240;
constexpr std::size_t kPosed = 6, kPoints = 40;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Camera centres step 0.8 along x, from -2.0 for image 0 to 2.8 for image 6, with y alternating
// between 0 and 0.3, all at z = 8. The differing centres give the rays to one point different
// directions, which is what fixes its depth.
std::array<double, 3> centre(std::size_t i) { return {-2.0 + 0.8 * static_cast<double>(i), 0.3 * (i % 2), 8.0}; }

// Identity rotations looking down −Z, image y down.
std::array<double, 2> project(const std::array<double, 3>& p, const std::array<double, 3>& c) {
  // A camera at z = 8 looks towards smaller z, so depth is positive for points below it; true
  // points have z between -1 and 1, hence depths of about 7 to 9. The origin seen from image 0 at
  // (-2, 0, 8) lands at u = 320 + 500 * 2 / 8 = 445, v = 240.
  const double depth = c[2] - p[2];
  return {kCx + kF * (p[0] - c[0]) / depth, kCy - kF * (p[1] - c[1]) / depth};
}

// Six posed images see kPoints points at exact pixels; the points start displaced. Image 6 carries no
// pose and alone sees the last point. Patch frames on every point.
ZuvoReconstruction scene(double displacement = 0.05) {
  ZuvoReconstruction r;
  r.image_table.cameras.push_back(CameraIntrinsics{CameraModel::SimplePinhole{kF, kCx, kCy}, 640, 480});
  // Camera 1 has the same lens values as camera 0, but no image refers to it until a test changes
  // a camera_index, which lets the tests tell a camera in the table from a camera in use.
  r.image_table.cameras.push_back(CameraIntrinsics{CameraModel::Pinhole{kF, kF, kCx, kCy}, 640, 480});
  for (std::size_t i = 0; i <= kPosed; ++i) {
    const auto c = centre(i);
    // The pose maps world to camera as R * x + t. With R the identity, t has to be the negated
    // centre.
    ZuvoImage im{"im" + std::to_string(i) + ".jpg", 0, {1, 0, 0, 0}, {-c[0], -c[1], -c[2]}};
    // A NaN in the quaternion is how an image is marked as having no pose; the translation stays
    // finite.
    if (i == kPosed) im.quaternion_wxyz[0] = kNaN;
    r.image_table.images.push_back(im);
  }
  auto& ps = r.point_set;
  std::vector<float> xy;
  std::uint32_t state = 12345;
  // A fixed-seed generator on 32-bit wrapping arithmetic, so each call of scene() yields the same
  // points on any platform. The top 24 bits divided by 2^24 give [0, 1), then stretched to [-1,
  // 1). Braced initialisers evaluate left to right, so the draws below keep their order.
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0;
  };
  for (std::uint32_t p = 0; p <= kPoints; ++p) {
    const std::array<double, 3> truth{1.5 * next(), 1.2 * next(), next()};
    Point3D point;
    point.position_xyzw = {truth[0] + displacement * next(), truth[1] + displacement * next(),
                           truth[2] + displacement * next(), 1.0};
    // A recognisable starting error: points that enter the solve must have it replaced, and the
    // point seen from the unposed image must still carry it afterwards.
    point.error = 7.0f;
    ps.points.push_back(point);
    std::uint32_t count = 0;
    for (std::uint32_t i = 0; i <= kPosed; ++i) {
      // Keeps a pair only when both sides agree: points 0 to 39 go with images 0 to 5, and point
      // 40 goes with image 6 alone.
      if ((p == kPoints) != (i == kPosed)) continue;
      // Drops one or two of the six images per point: point 0 loses images 0 and 4, point 1 loses
      // image 3. Tracks are thus 4 or 5 long, 18 observations per four points, 180 in posed images
      // and 181 with the extra one.
      if (p < kPoints && (p + i) % 4 == 0) continue;  // not every image sees every point
      ps.observations.push_back({i, p});
      // The pixel comes from the true position, not from the displaced one stored in the point.
      // Two floats are appended per observation, in the same order as the observation rows,
      // because the keypoint array is matched to them by row.
      const auto px = project(truth, centre(i));
      xy.insert(xy.end(), {static_cast<float>(px[0]), static_cast<float>(px[1])});
      ++count;
    }
    ps.observation_counts.push_back(count);
  }
  const std::size_t n = ps.points.size();
  ps.observation_source =
      EmbeddedPatches{std::vector<DigestBytes>(kPosed + 1), NdArray<float>({ps.observations.size(), 2}, xy)};
  ps.patch_u_halfvec_xyz = NdArray<float>({n, 3}, std::vector<float>(3 * n, 0.1f));
  ps.patch_v_halfvec_xyz = NdArray<float>({n, 3}, std::vector<float>(3 * n, 0.1f));
  // Has to follow the filling of the tables. The tests index observation_offsets, which is not
  // filled by hand above.
  r.rebuild_derived_fields();
  return r;
}

// Reduces a run to one string, the error sentence or "accepted", so that a wrongly accepted input
// fails with a readable difference instead of reading an absent error.
std::string refusal(const ZuvoReconstruction& r, const BundleAdjustOptions& o) {
  auto got = bundle_adjust(r, o, orvane_progress::Progress::none());
  return got ? std::string("accepted") : got.error().message();
}

// Inputs that break several rules at once pin down which check speaks first, so the order of the
// cases matters as much as their wording.
TEST(ReconstructionBundleAdjust, RefusesInItsOrder) {
  ZuvoReconstruction bare;
  bare.point_set.observation_source = SiftFiles{};
  BundleAdjustOptions empty;
  // This input has neither a schedule nor pixels, and the schedule is the one reported. With the
  // default schedule the same reconstruction is refused for its pixels.
  empty.schedule.clear();
  EXPECT_EQ(refusal(bare, empty), "the schedule has no rounds to run");
  EXPECT_EQ(refusal(bare, {}),
            "the adjustment needs a pixel per observation, and this reconstruction's observations are .sift "
            "feature indexes with no inline keypoints");

  ZuvoReconstruction unposed = scene();
  // One NaN in the translation is enough to make an image unposed, even though its quaternion is
  // still valid.
  for (auto& im : unposed.image_table.images) im.translation_xyz[1] = kNaN;
  EXPECT_EQ(refusal(unposed, {}), "no image of this reconstruction carries a pose");

  const ZuvoReconstruction r = scene();
  BundleAdjustOptions o;
  o.releases = {{false, false}};
  EXPECT_EQ(refusal(r, o),
            "the release list has 1 entries and the reconstruction has 2 camera(s); give one entry per camera, "
            "or none to hold them all");
  // The first flag of an entry releases the focal length, the second the distortion.
  o.releases = {{false, true}, {false, false}};
  EXPECT_EQ(refusal(r, o),
            "the lens distortion of camera 0 is released only together with its focal length, because neither k1 "
            "nor the spline can change the scale at the centre of the image");
  o.releases = {{true, true}, {true, false}};
  EXPECT_EQ(refusal(r, o),
            "camera 0, a SIMPLE_PINHOLE, has no lens distortion the adjustment can release; it releases k1 on "
            "SIMPLE_RADIAL_FISHEYE and the spline on ORVANE_FISHEYE and ORVANE_PINHOLE");
  // Camera 1 is used by no posed image, so its release is never looked at.
  o.releases = {{true, false}, {true, true}};
  EXPECT_EQ(refusal(r, o), "accepted");

  ZuvoReconstruction pinhole = scene();
  // Moving one posed image to camera 1 brings that camera into use, so its release is now judged
  // and its two-focal model refused.
  pinhole.image_table.images[2].camera_index = 1;
  o.releases = {{true, false}, {true, false}};
  EXPECT_EQ(refusal(pinhole, o),
            "the focal cannot be released on camera 1, a PINHOLE; the adjustment's focal column is exact for "
            "SIMPLE_PINHOLE, EQUIDISTANT_FISHEYE, SIMPLE_RADIAL_FISHEYE, ORVANE_FISHEYE and ORVANE_PINHOLE");

  // A spline whose domain end is not a positive finite number releases no distortion.
  for (const double end : {0.0, kNaN, std::numeric_limits<double>::infinity()}) {
    ZuvoReconstruction spline = scene();
    spline.image_table.cameras[0] = CameraIntrinsics{CameraModel::OrvaneFisheye{kF, kCx, kCy, end, {0.0, 0.0, 0.0}}, 640, 480};
    o.releases = {{true, true}, {}};
    EXPECT_EQ(refusal(spline, o),
              "camera 0, a ORVANE_FISHEYE, has no lens distortion the adjustment can release; it releases k1 on "
              "SIMPLE_RADIAL_FISHEYE and the spline on ORVANE_FISHEYE and ORVANE_PINHOLE");
  }

  ZuvoReconstruction lone = scene();
  // Image 0 remains posed, so the check for posed images passes. Its observations are then moved
  // to image 1, which has just lost its pose, leaving a posed image that nothing observes.
  for (std::size_t i = 1; i <= kPosed; ++i) lone.image_table.images[i].quaternion_wxyz[0] = kNaN;
  for (auto& o2 : lone.point_set.observations) o2.image_index = o2.image_index == 0 ? 1 : o2.image_index;
  EXPECT_EQ(refusal(lone, {}), "no observation of this reconstruction falls in a posed image");

  BundleAdjustOptions strict;
  strict.min_obs = 100000;
  // One observation belongs to the unposed image and does not enter the solve, so the count in the
  // message is 180, not 181.
  const std::size_t posed_obs = r.observation_count() - 1;
  EXPECT_EQ(refusal(r, strict), "the adjustment exited degenerate: of " + std::to_string(posed_obs) +
                                    " observations fewer than 100000 survived a trim, so nothing was solved");

  std::atomic<bool> stop{true};
  auto cancelled = bundle_adjust(r, {}, orvane_progress::Progress::create(nullptr, &stop));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(),
            "the adjustment was asked to stop before it had an answer, so nothing was written back");
}

TEST(ReconstructionBundleAdjust, RefusesACameraItCannotProjectThroughBeforeAnyWork) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double focal;
    const char* shown;
  } cases[] = {{0.0, "0"}, {-1.0, "-1"}, {kNaN, "NaN"}, {inf, "inf"}, {-inf, "-inf"}};
  for (const auto& c : cases) {
    ZuvoReconstruction r = scene();
    r.image_table.cameras[0] = CameraIntrinsics{CameraModel::SimplePinhole{c.focal, kCx, kCy}, 640, 480};
    const std::string expected = std::string("camera 0 (SIMPLE_PINHOLE) has focal_length = ") + c.shown +
                                 "; a focal length must be a finite number greater than 0";
    EXPECT_EQ(refusal(r, {}), expected);
    // Before the releases are judged, and whatever is released.
    BundleAdjustOptions o;
    o.releases = {{false, true}, {}};
    EXPECT_EQ(refusal(r, o), expected);
  }
  // Every parameter must be finite; the first in the model's order is named.
  ZuvoReconstruction pp = scene();
  // Two parameters are bad here, and the expected sentence names principal_point_x, which comes
  // before the infinite y.
  pp.image_table.cameras[0] = CameraIntrinsics{CameraModel::SimplePinhole{kF, kNaN, inf}, 640, 480};
  EXPECT_EQ(refusal(pp, {}),
            "camera 0 (SIMPLE_PINHOLE) has principal_point_x = NaN; a camera parameter must be a finite number");
  // A camera no posed image is taken through is never projected through.
  ZuvoReconstruction unused = scene();
  unused.image_table.cameras[1] = CameraIntrinsics{CameraModel::Pinhole{0.0, kNaN, kCx, kCy}, 640, 480};
  EXPECT_EQ(refusal(unused, {}), "accepted");
}

TEST(ReconstructionBundleAdjust, SolvesAPerturbedSceneAndCountsWhatEnteredIt) {
  const ZuvoReconstruction r = scene();
  const ZuvoReconstruction copy = r;
  BundleAdjustOptions o;
  // Without the free-point crossing no decision is taken, so the report's optional has to stay
  // empty.
  o.free_points_cross = false;
  auto got = bundle_adjust(r, o, orvane_progress::Progress::none());
  ASSERT_TRUE(got) << got.error().message();
  const auto& [out, report] = *got;
  EXPECT_EQ(r.point_set.points, copy.point_set.points);  // the input is untouched

  std::size_t posed_obs = 0;
  for (const auto& ob : r.point_set.observations) posed_obs += ob.image_index < kPosed ? 1 : 0;
  EXPECT_EQ(report.images, kPosed);
  EXPECT_EQ(report.points, kPoints);
  EXPECT_EQ(report.observations, posed_obs);
  EXPECT_EQ(report.points_deleted, 0u);
  EXPECT_FALSE(report.free_point_decision);
  // A sideways shift of 0.05 at depth 8 moves a pixel by about 500 * 0.05 / 8 = 3, so a starting
  // median above 1 px is expected. The pixels are exact up to float rounding, so the solve can
  // bring it close to zero.
  EXPECT_GT(report.median_residual_before, 1.0);
  EXPECT_LT(report.median_residual_after, 0.1 * report.median_residual_before);
  // The table has two cameras but the report lists the one used by posed images. Nothing was
  // released, so its focal length must come back exactly equal.
  ASSERT_EQ(report.cameras.size(), 1u);
  EXPECT_EQ(report.cameras[0].camera, 0u);
  EXPECT_EQ(report.cameras[0].images, kPosed);
  EXPECT_EQ(report.cameras[0].focal_before, kF);
  EXPECT_EQ(report.cameras[0].focal_after, kF);
  EXPECT_TRUE(report.cameras[0].outermost_observed);

  // The point only the unposed image sees is left as it was; the others carry the RMS of their residuals,
  // measured here on the solved poses.
  EXPECT_EQ(out.point_set.points[kPoints], r.point_set.points[kPoints]);
  const auto& kp = std::get<EmbeddedPatches>(out.point_set.observation_source).keypoints_xy.values;
  for (std::uint32_t p = 0; p < kPoints; ++p) {
    double sum = 0;
    std::size_t n = 0;
    // Observations are stored grouped by point, and offsets p and p + 1 bound the rows of point p.
    // No point was deleted, so indexes in the result still match those of the input.
    for (std::size_t row = out.point_set.observation_offsets[p]; row < out.point_set.observation_offsets[p + 1]; ++row) {
      const auto& im = out.image_table.images[out.point_set.observations[row].image_index];
      const auto& x = out.point_set.points[p].position_xyzw;
      const auto& q = im.quaternion_wxyz;
      const auto xr = orvane_core_base::geometry::RotQuaternion(q[0], q[1], q[2], q[3]).rotate_vector({x[0], x[1], x[2]});
      const double c[3] = {xr[0] + im.translation_xyz[0], xr[1] + im.translation_xyz[1], xr[2] + im.translation_xyz[2]};
      // Repeats the projection independently of the library: depth is -c[2] because the camera
      // looks down its negative z axis, and v is flipped because image y runs down.
      const double u = kCx + kF * c[0] / -c[2], v = kCy - kF * c[1] / -c[2];
      sum += (u - kp[2 * row]) * (u - kp[2 * row]) + (v - kp[2 * row + 1]) * (v - kp[2 * row + 1]);
      ++n;
    }
    EXPECT_NEAR(out.point_set.points[p].error, std::sqrt(sum / static_cast<double>(n)), 1e-4) << p;
  }
}

TEST(ReconstructionBundleAdjust, ReportsItsFourPhasesWithTheirMessages) {
  const ZuvoReconstruction r = scene();
  std::vector<std::string> phases, messages;
  std::mutex m;
  auto sink = orvane_progress::CallbackSink([&](orvane_progress::Event e) {
    std::lock_guard lock(m);
    // Depth 0 keeps the adjustment's own phases and leaves out phases nested inside them.
    if (const auto* start = std::get_if<orvane_progress::PhaseStart>(&e); start && start->depth == 0)
      phases.emplace_back(start->name);
    if (const auto* msg = std::get_if<orvane_progress::Message>(&e)) messages.emplace_back(msg->text);
  });
  BundleAdjustOptions o;
  o.free_points_cross = false;
  ASSERT_TRUE(bundle_adjust(r, o, orvane_progress::Progress::create(&sink, nullptr)));
  EXPECT_EQ(phases, (std::vector<std::string>{"gather arrays", "residuals before", "solve", "write back"}));
  const std::size_t posed_obs = r.observation_count() - 1;
  const std::string counts = fmt::format("6 images, 40 points, {} observations", posed_obs);
  EXPECT_NE(std::ranges::find(messages, counts), messages.end());
  const auto over = fmt::format(" px over {} observations", posed_obs);
  // The median is a computed value, so the text is matched by its two ends, and at least two such
  // messages are required.
  EXPECT_GE(std::ranges::count_if(messages, [&](const std::string& t) { return t.starts_with("median ") && t.ends_with(over); }), 2);
}

TEST(ReconstructionBundleAdjust, DeletesAPointWithoutAFiniteResidual) {
  ZuvoReconstruction r = scene();
  // Point 0 moved behind every camera: no residual of it is finite, so it goes.
  r.point_set.points[0].position_xyzw = {0.0, 0.0, 50.0, 1.0};
  BundleAdjustOptions o;
  o.free_points_cross = false;
  // The huge trim keeps any finite residual in the round, so point 0 is lost for having none, not
  // for being an outlier: from z = 50 its depth is 8 - 50 = -42 for each camera. With max_iters =
  // 0 no iterations are asked for.
  o.schedule = {{1e9, 5.0}};
  o.max_iters = 0;
  auto got = bundle_adjust(r, o, orvane_progress::Progress::none());
  ASSERT_TRUE(got) << got.error().message();
  const auto& [out, report] = *got;
  EXPECT_EQ(report.points_deleted, 1u);
  EXPECT_EQ(report.deleted, std::vector<std::uint32_t>{0});
  EXPECT_EQ(out.point_count(), r.point_count() - 1);
  // The last offset equals the number of observations only if the rows of the deleted point went
  // with it and the offsets were rebuilt.
  EXPECT_EQ(out.point_set.observation_offsets.back(), out.observation_count());
}

TEST(ReconstructionBundleAdjust, MediansKeepOnlyFiniteResidualsOfKeptPoints) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> res{1.0, 2.0, inf, 4.0, 9.0};
  const std::vector<std::uint32_t> pts{0, 0, 1, 1, 2};
  // Point 2 is not kept, which drops 9.0, and infinity is skipped, leaving 1, 2, 4 with median 2.
  // median_finite below knows no points and sees 1, 2, 4, 9: an even count, so the median is the
  // mean of the middle two, (2 + 4) / 2 = 3.
  EXPECT_EQ(median_residual(res, pts, {true, true, false}), 2.0);
  EXPECT_TRUE(std::isnan(median_residual(res, pts, {false, false, false})));
  const auto [n, m] = median_finite(res);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(m, 3.0);
}

}  // namespace
}  // namespace orvane_core::edit::bundle_adjust
