/*
 * Checks patch clouds end to end on small hand-computed scenes: frames from half-vector arrays,
 * from tracks and from a reconstruction. Most tests fill a Scene and call its build method, which
 * passes through PatchCloud::from_tracks, then compare normals, extents, ordering or errors with
 * values worked out by hand. Cameras have identity rotation and mostly sit on the z axis, so
 * viewing distances and expected sizes can be read off the coordinates. The last test goes through
 * a reconstruction, stores the result as half-vectors and reads it back.
 */
#include "orvane_core/patch/cloud/patch_cloud.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::patch::cloud {
namespace {

using namespace orvane_core_base::geometry::vec_ops;
using camera::intrinsics::CameraIntrinsics;
using camera::intrinsics::CameraModel;
using orvane_core_base::geometry::norm;
using orvane_core_base::geometry::RotQuaternion;
using orvane_progress::Progress;

void expect_vec_near(const Vec3& a, const Vec3& b, double tol = 1e-9) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tol) << "component " << i;
}

// Identity-rotation pinhole cameras at the given centres, and points with their observing images.
struct Scene {
  std::vector<Vec3> positions;
  std::vector<double> weights;
  std::vector<Vec3> normals;
  // Begins with 0 and gains one entry per point, which keeps it at the point count plus one as the
  // builder requires.
  std::vector<std::size_t> starts{0};
  std::vector<std::uint32_t> images;
  std::vector<double> scales;
  std::vector<CameraIntrinsics> cameras;
  std::vector<RotQuaternion> rotations;
  std::vector<Vec3> translations;

  // With identity rotation the translation is simply the negated centre.
  void camera_at(const Vec3& c, double f = 500) {
    cameras.push_back({CameraModel::SimplePinhole{f, 400, 300}, 800, 600});
    rotations.push_back(RotQuaternion::identity());
    translations.push_back(-c);
  }
  // Call camera_at for the images in seen_by before building, or the image index check fails. A
  // weight of 0 turns x into a direction, and the given scale is shared by all observations of the
  // point.
  void point(const Vec3& x, std::vector<std::uint32_t> seen_by, double w = 1.0, double scale = 2.0) {
    positions.push_back(x);
    weights.push_back(w);
    // A zero normal stands for none stored; tests that need one overwrite it.
    normals.push_back({0, 0, 0});
    for (auto i : seen_by) {
      images.push_back(i);
      scales.push_back(scale);
    }
    starts.push_back(images.size());
  }
  std::expected<PatchCloud, PatchCloudError> build(NormalPolicy n, ExtentPolicy e, bool exclude = false,
                                                   bool with_scales = true, Progress p = Progress::none()) const {
    std::optional<std::span<const double>> s;
    // Leaving the optional empty tests the case without any scale array, which differs from an
    // array holding NaN.
    if (with_scales) s = std::span<const double>(scales);
    return PatchCloud::from_tracks(positions, weights, normals, starts, images, s, cameras, rotations, translations,
                                   n, e, exclude, p);
  }
};

// Gives each patch a half extent of 0.5 whatever the cameras see, so tests of other behaviour need
// no size calculation. The reduction is not consulted for Fixed.
const ExtentPolicy kFixed{ExtentKind::Fixed, 0.5, ViewReduce::Median};

// Each row of three floats is one point. A half-vector carries both the axis and, as its length,
// the half extent.
TEST(PatchCloudTest, HalfVectorRoundTrip) {
  // Row 1 is all zero, which marks a point without a patch, so the result has points 0, 2 and 3.
  const std::vector<float> u{1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 3};
  const std::vector<float> v{0, 0.5f, 0, 9, 9, 9, 0, 0, 0, 0.25f, 0, 0};
  const std::vector<Vec3> centres{{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
  const PatchCloud cloud = PatchCloud::from_halfvec_arrays(u, v, centres);
  ASSERT_EQ(cloud.point_indexes, (std::vector<std::uint32_t>{0, 2, 3}));
  EXPECT_EQ(cloud.patches[0].half_extent, (Vec2d{1, 0.5}));
  EXPECT_EQ(cloud.patches[0].center, (Vec3{1, 1, 1}));
  // A zero v half-vector: zero extent and zero axis.
  EXPECT_EQ(cloud.patches[1].half_extent[1], 0.0);
  EXPECT_EQ(cloud.patches[1].v_axis, (Vec3{0, 0, 0}));
  EXPECT_EQ(cloud.patches[2].center, (Vec3{0, 0, 0}));  // beyond the centres
  const auto [u2, v2] = cloud.to_halfvec_arrays(4);
  EXPECT_EQ(u2, u);
  // The 9s of point 1 do not return, since rows without a patch are written as zeros.
  EXPECT_EQ(v2, (std::vector<float>{0, 0.5f, 0, 0, 0, 0, 0, 0, 0, 0.25f, 0, 0}));
  const auto [u3, v3] = cloud.to_halfvec_arrays(3);  // drops point 3
  EXPECT_EQ(u3, (std::vector<float>{1, 0, 0, 0, 0, 0, 0, 2, 0}));
  // Nine v values against twelve u values break the rule that both arrays have the same size.
  EXPECT_THROW(PatchCloud::from_halfvec_arrays(u, std::span<const float>(v).first(9), centres),
               orvane::ContractViolation);
}

TEST(PatchCloudTest, ErrorTexts) {
  EXPECT_EQ(PatchCloudError::cancelled().message(),
            "building the patch frames was asked to stop before it had an answer, so nothing was built");
  // The arguments are the point, its observation count, the unreadable count and the coincident
  // count, so the text must say 2 coincident and 1 unreadable.
  EXPECT_EQ(PatchCloudError::missing_feature_scale(7, 3, 1, 2).message(),
            "cannot size point 7's patch from FeatureSize: none of its 3 observation(s) gave a usable keypoint scale "
            "(2 coincident with the camera centre / zero viewing distance, 1 with an unreadable .sift scale). A point "
            "coincident with its cameras is a degenerate reconstruction artifact (its frames' poses have collapsed "
            "onto the point); an unreadable scale usually means the .sift files are missing or stale.");
  EXPECT_EQ(normal_policy_from_name("mean"), NormalPolicyKind::MeanViewing);
  EXPECT_EQ(extent_kind_from_name("relative_spacing"), ExtentKind::RelativeSpacing);
  EXPECT_EQ(view_reduce_from_name("max"), ViewReduce::Max);
  // Name lookup is case sensitive, and an unknown name yields an empty result.
  EXPECT_FALSE(normal_policy_from_name("Stored"));
  EXPECT_EQ(name_of(ExtentKind::FeatureSize), "feature_size");
}

TEST(PatchCloudTest, Normals) {
  Scene s;
  s.camera_at({0, 0, 0});
  s.camera_at({10, 0, 0});
  s.point({0, 0, -10}, {0});       // one camera: faces it
  s.point({5, 0, -5}, {0, 1});     // two cameras: the mean direction
  s.point({1, 2, 3}, {});          // no observation
  const auto mean = s.build({NormalPolicyKind::MeanViewing, 12}, kFixed);
  ASSERT_TRUE(mean);
  expect_vec_near(mean->patches[0].normal(), {0, 0, 1});
  // The unit directions are (-1, 0, 1) and (1, 0, 1) over the square root of 2, so x cancels and
  // +z remains.
  expect_vec_near(mean->patches[1].normal(), {0, 0, 1});
  // Without observations both the normal and the up hint use their fixed defaults, +z and +y.
  expect_vec_near(mean->patches[2].normal(), {0, 0, 1});
  expect_vec_near(mean->patches[2].v_axis, {0, 1, 0});
  // A zero stored normal falls back to the mean viewing direction.
  const auto stored = s.build({NormalPolicyKind::Stored, 12}, kFixed);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *mean);
  Scene t = s;
  // The length of 3 must be normalised away. This normal is also parallel to the up hint of an
  // identity camera, so the frame has to be built without relying on that hint.
  t.normals[1] = {0, 3, 0};
  expect_vec_near(t.build({NormalPolicyKind::Stored, 12}, kFixed)->patches[1].normal(), {0, 1, 0});
  // Geometric with no neighbours, or a lone point: ±z, whichever faces the cameras.
  Scene g;
  g.camera_at({0, 0, 10});
  g.point({0, 0, 0}, {0});
  expect_vec_near(g.build({NormalPolicyKind::Geometric, 0}, kFixed)->patches[0].normal(), {0, 0, 1});
  expect_vec_near(g.build({NormalPolicyKind::Geometric, 12}, kFixed)->patches[0].normal(), {0, 0, 1});
  // The same lone point seen from the other side: the default +z points away from the camera and
  // has to be flipped.
  Scene below;
  below.camera_at({0, 0, -10});
  below.point({0, 0, 0}, {0});
  expect_vec_near(below.build({NormalPolicyKind::Geometric, 4}, kFixed)->patches[0].normal(), {0, 0, -1});
  // Points on the plane x = 2 seen from +x: the fitted normal is +x.
  Scene plane;
  plane.camera_at({10, 1, 1});
  // The z values are 0, 0.7, 0.7, 0 and 0.7, so the points do not lie on one line and x is the
  // only direction without spread.
  for (int i = 0; i < 5; ++i) plane.point({2, 0.3 * i, (i * i) % 3 * 0.7}, {0});
  // Held in a variable: a range-for over a temporary's member would dangle.
  const auto cloud = plane.build({NormalPolicyKind::Geometric, 4}, kFixed);
  for (const auto& p : cloud->patches) expect_vec_near(p.normal(), {1, 0, 0});
}

TEST(PatchCloudTest, Extents) {
  Scene s;
  s.camera_at({0, 0, 10});
  s.camera_at({0, 0, 20});
  for (double x : {0.0, 1.0, 4.0, 7.0}) s.point({x, 0, 0}, {0, 1});
  // Nearest-neighbour distances 1, 1, 3, 3: the element at index 2.
  const auto spacing = s.build({NormalPolicyKind::MeanViewing, 12}, {ExtentKind::RelativeSpacing, 2.0, ViewReduce::Min});
  ASSERT_TRUE(spacing);
  // The point spacing is 3 and the extent value 2, hence 6 in both directions.
  for (const auto& p : spacing->patches) EXPECT_EQ(p.half_extent, (Vec2d{6, 6}));
  // Pixel radius 5 px at depths 10 and 20 with f = 500: 0.1 and 0.2.
  struct Case {
    ViewReduce reduce;
    double h;
  };
  // Each reduction sees the same two sizes, 5 · 10 / 500 and 5 · 20 / 500. With only two values
  // the mean and the median agree.
  for (const Case& c : {Case{ViewReduce::Min, 0.1}, Case{ViewReduce::Max, 0.2}, Case{ViewReduce::Mean, 0.15},
                        Case{ViewReduce::Median, 0.15}}) {
    const auto cloud = s.build({NormalPolicyKind::MeanViewing, 12}, {ExtentKind::PixelRadius, 5.0, c.reduce});
    ASSERT_TRUE(cloud);
    EXPECT_NEAR(cloud->patches[0].half_extent[0], c.h, 1e-12) << name_of(c.reduce);
  }
  // Feature size: scale 2 px × 2.5 at depth 10 (min over views).
  const auto feature = s.build({NormalPolicyKind::MeanViewing, 12}, {ExtentKind::FeatureSize, 2.5, ViewReduce::Min});
  ASSERT_TRUE(feature);
  // The farther camera would give twice this size, so the expected value also shows that the
  // minimum was chosen.
  EXPECT_NEAR(feature->patches[0].half_extent[0], 2.0 * 10 / 500 * 2.5, 1e-12);
}

TEST(PatchCloudTest, MissingFeatureScales) {
  const ExtentPolicy fs{ExtentKind::FeatureSize, 2.5, ViewReduce::Median};
  Scene s;
  s.camera_at({0, 0, 10});
  s.camera_at({0, 0, 5});
  s.point({0, 0, 0}, {0});
  s.point({0, 0, 5}, {1});  // the camera sits on the point
  // Point 0 has a usable scale and passes; point 1 fails because its only view is coincident, not
  // unreadable.
  EXPECT_EQ(s.build({}, fs).error(), PatchCloudError::missing_feature_scale(1, 1, 0, 1));
  // Without scales point 0 is already unusable, so it is the one reported. Points are sized in
  // order and the first failure ends the build.
  EXPECT_EQ(s.build({}, fs, false, false).error(), PatchCloudError::missing_feature_scale(0, 1, 1, 0));
  Scene nan = s;
  nan.scales[0] = std::numeric_limits<double>::quiet_NaN();
  // NaN in the scale array leads to the same error as leaving out the array.
  EXPECT_EQ(nan.build({}, fs).error(), PatchCloudError::missing_feature_scale(0, 1, 1, 0));
  Scene lonely;
  lonely.camera_at({0, 0, 10});
  lonely.point({0, 0, 0}, {});
  // No observations means no scale either, and every count is zero.
  EXPECT_EQ(lonely.build({}, fs).error(), PatchCloudError::missing_feature_scale(0, 0, 0, 0));
  // A bad image index is the caller's contract.
  Scene bad = s;
  bad.images[0] = 7;
  // Fixed extents need no camera at all, yet the bad index still throws, because the check runs
  // before any policy is looked at.
  EXPECT_THROW((void)bad.build({}, kFixed), orvane::ContractViolation);
}

TEST(PatchCloudTest, PointsAtInfinityComeLast) {
  Scene s;
  s.camera_at({0, 0, 0});
  s.point({0, 0, -1}, {0}, 0.0);
  s.point({0, 0, -10}, {0});
  s.point({0.6, 0, -0.8}, {0}, 0.0);
  s.point({1, 0, -10}, {0});
  const auto cloud = s.build({}, {ExtentKind::PixelRadius, 5.0, ViewReduce::Min});
  ASSERT_TRUE(cloud);
  // Points 0 and 2 have weight 0 and move behind the finite points 1 and 3, with ascending order
  // kept inside both groups.
  EXPECT_EQ(cloud->point_indexes, (std::vector<std::uint32_t>{1, 3, 0, 2}));
  EXPECT_EQ(cloud->patches[2].w, 0.0);
  // For a patch at infinity the centre holds the direction, and its normal points back against
  // that direction.
  EXPECT_EQ(cloud->patches[3].center, (Vec3{0.6, 0, -0.8}));
  expect_vec_near(cloud->patches[3].normal(), {-0.6, 0, 0.8});
  // The extent is an angle: 5 pixels over a focal length of 500 give 0.01.
  EXPECT_NEAR(cloud->patches[2].half_extent[0], 5.0 / 500, 1e-12);
  const auto finite_only = s.build({}, kFixed, true);
  // Excluding infinity drops those points from the result altogether, leaving their indices
  // unused.
  EXPECT_EQ(finite_only->point_indexes, (std::vector<std::uint32_t>{1, 3}));
  // Feature size at infinity: the angle of the scale.
  const auto fs = s.build({}, {ExtentKind::FeatureSize, 2.5, ViewReduce::Median});
  ASSERT_TRUE(fs);
  // The angle of a 2 pixel scale is 0.004, and the factor 2.5 brings it to 0.01.
  EXPECT_NEAR(fs->patches[2].half_extent[0], 2.0 / 500 * 2.5, 1e-12);
}

TEST(PatchCloudTest, CancellationAndProgress) {
  Scene s;
  s.camera_at({0, 0, 0});
  for (int i = 0; i < 500; ++i) s.point({0.01 * i, 0, -10}, {0});
  // The flag is set before the build starts, so each extent kind must return the cancelled error
  // instead of a cloud.
  std::atomic<bool> stop{true};
  for (ExtentKind kind : {ExtentKind::Fixed, ExtentKind::RelativeSpacing, ExtentKind::FeatureSize}) {
    const auto r = s.build({}, {kind, 1.0, ViewReduce::Median}, false, true, Progress::create(nullptr, &stop));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PatchCloudError::Kind::Cancelled);
  }
  // Phases in order, with notes when details are on.
  std::vector<std::string> seen;
  // Guards the list so that events delivered from more than one thread could not corrupt it.
  std::mutex lock;
  orvane_progress::CallbackSink sink([&](orvane_progress::Event e) {
    std::lock_guard g(lock);
    if (auto* st = std::get_if<orvane_progress::PhaseStart>(&e)) seen.emplace_back(st->name);
  });
  ASSERT_TRUE(s.build({NormalPolicyKind::Geometric, 3}, {ExtentKind::FeatureSize, 1.0, ViewReduce::Median}, false,
                      true, Progress::create(&sink, nullptr, true)));
  // The Geometric policy brings in the index phase and FeatureSize the size phase. No point has
  // weight 0, so the infinity phase must not be announced.
  EXPECT_EQ(seen, (std::vector<std::string>{"patch spatial index", "patch sizes", "finite frames"}));
}

TEST(PatchCloudTest, ReconstructionFramesAndBuild) {
  reconstruction::ZuvoReconstruction r;
  r.image_table.cameras.push_back({CameraModel::SimplePinhole{500, 400, 300}, 800, 600});
  reconstruction::ZuvoImage im;
  im.translation_xyz = {0, 0, 0};
  r.image_table.images.push_back(im);
  r.image_table.images.push_back(im);
  r.image_table.images.back().translation_xyz = {0, 0, -5};  // centre (0, 0, 5)
  reconstruction::Point3D a, b, c;
  a.position_xyzw = {0, 0, -10, 1};
  // The last component is the weight, so this point is at infinity while sitting between two
  // finite ones. That makes the built order differ from the stored order.
  b.position_xyzw = {0, 0, -1, 0};
  c.position_xyzw = {1, 0, -10, 1};
  r.point_set.points = {a, b, c};
  // Each pair is an image index followed by a point index, which matches the observation counts 2,
  // 1, 1 below.
  r.point_set.observations = {{0, 0}, {1, 0}, {0, 1}, {1, 2}};
  r.point_set.observation_counts = {2, 1, 1};
  r.point_set.observation_source = reconstruction::EmbeddedPatches{{}, {{4, 2}, std::vector<float>(8, 100.0f)}};
  r.rebuild_derived_fields();
  // No half-vectors have been stored yet, so there are no frames to read.
  EXPECT_FALSE(PatchCloud::from_stored_frames(r));
  const auto built = PatchCloud::from_reconstruction(r, {}, kFixed, false, Progress::none());
  ASSERT_TRUE(built);
  EXPECT_EQ(built->point_indexes, (std::vector<std::uint32_t>{0, 2, 1}));
  // Embedded observations have no .sift scales.
  EXPECT_EQ(PatchCloud::from_reconstruction(r, {}, {ExtentKind::FeatureSize, 2.5, ViewReduce::Median}, false,
                                            Progress::none())
                .error(),
            PatchCloudError::missing_feature_scale(0, 2, 2, 0));
  // Written back and read as stored frames: the same frames, the point at infinity with w = 0.
  const auto [u, v] = built->to_halfvec_arrays(3);
  r.point_set.patch_u_halfvec_xyz = orvane_zuvo_format::NdArray<float>({3, 3}, u);
  r.point_set.patch_v_halfvec_xyz = orvane_zuvo_format::NdArray<float>({3, 3}, v);
  const auto stored = PatchCloud::from_stored_frames(r);
  ASSERT_TRUE(stored);
  // Reading stored frames follows the rows, so the point at infinity is back in the middle.
  EXPECT_EQ(stored->point_indexes, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(stored->patches[1].w, 0.0);
  EXPECT_EQ(stored->patches[1].center, (Vec3{0, 0, -1}));
  for (int k = 0; k < 3; ++k) {
    // Translates a stored row to its place in the built cloud: rows 0, 1 and 2 correspond to
    // patches 0, 2 and 1.
    const auto& want = built->patches[k == 0 ? 0 : k == 1 ? 2 : 1];
    // The half-vectors are stored as float, so the comparison allows for rounding.
    expect_vec_near(stored->patches[k].u_axis, want.u_axis, 1e-6);
    EXPECT_NEAR(stored->patches[k].half_extent[0], want.half_extent[0], 1e-6);
  }
}

}  // namespace
}  // namespace orvane_core::patch::cloud
