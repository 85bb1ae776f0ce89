/*
 * Tests the residual and derivative blocks of one observation, by comparing derivatives with
 * central differences and comparing faster paths with slower ones bit for bit. For the first kind,
 * a small scene value holds two poses, a lens and one point; it is turned into a linearisation
 * state, evaluated, nudged and evaluated again. Smaller tests pin the invalid block, the optical
 * axis, the soft-L1 weights and the zero translation columns of directions. The last test builds a
 * large mixed state of its own and checks the batched call, with its coupling rows, against the
 * scalar one.
 */
#include "orvane_core/geometry/bundle_adjust/observation_blocks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "orvane_core/camera/camera_test_models.hpp"
#include "orvane_core/reconstruction/triangulation/points/verdict_rules.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"

#include <limits>
#include <random>

namespace orvane_core::geometry::bundle_adjust {
// Declared in the enclosing namespace, not the anonymous one below, so that it names the library's
// own definition at link time. The signature here has to stay identical to that definition.
CameraIntrinsics camera_with_lens(const CameraIntrinsics& camera, double focal, double k1,
                                  const std::vector<double>* spline);
namespace {

using namespace orvane_core_base::geometry::vec_ops;
using orvane_core_base::geometry::norm;

// How the point is parametrised, which decides what its three derivative columns mean. Failure
// labels print the number, so "kind 3" is Ranged.
enum class Kind { Finite, Direction, InverseDepth, Ranged, Held };

// A two-image state whose observation is taken by image 0; image 1 is the ranged point's reference.
struct Scene {
  // An empty placeholder, since Scene has to be default-constructible; scene() overwrites it.
  CameraIntrinsics camera{camera::intrinsics::CameraModel::SimplePinhole{}, 0, 0};
  double focal = 0, k1 = 0;
  std::vector<double> coeffs;
  bool opt_f = true, opt_k1 = false, opt_spline = false;
  RotQuaternion rot[2];
  Vec3 trans[2];
  // For Ranged this is only the unit direction: blocks() forms the position from origin and range
  // on each call. For InverseDepth it is the unit direction from the anchor.
  Vec3 dir{};     // the point's working value (position or unit direction)
  Vec3 anchor{};  // inverse depth and ranged origin bookkeeping
  double rho = 0.0;
  double range = 0.0;
  Kind kind = Kind::Finite;
  std::pair<Vec3, Vec3> tangent;
};

// The centre of image 1 under its current pose. Because it is recomputed, nudging that pose
// carries a ranged point along with it, which is what the reference-pose derivatives measure.
Vec3 origin(const Scene& s) { return s.rot[1].camera_center(s.trans[1]); }

// With `through_camera`, every projection goes through the camera, as for a model with no inline form.
template <std::size_t N>
ObsBlocks<N> blocks(const Scene& s, const Pixel& uv, double c2, bool through_camera = false) {
  // The lens keeps a pointer to this camera and the context keeps spans into the statics below.
  // They are refilled on each call and the result is returned by value, so no result refers to
  // them afterwards.
  static thread_local std::optional<CameraIntrinsics> held_cam;
  // The camera is rebuilt from the scene's focal, k1 and coefficients, so a nudge to one of them
  // reaches the projections that go through the camera too.
  held_cam = camera_with_lens(s.camera, s.focal, s.k1, s.opt_spline ? &s.coeffs : nullptr);
  const CameraIntrinsics& cam = *held_cam;
  LinLens lens;
  const auto fp = cam.model.focal_principal();
  lens.cx = fp.cx;
  lens.cy = fp.cy;
  lens.focal = s.focal;
  // Gives focal column 2, k1 column 3 and spline coefficient c column 4 + c, the numbers the
  // checks below rely on.
  lens.lens_column = 2;  // a lens block of another camera comes first
  lens.camera = &cam;
  lens.analytic_jacobian = analytic_jacobian_model(cam);
  lens.opt_f = s.opt_f;
  lens.opt_k1 = s.opt_k1;
  lens.opt_bspline = s.opt_spline;
  if (s.opt_spline) {
    lens.spline_count = s.coeffs.size();
    lens.spline_max = 1.6;
  }
  // Skipping this leaves the projection default-constructed, which is how the camera path is
  // requested.
  if (!through_camera) choose_projection(cam, lens.projection);
  static thread_local std::vector<LinLens> lenses(2);
  // Both images map to lens 1, while lens 0 stays default, so reading the lens by image slot
  // instead of through slot_camera would show up.
  lenses[1] = lens;
  static const std::vector<std::uint32_t> slot_camera{1, 1};
  static thread_local std::vector<Vec3> values(1);
  static thread_local std::vector<std::pair<Vec3, Vec3>> tangents(1);
  static thread_local std::vector<std::uint8_t> direction(1), held(1), anchored(1);
  static thread_local std::vector<std::optional<DistanceOrigin>> origins(1);
  static thread_local std::vector<Vec3> anchors(1);
  static thread_local std::vector<double> rho(1);
  static thread_local std::vector<Pixel> pix(1);
  pix[0] = uv;
  values[0] = s.kind == Kind::Ranged ? origin(s) + s.range * s.dir : s.dir;
  tangents[0] = s.tangent;
  direction[0] = s.kind == Kind::Direction;
  held[0] = s.kind == Kind::Held;
  anchored[0] = s.kind == Kind::InverseDepth;
  anchors[0] = s.anchor;
  rho[0] = s.rho;
  // The static still holds the previous call's origin, so it is cleared before a ranged point sets
  // a new one.
  origins[0].reset();
  // One in-solve slot, no fixed part and weight 1: the origin is 1·(0 + centre of slot 1), the
  // same point origin() returns.
  if (s.kind == Kind::Ranged) origins[0] = DistanceOrigin{{1}, {0, 0, 0}, 1.0, s.range};
  LinContext ctx;
  ctx.lenses = lenses;
  ctx.slot_camera = slot_camera;
  ctx.rotations = s.rot;
  ctx.translations = s.trans;
  ctx.values = values;
  ctx.tangents = tangents;
  ctx.direction = direction;
  ctx.held = held;
  ctx.origins = origins;
  ctx.anchored = anchored;
  ctx.anchors = anchors;
  ctx.inv_depth = rho;
  ctx.uv = pix;
  // Poses take six columns each, so image 0 has 20 to 25 and image 1 has 26 to 31. The optional
  // rotation_matrices stay empty here.
  ctx.first_pose_column = 20;
  return observation_blocks<N>(ctx, 0, 0, 0, c2);
}

// Turns by h radians about a camera axis, applied on the left, after q. This fixes the meaning of
// ω1..ω3; multiplying on the right would differentiate about world axes instead. Cosine and sine
// of the half angle already make a unit quaternion.
RotQuaternion turned(const RotQuaternion& q, int axis, double h) {
  const double half = 0.5 * h;
  double v[3] = {0, 0, 0};
  v[axis] = std::sin(half);
  return RotQuaternion::unnormalized(std::cos(half), v[0], v[1], v[2]) * q;
}

// Every derivative column against central differences of the (unweighted) residual.
template <std::size_t N>
void check_against_differences(Scene base, const std::string& label) {
  // Finite and held points have no unit direction to build a basis from, so they get a fixed axis.
  // The basis is set once on the base scene, so both nudged copies step along the same tangents.
  base.tangent = reconstruction::triangulation::points::tangent_basis(
      base.kind == Kind::Finite || base.kind == Kind::Held ? Vec3{1, 0, 0} : base.dir);
  const Pixel uv{300.0, 250.0};
  // Weights have to vanish here: the residual is scaled by s^¼ but the derivatives by s^-¾, so at
  // an ordinary scale the blocks are not the derivative of the weighted residual.
  const double big = 1e30;  // the soft-L1 weights are 1 to within rounding
  const ObsBlocks<N> b = blocks<N>(base, uv, big);
  // An unmeasurable point gives the constant 1e6 with zero derivatives, whose differences are zero
  // as well. Without this stop such a scene would pass the comparisons while testing nothing.
  ASSERT_LT(std::fabs(b.residual[0]), 1e5) << label;
  const double h = 1e-6;
  // Evaluates the whole block at base + h and base − h and returns the change in residual over 2h.
  // Each copy starts from the untouched base, so nudges do not add up.
  auto diff = [&](auto perturb) {
    Scene p = base, m = base;
    perturb(p, h);
    perturb(m, -h);
    const auto rp = blocks<N>(p, uv, big).residual, rm = blocks<N>(m, uv, big).residual;
    return std::array<double, 2>{(rp[0] - rm[0]) / (2 * h), (rp[1] - rm[1]) / (2 * h)};
  };
  auto expect = [&](std::array<double, 2> got, std::array<double, 2> want, const std::string& what) {
    // Relative for large derivatives and absolute below length 1: a column of length 500 may be
    // off by 0.05, one of length 0.2 by 0.0001.
    const double tol = 1e-4 * std::max(1.0, std::hypot(want[0], want[1]));
    EXPECT_NEAR(got[0], want[0], tol) << label << " " << what;
    EXPECT_NEAR(got[1], want[1], tol) << label << " " << what;
  };
  // First pose column within the block: 2 when N is 8, 6 when the four spline slots are present.
  constexpr std::size_t pose = N - 6;
  // A focal that is not released must give an exact zero target, even though the projection still
  // depends on it.
  expect(b.camera[0],
         base.opt_f ? diff([](Scene& s, double d) { s.focal += d; }) : std::array<double, 2>{0, 0}, "f");
  if (base.opt_k1) expect(b.camera[1], diff([](Scene& s, double d) { s.k1 += d; }), "k1");
  if constexpr (N == 12) {
    for (std::size_t k = 2; k < 6; ++k) {
      // An unused spline slot is pointed at k1's column and must be zero. The skip also protects
      // the subtraction below, where 3 − 4 would wrap around and index far outside the
      // coefficients.
      if (b.columns[k] == 3) {
        EXPECT_EQ(b.camera[k][0], 0.0);
        continue;
      }
      // Column 6, for instance, is coefficient 2. The slots name the coefficients the observation
      // touches, so c varies with where the point projects.
      const std::size_t c = b.columns[k] - 4;
      expect(b.camera[k], diff([c](Scene& s, double d) { s.coeffs[c] += d; }), "spline");
    }
  }
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(b.columns[pose + a], 20u + a);
    expect(b.camera[pose + a], diff([a](Scene& s, double d) { s.rot[0] = turned(s.rot[0], a, d); }), "rot");
    expect(b.camera[pose + 3 + a], diff([a](Scene& s, double d) { s.trans[0][a] += d; }), "trans");
  }
  const auto& [t1, t2] = base.tangent;
  // Steps along the tangent and scales back to unit length. With a step of 1e-6 the length changes
  // by about 5e-13, so the difference is still the tangent derivative. It assumes dir starts as a
  // unit vector.
  auto along = [](const Vec3& t) {
    return [t](Scene& s, double d) { s.dir = (1.0 / norm(s.dir + d * t)) * (s.dir + d * t); };
  };
  switch (base.kind) {
    case Kind::Finite:
      for (int a = 0; a < 3; ++a)
        expect(b.point_block[a], diff([a](Scene& s, double d) { s.dir[a] += d; }), "X");
      break;
    case Kind::Held:
      for (int a = 0; a < 3; ++a) expect(b.point_block[a], {0, 0}, "held");
      break;
    case Kind::Direction:
    case Kind::Ranged:
      expect(b.point_block[0], diff(along(t1)), "b1");
      expect(b.point_block[1], diff(along(t2)), "b2");
      // A direction has two degrees of freedom and a ranged point's distance is fixed, so the
      // third column has nothing to move.
      expect(b.point_block[2], {0, 0}, "none");
      break;
    case Kind::InverseDepth:
      expect(b.point_block[0], diff(along(t1)), "b1");
      expect(b.point_block[1], diff(along(t2)), "b2");
      expect(b.point_block[2], diff([](Scene& s, double d) { s.rho += d; }), "rho");
      break;
  }
  if (base.kind == Kind::Ranged) {
    // A ranged point hangs on image 1's centre, so the observation also depends on that pose:
    // three rotation columns from 26, then three translation columns. The assertion guards the
    // indexing that follows.
    ASSERT_EQ(b.extras.size(), 6u);
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(b.extras[a].column, 26u + a);
      expect({b.extras[a].dx, b.extras[a].dy},
             diff([a](Scene& s, double d) { s.rot[1] = turned(s.rot[1], a, d); }), "ref rot");
      expect({b.extras[3 + a].dx, b.extras[3 + a].dy}, diff([a](Scene& s, double d) { s.trans[1][a] += d; }),
             "ref trans");
    }
  } else {
    EXPECT_TRUE(b.extras.empty());
  }
}

// Builds the point so that each kind lies on the same ray of camera 0. Kinds then differ in their
// parameters, not in where they project, apart from rounding.
Scene scene(const CameraIntrinsics& cam, Kind kind) {
  Scene s;
  s.camera = cam;
  s.focal = cam.model.first_parameter();
  s.rot[0] = RotQuaternion(0.98, 0.1, -0.12, 0.05);
  s.rot[1] = RotQuaternion(0.95, -0.2, 0.1, 0.1);
  s.trans[0] = {0.2, -0.1, 0.3};
  s.trans[1] = {-0.5, 0.2, 0.4};
  s.kind = kind;
  // Camera 0 looks along −Z; put the point in front of it.
  const Vec3 cam_point{0.4, -0.3, -5.0};
  // Inverts x = R·X + t to find the world position whose camera coordinates are (0.4, −0.3, −5).
  const Vec3 world = s.rot[0].inverse().rotate_vector(cam_point - s.trans[0]);
  switch (kind) {
    case Kind::Finite:
    case Kind::Held:
      s.dir = world;
      break;
    case Kind::Direction:
      // No translation is subtracted, because a direction is only rotated into the camera.
      s.dir = s.rot[0].inverse().rotate_vector((1.0 / norm(cam_point)) * cam_point);
      break;
    case Kind::InverseDepth:
      s.anchor = {0.3, 0.1, -0.2};
      // Choosing rho as one over the distance makes dir a unit vector, and anchor + dir / rho
      // gives back the world point.
      s.rho = 1.0 / norm(world - s.anchor);
      s.dir = s.rho * (world - s.anchor);
      break;
    case Kind::Ranged:
      s.range = norm(world - origin(s));
      s.dir = (1.0 / s.range) * (world - origin(s));
      break;
  }
  return s;
}

TEST(ObservationBlocks, MatchCentralDifferencesForEveryPointKind) {
  // The tests pick cameras by position in this list, so reordering it changes which lens each
  // label describes.
  const auto cams = camera::testing::moderate_cameras();
  for (Kind kind : {Kind::Finite, Kind::Direction, Kind::InverseDepth, Kind::Ranged, Kind::Held}) {
    const std::string label = "kind " + std::to_string(static_cast<int>(kind));
    check_against_differences<8>(scene(cams[1], kind), label + " pinhole");
    Scene srf = scene(cams[6], kind);
    srf.opt_k1 = true;
    check_against_differences<8>(srf, label + " radial fisheye");
    Scene fisheye = scene(cams[5], kind);
    fisheye.opt_f = false;  // two focals: never released
    // No spline is released and coeffs is empty, so this run needs the four spline slots to be
    // unused ones carrying column 3.
    check_against_differences<12>(fisheye, label + " opencv fisheye");
    Scene spline = scene(cams[13], kind);
    spline.opt_spline = true;
    // Starts from the camera's own coefficients, so the released spline is the one the model was
    // built with; the differences then move them one at a time.
    spline.coeffs =
        std::get<camera::intrinsics::CameraModel::OrvaneFisheye>(cams[13].model.value).coefficients;
    check_against_differences<12>(spline, label + " spline");
  }
}

// The pinhole models' inline projections give every block bit for bit as the camera gives it: the plain
// pinholes, the spline pinhole with its spline active and released, and with its spline all zero.
TEST(ObservationBlocks, InlineProjectionsGiveTheCamerasBits) {
  using Model = camera::intrinsics::CameraModel;
  const auto cams = camera::testing::moderate_cameras();
  CameraIntrinsics flat = cams[14];
  std::get<Model::OrvanePinhole>(flat.model.value).coefficients.assign(4, 0.0);
  // Compares bytes, so 0.0 and −0.0 count as different and identical NaNs as equal. The extras
  // list is not part of the comparison.
  auto same = [](const auto& a, const auto& b) {
    return std::memcmp(&a.residual, &b.residual, sizeof a.residual) == 0 &&
           std::memcmp(&a.camera, &b.camera, sizeof a.camera) == 0 &&
           std::memcmp(&a.point_block, &b.point_block, sizeof a.point_block) == 0 && a.columns == b.columns;
  };
  int inline_lenses = 0;
  for (const CameraIntrinsics& cam : {cams[0], cams[1], cams[14], flat}) {
    InlineLens chosen;
    choose_projection(cam, chosen);
    // Counts lenses that really got an inline form. If one fell back to the camera, both sides of
    // its comparisons would run the same path and agree trivially, so the total is checked at the
    // end.
    inline_lenses += chosen.projection != LinProjection::camera;
    for (Kind kind : {Kind::Finite, Kind::Direction, Kind::InverseDepth, Kind::Ranged, Kind::Held}) {
      Scene s = scene(cam, kind);
      s.tangent = reconstruction::triangulation::points::tangent_basis(
          kind == Kind::Finite || kind == Kind::Held ? Vec3{1, 0, 0} : s.dir);
      const std::string label = std::string(cam.model.name()) + " kind " + std::to_string(static_cast<int>(kind));
      for (const Pixel uv : {Pixel{300.0, 250.0}, Pixel{410.0, 290.0}}) {
        EXPECT_TRUE(same(blocks<8>(s, uv, 4.0), blocks<8>(s, uv, 4.0, true))) << label;
        if (std::holds_alternative<Model::OrvanePinhole>(cam.model.value)) {
          s.opt_spline = true;
          s.coeffs = std::get<Model::OrvanePinhole>(cam.model.value).coefficients;
          EXPECT_TRUE(same(blocks<12>(s, uv, 4.0), blocks<12>(s, uv, 4.0, true))) << label << " spline released";
          // The scene is reused for the next pixel and for the case behind the camera, both of
          // which expect an unreleased spline in the 8-column layout.
          s.opt_spline = false;
        }
      }
      // Behind the camera: the invalid block either way.
      Scene behind = s;
      // Moves a finite point's camera z from −5 to +5, and the camera looks along −Z.
      behind.trans[0][2] += 10.0;
      EXPECT_TRUE(same(blocks<8>(behind, {300.0, 250.0}, 4.0), blocks<8>(behind, {300.0, 250.0}, 4.0, true)))
          << label << " behind";
    }
  }
  EXPECT_EQ(inline_lenses, 4);
}

TEST(ObservationBlocks, UnmeasurablePointGivesTheInvalidBlock) {
  const auto cams = camera::testing::moderate_cameras();
  const double c2 = 4.0;
  // The invalid residual is weighted like any other: s = 1 + 1e12 / 4, whose fourth root is about
  // 707, so the expected value is near 7.07e8.
  const double want = 1e6 * std::pow(1.0 + 1e12 / c2, 0.25);
  Scene nan_point = scene(cams[1], Kind::Finite);
  nan_point.dir[1] = std::nan("");
  Scene behind = scene(cams[1], Kind::Finite);
  // Places the point at camera z = +4.
  behind.dir = behind.rot[0].inverse().rotate_vector(Vec3{0.1, 0.1, 4.0} - behind.trans[0]);
  for (const Scene& s : {nan_point, behind}) {
    const ObsBlocks<8> b = blocks<8>(s, {1, 2}, c2);
    EXPECT_DOUBLE_EQ(b.residual[0], want);
    EXPECT_EQ(b.residual[1], 0.0);
    for (const auto& c : b.camera) EXPECT_EQ(c[0] == 0.0 && c[1] == 0.0, true);
    for (const auto& c : b.point_block) EXPECT_EQ(c[0] == 0.0 && c[1] == 0.0, true);
    // Columns are filled in even when the derivatives are zero, so a solver can scatter the block
    // without a special case: focal 2, k1 3, last translation 20 + 5.
    EXPECT_EQ(b.columns[0], 2u);
    EXPECT_EQ(b.columns[1], 3u);
    EXPECT_EQ(b.columns[7], 25u);
  }
}

TEST(ObservationBlocks, OpticalAxisAndWeighting) {
  const auto cams = camera::testing::moderate_cameras();
  Scene s = scene(cams[6], Kind::Finite);
  s.opt_k1 = true;
  s.rot[0] = RotQuaternion::identity();
  s.trans[0] = {0, 0, 0};
  s.dir = {0, 0, -3.0};
  const auto fp = cams[6].model.focal_principal();
  const ObsBlocks<8> axis = blocks<8>(s, {fp.cx, fp.cy}, 1.0);
  // At zero radius, changing focal or k1 cannot move the image point, yet a turn about x still
  // shifts it in y. A radial model has to reach these limits without dividing by the radius.
  EXPECT_NEAR(axis.camera[0][0], 0.0, 1e-9);
  EXPECT_EQ(axis.camera[1][0], 0.0);
  EXPECT_EQ(axis.camera[1][1], 0.0);
  EXPECT_NE(axis.camera[2][1], 0.0);
  EXPECT_NEAR(axis.residual[0], 0.0, 1e-9);
  // A 3 px error at scale 2: residual e·s^¼ and derivatives ·s^-¾ with s = 1 + 9/4.
  const ObsBlocks<8> unit = blocks<8>(s, {fp.cx - 3.0, fp.cy}, 1e30);
  const ObsBlocks<8> w = blocks<8>(s, {fp.cx - 3.0, fp.cy}, 4.0);
  // With an error of 3, s is 3.25: the residual becomes about 3 · 1.343 = 4.03 and the derivative
  // is scaled by about 0.413.
  const double sc = 1.0 + unit.residual[0] * unit.residual[0] / 4.0;
  EXPECT_NEAR(w.residual[0], unit.residual[0] * std::pow(sc, 0.25), 1e-9);
  // The two scales multiply to s^-½, the soft-L1 gradient factor, and the derivative scale squared
  // is s^-3/2, its second derivative. Changing one exponent alone would break the normal
  // equations. Index 5 is the first translation column.
  EXPECT_NEAR(w.camera[5][0], unit.camera[5][0] * std::pow(sc, -0.75), 1e-9);
  // Each axis has its own s, so an error in x leaves the y row alone.
  EXPECT_NEAR(w.camera[5][1], unit.camera[5][1], 1e-9);  // the y residual is 0: unweighted
}

TEST(ObservationBlocks, DirectionHasNoTranslationColumns) {
  const auto cams = camera::testing::moderate_cameras();
  const ObsBlocks<8> b = blocks<8>(scene(cams[1], Kind::Direction), {300, 200}, 4.0);
  // Indices 5 to 7 are t1..t3 in the 8-column layout. The columns stay in the block but hold
  // zeros.
  for (int a = 5; a < 8; ++a) EXPECT_EQ(b.camera[a][0] == 0.0 && b.camera[a][1] == 0.0, true);
}


// Bit for bit the scalar blocks of every entry, whichever go four at a time: free points, points in inverse
// depth, directions and held points (scalar only), through a plain pinhole with and without its focal
// released, a spline pinhole held or released and a camera with no inline form; runs of one kind broken by
// another, points behind the camera, on the axis and not finite.
TEST(ObservationBlocks, FourAtATimeGiveTheScalarBits) {
  const auto all = camera::testing::moderate_cameras();
  // The lenses keep pointers into this vector, so it must not be resized while they are in use.
  const std::vector<CameraIntrinsics> cams{all[1], all[0], all[14], all[12], all[1]};
  std::vector<LinLens> lenses(cams.size());
  for (std::size_t c = 0; c < lenses.size(); ++c) {
    const CameraIntrinsics& cam = cams[c];
    LinLens& l = lenses[c];
    const auto fp = cam.model.focal_principal();
    l.cx = fp.cx, l.cy = fp.cy, l.focal = fp.fx;
    l.lens_column = 2 * c;
    l.camera = &cam;
    l.analytic_jacobian = analytic_jacobian_model(cam);
    l.opt_f = c != 1;
    choose_projection(cam, l.projection);
  }
  // Guards the coverage: the list must contain both a spline pinhole and a lens without an inline
  // form, or the comparison would miss those paths.
  ASSERT_EQ(lenses[2].projection.projection, LinProjection::spline_pinhole);
  ASSERT_EQ(lenses[3].projection.projection, LinProjection::camera);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const std::size_t n_img = 6, np = 500;
  std::vector<RotQuaternion> rot;
  std::vector<orvane_core_base::geometry::Mat3> rotm;
  std::vector<Vec3> trans;
  std::vector<std::uint32_t> slot_camera;
  for (std::size_t i = 0; i < n_img; ++i) {
    rot.push_back(i == 0 ? RotQuaternion::identity() : RotQuaternion(1.0, 0.1 * u(rng), 0.1 * u(rng), 0.1 * u(rng)));
    rotm.push_back(rot.back().to_rotation_matrix());
    trans.push_back(i == 0 ? Vec3{0, 0, 0} : Vec3{0.3 * u(rng), 0.3 * u(rng), 0.3 * u(rng)});
    // With six images and five lenses, images 0 and 5 share lens 0.
    slot_camera.push_back(static_cast<std::uint32_t>(i % lenses.size()));
  }
  std::vector<Vec3> values(np), anchors(np);
  std::vector<double> rho(np);
  std::vector<std::pair<Vec3, Vec3>> tangents(np);
  std::vector<std::uint8_t> direction(np, 0), held(np, 0), anchored(np, 0);
  for (std::size_t j = 0; j < np; ++j) {
    // Kinds 0 and 3 are both free points. Points 0 to 4 give 0, 5 to 9 give 1, 10 alone gives 2
    // and 11 to 14 give 3, so run lengths are uneven and often not multiples of four.
    const std::size_t kind = (j / 5 + j / 11) % 4;
    anchored[j] = kind == 1;
    direction[j] = kind == 2;
    // Independent of the kind: point 37 is both held and a direction.
    held[j] = j % 37 == 0;
    values[j] = {2.0 * u(rng), 2.0 * u(rng), -4.0 + 2.0 * u(rng)};
    if (direction[j]) values[j] = (1.0 / norm(values[j])) * values[j];
    anchors[j] = {0.2 * u(rng), 0.2 * u(rng), 0.2 * u(rng)};
    // Inverse depth takes both signs.
    rho[j] = 0.2 * u(rng);
    tangents[j] = reconstruction::triangulation::points::tangent_basis(values[j]);
  }
  // Points 12, 40 and 80 are kind 3, free points, so overwriting them after the loop spoils no
  // unit direction.
  values[12] = {0, 0, 3};                            // behind the cameras
  values[40] = {std::numeric_limits<double>::quiet_NaN(), 0, -1};
  values[80] = {0, 0, -2};                           // on the axis of image 0
  std::vector<Pixel> uv;
  std::vector<CostEntry> entries;
  for (std::uint32_t j = 0; j < np; ++j)
    for (std::uint32_t k = 0; k < 4; ++k) {
      // Each point seen by images of one camera in a row, the camera changing along the points.
      const std::uint32_t image = static_cast<std::uint32_t>((j / 60) % lenses.size() + lenses.size() * (k % 2));
      if (image >= n_img) continue;
      uv.push_back({400.0 + 50.0 * u(rng), 300.0 + 50.0 * u(rng)});
      entries.push_back({slot_camera[image], static_cast<std::uint32_t>(uv.size() - 1), image, j, 0.3 + 0.2 * k});
    }
  LinContext ctx;
  ctx.lenses = lenses;
  ctx.slot_camera = slot_camera;
  ctx.rotations = rot;
  ctx.rotation_matrices = rotm;
  ctx.translations = trans;
  ctx.values = values;
  ctx.tangents = tangents;
  ctx.direction = direction;
  ctx.held = held;
  ctx.anchored = anchored;
  ctx.anchors = anchors;
  ctx.inv_depth = rho;
  ctx.uv = uv;
  ctx.first_pose_column = 40;
  std::vector<std::uint32_t> which(entries.size());
  for (std::uint32_t k = 0; k < which.size(); ++k) which[k] = k;
  // The first half stays in order and offers long runs that can go four at a time; the shuffled
  // half breaks them up and also separates an entry's index from its position in the list.
  std::shuffle(which.begin() + which.size() / 2, which.end(), rng);
  // Some columns frozen: their coupling rows are zero.
  std::vector<std::uint8_t> frozen(200, 0);
  // Indexed by solver column, not by position in a block. Column 0 is lens 0's focal and 42 is the
  // third rotation column of image 0, so both lens and pose columns are hit. The highest pose
  // column is 75, well inside the 200.
  for (std::size_t c = 0; c < frozen.size(); c += 7) frozen[c] = 1;
  auto check = [&]<std::size_t N>() {
    std::vector<ObsBlocks<N>> got(entries.size());
    // Filled with −1 so that a cell the call fails to write, including a frozen one, does not pass
    // for a zero.
    std::vector<double> rows(3 * N * which.size(), -1.0);
    observation_blocks_of<N>(ctx, entries, which, got, rows.data(), frozen.data());
    for (std::size_t i = 0; i < which.size(); ++i) {
      const std::uint32_t k = which[i];
      const CostEntry& e = entries[k];
      ObsBlocks<N> want;
      {
        // Limited to this block, so the reference is computed by the scalar code while the batched
        // call above, and the one in the next check, are free to use the vector code.
        orvane_core_base::numeric::ForceScalarKernels scalar;
        observation_blocks_into<N>(ctx, e.observation, e.image_slot, e.point_slot, e.s2, want);
      }
      // Blocks are stored by entry index k, while the rows below are stored by position i in the
      // list.
      const ObsBlocks<N>& b = got[k];
      EXPECT_EQ(b.point, want.point);
      EXPECT_EQ(b.columns, want.columns) << N << " " << k;
      EXPECT_EQ(std::memcmp(b.residual.data(), want.residual.data(), sizeof b.residual), 0) << N << " " << k;
      EXPECT_EQ(std::memcmp(b.camera.data(), want.camera.data(), sizeof b.camera), 0) << N << " " << k;
      EXPECT_EQ(std::memcmp(b.point_block.data(), want.point_block.data(), sizeof b.point_block), 0) << N << " " << k;
      // The context has no distance origins, so no point depends on a second pose.
      EXPECT_TRUE(b.extras.empty());
      // Its couplings with the point by axis, pose columns first.
      std::vector<double> w(3 * N);
      for (std::size_t x = 0; x < 3; ++x)
        for (std::size_t a = 0; a < N; ++a)
          w[N * x + (a < N - 6 ? 6 + a : a - (N - 6))] =
              frozen[want.columns[a]] ? 0.0
                                      : want.camera[a][0] * want.point_block[x][0] +
                                            want.camera[a][1] * want.point_block[x][1];
      EXPECT_EQ(std::memcmp(w.data(), &rows[3 * N * i], w.size() * sizeof(double)), 0) << N << " " << k;
    }
  };
  check.template operator()<8>();
  // The spline released, its columns each lane's own span.
  lenses[2].opt_bspline = true;
  lenses[2].spline_count = 4;
  lenses[2].spline_max = 1.2;
  lenses[2].pinhole_domain = true;
  check.template operator()<12>();
}

}  // namespace
}  // namespace orvane_core::geometry::bundle_adjust
