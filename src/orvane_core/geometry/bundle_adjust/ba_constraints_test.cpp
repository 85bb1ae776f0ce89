/*
 * Pins down the rules for point constraints and lens releases. The refusal cases compare whole
 * sentences, so they fix both the wording and which of several faults is reported first. Accepted
 * arrays are followed through PointConstraints into Constraints, where references lose their
 * repeats. The lens tests ask for more than a model can give and check what is granted, and the
 * camera tests check how switches and releases combine.
 */
#include "orvane_core/geometry/bundle_adjust/ba_constraints.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "orvane_core/camera/camera_test_models.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::geometry::bundle_adjust {
namespace {

using camera::intrinsics::CameraModel;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Refs = std::vector<std::optional<DistanceReference>>;

// Runs from_arrays and returns the error sentence, or "ok" for any success, constrained or not. An
// empty vector stands for an absent array. The point count is the longer of the two, so when both
// are given they need equal lengths to meet the size checks.
std::string refusal(const std::vector<bool>& held_v, const std::vector<double>& dist, const Refs& refs,
                    std::size_t n_images) {
  // std::vector<bool> packs its flags into bits and cannot be viewed as a span of bool, so they
  // are first spread out one per byte.
  std::vector<char> held_c(held_v.begin(), held_v.end());
  std::span<const bool> held(reinterpret_cast<const bool*>(held_c.data()), held_c.size());
  const auto r = PointConstraints::from_arrays(
      held_v.empty() ? std::nullopt : std::optional(held),
      dist.empty() ? std::nullopt : std::optional<std::span<const double>>(dist), refs,
      std::max(held_v.size(), dist.size()), n_images);
  return r ? std::string("ok") : r.error().message();
}

TEST(PointConstraints, RefusalsGiveTheFirstFailingPointsSentence) {
  struct Case {
    std::vector<bool> held;
    std::vector<double> distance;
    Refs refs;
    std::string text;
  };
  // Several cases hold two faults or a near miss. The first has a held point whose distance is
  // also negative, and the held conflict wins. In {+inf, 2.5} with one reference, point 0 passes
  // as a direction and point 1 lies past the end of the references. The +inf case naming image 99
  // is accepted because a direction's reference is not read. The last accepts image 4, the highest
  // index of 5 images.
  const std::vector<Case> cases{
      {{false, true},
       {kNaN, -5.0},
       {},
       "point 1 is both held and ranged; a held point owns its whole coordinate, so there is no direction "
       "left for "
       "a distance to constrain"},
      {{},
       {0.0},
       {},
       "distance[0] = 0 is not a distance; a ranged point needs a strictly positive one, +inf for a "
       "direction, or NaN to be left free"},
      {{},
       {kNaN, -1.0},
       {},
       "distance[1] = -1 is not a distance; a ranged point needs a strictly positive one, +inf "
       "for a direction, or NaN to be left free"},
      {{},
       {-kInf},
       {},
       "distance[0] = -inf is not a distance; a ranged point needs a strictly positive one, +inf "
       "for a direction, or NaN to be left free"},
      {{},
       {kInf, 2.5},
       {std::uint32_t{0}},
       "distance[1] = 2.5 is finite and needs a distance_from: a distance is measured from a camera centre, "
       "not from "
       "the world frame"},
      {{}, {2.0}, {std::uint32_t{99}}, "distance_from[0] names image 99, past the 5 images"},
      {{}, {2.0}, {std::vector<std::uint32_t>{1, 7}}, "distance_from[0] names image 7, past the 5 images"},
      {{}, {2.0}, {std::vector<std::uint32_t>{9, 7}}, "distance_from[0] names image 9, past the 5 images"},
      {{}, {kInf}, {std::uint32_t{99}}, "ok"},
      {{false, false, true}, {kNaN, 1e20, kNaN}, {std::nullopt, std::uint32_t{4}}, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.held, c.distance, c.refs, 5), c.text);
}

TEST(PointConstraints, UnconstrainedInputGivesNone) {
  // Image 99 would be refused for a finite distance, so success below shows that the references
  // went unread.
  const Refs refs{std::uint32_t{99}};
  auto r = PointConstraints::from_arrays(std::nullopt, std::nullopt, refs, 3, 1);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // Arrays that are present but say nothing, with no held flag and only NaN distances, give none
  // just as absent ones do.
  const bool held[] = {false, false};
  const double dist[] = {kNaN, kNaN};
  r = PointConstraints::from_arrays(std::span<const bool>(held), std::span<const double>(dist), refs, 2, 1);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

TEST(PointConstraints, KindsAndCheckedReferences) {
  const bool held[] = {true, false, false, false};
  const double dist[] = {kNaN, kInf, 3.0, kNaN};
  // Three references serve four points: the last point has a NaN distance and is skipped before
  // its reference is looked up.
  const Refs refs{std::nullopt, std::uint32_t{2}, std::vector<std::uint32_t>{2, 0, 2}};
  const auto r =
      PointConstraints::from_arrays(std::span<const bool>(held), std::span<const double>(dist), refs, 4, 3);
  ASSERT_TRUE(r && r->has_value());
  const PointConstraints& pc = **r;
  // Held, direction, finite range and free, in point order; a direction and a finite range share
  // the ranged kind.
  EXPECT_EQ(pc.kinds, (std::vector<std::uint8_t>{2, 1, 1, 0}));
  EXPECT_TRUE(std::isnan(pc.distances[0]));
  EXPECT_FALSE(pc.references[1].has_value());  // a direction needs no origin
  const Constraints c = Constraints::from_point_constraints(pc);
  EXPECT_TRUE(c.any_held && c.any_ranged);
  EXPECT_TRUE(c.references[1].empty());
  // The repeated 2 is dropped and the order of first appearance kept, not sorted.
  EXPECT_EQ(c.references[2], (std::vector<std::uint32_t>{2, 0}));
  const Constraints free = Constraints::all_free(2);
  EXPECT_FALSE(free.any_held || free.any_ranged);
  EXPECT_EQ(free.references.size(), 2u);
}

TEST(PointConstraints, ConstrainDistanceChecksThePoint) {
  PointConstraints pc = PointConstraints::all_free(2);
  pc.constrain_distance(1, std::uint32_t{0}, 4.0);
  EXPECT_EQ(pc.kinds[1], kPointRanged);
  // Index 2 equals the point count, the smallest index that is out of range.
  EXPECT_THROW(pc.constrain_distance(2, std::nullopt, 1.0), orvane::ContractViolation);
}

TEST(Lens, GrantsOnlyWhatTheModelHonours) {
  const auto cams = camera::testing::moderate_cameras();
  struct Case {
    std::size_t model;
    bool f, k1, spline;
  };
  // Requests all three on each model.
  const std::vector<Case> cases{{0, false, false, false}, {1, true, false, false},  {2, false, false, false},
                                {6, true, true, false},   {12, true, false, false}, {13, true, false, true},
                                {14, true, false, true},  {11, false, false, false}};
  for (const Case& c : cases) {
    const Lens lens = Lens::make(cams[c.model], true, true, true);
    EXPECT_EQ(lens.opt_f, c.f) << c.model;
    EXPECT_EQ(lens.opt_k1, c.k1) << c.model;
    EXPECT_EQ(lens.opt_bspline, c.spline) << c.model;
    EXPECT_EQ(lens.focal, cams[c.model].model.first_parameter());
  }
  // k1 is read from the camera even when nothing is released, and stays 0 for a model that has
  // none.
  EXPECT_EQ(Lens::make(cams[6], false, false, false).k1, -0.05);
  EXPECT_EQ(Lens::make(cams[1], true, true, true).k1, 0.0);
  // The spline of model 13 is usable, as its row above shows, so here it is the missing request
  // that keeps it fixed.
  EXPECT_FALSE(Lens::make(cams[13], true, false, false).opt_bspline);
}

TEST(Lens, UndefinedSplineIsCopiedButNotReleased) {
  // Zero fails the positive test and NaN the finite one; two coefficients are enough, so the bound
  // alone blocks the spline. The focal is decided separately and is still granted.
  for (const double bound : {0.0, kNaN}) {
    const camera::intrinsics::CameraIntrinsics cam{
        CameraModel::OrvaneFisheye{400, 400, 300, bound, {0.1, 0.2}}, 800, 600};
    const Lens lens = Lens::make(cam, true, true, true);
    EXPECT_FALSE(lens.opt_bspline);
    EXPECT_TRUE(lens.opt_f);
    EXPECT_EQ(lens.spline_coefficients, (std::vector<double>{0.1, 0.2}));
  }
  // The bound of 1.0 is valid here, so the single coefficient is what blocks the release.
  const camera::intrinsics::CameraIntrinsics one{CameraModel::OrvanePinhole{400, 400, 300, 1.0, {0.1}}, 800,
                                                 600};
  EXPECT_FALSE(Lens::make(one, true, true, true).opt_bspline);
}

TEST(BaCameras, SharedAndReleaseRequests) {
  const auto cams = camera::testing::moderate_cameras();
  // With no images the camera is still listed; only the image-to-camera map is empty.
  const BaCameras none = BaCameras::shared(cams[1], 0);
  EXPECT_EQ(none.cameras.size(), 1u);
  EXPECT_TRUE(none.image_camera.empty());
  BaCameras three = BaCameras::shared(cams[1], 3);
  EXPECT_EQ(three.image_camera, (std::vector<std::uint32_t>{0, 0, 0}));
  // Without releases the three switches come back as given.
  const LensRequests all = lens_requests(three, 0, true, false, true);
  EXPECT_TRUE(all.focal && !all.k1 && all.spline);
  // This release frees distortion but not focal. The focal switch is on yet refused, k1 passes
  // both gates, and the spline is released but its switch is off.
  const CameraRelease rel[] = {{false, true}};
  three.releases = std::span<const CameraRelease>(rel);
  const LensRequests r = lens_requests(three, 0, true, true, false);
  EXPECT_TRUE(!r.focal && r.k1 && !r.spline);
}

}  // namespace
}  // namespace orvane_core::geometry::bundle_adjust
