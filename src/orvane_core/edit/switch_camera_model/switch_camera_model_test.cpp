/*
 * Runs the camera switch on a small synthetic scene whose finite pixels are exact projections up
 * to float rounding, so errors after a switch come from the refit. Tests start from a fresh scene
 * and alter only what they need, such as a camera, a point or the source of the pixels. Refusals
 * are compared by their message, accepted switches by the report and the returned reconstruction.
 * The .sift cases need no feature files, since they depend on the read failing or never happening.
 */
#include "orvane_core/edit/switch_camera_model/switch_camera_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core/reconstruction/edited/row_map.hpp"

namespace orvane_core::edit::switch_camera_model {

using orvane_core::reconstruction::DigestBytes;
using orvane_core::reconstruction::EmbeddedPatches;
using orvane_core::reconstruction::NdArray;
using orvane_core::reconstruction::Point3D;
using orvane_core::reconstruction::SiftFiles;
using orvane_core::reconstruction::ZuvoImage;
namespace {

using camera::intrinsics::CameraModel;
namespace ri = camera::refit_intrinsics;

// The centre of the 640 × 480 images is the principal point.
constexpr double kF = 500, kCx = 320, kCy = 240;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Three identity-rotation images of one SIMPLE_PINHOLE camera at x = 0, 0.5, 1 looking down −Z, ten points
// seen by all at exact pixels, and point 10 seen once at a NaN pixel. Camera 1 is used by no image.
ZuvoReconstruction scene() {
  ZuvoReconstruction r;
  r.image_table.cameras.push_back(CameraIntrinsics{CameraModel::SimplePinhole{kF, kCx, kCy}, 640, 480});
  r.image_table.cameras.push_back(CameraIntrinsics{CameraModel::SimplePinhole{kF, kCx, kCy}, 640, 480});
  // With no rotation the translation is minus the camera's position, so the image at x = 1 stores
  // −1.
  for (int i = 0; i < 3; ++i)
    r.image_table.images.push_back(ZuvoImage{"im" + std::to_string(i) + ".jpg", 0, {1, 0, 0, 0}, {-0.5 * i, 0, 0}});
  auto& ps = r.point_set;
  std::vector<float> xy;
  for (std::uint32_t p = 0; p <= 10; ++p) {
    Point3D point;
    // Depths run from 4 to 6 and sideways offsets from a camera stay below 1.4, so the rays lie
    // far inside the 90° limit of a perspective target.
    point.position_xyzw = {0.3 * std::sin(p), 0.25 * std::cos(3.0 * p), -4.0 - 0.2 * p, 1.0};
    // A marker value: it shows whether a stored error was rewritten and whether the input stayed
    // as it was.
    point.error = 3.0f;
    ps.points.push_back(point);
    // Gives 10 · 3 + 1 = 31 observations, with the rows of point p starting at 3p.
    const std::uint32_t seen = p == 10 ? 1 : 3;
    for (std::uint32_t i = 0; i < seen; ++i) {
      ps.observations.push_back({i, p});
      const auto& x = point.position_xyzw;
      const double depth = -x[2];
      float u = static_cast<float>(kCx + kF * (x[0] - 0.5 * i) / depth);
      // Minus because y points up in the camera's frame and v grows downwards. Point 0 at (0,
      // 0.25, −4) lands in image 0 at u = 320 and v = 240 − 500 · 0.25 / 4 = 208.75.
      float v = static_cast<float>(kCy - kF * x[1] / depth);
      if (p == 10) u = v = std::numeric_limits<float>::quiet_NaN();
      xy.insert(xy.end(), {u, v});
    }
    ps.observation_counts.push_back(seen);
  }
  ps.observation_source = EmbeddedPatches{std::vector<DigestBytes>(3), NdArray<float>({ps.observations.size(), 2}, xy)};
  // Has to run after the rows and counts are in place. The switch reads observation offsets, which
  // the scene does not fill itself.
  r.rebuild_derived_fields();
  return r;
}

// Leaves both angles unset, so the switch picks the fit angle itself. The name must be one that
// from_name knows, as the target is dereferenced either way.
SwitchCameraModelOptions to(std::string_view model) {
  auto target = RefitTarget::from_name(model, std::nullopt);
  EXPECT_TRUE(target);
  return SwitchCameraModelOptions{*target, std::nullopt, std::nullopt};
}

// Returns "accepted" on success, so a comparison with an expected message also fails when the
// switch goes through.
std::string refusal(const ZuvoReconstruction& r, std::vector<std::size_t> cameras, const SwitchCameraModelOptions& o) {
  auto got = switch_camera_model(r, std::move(cameras), o);
  return got ? std::string("accepted") : got.error().message();
}

TEST(SwitchCameraModel, RefusesAnEmptyListAnUnknownCameraAndAPerspectiveTargetPast90Degrees) {
  const ZuvoReconstruction r = scene();
  EXPECT_EQ(refusal(r, {}, to("PINHOLE")), "no camera was named to switch");
  // Camera 0 is valid, yet the whole list is refused for camera 2.
  EXPECT_EQ(refusal(r, {0, 2}, to("PINHOLE")), "camera 2 does not exist; the reconstruction has 2 camera(s)");

  // A fisheye whose point 0 lies 95° off the axis of image 2, less off the others'.
  ZuvoReconstruction wide = scene();
  wide.image_table.cameras[0] = CameraIntrinsics{CameraModel::EquidistantFisheye{300, kCx, kCy}, 640, 480};
  const double a = 95.0 * std::numbers::pi / 180.0;
  // Image 2 stands at x = 1, so the point is 4 units from it at 95°. Since cos 95° is negative, z
  // comes out at about +0.35, behind the image plane.
  wide.point_set.points[0].position_xyzw = {1.0 + 4.0 * std::sin(a), 0.0, -4.0 * std::cos(a), 1.0};
  // From image 0 the same point is only about 94° off the axis, so 95.00° shows that the widest
  // ray is reported and not the first one found.
  const std::string sentence =
      "camera 0: a perspective model has no pixel for a ray at 90° or more, and the ray to point 0 is 95.00° off "
      "the camera's axis, measured from the point's position rather than through the lens";
  EXPECT_EQ(refusal(wide, {0}, to("PINHOLE")), sentence);
  EXPECT_EQ(refusal(wide, {0}, to("orvane_pinhole")), sentence);
  // Checks only that this refusal is absent, because a fisheye target may have rays past 90°.
  EXPECT_NE(refusal(wide, {0}, to("EQUIDISTANT_FISHEYE")), sentence);
}

TEST(SwitchCameraModel, SimplePinholeToPinholeChangesNoErrorOverAPixel) {
  const ZuvoReconstruction r = scene();
  // Camera 0 is listed twice to test the removal of repeats, and camera 1 has no images to test a
  // switch without observations.
  auto got = switch_camera_model(r, {0, 0, 1}, to("PINHOLE"));
  ASSERT_TRUE(got) << got.error().message();
  const auto& [out, report] = *got;
  ASSERT_EQ(report.cameras.size(), 2u);  // the repeat switched once
  const auto& s = report.cameras[0];
  EXPECT_EQ(s.camera, 0u);
  EXPECT_EQ(s.images, 3u);
  EXPECT_EQ(s.target.model.kind(), camera::intrinsics::CameraModelKind::Pinhole);
  EXPECT_EQ(out.image_table.cameras[0], s.target);
  EXPECT_EQ(r.image_table.cameras[0], s.source);
  // Reached only when the source camera reports no trustworthy bound, which is also why
  // `trusted_deg` is empty below.
  EXPECT_EQ(s.fit.theta_fit_source, ri::ThetaFitSource::Observations);
  // Ten points in three images; the one unmeasured row is the NaN pixel of point 10.
  EXPECT_EQ(s.observations.observations, 30u);
  EXPECT_EQ(s.observations.unmeasured, 1u);
  EXPECT_EQ(s.observations.changed_over_1px, 0u);
  EXPECT_LT(s.observations.after.max_px, 1.0);
  EXPECT_FALSE(s.observations.trusted_deg);
  EXPECT_EQ(s.observations.past_trusted, 0u);
  EXPECT_TRUE(std::isnan(s.observations.past_trusted_before.median_px));
  EXPECT_TRUE(s.outermost.observed);
  EXPECT_EQ(out.image_table.images, r.image_table.images);

  // The unused camera: nothing compared, every summary NaN.
  const auto& idle = report.cameras[1];
  EXPECT_EQ(idle.images, 0u);
  EXPECT_EQ(idle.observations.observations, 0u);
  EXPECT_TRUE(std::isnan(idle.observations.max_theta_deg));
  EXPECT_TRUE(std::isnan(idle.observations.before.p90_px));

  // Errors are the mean of each point's residual norms under the new camera; nothing measurable is NaN.
  for (std::size_t p = 0; p < 10; ++p) {
    double sum = 0;
    // The lambda is called on the spot to build the pixel from the stored keypoints, so the
    // expected mean uses the pixels the switch used.
    for (std::size_t row = 3 * p; row < 3 * p + 3; ++row) sum += *row_error(out, row, [&] {
      const auto& kp = std::get<EmbeddedPatches>(out.point_set.observation_source).keypoints_xy.values;
      return std::optional<std::array<double, 2>>({kp[2 * row], kp[2 * row + 1]});
    }());
    EXPECT_FLOAT_EQ(out.point_set.points[p].error, static_cast<float>(sum / 3.0));
  }
  // The only observation of point 10 cannot be measured, so its error becomes NaN in the result
  // while the input keeps 3.0.
  EXPECT_TRUE(std::isnan(out.point_set.points[10].error));
  EXPECT_EQ(r.point_set.points[10].error, 3.0f);
}

TEST(SwitchCameraModel, SiftPixelsComeOnlyFromInsideTheWorkspace) {
  ZuvoReconstruction r = scene();
  SiftFiles sift;
  sift.feature_indexes.assign(r.observation_count(), 0);
  sift.feature_tool_hashes.resize(3);
  sift.sift_content_hashes.resize(3);
  r.point_set.observation_source = sift;
  // The name climbs out of the workspace, so the refusal comes from resolving the path, before a
  // file is opened.
  r.image_table.images[0].name = "../outside.jpg";
  r.rebuild_derived_fields();
  EXPECT_EQ(refusal(r, {0}, to("PINHOLE")),
            "the observations' pixels could not be read to compare the models: ../outside.jpg: the image name "
            "leads out of the workspace");
  // With a proper name the path resolves and the read itself fails. Image 0 is named because files
  // are read in image order, and only the start is compared since the rest is the reader's own
  // error text.
  r.image_table.images[0].name = "im0.jpg";
  r.workspace_dir = "/nonexistent-workspace";
  EXPECT_TRUE(refusal(r, {0}, to("PINHOLE"))
                  .starts_with("the observations' pixels could not be read to compare the models: "
                               "/nonexistent-workspace/im0.jpg.sift: "));
}

// A materialised value whose observations are .sift feature indexes with no inline keypoints and no
// readable .sift file: switching a camera its images use is refused by name, and the row map of a switch
// that needs no pixel is built on the materialised rows.
TEST(SwitchCameraModel, UnreadablePixelsOfAMaterialisedValueAreARefusal) {
  ZuvoReconstruction r = scene();
  SiftFiles sift;
  sift.feature_indexes.assign(r.observation_count(), 0);
  sift.feature_tool_hashes.resize(3);
  sift.sift_content_hashes.resize(3);
  r.point_set.observation_source = sift;
  r.workspace_dir = "/nonexistent-workspace";
  r.rebuild_derived_fields();
  reconstruction::EditedReconstruction edited(std::make_shared<const ZuvoReconstruction>(r));
  // Removes one of the 11 points, so the materialised value has 10 and its later points move down
  // a row.
  ASSERT_TRUE(edited.delete_point(2).has_value());
  const auto [plain, rows] = reconstruction::materialize(edited);
  ASSERT_EQ(plain.point_count(), 10u);

  const auto refused = switch_camera_model(plain, {0}, to("PINHOLE"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, SwitchCameraModelError::Kind::PixelsUnreadable);
  EXPECT_TRUE(refused.error().message().starts_with(
      "the observations' pixels could not be read to compare the models: /nonexistent-workspace/im"))
      << refused.error().message();

  // No image uses camera 1, so no point is flagged and the unreadable files are never opened.
  const auto unused = switch_camera_model(plain, {1}, to("PINHOLE"));
  ASSERT_TRUE(unused.has_value()) << unused.error().message();
  const auto scanned = reconstruction::RowMap::by_scan(plain, unused->first, std::nullopt);
  ASSERT_TRUE(scanned.has_value());
  // A switch neither removes nor reorders points, so each row must map to itself.
  for (std::uint32_t p = 0; p < 10; ++p) EXPECT_EQ(scanned->forward(p), std::optional<std::uint32_t>(p));
}

TEST(SwitchCameraModel, SummariesInterpolateTheSortedValues) {
  // Given out of order to prove the sort. Sorted, the median sits at 1.5 between 2 and 3, and the
  // 90th percentile at 2.7 between 3 and 4.
  const auto s = ErrorSummary::of({4.0, 1.0, 3.0, 2.0});
  EXPECT_DOUBLE_EQ(s.median_px, 2.5);
  EXPECT_DOUBLE_EQ(s.p90_px, 3.7);
  EXPECT_EQ(s.max_px, 4.0);
  EXPECT_TRUE(std::isnan(ErrorSummary::of({}).max_px));
}

TEST(SwitchCameraModel, IncidenceIsMeasuredFromThePointsPosition) {
  ZuvoReconstruction r = scene();
  r.point_set.points[0].position_xyzw = {1.0, 0.0, -1.0, 1.0};  // 45° off image 0's axis
  // Observation 0 is point 0 in image 0. Its stored pixel still belongs to the old position, which
  // does not matter because the angle ignores pixels.
  EXPECT_NEAR(incidence_deg(r, 0), 45.0, 1e-12);
  r.point_set.points[0].position_xyzw = {0.0, 0.0, 1.0, 0.0};  // a direction straight behind
  EXPECT_NEAR(incidence_deg(r, 0), 180.0, 1e-12);
  EXPECT_FALSE(row_error(r, 0, std::nullopt));
}

}  // namespace
}  // namespace orvane_core::edit::switch_camera_model
