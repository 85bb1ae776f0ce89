/*
 * Checks the path from a reconstruction's stored keypoints to its noise figure, on scenes whose
 * residuals are chosen in advance so that each expected sigma can be worked out by hand. scene()
 * builds such a reconstruction from embedded patch data; the tests then ask for the noise through
 * the query, through a raw pixel view or through the overlay that caches it. Points at infinity
 * and keypoints that are not finite have to stay out of the counts. The last test takes SIFT data
 * instead and checks how a failed file read is worded.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core/reconstruction/noise/reprojection_noise.hpp"
#include "orvane_core/reconstruction/recompute.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"

namespace orvane_core::reconstruction::noise {
namespace {

namespace rec = orvane_core::reconstruction;
constexpr double kEps = 1.1920928955078125e-7;
constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();

// One 4000 × 3000 pinhole image at the origin; one finite point per residual, each seen once with its
// keypoint placed so that projected − observed is the residual, and a point at infinity seen last.
rec::ZuvoReconstruction scene(const std::vector<std::array<double, 2>>& residuals) {
  // Only the image table and the kind of observation source are kept from the sample data; the
  // points and their tracks are replaced below.
  auto r = *rec::from_zuvo_data(orvane_zuvo_format::testing::small_embedded_data());
  r.image_table.cameras[0].width = 4000;
  r.image_table.cameras[0].height = 3000;
  r.image_table.images[0].quaternion_wxyz = {1, 0, 0, 0};
  r.image_table.images[0].translation_xyz = {0, 0, 0};
  auto& ps = r.point_set;
  ps.points.clear();
  ps.observations.clear();
  ps.observation_counts.clear();
  std::vector<float> kp;
  const auto& im = r.image_table.images[0];
  // The loop runs one step past the residuals, and that extra step adds the point at infinity.
  for (std::size_t i = 0; i <= residuals.size(); ++i) {
    rec::Point3D p;
    const bool at_infinity = i == residuals.size();
    // Exact binary fractions, so that the projections and the keypoints carry no rounding.
    const double k = static_cast<double>(i);
    p.position_xyzw = {0.5 * k, -0.25 * k, -8.0, at_infinity ? 0.0 : 1.0};
    // Measured against an observed pixel of (0, 0), the residual is the projection itself.
    // Subtracting the wanted residual gives the keypoint: a projection at (2000, 1500) with
    // residual (1, -1) is stored as (1999, 1501).
    const auto projected = rec::observation_reprojection_residual(im, r.image_table.cameras[0], p.position_xyzw, {0, 0});
    // A residual this large on the point at infinity would disturb the expected counts if that
    // observation were used.
    const std::array<double, 2> res = at_infinity ? std::array<double, 2>{500.0, 500.0} : residuals[i];
    kp.push_back(static_cast<float>((*projected)[0] - res[0]));
    kp.push_back(static_cast<float>((*projected)[1] - res[1]));
    ps.points.push_back(p);
    ps.observations.push_back({0, static_cast<std::uint32_t>(i)});
    ps.observation_counts.push_back(1);
  }
  auto& e = std::get<rec::EmbeddedPatches>(ps.observation_source);
  e.keypoints_xy = rec::NdArray<float>({kp.size() / 2, 2}, kp);
  // These columns came with the sample's own points, so they are dropped rather than left beside
  // points they do not describe.
  ps.patch_u_halfvec_xyz.reset();
  ps.patch_v_halfvec_xyz.reset();
  ps.patch_bitmaps_y_x_rgba = nullptr;
  ps.normal_confidence.reset();
  ps.constraints.reset();
  ps.observation_confidence.reset();
  // Has to follow the edits above, because the derived fields depend on the points and
  // observations.
  r.rebuild_derived_fields();
  return r;
}

// In the first case 20 of the 22 absolute components are 1, so the spread is about 1.4826 and the
// gate about 44.5 pixels. The residual (100, 100) is 141.4 pixels long and drops out, and the ten
// others give √(20 / 20) = 1.
TEST(ReprojectionNoiseFromPixels, GateAndFloors) {
  std::vector<std::array<double, 2>> gross(10, {1.0, 1.0});
  gross.push_back({100.0, 100.0});
  struct Case {
    const char* name;
    std::vector<std::array<double, 2>> residuals;
    std::size_t counted, outliers;
    double sigma;
  };
  const std::vector<Case> cases = {
      {"one gross residual", gross, 10, 1, 1.0},
      // No spread means no gate; the noise is raised to the camera's floor.
      {"all zero", std::vector<std::array<double, 2>>(5, {0.0, 0.0}), 5, 0, 4000 * kEps},
      {"below the floor", std::vector<std::array<double, 2>>(3, {1e-5, 0.0}), 3, 0, 4000 * kEps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = scene(c.residuals);
    const auto n = rec::reprojection_noise(r);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->observation_count, c.counted);
    EXPECT_EQ(n->outlier_count, c.outliers);
    ASSERT_TRUE(n->sigma_px.has_value());
    // The tolerance is relative because the floored cases expect only about 4.8e-4, where a fixed
    // 1e-4 would allow an error of a fifth.
    EXPECT_NEAR(*n->sigma_px, c.sigma, 1e-4 * c.sigma);
    ASSERT_EQ(n->per_camera_sigma_px.size(), 1u);
    // An absent sigma becomes -1, which fails the comparison instead of throwing.
    EXPECT_NEAR(n->per_camera_sigma_px[0].value_or(-1.0), c.sigma, 1e-4 * c.sigma);
    EXPECT_EQ(rec::reprojection_noise_px(r).value(), n->sigma_px);
  }
}

TEST(ReprojectionNoiseFromPixels, UnusableObservationsAreNotCounted) {
  auto r = scene(std::vector<std::array<double, 2>>(4, {2.0, 0.0}));
  auto& kp = std::get<rec::EmbeddedPatches>(r.point_set.observation_source).keypoints_xy;
  // Index 2 is the x of the second observation. One coordinate that is not a number removes the
  // whole observation, which then counts neither as kept nor as an outlier.
  kp.values[2] = kNanF;
  const auto n = rec::reprojection_noise(r).value();
  EXPECT_EQ(n.observation_count, 3u);
  EXPECT_EQ(n.outlier_count, 0u);
  EXPECT_NEAR(n.sigma_px.value(), std::sqrt(2.0), 1e-4);

  // A strided view reads the same pixels as the dense array.
  std::vector<float> wide;
  for (std::size_t row = 0; row < kp.rows(); ++row) wide.insert(wide.end(), {kp.values[2 * row], 7.0f, kp.values[2 * row + 1]});
  // Each wide row holds x, a filler of 7 and y, hence a row stride of 3 and a column stride of 2;
  // reading the filler as y would change sigma.
  const PixelRows strided{wide.data(), kp.rows(), 2, 3, 2};
  const auto m = reprojection_noise_from_pixels(r, strided);
  EXPECT_EQ(m.observation_count, 3u);
  EXPECT_EQ(m.sigma_px, n.sigma_px);
}

TEST(ReprojectionNoiseFromPixels, NoFinitePoint) {
  auto r = scene({{1.0, 1.0}, {2.0, 2.0}});
  // With w at 0 each point becomes a direction, so no observation is left to measure.
  for (auto& p : r.point_set.points) p.position_xyzw[3] = 0.0;
  r.rebuild_derived_fields();
  EXPECT_EQ(finite_observing_images(r), std::vector<bool>(r.image_count(), false));
  const auto n = rec::reprojection_noise(r).value();
  EXPECT_FALSE(n.sigma_px.has_value());
  EXPECT_EQ(n.observation_count + n.outlier_count, 0u);
  EXPECT_FALSE(n.per_camera_sigma_px[0].has_value());

  // The overlay caches the reason, and every clone sees the same cell.
  rec::EditedReconstruction e(std::make_shared<const rec::ZuvoReconstruction>(r));
  const rec::EditedReconstruction clone = e;
  EXPECT_EQ(e.base_reprojection_noise_px().error(),
            "the reconstruction has no observation of a finite point to measure the reprojection noise from");
  EXPECT_EQ(clone.base_reprojection_noise_px(), e.base_reprojection_noise_px());
}

TEST(ReprojectionNoiseFromPixels, FiniteObservingImagesAndOverlayValue) {
  const auto r = scene({{1.0, 1.0}, {1.0, -1.0}});
  // scene() ties each observation to image 0, so no other image may be flagged.
  std::vector<bool> expected(r.image_count(), false);
  expected[0] = true;
  EXPECT_EQ(finite_observing_images(r), expected);
  rec::EditedReconstruction e(std::make_shared<const rec::ZuvoReconstruction>(r));
  // The absolute components are all 1, so sigma is √(4 / 4) = 1.
  EXPECT_NEAR(e.base_reprojection_noise_px().value(), 1.0, 1e-4);
}

TEST(ReprojectionNoiseFromPixels, UnreadableSiftIsReportedByTheOverlay) {
  auto r = *rec::from_zuvo_data(orvane_zuvo_format::testing::small_sift_data());
  // The feature files are looked up below the workspace directory, so a missing directory makes
  // the read fail.
  r.workspace_dir = "/nonexistent-workspace";
  EXPECT_FALSE(rec::reprojection_noise(r).has_value());
  rec::EditedReconstruction e(std::make_shared<const rec::ZuvoReconstruction>(r));
  const auto cell = e.base_reprojection_noise_px();
  ASSERT_FALSE(cell.has_value());
  EXPECT_TRUE(cell.error().starts_with(
      "the reprojection noise could not be measured: failed to read SIFT file '/nonexistent-workspace/"))
      << cell.error();
}

}  // namespace
}  // namespace orvane_core::reconstruction::noise
