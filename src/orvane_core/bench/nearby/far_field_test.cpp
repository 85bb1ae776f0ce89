#include "orvane_core/bench/nearby/far_field.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "orvane_core/bench/nearby/nearby_reconstruction_test_support.hpp"
#include "orvane_core/bench/nearby/patch_read.hpp"
#include "orvane_core/bench/nearby/refit.hpp"
#include "orvane_core/bench/nearby/two_surfaces_test_support.hpp"
#include "orvane_core/patch/synthetic_scene_test_support.hpp"

namespace orvane_core::bench::nearby {
namespace far_field_test {

namespace ts = orvane_core::patch::test_scene;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Camera 0 looks at the plane centre through its principal point.
const Vec2 kCentrePixel{64.0, 48.0};

// Steps that refuse: a refit that reaches them drops its reading as "failed".
TrackSteps refusing_steps() {
  TrackSteps s;
  s.seed = [](const ClusterSeed&, const Thresholds&) -> std::expected<EditableTrack, std::string> {
    return std::unexpected(std::string("no scratch tracks here"));
  };
  s.upgrade = [](const EditableTrack&,
                 std::span<const Sighting>) -> std::expected<EditableTrack, std::string> {
    return std::unexpected(std::string("no scratch tracks here"));
  };
  return s;
}

std::expected<FarFieldSweep, FarFieldError> sweep(const ts::PlaneScene& scene, const FarFieldOptions& options,
                                                  const orvane_progress::Progress& progress = {}) {
  const auto edited = test_rig::reconstruction_of(scene.size());
  const auto views = scene.views();
  const GreyImages grey(views.size());
  return far_field_sweep(edited, views, grey, 0, kCentrePixel, options, progress, refusing_steps());
}

TEST(FarFieldProfile, ProminenceAgainstTheHigherBase) {
  struct Case {
    std::vector<double> values;
    std::size_t index;
    double prominence;
  };
  const std::vector<Case> cases{
      // Bases on both sides: the higher one counts.
      {{0.9, 0.3, 0.6, 0.2, 1.0}, 2, 0.3},
      // One base only.
      {{0.9, 0.3, 0.6, 0.2}, 2, 0.3},
      // Highest on both sides: its height over the lowest finite value.
      {{0.1, 0.5, 0.2}, 1, 0.4},
      {{-kInf, 0.5, -kInf}, 1, 0.0},
      {{0.5}, 0, 0.0},
      // NaN stops a walk like a higher value.
      {{kNaN, 0.2, 0.5, 0.1}, 2, 0.3},
  };
  for (const Case& c : cases) EXPECT_NEAR(prominence(c.values, c.index), c.prominence, 1e-12) << c.index;
  EXPECT_THROW(prominence(std::vector<double>{0.5}, 1), orvane::ContractViolation);
}

TEST(FarFieldProfile, PeaksBeforeTheLastHighestFirst) {
  FarFieldOptions o;
  struct Case {
    std::vector<double> profile;
    std::vector<std::size_t> peaks;
  };
  const std::vector<Case> cases{
      // Of two equal neighbours only the second can be a peak.
      {{0.9, 0.9, 0.85, 0.88, 0.81}, {1, 3}},
      // The last value never is; the first can be.
      {{0.95, 0.84, 0.82, 0.99}, {0}},
      // Highest first, ties keep the smaller disparity first.
      {{0.85, 0.81, 0.9, 0.8, 0.85, 0.81, 0.9}, {2, 0, 4}},
      // Too little prominence.
      {{0.85, 0.84, 0.845, 0.8}, {0}},
      {{0.9}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<double> middle(c.profile.size(), 0.9);
    EXPECT_EQ(profile_peaks(c.profile, c.profile, middle, false, o), c.peaks) << c.profile.size();
  }
  // The whole score must reach min_whole; the middle score min_middle unless the middle is flat.
  const std::vector<double> profile{0.95, 0.5, 0.9, 0.5};
  EXPECT_EQ(profile_peaks(profile, std::vector<double>{0.79, 0.5, 0.85, 0.5},
                          std::vector<double>{0.9, 0.5, 0.6, 0.5}, false, o),
            std::vector<std::size_t>{});
  EXPECT_EQ(profile_peaks(profile, std::vector<double>{0.79, 0.5, 0.85, 0.5},
                          std::vector<double>{0.9, 0.5, 0.6, 0.5}, true, o),
            std::vector<std::size_t>{2});
  o.max_peaks = 1;
  EXPECT_EQ(profile_peaks(profile, profile, profile, false, o), std::vector<std::size_t>{0});
}

TEST(FarFieldSweep, FilesARepeatOnlyAfterAKeptReading) {
  FarFieldSweep s;
  FarFieldReading a;
  a.views = {{0, {10.0, 10.0}}, {1, {20.0, 20.0}}};
  a.peak_rank = 1;
  FarFieldReading b = a;
  b.views[1].pixel = {20.5, 20.5};
  b.peak_rank = 2;
  FarFieldReading c = a;
  c.views[1].pixel = {30.0, 20.0};
  c.peak_rank = 3;
  s.keep_unless_repeated(a);
  s.keep_unless_repeated(b);
  s.keep_unless_repeated(c);
  ASSERT_EQ(s.readings.size(), 2u);
  EXPECT_EQ(s.readings[1].peak_rank, 3u);
  ASSERT_EQ(s.dropped.size(), 1u);
  EXPECT_EQ(s.dropped[0].repeat_of, 1u);
}

TEST(FarFieldSweep, RefusesInOrderAndWhenCancelled) {
  const ts::PlaneScene scene;
  const auto views = scene.views();
  const GreyImages grey(views.size());
  const auto four = test_rig::reconstruction_of(4);
  const auto five = test_rig::reconstruction_of(5);
  const GreyImages short_grey(3);
  const FarFieldOptions o;
  const auto steps = refusing_steps();
  auto message = [](const std::expected<FarFieldSweep, FarFieldError>& r) {
    return r ? std::string("no refusal") : r.error().message();
  };
  EXPECT_EQ(message(far_field_sweep(five, views, grey, 9, {-1.0, 0.0}, o, {}, steps)),
            "views has 4 entries, but the reconstruction has 5 images");
  EXPECT_EQ(message(far_field_sweep(four, views, short_grey, 9, {-1.0, 0.0}, o, {}, steps)),
            "grey has 3 entries, but the reconstruction has 4 images");
  EXPECT_EQ(message(far_field_sweep(four, views, grey, 4, {-1.0, 0.0}, o, {}, steps)),
            "image 4 is not one of the reconstruction's 4 images");
  EXPECT_EQ(message(far_field_sweep(four, views, grey, 0, {128.0, 0.04}, o, {}, steps)),
            "the pixel (128.0, 0.0) is not on the 128x96 photograph");
  std::atomic<bool> flag{true};
  EXPECT_EQ(message(far_field_sweep(four, views, grey, 0, kCentrePixel, o,
                                    orvane_progress::Progress::create(nullptr, &flag), steps)),
            "the far-field sweep was cancelled");
  EXPECT_EQ(parse_wide_among("all"), WideAmong::All);
  EXPECT_EQ(parse_wide_among("matching"), WideAmong::Matching);
  EXPECT_EQ(parse_wide_among("most").error(), "unknown wide_among \"most\" (expected matching|all)");
}

TEST(FarFieldSweep, TextureAtInfinityReadsAtDisparityZero) {
  // Cameras a hair apart: the plane moves well under a pixel between them, so it reads as infinity.
  ts::PlaneSceneOptions so;
  so.tilt_deg = 0.1;
  so.azimuth_deg = 30.0;
  const ts::PlaneScene scene(so);
  const auto r = sweep(scene, {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_FALSE(r->readings.empty());
  const FarFieldReading& a = r->readings[0];
  EXPECT_EQ(a.disparity, 0.0);
  EXPECT_TRUE(a.at_infinity);
  EXPECT_EQ(a.depth, kInf);
  EXPECT_EQ(a.max_ray_angle_deg, 0.0);
  EXPECT_EQ(a.peak_rank, 1u);
  ASSERT_TRUE(a.range_override.has_value());
  EXPECT_EQ((*a.range_override)[1], kInf);
  EXPECT_NEAR((*a.range_override)[0], 2.0 * a.widest_px, 1e-9 * a.widest_px);
  // The position is the pixel's unit ray: the plane centre's direction from camera 0.
  EXPECT_NEAR(std::hypot(a.position[0], a.position[1], a.position[2]), 1.0, 1e-12);
  EXPECT_NEAR(a.position[2], -1.0, 1e-3);
  EXPECT_EQ(a.views.size(), 4u);
  EXPECT_EQ(a.views[0], (Sighting{0, kCentrePixel}));
  EXPECT_EQ(a.images, 3u);
  EXPECT_EQ(a.profile_whole.size(), 11u);
  EXPECT_GT(a.whole, 0.95);
  EXPECT_EQ(a.refit, RefitOutcome::Agrees);
  ASSERT_TRUE(a.refit_block.has_value());
  EXPECT_EQ(a.refit_block->left_out, 0u);
  EXPECT_EQ(a.refit_block->query_middle.size(), 3u);
}

TEST(FarFieldSweep, ASurfaceReadsAtItsDistance) {
  ts::PlaneSceneOptions so;
  so.tilt_deg = 10.0;
  const ts::PlaneScene scene(so);
  FarFieldOptions o;
  o.disparities.clear();
  for (int k = 0; k <= 60; ++k) o.disparities.push_back(k);
  auto r = sweep(scene, o);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->readings.empty());
  const FarFieldReading& a = r->readings[0];
  EXPECT_FALSE(a.at_infinity);
  EXPECT_NEAR(a.depth, 4.0, 0.25);
  EXPECT_NEAR(a.widest_px / a.disparity, a.depth, 1e-6);
  EXPECT_GT(a.max_ray_angle_deg, 10.0);
  ASSERT_TRUE(a.range_override.has_value());
  EXPECT_LT((*a.range_override)[0], a.depth);
  EXPECT_GT((*a.range_override)[1], a.depth);
  // The same readings without the refit, none of them decided by it.
  o.refit = false;
  const auto plain = sweep(scene, o);
  ASSERT_TRUE(plain.has_value());
  ASSERT_FALSE(plain->readings.empty());
  EXPECT_EQ(plain->readings[0].disparity, a.disparity);
  EXPECT_FALSE(plain->readings[0].refit);
  EXPECT_FALSE(plain->readings[0].refit_block);
  // Only the queried view: nothing to group.
  o.refit = true;
  o.group_max = 1;
  r = sweep(scene, o);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->readings.empty());
  EXPECT_EQ(r->readings[0].views.size(), 1u);
  EXPECT_EQ(r->readings[0].refit, RefitOutcome::Unsplit);
  EXPECT_EQ(r->readings[0].refit_block->left_out, 0u);
  EXPECT_FALSE(r->readings[0].refit_block->group_middle);
}

TEST(FarFieldSweep, NoParallaxGivesNothing) {
  // One image: no other photograph to read.
  ts::PlaneSceneOptions so;
  so.cameras = 1;
  const ts::PlaneScene one(so);
  auto r = sweep(one, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->readings.empty());
  EXPECT_TRUE(r->dropped.empty());

  // Every camera at camera 0's centre: the reads land, but nothing moves.
  const ts::PlaneScene scene;
  std::vector<ProjectedImage> same;
  for (std::size_t i = 0; i < scene.size(); ++i)
    same.push_back({scene.cameras()[i], scene.poses()[0], scene.pyramids()[i]});
  const auto edited = test_rig::reconstruction_of(scene.size());
  const GreyImages grey(same.size());
  r = far_field_sweep(edited, same, grey, 0, kCentrePixel, {}, {}, refusing_steps());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->readings.empty());

  // A list of one disparity has no peak.
  FarFieldOptions o;
  o.disparities = {0.0};
  r = sweep(scene, o);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->readings.empty());
}

TEST(FarFieldRefit, AQueriedViewOnAnotherSurfaceStandsApartAndAFailedRefitDropsIt) {
  // Camera 0 sees a flat square in front of the plane around the pixel; the others see the plane. The
  // whole patch still reads the plane, but on all samples camera 0 stands apart from the others, which
  // group among themselves; their refit is refused here, so the reading is dropped.
  ts::PlaneSceneOptions so;
  so.tilt_deg = 10.0;
  ts::PlaneScene scene(so);
  const camera::image::ImageU8& photo = scene.pyramids()[0][0];
  std::vector<std::uint8_t> bytes(photo.bytes().begin(), photo.bytes().end());
  for (int y = 43; y <= 53; ++y)
    for (int x = 59; x <= 69; ++x)
      for (std::uint32_t c = 0; c < photo.channels(); ++c)
        bytes[(static_cast<std::size_t>(y) * photo.width() + x) * photo.channels() + c] = 128;
  scene.set_photograph(0, camera::image::ImageU8(photo.width(), photo.height(), photo.channels(), bytes));
  FarFieldOptions o;
  o.disparities.clear();
  for (int k = 0; k <= 60; ++k) o.disparities.push_back(k);
  o.min_whole = 0.7;
  const auto r = sweep(scene, o);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->readings.empty());
  ASSERT_EQ(r->dropped.size(), 1u);
  const FarFieldReading& a = r->dropped[0];
  EXPECT_TRUE(a.middle_flat);
  EXPECT_EQ(a.refit, RefitOutcome::Failed);
  EXPECT_FALSE(a.refit_px);
  ASSERT_TRUE(a.refit_block.has_value());
  const RefitBlock& b = *a.refit_block;
  EXPECT_EQ(b.left_out, 3u);
  EXPECT_FALSE(b.group_middle);
  ASSERT_EQ(b.groups.size(), 2u);
  EXPECT_EQ(b.groups[0], std::vector<std::uint32_t>{0});
  EXPECT_EQ(b.groups[1].size(), 3u);
  ASSERT_EQ(b.query_middle.size(), 3u);
  for (const double z : b.query_middle) EXPECT_LT(z, o.group_cut);
  // The views stay as the sweep made them.
  EXPECT_EQ(a.views.size(), 4u);
  EXPECT_EQ(a.views[0], (Sighting{0, kCentrePixel}));
}

// Five cameras close together over the far plane (4 away), camera 0 with a coarsely textured square 1
// in front of it that covers the middle of its patch at the principal point and no other camera's.
const two_surfaces::TwoSurfaces& behind_a_square(bool square = true) {
  auto make = [](bool with) {
    const auto far = two_surfaces::far_plane_options(5);
    const patch::test_scene::PlaneScene plane(far);
    using namespace orvane_core_base::geometry::vec_ops;
    const Vec3 c0 = plane.camera_center(0);
    const Vec3 towards =
        (1.0 / orvane_core_base::geometry::norm(plane.center() - c0)) * (plane.center() - c0);
    two_surfaces::NearSquare near;
    near.centre = c0 + (with ? 1.0 : 1000.0) * towards;
    near.normal = -1.0 * towards;
    near.half = 7.0 / far.focal;
    return std::make_unique<const two_surfaces::TwoSurfaces>(far, near);
  };
  static const auto with = make(true);
  static const auto without = make(false);
  return square ? *with : *without;
}
const Vec2 kPrincipalPixel{80.0, 60.0};

FarFieldOptions fine_disparities() {
  FarFieldOptions o;
  o.disparities.clear();
  for (int k = 0; k <= 40; ++k) o.disparities.push_back(k);
  o.min_whole = 0.7;
  return o;
}

TEST(FarFieldRefit, AQueriedViewBehindANearSquareStandsOnTheFarPlane) {
  // The bench's own steps refit the reading on the four views that see the far plane.
  for (const bool square : {false, true}) {
    const auto& world = behind_a_square(square);
    const GreyImages grey(world.images().size());
    const auto r =
        far_field_sweep(world.edited(), world.images(), grey, 0, kPrincipalPixel, fine_disparities(), {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->readings.size(), 1u) << square;
    EXPECT_TRUE(r->dropped.empty());
    const FarFieldReading& a = r->readings[0];
    EXPECT_NEAR(a.depth, 4.0, 0.1);
    ASSERT_TRUE(a.refit_block.has_value());
    ASSERT_EQ(a.views.size(), 5u);
    EXPECT_EQ(a.views[0], (Sighting{0, kPrincipalPixel}));
    if (!square) {
      EXPECT_EQ(a.refit, RefitOutcome::Agrees);
      EXPECT_FALSE(a.refit_px);
      continue;
    }
    EXPECT_TRUE(a.middle_flat);
    EXPECT_EQ(a.refit, RefitOutcome::Stands);
    ASSERT_TRUE(a.refit_px.has_value());
    EXPECT_LT(*a.refit_px, 2.0);
    const RefitBlock& b = *a.refit_block;
    ASSERT_EQ(b.groups.size(), 2u);
    EXPECT_EQ(b.groups[0], std::vector<std::uint32_t>{0});
    EXPECT_EQ(b.groups[1].size(), 4u);
    EXPECT_EQ(b.left_out, 4u);
    // A reading that stands keeps its place and its distances.
    EXPECT_EQ(a.query_pixel, kPrincipalPixel);
    EXPECT_EQ(a.distance_px, 0.0);
    EXPECT_TRUE(a.range_override.has_value());
    for (std::size_t v = 1; v < a.views.size(); ++v)
      EXPECT_NE(std::find(b.groups[1].begin(), b.groups[1].end(), a.views[v].image), b.groups[1].end());
  }
}

TEST(FarFieldRefit, WhereTheOtherViewsAgreeDecidesStandsMovedOrRejected) {
  // The sweep's read behind the square, with views 1 … 4 placed on the far plane at a point seen from
  // camera 0 at an offset from the pixel: the bench's fit lands there.
  const auto& world = behind_a_square();
  const auto images = world.images();
  const GreyImages grey(images.size());
  const FarFieldOptions options = fine_disparities();
  const std::vector<std::uint32_t> others{1, 2, 3, 4};
  const std::vector<double> distances{4.0};
  const auto read =
      read_patch_along_ray(images, grey, 0, kPrincipalPixel, options.radius_px, distances, others, true);
  ASSERT_TRUE(read.has_value());
  std::vector<ViewCamera> cameras;
  for (const ProjectedImage& p : images) cameras.emplace_back(p);
  const TrackSteps steps = bench_track_steps(world.edited(), images);
  const Refitter refitter{&world.edited(), images, cameras, &options, kPrincipalPixel, 0, &steps};
  const std::vector<std::size_t> columns{0, 1, 2, 3};

  struct Case {
    double offset_px;
    RefitOutcome outcome;
  };
  for (const Case& c : {Case{4.0, RefitOutcome::Stands}, Case{20.0, RefitOutcome::Moved},
                        Case{55.0, RefitOutcome::MovedRejected}}) {
    const Vec2 seen{kPrincipalPixel[0] + c.offset_px, kPrincipalPixel[1]};
    const Vec3 x = world.far_point(0, seen);
    FarFieldReading reading;
    reading.views.push_back({0, kPrincipalPixel});
    for (const std::uint32_t i : others) reading.views.push_back({i, world.world().pixel(i, x)});
    reading.query_pixel = kPrincipalPixel;
    reading.middle_flat = read->middle_std < options.middle_min_std;
    reading.range_override = std::array<double, 2>{3.5, 4.5};
    reading.depth = 4.0;
    const auto [out, kept_it] = refitter.group(reading, *read, 0, columns);
    ASSERT_TRUE(out.refit.has_value()) << c.offset_px;
    EXPECT_EQ(name_of(*out.refit), name_of(c.outcome)) << c.offset_px;
    EXPECT_EQ(kept_it, kept(c.outcome));
    ASSERT_TRUE(out.refit_px.has_value()) << c.offset_px;
    EXPECT_NEAR(*out.refit_px, c.offset_px, 2.5);
    if (c.outcome == RefitOutcome::Stands) {
      EXPECT_EQ(out.views[0], (Sighting{0, kPrincipalPixel}));
      EXPECT_EQ(out.views.size(), 5u);
      EXPECT_TRUE(out.range_override.has_value());
      EXPECT_EQ(out.depth, 4.0);
    }
    if (c.outcome == RefitOutcome::Moved) {
      // The reading takes the fit's place: camera 0's view at the landing, the far plane's distance.
      EXPECT_EQ(out.views[0].image, 0u);
      EXPECT_NEAR(out.views[0].pixel[0], seen[0], 2.5);
      EXPECT_NEAR(out.views[0].pixel[1], seen[1], 2.5);
      EXPECT_EQ(out.query_pixel, out.views[0].pixel);
      EXPECT_EQ(out.distance_px, *out.refit_px);
      EXPECT_GE(out.views.size(), 3u);
      EXPECT_LE(out.max_reproj_px, options.refit_max_err_px);
      EXPECT_FALSE(out.range_override.has_value());
      EXPECT_FALSE(out.at_infinity);
      EXPECT_NEAR(out.depth, cameras[0].depth_of(x), 0.05);
      EXPECT_GT(out.max_ray_angle_deg, 0.0);
    }
  }
}

}  // namespace far_field_test
}  // namespace orvane_core::bench::nearby
