/*
 * Checks the batch triangulation of point tracks: positions, bearings, verdicts, counts and the
 * input errors that must throw. Most tests fill a small synthetic scene through add_image and
 * observe, hand its arrays over as spans, and compare the result with points known in advance. The
 * scene computes its pixels and rays from its own pinhole formulas, so an error in the solver
 * cannot cancel itself out in the expected values. Images must be added before they are observed,
 * and the scene must outlive each span taken from it. The last two tests call the tangent basis
 * and the decision step directly.
 */
#include "orvane_core/reconstruction/triangulation/points/point_triangulation.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "orvane_core/reconstruction/triangulation/points/verdict_rules.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "orvane_core/reconstruction/triangulation/contract_test_support.hpp"

namespace orvane_core::reconstruction::triangulation::points {
namespace {

using camera::intrinsics::CameraModel;
using orvane_core_base::geometry::RotQuaternion;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using triangulation::testing::expect_contract;

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dotp(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double len(const Vec3& a) { return std::sqrt(dotp(a, a)); }
// Divides without checking for zero, so a zero vector would come back as NaN in each component;
// the callers pass nonzero vectors.
Vec3 unit(const Vec3& a) {
  const double n = len(a);
  return {a[0] / n, a[1] / n, a[2] / n};
}

// Images of one −Z pinhole camera with pixel observations, built without the code under test.
struct Scene {
  // The numbers 500, 520, 320 and 240 are repeated as literals in pixel() and rays(). A change to
  // the intrinsics has to be made in all three places, or the expected rays stop matching the
  // pixels.
  CameraIntrinsics cam{CameraModel::Pinhole{500, 520, 320, 240}, 640, 480};
  // World-to-camera rotation of each image; with `centre` it is the readable copy of the pose that
  // quats and trans hold in flat form.
  std::vector<RotQuaternion> q;
  std::vector<Vec3> centre;
  // Flat arrays in the layout that view() exposes: 4, 3 and 2 numbers per entry. Tests overwrite
  // single numbers here to break one pose or pixel, which leaves q and centre unchanged.
  std::vector<double> quats, trans, uv;
  std::vector<std::uint32_t> obs_image, obs_point;
  std::size_t n_points = 0;

  // By value: callers pass this scene's own entries, which the push_backs may move.
  std::size_t add_image(const RotQuaternion rot, const Vec3 c) {
    q.push_back(rot);
    centre.push_back(c);
    // A world point x maps to R(x − c) = Rx − Rc, so the stored translation is −Rc and not the
    // centre itself.
    const Vec3 rc = rot.rotate_vector(c);
    // The scalar part goes first, as quaternions_wxyz expects.
    quats.insert(quats.end(), {rot.w, rot.x, rot.y, rot.z});
    trans.insert(trans.end(), {-rc[0], -rc[1], -rc[2]});
    return q.size() - 1;
  }
  // Projects x with the camera looking along −Z and image v growing downwards, hence the two sign
  // changes. With no rotation and the centre at the origin, x = (0.5, 0.2, −4) gives u = 500 ·
  // 0.125 + 320 = 382.5 and v = 520 · (−0.05) + 240 = 214. The sign of the depth is not checked,
  // so a point behind the camera gets a pixel too.
  camera::Vec2 pixel(std::size_t image, const Vec3& x) const {
    const Vec3 p = q[image].rotate_vector(sub(x, centre[image]));
    return {500 * (p[0] / -p[2]) + 320, 520 * (-p[1] / -p[2]) + 240};
  }
  // Image `image` sees point `track` at x, shifted by (du, dv) pixels. With `behind`, `image` must be
  // a camera turned away from x: it sees x mirrored through its centre, so that its ray's line passes
  // through x but the ray points away from it.
  void observe(std::uint32_t track, std::size_t image, const Vec3& x, double du = 0, double dv = 0,
               bool behind = false) {
    const Vec3 c = centre[image];
    // x − c changes sign under this reflection, so a point behind the turned camera lands in front
    // of it at the same distance.
    const Vec3 seen = behind ? Vec3{2 * c[0] - x[0], 2 * c[1] - x[1], 2 * c[2] - x[2]} : x;
    const auto p = pixel(image, seen);
    uv.insert(uv.end(), {p[0] + du, p[1] + dv});
    obs_image.push_back(static_cast<std::uint32_t>(image));
    obs_point.push_back(track);
    // The count follows the highest track index, not the number of distinct tracks. Observing only
    // tracks 2, 3 and 5 gives n_points = 6, with 0, 1 and 4 left without observations.
    n_points = std::max<std::size_t>(n_points, track + 1);
  }
  // Returns spans into the vectors of this scene and a copy of n_points. Writing to an element
  // shows through an existing view, while another observe or add_image may reallocate and leave it
  // dangling. The fields are positional, and several neighbours share a type, so their order must
  // match PixelObservations.
  PixelObservations view() const { return {uv, obs_image, obs_point, quats, trans, n_points}; }

  // The ray form of the same observations, track by track, from the pinhole formulas.
  struct Flat {
    std::vector<double> dirs, centres;
    std::vector<std::size_t> offsets;
    std::vector<std::size_t> obs;  // observation index of each ray
  };
  // Groups the observations by track by scanning all of them once per track, which keeps
  // observation order within a track. The scan costs tracks times observations, fine at test
  // sizes. A track without observations adds no ray but still gets an offset, so offsets has
  // n_points + 1 entries.
  Flat rays() const {
    Flat f;
    f.offsets.push_back(0);
    for (std::size_t t = 0; t < n_points; ++t) {
      for (std::size_t k = 0; k < obs_point.size(); ++k) {
        if (obs_point[k] != t) continue;
        const std::size_t m = obs_image[k];
        // Inverse of pixel() at depth 1: the pixel (382.5, 214) gives (0.125, 0.05, −1), parallel
        // to the point (0.5, 0.2, −4) it came from.
        const Vec3 cam_ray = unit({(uv[2 * k] - 320) / 500, -(uv[2 * k + 1] - 240) / 520, -1.0});
        // The pose maps world to camera, so the conjugate is what turns the ray back into the
        // world.
        const Vec3 world = q[m].conjugate().rotate_vector(cam_ray);
        f.dirs.insert(f.dirs.end(), world.begin(), world.end());
        f.centres.insert(f.centres.end(), centre[m].begin(), centre[m].end());
        f.obs.push_back(k);
      }
      f.offsets.push_back(f.obs.size());
    }
    return f;
  }
};

// Adds one counter per verdict. pruned_obs stays out because it counts observations, not tracks,
// so the sum must equal `seen`.
std::size_t census_sum(const TriangulatedPoints& r) {
  return r.finite + r.marked + r.ranged + r.thin + r.no_depth + r.behind + r.over_bar + r.few + r.finite_pruned;
}

// Random points 4–9 m in front of cameras spread over 2 m, each seen by 1–5 of them (noise-free).
Scene random_scene(std::uint64_t seed, std::size_t points, std::vector<Vec3>* truth) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Scene s;
  for (int i = 0; i < 6; ++i)
    s.add_image(*RotQuaternion::from_axis_angle({u(rng), u(rng), u(rng)}, 0.15 * u(rng)), {u(rng), u(rng), 0.3 * u(rng)});
  // Images 6–11: the same cameras turned half a turn about y, looking away from the points.
  for (int i = 0; i < 6; ++i) s.add_image(RotQuaternion(0, 0, 1, 0) * s.q[i], s.centre[i]);
  for (std::size_t t = 0; t < points; ++t) {
    const Vec3 x{2 * u(rng), 2 * u(rng), -6.5 + 2.5 * u(rng)};
    truth->push_back(x);
    // The number of observations cycles 1, 2, 3, 4, 5, so tracks whose index divides by 5 have a
    // single ray and cannot be solved.
    const int n = 1 + static_cast<int>(t % 5);
    // Steps of 2 modulo 6 return to the first image after three observations: track 4 uses images
    // 4, 0, 2, 4, 0. A track with two or more observations still has at least two different
    // cameras.
    for (int i = 0; i < n; ++i) s.observe(static_cast<std::uint32_t>(t), (t + 2 * i) % 6, x);
  }
  return s;
}

TEST(PointTriangulation, RulesOffSolvesEveryTrackWithTwoRays) {
  std::vector<Vec3> truth;
  Scene s = random_scene(11, 60, &truth);
  const auto r = triangulate_points_from_observations(s.cam, s.view(), std::nullopt, {});
  ASSERT_EQ(r.seen, 60u);
  ASSERT_EQ(r.xyzw.size(), 60u);
  // The flags cover the input observations even when pruning is off.
  EXPECT_EQ(r.pruned.size(), s.obs_image.size());
  for (std::size_t t = 0; t < 60; ++t) {
    SCOPED_TRACE(t);
    // One ray gives no depth; under the default few rule the row must be NaN throughout.
    if (t % 5 == 0) {
      EXPECT_EQ(r.verdicts[t], PointVerdict::few);
      EXPECT_TRUE(std::isnan(r.xyzw[t][0]) && std::isnan(r.xyzw[t][3]));
      continue;
    }
    EXPECT_EQ(r.verdicts[t], PointVerdict::finite);
    EXPECT_EQ(r.in_front[t], 1);
    EXPECT_EQ(r.xyzw[t][3], 1.0);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.xyzw[t][k], truth[t][k], 1e-9);
  }
  // 60 tracks, of which 60 / 5 = 12 have one observation.
  EXPECT_EQ(r.finite, 48u);
  EXPECT_EQ(r.few, 12u);
  EXPECT_EQ(census_sum(r), r.seen);
  // The angle median is only reported with the thin rule on, and no rule is set here.
  EXPECT_FALSE(r.triangulation_angle_median_deg.has_value());

  // The ray form of independently built rays gives the same answer.
  const auto flat = s.rays();
  const auto rr = triangulate_points_from_rays({flat.dirs, flat.centres, flat.offsets}, std::nullopt, {});
  ASSERT_EQ(rr.seen, r.seen);
  for (std::size_t t = 0; t < 60; ++t) {
    EXPECT_EQ(rr.verdicts[t], r.verdicts[t]);
    EXPECT_EQ(rr.in_front[t], r.in_front[t]);
    for (int k = 0; k < 4; ++k) {
      // NaN fails a near comparison even against NaN, so absent rows are compared by kind.
      if (std::isnan(r.xyzw[t][k])) {
        EXPECT_TRUE(std::isnan(rr.xyzw[t][k]));
      } else {
        EXPECT_NEAR(rr.xyzw[t][k], r.xyzw[t][k], 1e-9);
      }
    }
  }
}

// Covers tracks that end with fewer than two usable rays for different reasons: never observed, a
// NaN pixel, or a NaN pose. None of these may throw, and each still gets a row.
TEST(PointTriangulation, UnnamedTracksAndDroppedRays) {
  Scene s;
  s.add_image(RotQuaternion{}, {0, 0, 0});
  s.add_image(RotQuaternion{}, {1, 0, 0});
  const Vec3 x{0.5, 0.2, -4};
  s.observe(2, 0, x);
  s.observe(2, 1, x);
  s.observe(3, 0, x);
  s.observe(3, 1, x);
  // Element 6 is the u value of observation 3, as each observation takes two numbers.
  s.uv[6] = kNaN;  // track 3's second pixel has no ray
  // Track 5 is seen by image 0 and by image 2, whose translation is not finite.
  s.add_image(RotQuaternion{}, {0, 1, 0});
  // Element 6 is the x component of image 2, as each image takes three numbers.
  s.trans[6] = kNaN;
  s.observe(5, 0, x);
  s.observe(5, 2, x);
  PixelObservations o = s.view();
  for (FewRule few : {FewRule::absent, FewRule::bearing}) {
    PointRules rules;
    rules.few = few;
    const auto r = triangulate_points_from_observations(s.cam, o, std::nullopt, rules);
    ASSERT_EQ(r.seen, 6u);
    EXPECT_EQ(r.verdicts[2], PointVerdict::finite);
    // Two observations name track 5, but only the ray of image 0 survives, so it counts as few and
    // not as finite.
    EXPECT_EQ(r.verdicts[5], PointVerdict::few);
    for (std::size_t t : {0u, 1u, 3u, 4u}) {
      SCOPED_TRACE(t);
      EXPECT_EQ(r.verdicts[t], PointVerdict::few);
      EXPECT_EQ(r.in_front[t], 0);
      if (few == FewRule::absent) {
        EXPECT_TRUE(std::isnan(r.xyzw[t][0]) && std::isnan(r.xyzw[t][3]));
      } else if (t == 3) {
        const Vec3 d = unit(x);  // track 3 keeps the ray of image 0
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.xyzw[t][k], d[k], 1e-12);
        EXPECT_EQ(r.xyzw[t][3], 0.0);
      } else {
        // With no ray at all there is no direction to keep, and the bearing rule falls back to (0,
        // 0, −1) with w = 0.
        EXPECT_EQ(r.xyzw[t], (Vec4{0, 0, -1, 0}));
      }
    }
    // Tracks 0, 1, 3, 4 and 5; only track 2 keeps two rays.
    EXPECT_EQ(r.few, 5u);
  }
}

TEST(PointTriangulation, RayFormDropsRaysThatAreNotFinite) {
  // Read in threes, the rays pair up as tracks 0, 1 and 2. Ray 3 has a NaN direction and ray 5 a
  // NaN centre, so tracks 1 and 2 keep one ray each, while both rays of track 0 start at the
  // origin and meet there.
  const std::vector<double> dirs{0, 0, -1, 0.1, 0, -1, 0, 0, -1, kNaN, 0, -1, 0, 0, -1, 0.1, 0, -1};
  const std::vector<double> centres{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, kNaN, 0, 0};
  const std::vector<std::size_t> offsets{0, 2, 4, 6};
  PointRules rules;
  rules.bar_px = 0.0;  // no pixels in this form: the bar is skipped
  rules.few = FewRule::bearing;
  const auto r = triangulate_points_from_rays({dirs, centres, offsets}, std::nullopt, rules);
  ASSERT_EQ(r.seen, 3u);
  EXPECT_EQ(r.verdicts[0], PointVerdict::finite);
  EXPECT_EQ(r.verdicts[1], PointVerdict::few);  // NaN direction
  EXPECT_EQ(r.verdicts[2], PointVerdict::few);  // NaN centre
  EXPECT_EQ(r.xyzw[2], (Vec4{0, 0, -1, 0}));
  EXPECT_EQ(r.over_bar, 0u);
  // Dropped rays keep their place in the flags: six observations went in, so six flags come out.
  EXPECT_EQ(r.pruned.size(), 6u);
}

// One track seen by chosen images, judged under chosen rules.
struct VerdictCase {
  const char* name;
  std::vector<std::size_t> images;
  std::vector<int> behind;  // positions in `images` that see the point mirrored
  std::vector<std::array<double, 2>> shifts;  // pixel shifts per position (empty: none)
  PointRules rules;
  bool mark = false;
  // Held here as a value because PointRules only carries a span; the loop builds the row that the
  // span points to.
  std::optional<PointDistance> distance;
  PointVerdict verdict;
  // Expected fourth coordinate: 1 for a position, 0 for a bearing, NaN for an absent row.
  double w;
  bool in_front;
  std::size_t pruned = 0;
};

TEST(PointTriangulation, VerdictRules) {
  Scene s;
  for (const Vec3& c : {Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{1, 1, 0}, Vec3{0.5, 0.5, 0.2},
                        Vec3{0.001, 0, 0}})
    s.add_image(RotQuaternion{}, c);
  // Images 6–9: cameras 0–3 turned away from the scene, for observations seen from behind.
  for (std::size_t i = 0; i < 4; ++i) s.add_image(RotQuaternion(0, 0, 1, 0), s.centre[i]);
  const Vec3 x{0.5, 0.5, -5.0};
  // Seen from images 0 and 5, which are 0.001 apart, this point shifts by about 500 · 0.001 / 60 ≈
  // 0.008 px, far below the 1 px noise of the likelihood rule.
  const Vec3 far{3.0, 1.0, -60.0};

  auto rules = [](auto&& edit) {
    PointRules r;
    edit(r);
    return r;
  };
  const PointRules off;
  const PointRules cheiral = rules([](PointRules& r) { r.cheirality = true; });
  const PointRules prune = rules([](PointRules& r) { r.cheirality = true; r.prune_behind = true; });
  const PointRules likely = rules([](PointRules& r) { r.likelihood = LikelihoodRule{1.0, 25.0}; });
  // Three kinds of distance row: a finite range gives a position, an infinite one a bearing, and
  // NaN fails the test `distance` > 0 and leaves the track to the other rules.
  const PointDistance seven{7.0, 0.2, 0.1, 0.0}, endless{kInf, 0, 0, 0}, nan_row{kNaN, 0, 0, 0};

  // Neighbouring cases differ in little, to pin down which rule decides. Pruning needs a strict
  // minority behind: 1 of 3 is pruned, while 2 of 4 is not a minority and demotes the track. A
  // floor of π exceeds each angle in the scene, so that track is thin whatever its geometry. When
  // no camera can project the point there is no median error, and even a bar of 100 px must reject
  // it.
  const std::vector<VerdictCase> cases = {
      {"finite", {0, 1, 2}, {}, {}, off, false, {}, PointVerdict::finite, 1, true},
      {"marked", {0, 1, 2}, {}, {}, off, true, {}, PointVerdict::marked, 0, false},
      {"a range beats the mark", {0, 1, 2}, {}, {}, off, true, seven, PointVerdict::ranged, 1, true},
      {"ranged at infinity", {0, 1, 2}, {}, {}, off, false, endless, PointVerdict::ranged, 0, false},
      {"a NaN distance ranges nothing", {0, 1, 2}, {}, {}, off, false, nan_row, PointVerdict::finite, 1, true},
      {"ranged with one ray is few", {0}, {}, {}, off, false, seven, PointVerdict::few, kNaN, false},
      {"thin at floor pi", {0, 1, 2}, {}, {}, rules([](PointRules& r) { r.floor_rad = std::numbers::pi; }), false, {},
       PointVerdict::thin, 0, false},
      {"a NaN floor is never thin", {0, 1, 2}, {}, {}, rules([](PointRules& r) { r.floor_rad = kNaN; }), false, {},
       PointVerdict::finite, 1, true},
      {"one behind of three is pruned", {0, 1, 2}, {2}, {}, prune, false, {}, PointVerdict::finite_pruned, 1, true,
       1},
      {"two behind of four is behind", {0, 1, 2, 3}, {1, 3}, {}, prune, false, {}, PointVerdict::behind, 0, false},
      {"behind without pruning", {0, 1, 2}, {2}, {}, cheiral, false, {}, PointVerdict::behind, 0, false},
      {"behind is finite without cheirality", {0, 1, 2}, {2}, {}, off, false, {}, PointVerdict::finite, 1, false},
      {"pruning alone changes nothing", {0, 1, 2}, {2},
       {}, rules([](PointRules& r) { r.prune_behind = true; }), false, {}, PointVerdict::finite, 1, false},
      {"one outlier of five clears the bar by the median", {0, 1, 2, 3, 4}, {},
       {{0.3, -0.2}, {-0.2, 0.1}, {30.0, 0.0}, {0.1, 0.3}, {-0.3, -0.1}},
       // The errors at the solved point come to about 12, 5.7, 19.6, 5.1 and 6 px: mean 9.7, median 6.
       rules([](PointRules& r) { r.bar_px = 7.0; }), false, {}, PointVerdict::finite, 1, true},
      {"over the bar", {0, 1, 2, 3, 4}, {}, {{4, -4}, {-4, 4}, {4, 4}, {-4, -4}, {4, 0}},
       rules([](PointRules& r) { r.bar_px = 1.0; }), false, {}, PointVerdict::over_bar, 0, true},
      {"nothing projects: over the bar", {0, 1, 2}, {0, 1, 2}, {}, rules([](PointRules& r) { r.bar_px = 100.0; }),
       false, {}, PointVerdict::over_bar, 0, false},
      {"enough parallax under the likelihood rule", {0, 1, 2, 3}, {}, {}, likely, false, {}, PointVerdict::finite, 1,
       true},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy of the cameras for each case, so observations do not pile up on track 0.
    Scene sc = s;
    for (std::size_t i = 0; i < c.images.size(); ++i) {
      const bool behind = std::find(c.behind.begin(), c.behind.end(), int(i)) != c.behind.end();
      const auto shift = c.shifts.empty() ? std::array<double, 2>{0, 0} : c.shifts[i];
      // Images 6–9 are the turned copies of 0–3, so adding 6 picks the camera with the same
      // centre. A position listed in `behind` must therefore name one of images 0–3.
      sc.observe(0, c.images[i] + (behind ? 6 : 0), x, shift[0], shift[1], behind);
    }
    // Declared outside the `if` because r.distance is a span into it and is read by the call
    // further down.
    std::vector<PointDistance> rows;
    PointRules r = c.rules;
    if (c.distance) {
      rows.push_back(*c.distance);
      r.distance = rows;
    }
    // A plain array, since std::vector<bool> packs its bits and cannot provide a span of bool.
    const bool mark[1] = {c.mark};
    const auto out = triangulate_points_from_observations(sc.cam, sc.view(), std::span<const bool>(mark), r);
    ASSERT_EQ(out.seen, 1u);
    EXPECT_EQ(out.verdicts[0], c.verdict);
    EXPECT_EQ(census_sum(out), 1u);
    if (std::isnan(c.w)) {
      EXPECT_TRUE(std::isnan(out.xyzw[0][3]));
    } else {
      EXPECT_EQ(out.xyzw[0][3], c.w);
    }
    EXPECT_EQ(out.in_front[0], c.in_front ? 1 : 0);
    EXPECT_EQ(out.pruned_obs, c.pruned);
    // The per-observation flags and the pruned_obs counter must agree.
    std::size_t flagged = 0;
    for (auto p : out.pruned) flagged += p;
    EXPECT_EQ(flagged, c.pruned);
    const Vec3 got{out.xyzw[0][0], out.xyzw[0][1], out.xyzw[0][2]};
    // Only unshifted pixels lead exactly to x. Mirrored observations qualify as well: their rays
    // point away, but the lines through them still pass through x.
    if (c.verdict == PointVerdict::finite && c.shifts.empty()) {
      EXPECT_LT(len(sub(got, x)), 1e-9);
    }
    if (c.verdict == PointVerdict::finite_pruned) {
      EXPECT_LT(len(sub(got, x)), 1e-9);
      EXPECT_EQ(out.pruned[2], 1);  // the third observation was the one behind
    }
    // A row with w = 0 is a direction and must have unit length.
    if (c.w == 0.0) {
      EXPECT_NEAR(len(got), 1.0, 1e-12);
      // The direction is compared only where the rays themselves point at the scene and the
      // verdict does not come from a failed solve. Cameras 0–3 are offset by 0.5 in x and y from
      // the axis through x at depth 5, so a single ray already reaches 5 / √25.5 ≈ 0.990.
      if (c.verdict != PointVerdict::behind && c.verdict != PointVerdict::over_bar && c.behind.empty()) {
        EXPECT_GT(dotp(got, unit(sub(x, {0.5, 0.5, 0}))), 0.99);
      }
    }
    // The point must lie exactly at the given distance from the row's own origin, not from a
    // camera, and in the direction of x.
    if (c.verdict == PointVerdict::ranged && c.w == 1.0) {
      const Vec3 o{c.distance->ox, c.distance->oy, c.distance->oz};
      EXPECT_NEAR(len(sub(got, o)), 7.0, 1e-9);
      EXPECT_GT(dotp(unit(sub(got, o)), unit(sub(x, o))), 0.999);
    }
  }

  // No depth at the noise: two nearly coincident cameras see a far point.
  {
    Scene sc = s;
    sc.observe(0, 0, far);
    sc.observe(0, 5, far);
    const auto out = triangulate_points_from_observations(sc.cam, sc.view(), std::nullopt, likely);
    EXPECT_EQ(out.verdicts[0], PointVerdict::no_depth);
    EXPECT_EQ(out.xyzw[0][3], 0.0);
    EXPECT_GT(dotp({out.xyzw[0][0], out.xyzw[0][1], out.xyzw[0][2]}, unit(far)), 0.99999);
    // The same rays with one seen from behind: the bearing is behind a camera, so never no_depth.
    Scene flipped = s;
    flipped.observe(0, 0, far);
    flipped.add_image(RotQuaternion(0, 0, 1, 0), s.centre[5]);
    // The new camera is the last image, and `behind` mirrors the far point so that the turned
    // camera has a pixel for it. The line is nearly the same as before; only the direction of the
    // ray changes.
    flipped.observe(0, flipped.q.size() - 1, far, 0, 0, true);
    const auto f = triangulate_points_from_observations(flipped.cam, flipped.view(), std::nullopt, likely);
    EXPECT_NE(f.verdicts[0], PointVerdict::no_depth);
  }
}

// Positive z is behind both cameras, so the ranged point has no pixel error to be adjusted by and
// must stay where the range first puts it.
TEST(PointTriangulation, RangedTrackThatNeverProjectsKeepsItsStart) {
  Scene s;
  s.add_image(RotQuaternion{}, {0, 0, 0});
  s.add_image(RotQuaternion{}, {1, 0, 0});
  const Vec3 x{0.5, 0.0, -4.0};
  s.observe(0, 0, x);
  s.observe(0, 1, x);
  // The origin sits behind both cameras and the range ends behind them too.
  const std::vector<PointDistance> rows{{2.0, 0.5, 0.0, 10.0}};
  PointRules r;
  r.distance = rows;
  const auto out = triangulate_points_from_observations(s.cam, s.view(), std::nullopt, r);
  ASSERT_EQ(out.verdicts[0], PointVerdict::ranged);
  // Distance 2 from the origin (0.5, 0, 10) along −Z, which is the mean direction of the two rays
  // as well as the direction towards x.
  const Vec3 expected{0.5, 0.0, 10.0 - 2.0};
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(out.xyzw[0][k], expected[k], 1e-12);
  EXPECT_EQ(out.in_front[0], 0);
}

// Each track has two rays and so a single angle: about 14.3, 7.2 and 71.6 degrees. The median must
// be the first of these, which is neither the smallest nor the widest.
TEST(PointTriangulation, AngleMedianOfFiniteTracks) {
  Scene s;
  s.add_image(RotQuaternion{}, {0, 0, 0});
  s.add_image(RotQuaternion{}, {1, 0, 0});
  s.add_image(RotQuaternion{}, {3, 0, 0});
  const std::vector<Vec3> points{{0.5, 0, -4}, {0.5, 0, -8}, {1.0, 0, -2}};
  std::vector<double> angles;
  for (std::size_t t = 0; t < points.size(); ++t) {
    s.observe(static_cast<std::uint32_t>(t), 0, points[t]);
    s.observe(static_cast<std::uint32_t>(t), t == 2 ? 2 : 1, points[t]);
    const Vec3 a = unit(sub(points[t], s.centre[0])), b = unit(sub(points[t], s.centre[t == 2 ? 2 : 1]));
    angles.push_back(std::acos(dotp(a, b)) * 180.0 / std::numbers::pi);
  }
  PointRules r;
  // The angle is only measured with the thin rule on; a floor this small switches it on without
  // making a track thin.
  r.floor_rad = 1e-6;
  const auto out = triangulate_points_from_observations(s.cam, s.view(), std::nullopt, r);
  EXPECT_EQ(out.finite, 3u);
  std::sort(angles.begin(), angles.end());
  ASSERT_TRUE(out.triangulation_angle_median_deg.has_value());
  EXPECT_NEAR(*out.triangulation_angle_median_deg, angles[1], 1e-6);
}

// Runs a mix of cases with one and with eight threads and demands identical bits, so a result that
// depends on the order in which tracks are processed would show up here.
TEST(PointTriangulation, SameBitsOnOneAndEightThreads) {
  std::vector<Vec3> truth;
  Scene s = random_scene(5, 400, &truth);
  std::mt19937_64 rng(9);
  std::normal_distribution<double> noise(0.0, 0.7);
  for (double& v : s.uv) v += noise(rng);
  // Some observations seen from behind, some marks and ranges.
  for (std::size_t k = 0; k < s.obs_image.size(); k += 7) {
    const Vec3& x = truth[s.obs_point[k]];
    s.obs_image[k] += 6;
    const Vec3& c = s.centre[s.obs_image[k]];
    const auto p = s.pixel(s.obs_image[k], {2 * c[0] - x[0], 2 * c[1] - x[1], 2 * c[2] - x[2]});
    s.uv[2 * k] = p[0];
    s.uv[2 * k + 1] = p[1];
  }
  // Tracks 400–419 lie 400 m away (no depth at the noise), 420–439 5 km away (thin), and 440–459 have
  // pixels 6 px off in turn either way (over the bar).
  for (std::uint32_t t = 400; t < 460; ++t) {
    const double d = t < 420 ? 400.0 : t < 440 ? 5000.0 : 5.0;
    const Vec3 x{0.01 * (t % 7), 0.02 * (t % 5), -d};
    for (std::size_t i = 0; i < 3; ++i) {
      const double off = t >= 440 ? (i % 2 == 0 ? 6.0 : -6.0) : 0.0;
      s.observe(t, (t + i) % 6, x, off, -off);
    }
  }
  constexpr std::size_t n = 460;
  // NaN rows range nothing, so the rule can be on for the whole set while only chosen tracks are
  // ranged.
  std::vector<PointDistance> rows(n, PointDistance{kNaN, 0, 0, 0});
  bool marks[n] = {};
  for (std::size_t t = 0; t < 400; t += 11) marks[t] = true;
  // Tracks 55, 198 and 341 receive both a mark and a range, which brings the precedence between
  // the two into the comparison.
  for (std::size_t t = 3; t < 400; t += 13) rows[t] = {6.0, 0, 0, 0};
  PointRules r;
  // Two cameras are at most about 2.9 m apart, which at 5 km is an angle of about 0.033 degrees,
  // below this floor; at 400 m it can reach about 0.4 degrees.
  r.floor_rad = 0.05 * std::numbers::pi / 180.0;
  r.likelihood = LikelihoodRule{0.7, 25.0};
  r.bar_px = 2.0;
  r.cheirality = true;
  r.prune_behind = true;
  r.distance = rows;

  // The arena caps how many threads may work on the call inside it, so the same input can be run
  // at both widths.
  auto run = [&](int threads) {
    tbb::task_arena arena(threads);
    return arena.execute(
        [&] { return triangulate_points_from_observations(s.cam, s.view(), std::span<const bool>(marks), r); });
  };
  const auto one = run(1), eight = run(8);
  ASSERT_EQ(one.xyzw.size(), eight.xyzw.size());
  // Compares bytes because the rows of unsolved tracks are NaN, which would differ from themselves
  // under ==. It also tells 0 from −0.
  EXPECT_EQ(std::memcmp(one.xyzw.data(), eight.xyzw.data(), one.xyzw.size() * sizeof(Vec4)), 0);
  EXPECT_EQ(one.verdicts, eight.verdicts);
  EXPECT_EQ(one.in_front, eight.in_front);
  EXPECT_EQ(one.pruned, eight.pruned);
  EXPECT_EQ(one.triangulation_angle_median_deg, eight.triangulation_angle_median_deg);

  // The census counts the verdicts and adds up to the rows.
  EXPECT_EQ(census_sum(one), one.seen);
  // Indexed by the enum's numeric value, so the checks below fix those values as well as the
  // counts.
  std::array<std::size_t, 9> hist{};
  for (PointVerdict v : one.verdicts) ++hist[static_cast<int>(v)];
  EXPECT_EQ(hist[0], one.finite);
  EXPECT_EQ(hist[1], one.marked);
  EXPECT_EQ(hist[2], one.thin);
  EXPECT_EQ(hist[3], one.behind);
  EXPECT_EQ(hist[4], one.over_bar);
  EXPECT_EQ(hist[5], one.few);
  EXPECT_EQ(hist[6], one.finite_pruned);
  EXPECT_EQ(hist[7], one.ranged);
  EXPECT_EQ(hist[8], one.no_depth);
  std::size_t flagged = 0;
  for (auto p : one.pruned) flagged += p;
  EXPECT_EQ(flagged, one.pruned_obs);
  // The mix exercises most rules.
  EXPECT_GT(one.finite, 0u);
  EXPECT_GT(one.marked, 0u);
  EXPECT_GT(one.ranged, 0u);
  EXPECT_GT(one.few, 0u);
  EXPECT_GT(one.finite_pruned, 0u);
  EXPECT_GT(one.behind, 0u);
  EXPECT_GT(one.thin, 0u);
  EXPECT_GT(one.no_depth, 0u);
  EXPECT_GT(one.over_bar, 0u);
  EXPECT_TRUE(one.triangulation_angle_median_deg.has_value());
}

TEST(PointTriangulation, ContractStops) {
  Scene s;
  s.add_image(RotQuaternion{}, {0, 0, 0});
  s.observe(0, 0, {0, 0, -3});
  s.observe(0, 0, {0.1, 0, -3});
  const std::vector<std::uint32_t> one_index{0};
  const std::vector<double> short_uv{1, 2};
  const std::vector<double> short_trans{0, 0};
  const bool marks2[2] = {false, false};
  // rows2 has one row too many for the single track and serves the length checks; ranged_row has
  // the right length and a distance that ranges.
  const std::vector<PointDistance> rows2(2), ranged_row{{1.0, 0, 0, 0}};
  const PixelObservations good = s.view();

  // Copies the valid input and changes one field, so that each call breaks a single contract. The
  // vectors assigned in the edits are locals of the test and outlive the call.
  auto with = [&](auto&& edit) {
    PixelObservations o = good;
    edit(o);
    return o;
  };
  auto run = [&](const PixelObservations& o, std::optional<std::span<const bool>> m, const PointRules& r) {
    (void)triangulate_points_from_observations(s.cam, o, m, r);
  };
  PointRules distance2;
  distance2.distance = rows2;
  expect_contract([&] { run(with([&](auto& o) { o.obs_point = one_index; }), std::nullopt, {}); },
                  "obs_image/obs_point mismatch");
  expect_contract([&] { run(with([&](auto& o) { o.uv = short_uv; }), std::nullopt, {}); }, "uv must be n_obs * 2");
  expect_contract([&] { run(good, std::span<const bool>(marks2), {}); }, "marks must have one entry per track");
  expect_contract([&] { run(good, std::nullopt, distance2); }, "the distance rule must have one entry per track");
  for (double sigma : {0.0, -1.0, kInf, kNaN}) {
    PointRules r;
    r.likelihood = LikelihoodRule{sigma, 25.0};
    expect_contract([&] { run(good, std::nullopt, r); },
                    "the likelihood rule's sigma_px must be finite and positive, got ");
  }
  {
    PointRules r;
    r.likelihood = LikelihoodRule{-0.25, 25.0};
    // Here the expected text includes the rejected value, not just the words before it.
    expect_contract([&] { run(good, std::nullopt, r); },
                    "the likelihood rule's sigma_px must be finite and positive, got -0.25");
    // The smallest positive double is still finite and above zero, so it must be accepted although
    // its square underflows to zero.
    r.likelihood = LikelihoodRule{std::numeric_limits<double>::denorm_min(), 25.0};
    EXPECT_NO_THROW(run(good, std::nullopt, r));
  }
  expect_contract([&] { run(with([&](auto& o) { o.translations = short_trans; }), std::nullopt, {}); },
                  "translations must be n_img * 3");
  // With no tracks declared, even track index 0 is out of range.
  expect_contract([&] { run(with([&](auto& o) { o.n_points = 0; }), std::nullopt, {}); }, "index out of range");
  const std::vector<std::uint32_t> bad_image{0, 1};
  expect_contract([&] { run(with([&](auto& o) { o.obs_image = bad_image; }), std::nullopt, {}); },
                  "index out of range");
  // Image 0 is sent to camera 3 while only one camera is given, so the image map is range-checked
  // too.
  const std::vector<std::uint32_t> map{3};
  expect_contract(
      [&] {
        (void)from_observations({std::span<const CameraIntrinsics>(&s.cam, 1), map}, good, std::nullopt, {});
      },
      "index out of range");

  const std::vector<double> d6{0, 0, -1, 0, 0, -1}, d3{0, 0, -1};
  // Against two rays, `down` decreases from 2 to 1 and `beyond` ends at 3, one past the last ray.
  const std::vector<std::size_t> offsets{0, 2}, down{0, 2, 1}, beyond{0, 3};
  const bool marks1[1] = {false};
  auto rays = [&](const RayObservations& ro, std::optional<std::span<const bool>> m, const PointRules& r) {
    (void)triangulate_points_from_rays(ro, m, r);
  };
  PointRules distance_ranged;
  distance_ranged.distance = ranged_row;
  PointRules likely;
  likely.likelihood = LikelihoodRule{1.0, 25.0};
  expect_contract([&] { rays({d6, d3, offsets}, std::nullopt, {}); }, "dirs and centres must have equal length");
  expect_contract([&] { rays({d6, d6, offsets}, std::span<const bool>(marks2), {}); },
                  "marks must have one entry per track");
  // The row count is reported ahead of the refusal of the distance rule in the ray form; the next
  // check uses a row list of the right length to reach that refusal.
  expect_contract([&] { rays({d6, d6, offsets}, std::nullopt, distance2); },
                  "the distance rule must have one entry per track");
  expect_contract([&] { rays({d6, d6, offsets}, std::span<const bool>(marks1), distance_ranged); },
                  "the distance rule reads pixels and needs the observation form");
  expect_contract([&] { rays({d6, d6, offsets}, std::nullopt, likely); },
                  "the likelihood rule weights rays by their pixels and needs the observation form");
  expect_contract([&] { rays({d6, d6, down}, std::nullopt, {}); }, "index out of range");
  expect_contract([&] { rays({d6, d6, beyond}, std::nullopt, {}); }, "index out of range");
  // Empty input: empty arrays and zero counts.
  const auto empty = triangulate_points_from_rays({{}, {}, {}}, std::nullopt, {});
  // The offsets were entirely empty, without even a leading 0, and this counts as zero tracks and
  // not as a broken shape.
  EXPECT_EQ(empty.seen, 0u);
  EXPECT_TRUE(empty.xyzw.empty());
}

TEST(VerdictRules, TangentBasis) {
  // Covers directions along an axis, close to one and between two, where a basis built from a
  // fixed helper axis could degenerate. Normalising again removes the rounding in the typed
  // decimals.
  for (const Vec3& u : {Vec3{1, 0, 0}, Vec3{0, 0, -1}, Vec3{0.95, 0.3122498999, 0}, Vec3{0.6, 0.0, 0.8}}) {
    const Vec3 n = unit(u);
    const auto [t1, t2] = tangent_basis(n);
    EXPECT_NEAR(len(t1), 1.0, 1e-12);
    EXPECT_NEAR(len(t2), 1.0, 1e-12);
    EXPECT_NEAR(dotp(t1, n), 0.0, 1e-12);
    // Fixes the handedness: t1 × t2 must give n, and swapping the two tangents would give −n.
    const Vec3 c = orvane_core_base::geometry::cross(t1, t2);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(c[k], n[k], 1e-12);
  }
}

TEST(VerdictRules, DecideChecksItsTracks) {
  Track t;
  // With one point the only valid index is 0, so index 1 is the first one out of range.
  t.index = 1;
  expect_contract([&] { (void)decide(std::span<const Track>(&t, 1), 1, 0, TrackForm::rays_only(), {}); },
                  "index out of range");
  // Both tracks keep the default index 0, which is in range, so only the uniqueness check can
  // reject them.
  const Track twice[2] = {Track{}, Track{}};
  expect_contract([&] { (void)decide(twice, 1, 0, TrackForm::rays_only(), {}); },
                  "each track index must appear once");
}

}  // namespace
}  // namespace orvane_core::reconstruction::triangulation::points
