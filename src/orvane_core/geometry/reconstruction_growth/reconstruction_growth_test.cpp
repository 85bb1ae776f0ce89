/*
 * Runs grow_reconstruction end to end on synthetic scenes whose true poses are known. A test
 * builds a scene, seeds the growth with a few of that scene's own true poses, and checks what
 * comes back. Accuracy tests compare the grown poses with the scene through pose_errors, while the
 * thread test compares raw bits. The degenerate and contract tests expect exact sentinel values or
 * exact messages. Tests share only the constant camera and build their own inputs, so they can run
 * in any order.
 */
#include "orvane_core/geometry/reconstruction_growth/reconstruction_growth.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "orvane_core/geometry/reconstruction_growth/growth_scene.hpp"
#include "orvane_core/geometry/test_scene.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::geometry::reconstruction_growth {
namespace {

using orvane_core::camera::intrinsics::CameraModel;
using test::Stream;
using namespace orvane_core_base::geometry::vec_ops;
using orvane_core_base::geometry::cross;

// Focal 800 px with the principal point at the centre of a 1000 by 800 image.
const CameraIntrinsics kCamera{CameraModel::SimplePinhole{800, 500, 400}, 1000, 800};

// Cameras on a 120° arc of radius 6 around a point box, each looking at the origin (see growth_scene).
using Scene = test::GrowthScene;
using test::pose_errors;
using test::PoseErrors;

Scene scene(std::size_t n_cameras, std::size_t n_points, double reach, std::uint64_t seed,
            const CameraIntrinsics& camera = kCamera, double outliers = 0.1) {
  return test::growth_scene(n_cameras, n_points, 120.0, reach, seed, camera, outliers);
}

// Takes the true poses of the images in `seeds` as the starting poses, in the same order, because
// the solver pairs them entry by entry. Each seed must be a valid index into sc.poses. `camera` is
// only what the solver is told; the pixels keep the camera the scene was built with, so a test can
// pass a wrong focal on purpose.
ReconstructionGrowth grow(const Scene& sc, const std::vector<std::uint32_t>& seeds, const GrowOptions& o = {},
                          const CameraIntrinsics& camera = kCamera) {
  std::vector<std::array<double, 4>> q;
  std::vector<Vec3> t;
  for (const std::uint32_t i : seeds) {
    q.push_back(sc.poses[i].rotation.to_wxyz_array());
    t.push_back(sc.poses[i].translation);
  }
  return grow_reconstruction(sc.clusters, sc.images, sc.pixels, camera, q, t, seeds, o);
}


// Stricter than ==: 0.0 and -0.0 differ. It also lets untriangulated points match, since NaN never
// equals itself under ==. The empty check keeps a possibly null data() away from memcmp. T must
// have no padding bytes.
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Covers every field of ReconstructionGrowth; a field added there goes unchecked until it is
// compared here too.
bool same_bits(const ReconstructionGrowth& a, const ReconstructionGrowth& b) {
  return same_bits(a.quaternions_wxyz, b.quaternions_wxyz) && same_bits(a.translations, b.translations) &&
         same_bits(a.posed, b.posed) && same_bits(a.points, b.points) &&
         same_bits(a.point_at_infinity, b.point_at_infinity) &&
         same_bits(a.residual_norms, b.residual_norms) &&
         std::memcmp(&a.focal, &b.focal, sizeof(double)) == 0;
}

// The seeds sit mid-sequence, so growth has to spread to both ends. The focal tolerance of 0.5 %
// accepts 796 to 804.
TEST(ReconstructionGrowth, GrowsEveryCameraFromASeedPairAndRecoversTheFocal) {
  const Scene sc = scene(40, 4000, 6.0, 11);
  const std::vector<std::uint32_t> seeds{19, 21};
  const ReconstructionGrowth g = grow(sc, seeds);
  for (std::size_t j = 0; j < sc.poses.size(); ++j) EXPECT_TRUE(g.posed[j]) << j;
  const PoseErrors e = pose_errors(sc, g);
  EXPECT_LT(e.max_rotation_deg, 0.1);
  EXPECT_LT(e.max_centre, 0.005);
  EXPECT_NEAR(g.focal, 800.0, 800.0 * 0.005);
  // Copied because nth_element reorders its input. Infinite residuals sort last, so a middle value
  // below 1 means more than half of all observations are measurable and within one pixel, whatever
  // the outliers do.
  std::vector<double> norms = g.residual_norms;
  std::nth_element(norms.begin(), norms.begin() + static_cast<std::ptrdiff_t>(norms.size() / 2), norms.end());
  EXPECT_LT(norms[norms.size() / 2], 1.0);

  // Grown at a focal 3 % too long, the final adjustment brings it back.
  const CameraIntrinsics off{CameraModel::SimplePinhole{824, 500, 400}, 1000, 800};
  // The pixels still come from focal 800, so the start is 24 px off, far outside the 4 px
  // tolerance below.
  const ReconstructionGrowth h = grow(sc, seeds, {}, off);
  for (std::size_t j = 0; j < sc.poses.size(); ++j) EXPECT_TRUE(h.posed[j]) << j;
  EXPECT_NEAR(h.focal, 800.0, 800.0 * 0.005);
  const PoseErrors eh = pose_errors(sc, h);
  EXPECT_LT(eh.max_rotation_deg, 0.1);
  EXPECT_LT(eh.max_centre, 0.005);
}

TEST(ReconstructionGrowth, BitIdenticalOnOneAndAllThreads) {
  const Scene sc = scene(14, 700, 4.0, 5);
  GrowOptions o;
  o.ba_window = 4;
  o.anchor_every = 2;
  o.ba_cluster_cap = 500;
  o.seed = 9;
  const ReconstructionGrowth one = [&] {
    // The limit lasts only as long as this object, so the lambda's scope ends it before the next
    // runs.
    tbb::global_control c(tbb::global_control::max_allowed_parallelism, 1);
    return grow(sc, {6, 8}, o);
  }();
  const ReconstructionGrowth all = grow(sc, {6, 8}, o);
  EXPECT_TRUE(same_bits(one, all));
  // A repeat at the same parallelism catches differences between runs, not just between thread
  // counts.
  EXPECT_TRUE(same_bits(one, grow(sc, {6, 8}, o)));
  // Guards against a hollow match: two runs that both stalled at the seeds would also be
  // identical.
  EXPECT_GT(std::count(one.posed.begin(), one.posed.end(), std::uint8_t{1}), 10);
}

// Only the pixels of image 10 are replaced. Its cluster links stay, so it still has
// correspondences, but they agree with no pose.
TEST(ReconstructionGrowth, AnImageOfNoiseIsDeferredTriedAndRolledBack) {
  Scene sc = scene(14, 700, 4.0, 5);
  Stream s(77);
  for (std::size_t k = 0; k < sc.images.size(); ++k)
    if (sc.images[k] == 10) sc.pixels[k] = {s.uniform(0, 1000), s.uniform(0, 800)};
  const ReconstructionGrowth g = grow(sc, {6, 8});
  for (std::size_t j = 0; j < 14; ++j) EXPECT_EQ(g.posed[j] != 0, j != 10) << j;
  EXPECT_EQ(g.quaternions_wxyz[10], (std::array<double, 4>{1, 0, 0, 0}));
  EXPECT_EQ(g.translations[10], (Vec3{0, 0, 0}));
  for (std::size_t k = 0; k < sc.images.size(); ++k)
    if (sc.images[k] == 10) {
      ASSERT_EQ(g.residual_norms[k], std::numeric_limits<double>::infinity());
    }
  // The rejected trial left nothing behind: the neighbours of image 10 are as good as the rest.
  Scene rest = sc;
  // Image 10 ends at the identity pose and would swamp the maximum errors. The same index is
  // erased on both sides so the remaining 13 poses stay aligned.
  rest.poses.erase(rest.poses.begin() + 10);
  ReconstructionGrowth kept = g;
  kept.quaternions_wxyz.erase(kept.quaternions_wxyz.begin() + 10);
  kept.translations.erase(kept.translations.begin() + 10);
  const PoseErrors e = pose_errors(rest, kept);
  EXPECT_LT(e.max_rotation_deg, 0.1);
  EXPECT_LT(e.max_centre, 0.005);

  // Without the gate nothing is deferred for its fraction, so the noise image is posed too.
  GrowOptions open;
  open.accept_gate = 0.0;
  EXPECT_TRUE(grow(sc, {6, 8}, open).posed[10]);
}

TEST(ReconstructionGrowth, DegenerateInputsReturnTheSeedState) {
  const Scene sc = scene(6, 200, 6.0, 3);
  // No seed: nothing posed, every point NaN, every residual +inf, the input focal.
  const ReconstructionGrowth none = grow(sc, {});
  EXPECT_EQ(none.posed, std::vector<std::uint8_t>(6, 0));
  for (const auto& q : none.quaternions_wxyz) EXPECT_EQ(q, (std::array<double, 4>{1, 0, 0, 0}));
  for (const Vec3& p : none.points) EXPECT_TRUE(std::isnan(p[0]));
  for (const double r : none.residual_norms) EXPECT_EQ(r, std::numeric_limits<double>::infinity());
  EXPECT_EQ(none.focal, 800.0);

  // Every image below min_obs: the seeds and their points, the camera unchanged.
  GrowOptions o;
  // Far more than 200 points can give one image, so no image is eligible for resection and only
  // the seeds stay posed.
  o.min_obs = 100000;
  const ReconstructionGrowth seeded = grow(sc, {1, 3}, o);
  EXPECT_EQ(seeded.posed, (std::vector<std::uint8_t>{0, 1, 0, 1, 0, 0}));
  EXPECT_EQ(seeded.focal, 800.0);
  std::size_t finite = 0;
  // The seed pair alone must triangulate over half of the 200 points.
  for (const Vec3& p : seeded.points) finite += std::isfinite(p[0]) ? 1 : 0;
  EXPECT_GT(finite, 100u);
  for (std::size_t k = 0; k < sc.images.size(); ++k) {
    // Observations in the seed images are skipped because theirs may be finite.
    if (sc.images[k] != 1 && sc.images[k] != 3) {
      EXPECT_EQ(seeded.residual_norms[k], std::numeric_limits<double>::infinity());
    }
  }
  // Seeds are stored as unit quaternions.
  const auto& q = seeded.quaternions_wxyz[1];
  EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0, 1e-15);

  // Empty everything.
  const ReconstructionGrowth empty = grow_reconstruction({}, {}, {}, kCamera, {}, {}, {}, {});
  EXPECT_TRUE(empty.posed.empty() && empty.points.empty() && empty.residual_norms.empty());
  EXPECT_EQ(empty.focal, 800.0);
}

// Compared exactly, since a tolerance would hide a small drift from an adjustment that touched the
// focal.
TEST(ReconstructionGrowth, FixedFocalModelKeepsItsFocal) {
  const CameraIntrinsics pinhole{CameraModel::Pinhole{810, 810, 500, 400}, 1000, 800};
  const Scene sc = scene(8, 400, 8.0, 21, pinhole);
  const ReconstructionGrowth g = grow(sc, {3, 5}, {}, pinhole);
  EXPECT_EQ(std::count(g.posed.begin(), g.posed.end(), std::uint8_t{1}), 8);
  EXPECT_EQ(g.focal, 810.0);
}

TEST(ReconstructionGrowth, ContractStopsThrow) {
  // The digit in a name is its element count; `dec` holds decreasing cluster indexes.
  const std::vector<std::uint32_t> c2{0, 1}, c1{0}, i2{0, 0}, dec{1, 0}, idx1{0};
  const std::vector<Pixel> p2{{1, 1}, {2, 2}}, p1{{1, 1}};
  const std::vector<std::array<double, 4>> q1{{1, 0, 0, 0}}, q0{};
  const std::vector<Vec3> t1{{0, 0, 0}}, t0{};
  // Each case breaks one contract and satisfies the others, so the message identifies the check
  // that fired.
  const std::vector<std::pair<std::function<void()>, std::string>> cases{
      {[&] { grow_reconstruction(c2, c1, p2, kCamera, q1, t1, idx1, {}); },
       "cluster_indexes and image_indexes length mismatch"},
      {[&] { grow_reconstruction(c2, i2, p1, kCamera, q1, t1, idx1, {}); },
       "cluster_indexes and positions_xy length mismatch"},
      {[&] { grow_reconstruction(c2, i2, p2, kCamera, q0, t1, idx1, {}); },
       "quaternions_wxyz and posed_indexes length mismatch"},
      {[&] { grow_reconstruction(c2, i2, p2, kCamera, q1, t0, idx1, {}); },
       "translations and posed_indexes length mismatch"},
      {[&] { grow_reconstruction(dec, i2, p2, kCamera, q1, t1, idx1, {}); },
       "cluster_indexes must be nondecreasing"},
  };
  for (const auto& [call, message] : cases) {
    try {
      call();
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "no stop for: " << message;
    } catch (const orvane::ContractViolation& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

}  // namespace
}  // namespace orvane_core::geometry::reconstruction_growth
