/*
 * Exercises re-posing on synthetic scenes whose true poses and points are known. make_scene
 * projects points into eight cameras, a test disturbs stored poses or inputs, and the outcome is
 * compared with the truth, with the untouched source or with a full message text. Later tests call
 * the pose estimators and the scene scale directly, with inputs small enough to check by hand.
 * Scenes are edited in place, so a change to images, points or observations has to be followed by
 * rebuild_derived_fields before the geometry is used.
 */
#include "orvane_core/geometry/resect_images/resect_images.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_core/geometry/resect_images/clusters.hpp"
#include "orvane_core/geometry/resect_images/finite.hpp"
#include "orvane_core/geometry/resect_images/held_out.hpp"
#include "orvane_core/geometry/resect_images/rotation_estimate.hpp"
#include "orvane_core/geometry/test_scene.hpp"
#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"

namespace orvane_core::geometry::resect_images {
namespace {

namespace rc = orvane_core::reconstruction;
namespace gb = orvane_core_base::geometry;
using camera::intrinsics::CameraIntrinsics;
using camera::intrinsics::CameraModel;

// With a focal length of 1000 px, a small angle near the optical axis maps to pixels at about 1 px
// per 0.001 rad, which the angular cases below rely on. The principal point is the centre of the
// frame.
CameraIntrinsics pinhole() {
  return CameraIntrinsics{CameraModel(CameraModel::Pinhole{1000.0, 1000.0, 960.0, 540.0}), 1920, 1080};
}

gb::Vec3 normalised(const gb::Vec3& v) { return test::unit(v); }

// Eight cameras on a circle of radius 6 looking at the origin, `n_finite` points in a cube of half-edge
// 1 and `n_inf` directions roughly along −x (seen only from where they project), all observed in exact
// pixels by every camera that images them.
struct Scene {
  rc::ZuvoReconstruction r;
  // The poses as generated. Tests disturb the copies in `r` and compare estimates with these.
  std::vector<std::array<double, 4>> true_q;
  std::vector<std::array<double, 3>> true_t;
};

// Observations, keypoints and per-point counts are appended in one pass, so row n of the keypoints
// belongs to observation n. The fixed default seed makes each run see the same scene.
Scene make_scene(std::size_t n_finite, std::size_t n_inf, std::uint64_t seed = 3) {
  Scene s;
  auto& r = s.r;
  // The pixels are embedded in the scene, so the directory need not exist, and an attempt to read
  // a feature file from it would fail.
  r.workspace_dir = "/nonexistent-workspace";
  r.image_table.cameras.push_back(pinhole());
  constexpr std::size_t kImages = 8;
  for (std::size_t i = 0; i < kImages; ++i) {
    // Steps of 22.5 degrees starting at -90: image 0 stands at (0, -6, 0.5), image 4 at (6, 0,
    // 0.5) and image 7 at 67.5 degrees.
    const double theta = static_cast<double>(i) * std::numbers::pi / 8.0 - std::numbers::pi / 2.0;
    const gb::Vec3 c{6.0 * std::cos(theta), 6.0 * std::sin(theta), 0.5};
    const gb::Vec3 f = normalised({-c[0], -c[1], -c[2]});
    const gb::Vec3 right = normalised(gb::cross(f, {0.0, 0.0, 1.0}));
    const gb::Vec3 up = normalised(gb::cross(right, f));
    // The rows are right, up and backward, so the camera looks down its negative z axis and
    // visible points have negative camera z.
    const gb::Mat3 rot{right, up, {-f[0], -f[1], -f[2]}};
    rc::ZuvoImage im;
    im.name = fmt::format("frames/img_{}.jpg", i);
    im.quaternion_wxyz = gb::RotQuaternion::from_rotation_matrix(rot).to_wxyz_array();
    // A stored pose maps world to camera, so the translation is minus the rotated centre, not the
    // centre itself.
    const gb::Vec3 t = gb::mul(rot, c);
    im.translation_xyz = {-t[0], -t[1], -t[2]};
    s.true_q.push_back(im.quaternion_wxyz);
    s.true_t.push_back(im.translation_xyz);
    r.image_table.images.push_back(im);
  }
  test::Stream rng(seed);
  auto& ps = r.point_set;
  std::vector<float> keypoints;
  const auto cam = pinhole();
  // Reads the poses already stored in the image table, so the camera loop has to be finished
  // first. Going point by point keeps the observations grouped by point.
  auto observe = [&](std::uint32_t p, const std::array<double, 4>& x) {
    std::uint32_t count = 0;
    for (std::uint32_t i = 0; i < kImages; ++i) {
      const auto& im = r.image_table.images[i];
      const auto q = gb::RotQuaternion::from_wxyz_array(im.quaternion_wxyz);
      gb::Vec3 xc = q.rotate_vector({x[0], x[1], x[2]});
      if (x[3] != 0.0)
        xc = {xc[0] + im.translation_xyz[0], xc[1] + im.translation_xyz[1], xc[2] + im.translation_xyz[2]};
      const auto px = cam.ray_to_pixel(xc);
      // A point behind the camera or outside the frame gives no observation, so the images of a
      // scene can have different numbers of rows.
      if (!px || (*px)[0] < 0 || (*px)[0] > 1920 || (*px)[1] < 0 || (*px)[1] > 1080) continue;
      ps.observations.push_back({i, p});
      // Keypoints are stored as float, whose step between 1024 and 2048 is about 0.00012 px.
      // "Exact" pixels are exact to that degree, hence tolerances such as 1e-6 instead of
      // equality.
      keypoints.push_back(static_cast<float>((*px)[0]));
      keypoints.push_back(static_cast<float>((*px)[1]));
      ++count;
    }
    // Pushed even when it is zero, because the counts run parallel to the points.
    ps.observation_counts.push_back(count);
  };
  for (std::size_t k = 0; k < n_finite; ++k) {
    rc::Point3D p;
    p.position_xyzw = {rng.uniform(-1, 1), rng.uniform(-1, 1), rng.uniform(-1, 1), 1.0};
    ps.points.push_back(p);
    observe(static_cast<std::uint32_t>(k), p.position_xyzw);
  }
  for (std::size_t k = 0; k < n_inf; ++k) {
    rc::Point3D p;
    const gb::Vec3 d = normalised({rng.uniform(-0.3, 0.3), 1.0, rng.uniform(-0.2, 0.2)});
    p.position_xyzw = {d[0], d[1], d[2], 0.0};
    ps.points.push_back(p);
    // Directions are numbered after the finite points, so the index starts at n_finite.
    observe(static_cast<std::uint32_t>(n_finite + k), p.position_xyzw);
  }
  const std::size_t m = ps.observations.size();
  ps.observation_source = rc::EmbeddedPatches{std::vector<rc::DigestBytes>(kImages), {{m, 2}, keypoints}};
  r.metadata.operation = "test";
  r.metadata.tool_options = orvane_archive_io::JsonValue::object();
  // A marker option that lets a test see whether writing the provenance preserves what was there.
  r.metadata.tool_options["keep"] = orvane_archive_io::JsonValue(std::uint64_t{1});
  r.metadata.image_count = kImages;
  // The observation offsets that resect_images reads are not filled in by hand above, so this call
  // has to come last.
  r.rebuild_derived_fields();
  return s;
}

// Folds success and failure into one string, so that a single comparison covers both which outcome
// occurred and its wording.
std::string call_message(const rc::ZuvoReconstruction& r, std::vector<std::uint32_t> targets,
                         ResectImagesOptions o = {}) {
  auto out = resect_images(r, targets, nullptr, o);
  return out ? std::string("ok") : out.error().message();
}

TEST(ResectImages, CallErrorsInOrder) {
  Scene s = make_scene(30, 0);
  auto& images = s.r.image_table.images;
  // One NaN in the translation is enough to make an image count as not posed.
  images[5].translation_xyz[1] = std::nan("");
  EXPECT_EQ(call_message(s.r, {}), "no target images were named");
  // Index 8 is the first one past the end, the boundary of the range check.
  EXPECT_EQ(call_message(s.r, {1, 8}), "image 8 is out of range (8 images)");
  EXPECT_EQ(call_message(s.r, {1, 2, 1}), "image 1 is named twice in the target set");
  // The unposed 5 stands before the second 1, so it is reported first although the list also has a
  // duplicate.
  EXPECT_EQ(call_message(s.r, {1, 5, 1}), "image 5 is not posed");
  // Images 0..4 and 6, 7 posed: 7 posed; 5 targets leave 2, 6 leave 1.
  EXPECT_EQ(call_message(s.r, {0, 1, 2, 3, 4}), "only 2 non-target posed images (3 needed)");
  EXPECT_EQ(call_message(s.r, {0, 1, 2, 3, 4, 6}), "only 1 non-target posed image (3 needed)");
}

// Disturbs one image and leaves the other seven at their true poses, so the held-out structure is
// accurate and the estimate should return to the truth rather than to the stored pose.
TEST(ResectImages, RecoversAPerturbedPoseAndLeavesTheSourceAlone) {
  Scene s = make_scene(60, 0);
  auto& im = s.r.image_table.images[3];
  const auto q0 = gb::RotQuaternion::from_wxyz_array(im.quaternion_wxyz);
  // A tilt of 0.02 rad is about 1.146 degrees. The report's rotation should show this figure,
  // because it measures from the stored pose to the recovered one.
  const auto tilt = *gb::RotQuaternion::from_axis_angle({0.3, 1.0, 0.2}, 0.02);
  im.quaternion_wxyz = (tilt * q0).to_wxyz_array();
  im.translation_xyz[0] += 0.05;
  // A full copy taken after the disturbance, so the later comparisons show that the call itself
  // changed nothing in its input.
  const rc::ZuvoReconstruction before = s.r;

  auto out = resect_images(s.r, std::vector<std::uint32_t>{3}, nullptr, {});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(s.r.image_table.images, before.image_table.images);
  EXPECT_EQ(s.r.point_set.points, before.point_set.points);
  EXPECT_EQ(s.r.metadata, before.metadata);

  ASSERT_EQ(out->reports.size(), 1u);
  const auto& rep = out->reports[0];
  EXPECT_TRUE(rep.accepted) << rep.refusal.value_or("");
  EXPECT_FALSE(rep.rotation_only);
  EXPECT_EQ(rep.source, "tracks");
  EXPECT_EQ(rep.image_name, "frames/img_3.jpg");
  EXPECT_NEAR(rep.rotation_deg, 0.02 * 180 / std::numbers::pi, 0.01);
  EXPECT_GT(rep.translation, 0.0);
  ASSERT_TRUE(rep.scene_scale.has_value());
  EXPECT_NEAR(*rep.translation_scene, rep.translation / *rep.scene_scale, 1e-15);
  // With undisturbed pixels each pair should fit, so even one outlier here would point to a wrong
  // pose or wrong structure.
  EXPECT_EQ(rep.inliers, rep.correspondences);
  const auto& got = out->reconstruction.image_table.images[3];
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(got.translation_xyz[k], s.true_t[3][k], 1e-6);
  EXPECT_LT((gb::RotQuaternion::from_wxyz_array(got.quaternion_wxyz) *
             gb::RotQuaternion::from_wxyz_array(s.true_q[3]).inverse())
                .angle(),
            1e-6);
  // Exact pixels triangulate back onto the points.
  EXPECT_EQ(out->totals.removed_points, 0u);
  // Without this check the comparison of positions below could pass simply because no point had
  // been touched.
  EXPECT_GT(out->totals.retriangulated, 0u);
  for (std::size_t p = 0; p < s.r.point_count(); ++p)
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(out->reconstruction.point_set.points[p].position_xyzw[k],
                  before.point_set.points[p].position_xyzw[k], 1e-4);

  // Provenance: operation, one "resect_image" entry beside the other options, counts.
  const auto& md = out->reconstruction.metadata;
  EXPECT_EQ(md.operation, "explorer_resect");
  ASSERT_NE(md.tool_options.find("keep"), nullptr);
  const auto* entry = md.tool_options.find("resect_image");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->find("correspondence_source")->as_string(), "tracks");
  EXPECT_EQ(entry->find("accepted")->as_u64(), 1u);
  EXPECT_EQ(entry->find("refused")->as_u64(), 0u);
  ASSERT_EQ(entry->find("images")->as_array().size(), 1u);
  EXPECT_EQ(entry->find("images")->as_array()[0].find("image")->as_string(), "frames/img_3.jpg");
  EXPECT_EQ(md.point_count, out->reconstruction.point_count());
  EXPECT_EQ(md.observation_count, out->reconstruction.observation_count());
  EXPECT_EQ(md.tool, before.metadata.tool);

  // Runs on the output of the first call. Finding two images, not three, shows that the entry is
  // replaced and not appended to.
  auto again = resect_images(out->reconstruction, std::vector<std::uint32_t>{3, 5}, nullptr, {});
  ASSERT_TRUE(again.has_value());
  const auto* second = again->reconstruction.metadata.tool_options.find("resect_image");
  EXPECT_EQ(second->find("images")->as_array().size(), 2u);
}

TEST(ResectImages, RotationOnlyKeepsTheStoredTranslationExactly) {
  // Few finite points, many directions: the finite pairs stay below min_obs.
  Scene s = make_scene(5, 40);
  // Image 0 looks along +y, where the generated directions lie, so it observes enough of them to
  // fit a rotation.
  auto& im = s.r.image_table.images[0];
  const auto q0 = gb::RotQuaternion::from_wxyz_array(im.quaternion_wxyz);
  // Turns the rotation by 0.01 rad. Unlike the translation, this part of the pose is expected to
  // return to its true value.
  im.quaternion_wxyz = (*gb::RotQuaternion::from_axis_angle({0.0, 1.0, 0.0}, 0.01) * q0).to_wxyz_array();
  im.translation_xyz[2] += 1e-3;  // a stored translation that the estimate must not touch
  const auto stored_t = im.translation_xyz;
  auto out = resect_images(s.r, std::vector<std::uint32_t>{0}, nullptr, {});
  ASSERT_TRUE(out.has_value());
  const auto& rep = out->reports[0];
  ASSERT_TRUE(rep.accepted) << rep.refusal.value_or("");
  EXPECT_TRUE(rep.rotation_only);
  EXPECT_EQ(rep.cluster_correspondences, 0u);
  // The five finite points are not counted on this path, so the track count must equal the bearing
  // count exactly.
  EXPECT_EQ(rep.track_correspondences, rep.bearing_correspondences);
  EXPECT_EQ(rep.track_inliers, rep.bearing_inliers);
  const auto& got = out->reconstruction.image_table.images[0];
  // Compares bytes, so even a change in the last bit, such as one from a round trip through the
  // camera centre, would fail.
  EXPECT_EQ(std::memcmp(got.translation_xyz.data(), stored_t.data(), sizeof stored_t), 0);
  const auto err = gb::RotQuaternion::from_wxyz_array(got.quaternion_wxyz) *
                   gb::RotQuaternion::from_wxyz_array(s.true_q[0]).inverse();
  EXPECT_LT(err.angle(), 1e-6);
}

// Refusals are ordinary results of resect_images and errors of resect_image_in_place; both must
// carry the same sentence.
TEST(ResectImages, RefusalSentencesAndRefusedTargetsMoveNoPoint) {
  Scene s = make_scene(40, 0);
  // An image that sees nothing: no support at the default min_obs, the P3P sentence at 0.
  s.r.image_table.images.push_back(s.r.image_table.images[0]);
  s.r.image_table.images.back().name = "empty.jpg";
  s.r.rebuild_derived_fields();
  auto out = resect_images(s.r, std::vector<std::uint32_t>{8}, nullptr, {});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->reports[0].refusal,
            "no support: 0 finite correspondences (0 from tracks, 0 from clusters) and 0 bearings");
  ResectImagesOptions zero;
  // With a minimum of 0, zero finite pairs already satisfy the comparison, so the full-pose path
  // runs and gives its own refusal in place of the "no support" one.
  zero.min_obs = 0;
  out = resect_images(s.r, std::vector<std::uint32_t>{8}, nullptr, zero);
  EXPECT_EQ(out->reports[0].refusal, "0 finite correspondences, and P3P needs 3");
  // The movement fields are filled in for accepted targets only and otherwise keep their zero
  // defaults.
  EXPECT_EQ(out->reports[0].rotation_deg, 0.0);
  EXPECT_EQ(out->reports[0].translation, 0.0);
  auto in_place = resect_image_in_place(s.r, 8, nullptr, zero);
  ASSERT_FALSE(in_place.has_value());
  EXPECT_EQ(in_place.error().message(), "0 finite correspondences, and P3P needs 3");

  // A gate no estimate can meet: every target refused, and no point moves or goes.
  ResectImagesOptions strict;
  // An inlier fraction cannot exceed 1, so a perfect fit is refused too. That separates the gate
  // from the quality of the estimate.
  strict.accept_gate = 1.5;
  out = resect_images(s.r, std::vector<std::uint32_t>{2, 3, 4, 5, 6}, nullptr, strict);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->totals.accepted, 0u);
  EXPECT_EQ(out->totals.refused, 5u);
  EXPECT_EQ(out->reports[0].refusal, "inlier fraction 1.00 below the 1.50 gate");
  EXPECT_EQ(out->totals.removed_points, 0u);
  EXPECT_EQ(out->reconstruction.point_set.points, s.r.point_set.points);
  EXPECT_EQ(out->reconstruction.image_table.images, s.r.image_table.images);
  auto refused = resect_image_in_place(s.r, 2, nullptr, strict);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "inlier fraction 1.00 below the 1.50 gate");
  // The same image passes under the default gate, which shows that the refusal above came from the
  // option and not from the scene.
  auto accepted = resect_image_in_place(s.r, 2, nullptr, {});
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE(accepted->report.accepted);
  EXPECT_TRUE(accepted->removed.empty());
}

// Appends a finite point seen only by `images`, at its exact pixels.
void add_point(Scene& s, const gb::Vec3& x, std::initializer_list<std::uint32_t> images) {
  // The new point gets the highest index and its rows go at the end, so the grouping by point is
  // kept. The listed images must really see the point, because the projection is dereferenced
  // without a test.
  auto& ps = s.r.point_set;
  const auto p = static_cast<std::uint32_t>(ps.points.size());
  rc::Point3D pt;
  pt.position_xyzw = {x[0], x[1], x[2], 1.0};
  ps.points.push_back(pt);
  auto& kp = std::get<rc::EmbeddedPatches>(ps.observation_source).keypoints_xy;
  for (std::uint32_t i : images) {
    const auto& im = s.r.image_table.images[i];
    const auto px = pinhole().ray_to_pixel(test::add(
        gb::RotQuaternion::from_wxyz_array(im.quaternion_wxyz).rotate_vector(x), im.translation_xyz));
    ps.observations.push_back({i, p});
    kp.values.push_back(static_cast<float>((*px)[0]));
    kp.values.push_back(static_cast<float>((*px)[1]));
  }
  // The array's shape is stored apart from its values and has to follow the new row count.
  kp.shape[0] = ps.observations.size();
  ps.observation_counts.push_back(static_cast<std::uint32_t>(images.size()));
  s.r.rebuild_derived_fields();
}

TEST(ResectImages, OnlyAcceptedTargetsMoveOrRemovePoints) {
  Scene s = make_scene(40, 0);
  add_point(s, {0.1, 0.2, -0.3}, {2});     // nothing else sees it: no held-out position
  add_point(s, {-0.2, 0.1, 0.4}, {2, 3});  // one other image: no held-out position either
  // make_scene used indexes 0 to 39, so the two added points are 40 and 41.
  const std::uint32_t lone = 40, pair = 41;
  ResectImagesOptions strict;
  strict.accept_gate = 1.5;
  auto refused = resect_images(s.r, std::vector<std::uint32_t>{2}, nullptr, strict);
  ASSERT_TRUE(refused.has_value());
  // The lone point cannot be triangulated, yet it stays, because removal is considered only for
  // points of accepted targets.
  EXPECT_EQ(refused->totals.removed_points, 0u);
  EXPECT_EQ(refused->reports[0].removed_points, 0u);
  EXPECT_EQ(refused->reconstruction.point_set.points, s.r.point_set.points);

  auto accepted = resect_images(s.r, std::vector<std::uint32_t>{2}, nullptr, {});
  ASSERT_TRUE(accepted.has_value());
  ASSERT_TRUE(accepted->reports[0].accepted);
  // The lone point cannot be triangulated from one ray and goes; the pair is re-triangulated.
  EXPECT_EQ(accepted->totals.removed_points, 1u);
  EXPECT_EQ(accepted->reports[0].removed_points, 1u);
  EXPECT_EQ(accepted->removed, std::vector<std::uint32_t>{static_cast<std::uint32_t>(lone)});
  EXPECT_EQ(accepted->reconstruction.point_count(), s.r.point_count() - 1);
  EXPECT_EQ(accepted->reconstruction.metadata.point_count, s.r.point_count() - 1);
  // Removing point 40 shifts point 41 down by one, so the pair is now found at the index the lone
  // point had. Two rays, one of them from the target's new pose, are enough to place it.
  for (int k = 0; k < 3; ++k)
    EXPECT_NEAR(accepted->reconstruction.point_set.points[lone].position_xyzw[k],
                s.r.point_set.points[pair].position_xyzw[k], 1e-4);
  // Image 2 observes 42 points, but the two added ones have fewer than two other views, which
  // leaves 40 with a held-out position.
  EXPECT_EQ(accepted->reports[0].held_out_points, 40u);
}

// The targets are listed out of order on purpose: reports must follow the caller's order, and the
// samples drawn depend on the image index rather than on thread or position.
TEST(ResectImages, BitIdenticalOnOneAndAllThreads) {
  Scene s = make_scene(50, 6, 11);
  for (std::uint32_t i : {1u, 2u, 6u}) s.r.image_table.images[i].translation_xyz[1] += 0.03;
  const std::vector<std::uint32_t> targets{6, 1, 2};
  ResectImagesOptions o;
  o.seed = 77;
  auto run = [&] { return resect_images(s.r, targets, nullptr, o).value(); };
  const ResectedImages all = run();
  ResectedImages one;
  {
    // The limit lasts as long as this object lives, so the inner block confines it to the second
    // run.
    tbb::global_control c(tbb::global_control::max_allowed_parallelism, 1);
    one = run();
  }
  EXPECT_EQ(all.reconstruction.image_table.images, one.reconstruction.image_table.images);
  ASSERT_EQ(all.reconstruction.point_count(), one.reconstruction.point_count());
  // The 32 bytes are the four doubles of a position. Comparing bytes also tells apart values that
  // == treats as equal, such as 0.0 and -0.0.
  for (std::size_t p = 0; p < all.reconstruction.point_count(); ++p)
    EXPECT_EQ(std::memcmp(all.reconstruction.point_set.points[p].position_xyzw.data(),
                          one.reconstruction.point_set.points[p].position_xyzw.data(), 32),
              0);
  for (std::size_t k = 0; k < targets.size(); ++k) {
    EXPECT_EQ(all.reports[k].image_index, targets[k]);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(all.reports[k].inlier_fraction),
              std::bit_cast<std::uint64_t>(one.reports[k].inlier_fraction));
    EXPECT_EQ(all.reports[k].rotation_deg, one.reports[k].rotation_deg);
  }
}

TEST(ResectImages, SiftPrefixesAreReadOnlyInsideTheWorkspace) {
  Scene s = make_scene(20, 0);
  const std::size_t m = s.r.observation_count();
  rc::SiftFiles sift;
  sift.feature_indexes.resize(m);
  // Feature numbers equal row numbers, so rows 0 to 3 fit into files of four features and row 4 is
  // the first that does not.
  for (std::size_t k = 0; k < m; ++k) sift.feature_indexes[k] = static_cast<std::uint32_t>(k);
  sift.feature_tool_hashes.resize(8);
  sift.sift_content_hashes.resize(8);
  s.r.point_set.observation_source = sift;
  s.r.rebuild_derived_fields();

  // Files of four features each: row 4 (point 0 in image 4) references feature 4.
  orvane_archive_io::testing::TempDir dir;
  s.r.workspace_dir = dir.path();
  std::filesystem::create_directories(dir.path() / "frames");
  for (std::uint32_t i = 0; i < 8; ++i)
    ASSERT_TRUE(orvane_sift_format::write_sift(dir.path() / fmt::format("frames/img_{}.jpg.sift", i),
                                               orvane_sift_format::testing::sample_data(4, i + 1), 3)
                    .has_value());
  // Image 4 is not the target. Its row is read because target 1 shares point 0 with it, and the
  // message names the lowest failing row although later rows fail as well.
  EXPECT_EQ(call_message(s.r, {1}),
            fmt::format("failed to read SIFT file '{}': observation 4 references feature 4, "
                        "beyond the file",
                        (dir.path() / "frames/img_4.jpg.sift").string()));

  // A name that climbs out of the workspace is never joined into a path.
  s.r.image_table.images[0].name = "../outside/img_0.jpg";
  EXPECT_EQ(call_message(s.r, {1}),
            "failed to read SIFT file '../outside/img_0.jpg': the image name leads out of the workspace");
  // The name is made valid again, so the missing directory is the sole reason left for the
  // failure. The message names image 0 although the target is 2, since the other cameras' pixels
  // are needed too.
  s.r.workspace_dir.clear();
  s.r.image_table.images[0].name = "frames/img_0.jpg";
  EXPECT_EQ(call_message(s.r, {2}),
            "failed to read SIFT file 'frames/img_0.jpg': the reconstruction has no workspace directory to "
            "find .sift "
            "files in");
}

TEST(ResectImagesClusters, FileRefusalsAndOneUsableCluster) {
  Scene s = make_scene(40, 0);
  orvane_matches_format::MatchesData md;
  // Captures `md` by reference, so each call sees the sections added since the last one and the
  // checks can be met one at a time.
  auto msg = [&] {
    auto out = resect_images(s.r, std::vector<std::uint32_t>{2}, &md, {});
    return out ? std::string("ok") : out.error().message();
  };
  EXPECT_EQ(msg(), "the .matches file has no clusters section");
  md.clusters.emplace();
  EXPECT_EQ(msg(), "the .matches file has no cluster patches section, so its clusters were never refined");
  md.cluster_patches.emplace();
  EXPECT_EQ(msg(), "the .matches file carries no member positions");

  // One cluster at a new point seen by images 1 (the target), 2, 3, written with backslashes; one
  // rejected member in image 4 plays no part.
  const gb::Vec3 x{0.2, -0.1, 0.3};
  for (std::size_t i = 0; i < 8; ++i) md.image_names.push_back(fmt::format("frames\\img_{}.jpg", i));
  // Starts are offsets with one extra entry at the end: this single cluster owns members 0 to 3.
  md.clusters->cluster_starts = {0, 4};
  md.clusters->member_images = {1, 2, 3, 4};
  std::vector<float> pos;
  for (std::uint32_t i : {1u, 2u, 3u, 4u}) {
    const auto& im = s.r.image_table.images[i];
    const gb::Vec3 xc = test::add(gb::RotQuaternion::from_wxyz_array(im.quaternion_wxyz).rotate_vector(x),
                                  im.translation_xyz);
    const auto px = pinhole().ray_to_pixel(xc);
    pos.push_back(static_cast<float>((*px)[0]));
    pos.push_back(static_cast<float>((*px)[1]));
  }
  md.clusters->member_positions = orvane_matches_format::NdArray<float>{{4, 2}, pos};
  md.cluster_patches->member_status = {1, 0, 1, 3};
  auto out = resect_images(s.r, std::vector<std::uint32_t>{1}, &md, {});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const auto& rep = out->reports[0];
  EXPECT_EQ(rep.source, "tracks_and_clusters");
  EXPECT_EQ(rep.clusters_considered, 1u);
  // One cluster is enough for a correspondence here because the tracks already supply the finite
  // support; the cluster adds a pair to the same fit.
  EXPECT_EQ(rep.cluster_correspondences, 1u);
  EXPECT_EQ(rep.cluster_inliers, 1u);
  EXPECT_EQ(out->reconstruction.point_count(), s.r.point_count());  // clusters create no points

  // A member 20 px off its epipolar line makes the cluster inconsistent, unless the bound is infinite.
  md.clusters->member_positions->values[3] += 20.0f;
  out = resect_images(s.r, std::vector<std::uint32_t>{1}, &md, {});
  EXPECT_EQ(out->reports[0].clusters_inconsistent, 1u);
  EXPECT_EQ(out->totals.clusters_inconsistent, 1u);
  EXPECT_EQ(out->reports[0].cluster_correspondences, 0u);
  ResectImagesOptions any;
  any.max_cluster_residual_px = std::numeric_limits<double>::infinity();
  out = resect_images(s.r, std::vector<std::uint32_t>{1}, &md, any);
  EXPECT_EQ(out->reports[0].clusters_inconsistent, 0u);
  EXPECT_EQ(out->reports[0].cluster_correspondences, 1u);
  // Undoes the shift so that the cases below fail for their own reason and not for this one.
  md.clusters->member_positions->values[3] -= 20.0f;

  // Two kept members in the target: considered and skipped.
  md.clusters->member_images = {1, 2, 3, 1};
  md.cluster_patches->member_status = {1, 0, 1, 1};
  out = resect_images(s.r, std::vector<std::uint32_t>{1}, &md, {});
  EXPECT_EQ(out->reports[0].clusters_considered, 1u);
  EXPECT_EQ(out->reports[0].clusters_skipped, 1u);
  md.clusters->member_images = {1, 2, 3, 4};

  // Only image 2 left as tracked member: untracked needs A + B ≥ 2, so it is skipped.
  md.cluster_patches->member_status = {1, 0, 3, 3};
  out = resect_images(s.r, std::vector<std::uint32_t>{1}, &md, {});
  EXPECT_EQ(out->reports[0].clusters_skipped, 1u);
  EXPECT_EQ(out->reports[0].cluster_correspondences, 0u);
}

// Calls the estimator without options, so the floor of 8 inliers in its sentence is its own and
// independent of min_obs.
TEST(ResectImagesFinite, SmallPoolsAndSentences) {
  const auto cam = pinhole();
  std::vector<finite::Pair> pairs;
  for (int k = 0; k < 3; ++k) {
    // The points lie at z = -5, -6 and -7, in front of a camera at the identity pose, and they are
    // not on one line.
    const gb::Vec3 x{0.3 * k, 0.2 * (k % 2), -5.0 - k};
    pairs.push_back(*finite::Pair::make(finite::kTrackPoint, *cam.ray_to_pixel(x), x, false, cam));
  }
  EXPECT_EQ(finite::estimate(cam, pairs, 1).error(), "the best pose hypothesis has 3 inliers (8 needed)");
  pairs.resize(1);
  EXPECT_EQ(finite::estimate(cam, pairs, 1).error(), "1 finite correspondence, and P3P needs 3");
  // A bearing 0.002 rad off at f_px 1000 is 2 px away.
  const gb::Vec3 d{0.0, 0.0, -1.0};
  // Taking the tangent makes the angle to the axis exactly 0.002 rad, so the residual is 0.002 *
  // 1000 = 2 px.
  const gb::Vec3 ray = test::unit({std::tan(0.002), 0.0, -1.0});
  // The pixel is the principal point, which is where d projects under the identity pose, so the 2
  // px can only come from the ray.
  finite::Pair b{d, true, {960.0, 540.0}, ray, finite::kTrackBearing};
  EXPECT_NEAR(finite::residual_px(cam, b, CameraPose{}, 1000.0), 2.0, 1e-9);
}

TEST(ResectImagesRotation, SpreadTestAndInlierBound) {
  const auto cam = pinhole();  // f_px 1000
  // Puts one bearing on the axis and two tilted by `spread` at azimuths of 2 and 4 rad; at zero
  // spread the three coincide.
  auto bearings = [](double spread) {
    std::vector<gb::Vec3> d;
    for (int k = 0; k < 3; ++k) {
      const double a = spread * (k == 0 ? 0.0 : 1.0);
      const double phi = k * 2.0;
      d.push_back(test::unit({std::sin(a) * std::cos(phi), std::sin(a) * std::sin(phi), -std::cos(a)}));
    }
    return d;
  };
  const auto same = bearings(0.0);
  EXPECT_EQ(rotation_estimate(same, same, cam).error(), "the bearings span no measurable angle");
  // The widest pair is about 2 * 0.0005 * sin(1) = 0.00084 rad apart, under one pixel at this
  // focal length, which is too little to fix a rotation.
  const auto narrow = bearings(0.0005);
  EXPECT_FALSE(rotation_estimate(narrow, narrow, cam).has_value());
  const auto wide = bearings(0.02);
  const auto ok = rotation_estimate(wide, wide, cam);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->inliers, 3u);
  // Both arguments are the same list, so the right answer is the identity rotation.
  EXPECT_LT(ok->rotation.angle(), 1e-9);
}

TEST(ResectImagesHeldOut, SceneScaleIsAMedianOfMedians) {
  rc::ZuvoReconstruction r;
  r.image_table.cameras.push_back(pinhole());
  for (int i = 0; i < 3; ++i) r.image_table.images.push_back(rc::ZuvoImage{});
  // Each pair is an image and the distance of a point that it alone observes. Image 0 has an even
  // count, so its median is the mean of the middle two: (4 + 6) / 2 = 5.
  const std::vector<std::pair<std::uint32_t, double>> obs{{0, 2}, {0, 4}, {0, 6}, {0, 10}, {1, 7}, {2, 100}};
  for (std::size_t k = 0; k < obs.size(); ++k) {
    rc::Point3D p;
    p.position_xyzw = {obs[k].second, 0.0, 0.0, 1.0};
    r.point_set.points.push_back(p);
    r.point_set.observations.push_back({obs[k].first, static_cast<std::uint32_t>(k)});
    r.point_set.observation_counts.push_back(1);
  }
  r.point_set.observation_source =
      rc::EmbeddedPatches{{}, {{obs.size(), 2}, std::vector<float>(2 * obs.size())}};
  r.rebuild_derived_fields();
  // Image medians 5, 7 and 100.
  EXPECT_EQ(scene_scale(r), 7.0);
  // A zero fourth component turns the points into directions, which have no distance, so no scale
  // exists.
  for (auto& p : r.point_set.points) p.position_xyzw[3] = 0.0;
  EXPECT_FALSE(scene_scale(r).has_value());
}

}  // namespace
}  // namespace orvane_core::geometry::resect_images
