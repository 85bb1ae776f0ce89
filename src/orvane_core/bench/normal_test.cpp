/*
 * Checks the two ways a patch normal is estimated: from small pieces of the patch that are each
 * placed in space, and from scoring photographs directly. Most tests build a flat patch at the
 * origin and replace the image kernels with `PlaneKernels`, which answer from a known plane, so
 * the expected normal is exact and no matching runs. The photometric test instead renders its own
 * photographs of a tilted plane. The remaining tests pin the refusals, cancellation and the
 * wording of reports and errors, so changing a message in the code under test means changing it
 * here too.
 */
#include "orvane_core/bench/normal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>

#include <Eigen/Dense>

#include "orvane_core/bench/bench_test_support.hpp"

namespace orvane_core::bench::normal {
namespace {

namespace rc = orvane_core::reconstruction;
using orvane_core_base::geometry::cross;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::norm;
using testing::track_observation;

// Rounding can push the cosine of two parallel vectors just past 1, where acos returns NaN, so it
// is clamped first. Neither input needs unit length, since the product of the norms divides out.
double degrees_between(const Vec3& a, const Vec3& b) {
  return std::acos(std::clamp(dot(a, b) / (norm(a) * norm(b)), -1.0, 1.0)) * 180.0 / std::numbers::pi;
}

// Kernels that find every piece where the vertical through its centre meets the plane z = slope·x (only
// the pieces on the u line when `line_only`), and score everything 0.9.
struct PlaneKernels {
  const testing::SmallViews& v;
  // The rise of z per unit of x, so a plane tilted by 20° is passed as tan 20° ≈ 0.364.
  double slope;
  bool line_only = false;
  // Counts calls to `fit_round`, including those it refuses, because the count goes up before the
  // `line_only` test.
  std::size_t rounds = 0;
  // The `fit_round` closure captures `this`, so the struct has to stay alive and in place for as
  // long as the returned kernels are used.
  FitKernels kernels() {
    FitKernels k;
    k.fit_round = [this](const OrientedPatch& patch, std::span<const ProjectedImage> views,
                         std::span<const RoundMember> members, const orvane_progress::Progress&)
        -> std::expected<std::vector<std::pair<std::uint32_t, Fit>>, FitError> {
      ++rounds;
      std::vector<std::pair<std::uint32_t, Fit>> out;
      // A piece off the u line is refused outright.
      if (line_only && std::abs(patch.center[1]) > 1e-9) return std::unexpected(FitError::out_of_memory(1));
      // Keeps the centre's x and y and takes z from the plane: with slope 0.364 a piece centred at
      // x = 0.1 lands at z = 0.0364. Each member then reports the pixel where its own camera sees
      // that one point, so the views agree exactly.
      const Vec3 truth{patch.center[0], patch.center[1], slope * patch.center[0]};
      for (const RoundMember& m : members) {
        const auto px = views[m.image].camera.project_homogeneous(views[m.image].cam_from_world, truth, 1.0);
        out.push_back({m.image, Fit{{(*px)[0], (*px)[1]}, 0.9, 0.9, std::nullopt}});
      }
      return out;
    };
    // No fused bitmap is ever produced, so nothing in these tests depends on one.
    k.fuse = [](const std::vector<Observation>&, std::span<const ProjectedImage>, const OrientedPatch&,
                std::span<const std::size_t>) { return std::optional<FusedBitmap>(); };
    // Hands each member's seed back unchanged as its localized keypoint. The seed is dereferenced
    // directly, so each member must carry one.
    k.localize = [](const OrientedPatch&, std::span<const ProjectedImage>, std::span<const RoundMember> members, double,
                    std::uint32_t, const orvane_progress::Progress&)
        -> std::expected<std::vector<LocalizedView>, EvaluateError> {
      std::vector<LocalizedView> out;
      for (const RoundMember& m : members) out.push_back({m.image, *m.seed, 0.9, 0.9, {}});
      return out;
    };
    return k;
  }
};

// A track-stage track whose square patch, half length 0.2, sits at the origin facing `normal`. Its
// observations are the places where the views see that same origin, all marked In, so it passes
// the preconditions as it stands.
EditableTrack flat_track(const testing::SmallViews& v, const Vec3& normal = {0, 0, 1}) {
  EditableTrack t;
  TrackStage ts;
  ts.position = Vec3{0, 0, 0};
  ts.frame = OrientedPatch::from_center_normal({0, 0, 0}, normal, {0, 1, 0}, {0.2, 0.2});
  t.stage = ts;
  for (const Sighting& s : v.sightings_of(*ts.position, 1.0))
    t.observations.push_back(
        track_observation(s.image, {float(s.pixel[0]), float(s.pixel[1])}, std::nullopt, Verdict::In, true));
  return t;
}

// Three pieces per axis means 9 fits per pass for the grid and 3 + 3 = 6 for the two lines, which
// is what the round counts below rely on.
FiniteDifferenceOptions fd_options(bool grid) {
  FiniteDifferenceOptions o;
  o.fit_options.sigma_px = 0.5;
  o.pieces = 3;
  o.grid_plane = grid;
  return o;
}

// The first argument is the half length, so the layout covers twice that.
TEST(NormalFit, PieceLayoutSpansThePatch) {
  const PieceLayout two = piece_layout(1.0, 2, 0.0);
  EXPECT_DOUBLE_EQ(two.side, 1.0);  // half length s/2
  ASSERT_EQ(two.centers.size(), 2u);
  EXPECT_DOUBLE_EQ(two.centers[0], -0.5);
  EXPECT_DOUBLE_EQ(two.centers[1], 0.5);
  // Four pieces overlapping by half advance half a side each, so side + 3 · 0.5 · side = 4 gives
  // side 1.6 and stride 0.8, with the outer edges exactly at ±2.
  const PieceLayout lapped = piece_layout(2.0, 4, 0.5);
  EXPECT_NEAR(lapped.centers.front() - lapped.side / 2.0, -2.0, 1e-12);
  EXPECT_NEAR(lapped.centers.back() + lapped.side / 2.0, 2.0, 1e-12);
  EXPECT_NEAR(lapped.stride, 0.5 * lapped.side, 1e-12);
}

TEST(NormalFit, SpreadAndPerpendicularPart) {
  const std::vector<Vec3> line{{0, 0, 0}, {1, 1, 0}, {2, 2, 0}};
  const auto s = spread_of(line);
  ASSERT_TRUE(s);
  // An eigenvector's sign is arbitrary, so the absolute value of the dot product is compared.
  // Values come in ascending order: the last vector runs along the line, and the first value is
  // zero because collinear points have no thickness.
  EXPECT_NEAR(std::abs(dot(s->vectors[2], Vec3{std::sqrt(0.5), std::sqrt(0.5), 0})), 1.0, 1e-12);
  EXPECT_NEAR(s->values[0], 0.0, 1e-12);
  // One point has no spread, and a non-finite coordinate also yields nothing rather than NaN axes.
  EXPECT_FALSE(spread_of(std::vector<Vec3>{{0, 0, 0}}));
  EXPECT_FALSE(spread_of(std::vector<Vec3>{{0, 0, 0}, {NAN, 0, 0}}));
  const Vec3 p = perpendicular_part({1, 0, 1}, {1, 0, 0});
  EXPECT_NEAR(p[2], 1.0, 1e-12);
  // A vector parallel to the axis has no perpendicular part, and the input comes back in place of
  // a zero vector.
  EXPECT_EQ(perpendicular_part({1, 0, 0}, {1, 0, 0}), (Vec3{1, 0, 0}));
}

TEST(NormalFit, RefusalsBeforeAnyPhotograph) {
  const testing::SmallViews v;
  const rc::EditedReconstruction edited(v.base);
  // These cases are refused on the track alone, so what the kernels would answer does not matter.
  PlaneKernels k{v, 0.0};
  EditableTrack cluster;
  cluster.observations = flat_track(v).observations;
  cluster.stage = ClusterStage{};
  EditableTrack bare = flat_track(v);
  bare.track_stage()->frame.reset();
  EditableTrack far = flat_track(v);
  far.track_stage()->at_infinity = true;
  EditableTrack lonely = flat_track(v);
  lonely.observations.resize(1);
  const struct {
    const EditableTrack* track;
    const char* sentence;
  } cases[] = {
      {&cluster, "the track is at the cluster stage, which has no patch to turn; upgrade it to the track stage first"},
      {&bare, "the track carries no patch to turn"},
      {&far, "the track is at infinity, where the patch faces along its own bearing"},
      {&lonely, "1 observations are in, and a normal needs two or more"},
  };
  // The check and the fit must give the same sentence, so a caller can ask for the reason ahead of
  // time and show what the fit would say.
  for (const auto& c : cases) {
    EXPECT_EQ(normal_preconditions(*c.track)->message(), c.sentence);
    EXPECT_EQ(fit_normal(*c.track, edited, v.views, NormalOptions{}, k.kernels(), orvane_progress::Progress::none())
                  .error()
                  .message(),
              c.sentence);
  }
  EXPECT_FALSE(normal_preconditions(flat_track(v)));
  FiniteDifferenceOptions o = fd_options(false);
  // 1 and 9 lie just outside the accepted range of 2 to 8, one at each end.
  for (std::size_t bad : {1u, 9u}) {
    o.pieces = bad;
    EXPECT_EQ(o.check().error().message(),
              fmt::format("{} pieces per axis were asked for, and the patch is cut into 2 to 8 per axis", bad));
  }
  // The piece count goes back to a valid value so that the overlap is the only thing left to
  // refuse.
  o.pieces = 3;
  o.overlap = 0.95;
  EXPECT_EQ(o.check().error().message(), "an overlap of 95% was asked for, and it runs from 0% to 90%");
  EXPECT_EQ(finite_difference_normal(flat_track(v), edited, v.views, o, k.kernels(), orvane_progress::Progress::none())
                .error()
                .message(),
            "an overlap of 95% was asked for, and it runs from 0% to 90%");
  // With valid options and only the first two views handed over, the failure is of the Reading
  // kind, not a refusal of the options or the track.
  EXPECT_EQ(finite_difference_normal(flat_track(v), edited, std::span(v.views).first(2), fd_options(false), k.kernels(),
                                     orvane_progress::Progress::none())
                .error()
                .kind,
            NormalError::Kind::Reading);
}

TEST(NormalFit, PiecesFindATiltedPlane) {
  const testing::SmallViews v;
  const rc::EditedReconstruction edited(v.base);
  const double tilt = 20.0 * std::numbers::pi / 180.0;
  // The plane z = tan(tilt)·x has the normal (−sin, 0, cos), about (−0.342, 0, 0.940) at 20°.
  const Vec3 truth{-std::sin(tilt), 0.0, std::cos(tilt)};
  for (const bool grid : {false, true}) {
    PlaneKernels k{v, std::tan(tilt)};
    const auto r = finite_difference_normal(flat_track(v), edited, v.views, fd_options(grid), k.kernels(),
                                            orvane_progress::Progress::none());
    ASSERT_TRUE(r) << r.error().message();
    // Rounds come in whole passes over the pieces, 9 for the grid or 6 for the two lines, so the
    // total divides evenly however many passes run.
    EXPECT_EQ(k.rounds % (grid ? 9u : 6u), 0u);
    const auto& [turned, report] = *r;
    const OrientedPatch& f = *turned.track_stage()->frame;
    // A turn that was stopped early ends short of the true normal, so the angle is checked only
    // when nothing stopped it.
    if (!report.stopped) {
      EXPECT_LT(degrees_between(cross(f.u_axis, f.v_axis), truth), 3.0);
    }
    EXPECT_GT(report.turned, 0.0);
    const std::string text = report.to_string();
    if (grid) {
      // `rfind` with position 0 matches only at the start of the text, so the figures that follow
      // are left free to vary.
      EXPECT_EQ(text.rfind("3x3 pieces, 9 of 9 fitted, rms ", 0), 0u) << text;
    } else {
      EXPECT_EQ(text.rfind("3 pieces along each axis, 3 fitted along u and 3 along v, turned ", 0), 0u) << text;
    }
  }
}

TEST(NormalFit, ALineOfPiecesFixesOneAxisAndFacesTheCurrentWay) {
  const testing::SmallViews v;
  const rc::EditedReconstruction edited(v.base);
  const double tilt = 20.0 * std::numbers::pi / 180.0;
  // Only the pieces on the u line land (the middle v piece is one of them), so only that axis decides; the estimate keeps the current normal's
  // part across it and faces the current way.
  for (const bool grid : {false, true}) {
    PlaneKernels k{v, std::tan(tilt), true};
    const auto r = finite_difference_normal(flat_track(v), edited, v.views, fd_options(grid), k.kernels(),
                                            orvane_progress::Progress::none());
    ASSERT_TRUE(r) << r.error().message();
    const std::string text = r->second.to_string();
    // In the grid only the middle row has v = 0, hence 3 of 9. Along the separate lines all three
    // u pieces land, but only the centre one of v.
    EXPECT_NE(text.find(grid ? "3 of 9 fitted, one axis fixed" : "3 fitted along u and 1 along v, one axis fixed"),
              std::string::npos)
        << text;
    const OrientedPatch& f = *r->first.track_stage()->frame;
    const Vec3 n = cross(f.u_axis, f.v_axis);
    // A single line fixes the normal only up to its sign, so the side it faces has to come from
    // the patch's current normal.
    EXPECT_GT(n[2], 0.0);
    if (!r->second.stopped) {
      EXPECT_LT(degrees_between(n, {-std::sin(tilt), 0.0, std::cos(tilt)}), 3.0);
    }
  }
}

// Each view's photograph of a textured plane through the origin tilted by `tilt` about the y axis.
std::vector<camera::image::ImageU8Pyramid> photograph_tilted_plane(const testing::SmallViews& v, double tilt) {
  // These two axes span the plane, and their cross product is (−sin, 0, cos), the same normal the
  // piece tests use.
  const Vec3 a_axis{std::cos(tilt), 0.0, std::sin(tilt)}, b_axis{0.0, 1.0, 0.0};
  // The amplitudes add up to 120 around 127.5, so values stay between 7.5 and 247.5 and are never
  // cut off. The waves run in different directions, which gives the texture detail along both
  // axes.
  const auto colour = [](double a, double b) {
    return 127.5 + 50.0 * std::sin(30.0 * a + 0.3) + 40.0 * std::sin(23.0 * b + 13.0 * a) +
           30.0 * std::cos(43.0 * (a - b));
  };
  std::vector<camera::image::ImageU8Pyramid> out;
  for (const ProjectedImage& view : v.views) {
    // The image-to-plane homography from four points, to colour each pixel.
    Eigen::Matrix<double, 8, 8> m;
    Eigen::Matrix<double, 8, 1> rhs;
    const double corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (int k = 0; k < 4; ++k) {
      const double a = corners[k][0], b = corners[k][1];
      const Vec3 x{a * a_axis[0] + b * b_axis[0], a * a_axis[1] + b * b_axis[1], a * a_axis[2] + b * b_axis[2]};
      const auto px = *view.camera.project_homogeneous(view.cam_from_world, x, 1.0);
      // Each corner gives two linear equations. From a = (h0·x + h1·y + h2) / (h6·x + h7·y + 1),
      // multiplying out and moving the h6 and h7 terms across leaves a on the right. Four corners
      // give the eight equations needed for eight unknowns, the ninth entry being fixed at 1.
      m.row(2 * k) << px[0], px[1], 1, 0, 0, 0, -a * px[0], -a * px[1];
      m.row(2 * k + 1) << 0, 0, 0, px[0], px[1], 1, -b * px[0], -b * px[1];
      rhs(2 * k) = a;
      rhs(2 * k + 1) = b;
    }
    const Eigen::Matrix<double, 8, 1> h = m.fullPivLu().solve(rhs);
    const std::uint32_t w = view.camera.width, ht = view.camera.height;
    std::vector<std::uint8_t> bytes(std::size_t{w} * ht * 3);
    for (std::uint32_t y = 0; y < ht; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        // The perspective divisor varies from pixel to pixel, so it is recomputed for each one
        // before a and b are found.
        const double d = h(6) * x + h(7) * y + 1.0;
        const double a = (h(0) * x + h(1) * y + h(2)) / d, b = (h(3) * x + h(4) * y + h(5)) / d;
        const auto g = static_cast<std::uint8_t>(std::clamp(colour(a, b), 0.0, 255.0));
        for (int c = 0; c < 3; ++c) bytes[(std::size_t{y} * w + x) * 3 + c] = g;
      }
    out.push_back(camera::image::ImageU8Pyramid::from_image(camera::image::ImageU8(w, ht, 3, std::move(bytes)), 4));
  }
  return out;
}

TEST(NormalFit, PhotometricFindsATiltedPlane) {
  const testing::SmallViews v;
  const rc::EditedReconstruction edited(v.base);
  const double tilt = 20.0 * std::numbers::pi / 180.0;
  const auto photos = photograph_tilted_plane(v, tilt);
  std::vector<ProjectedImage> views;
  for (std::size_t i = 0; i < v.views.size(); ++i) views.push_back({v.views[i].camera, v.views[i].cam_from_world, photos[i]});
  EditableTrack track = flat_track(v);
  // With slope 0 these kernels would put everything on the untilted plane, so the tilt found below
  // cannot come from them and must come from the photographs.
  PlaneKernels k{v, 0.0};
  // A second observation of image 0 stays out of the refinement.
  track.observations.push_back(track_observation(0, {10.0f, 10.0f}, std::nullopt, Verdict::In, true));
  const auto r = fit_normal(track, edited, views, NormalOptions{}, k.kernels(), orvane_progress::Progress::none());
  ASSERT_TRUE(r) << r.error().message();
  const auto& [turned, report] = *r;
  const auto* p = std::get_if<method::Photometric>(&report.method);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->valid_views, 3u);
  EXPECT_GE(p->after, p->before);
  const OrientedPatch& f = *turned.track_stage()->frame;
  if (!report.stopped) {
    EXPECT_LT(degrees_between(cross(f.u_axis, f.v_axis), {-std::sin(tilt), 0.0, std::cos(tilt)}), 3.0)
        << report.to_string();
  }
  // Holds even for a stopped turn: the patch must have gone more than halfway to 20°.
  EXPECT_GT(report.turned, 10.0);
}

TEST(NormalFit, CancelledBeforeAnyPiece) {
  const testing::SmallViews v;
  const rc::EditedReconstruction edited(v.base);
  PlaneKernels k{v, 0.0};
  // The flag is already set when the call starts, and `stopping` keeps only a pointer to it, so
  // the flag must outlive the calls.
  std::atomic<bool> stop{true};
  orvane_progress::Progress stopping;
  stopping.cancel_flag = &stop;
  for (const bool grid : {false, true}) {
    EXPECT_EQ(finite_difference_normal(flat_track(v), edited, v.views, fd_options(grid), k.kernels(), stopping)
                  .error()
                  .message(),
              "the step was cancelled");
  }
  // No kernel was called at all, so cancellation is noticed before the first piece is fitted and
  // not after it.
  EXPECT_EQ(k.rounds, 0u);
  EXPECT_EQ(fit_normal(flat_track(v), edited, v.views, NormalOptions{}, k.kernels(), stopping).error().message(),
            "the step was cancelled");
}

TEST(NormalFit, ReportForms) {
  NormalReport r;
  r.method = method::Photometric{0.5, 0.75, 3};
  r.turned = 12.34;
  r.stopped = 2;
  EXPECT_EQ(r.to_string().rfind("ZNCC 0.500 ⏵ 0.750 over 3 views, turned 12.3° (stopped by image 2), ", 0), 0u)
      << r.to_string();
  // Four pieces asked for, four fitted along u and one along v, not a grid. One piece cannot make
  // a line, so the text says one axis is fixed.
  r.method = method::FiniteDifference{4, 4, 1, false};
  r.stopped.reset();
  EXPECT_EQ(r.to_string().rfind("4 pieces along each axis, 4 fitted along u and 1 along v, one axis fixed, turned 12.3°, ", 0), 0u);
  // The two numbers mean different things by kind: the fitted counts along u and v for `NoLine`,
  // fitted and total for `NoPlane`, and a single count for `NoScore`.
  EXPECT_EQ(NormalError::of(NormalError::Kind::NoLine, 1, 0).message(),
            "1 pieces fitted along u and 0 along v, and a line needs two along one axis");
  EXPECT_EQ(NormalError::of(NormalError::Kind::NoPlane, 1, 9).message(), "1 of the grid's 9 pieces fitted, and a plane needs more");
  EXPECT_EQ(NormalError::of(NormalError::Kind::NoScore, 1).message(), "the photographs scored no normal: 1 views were valid at the patch");
}

}  // namespace
}  // namespace orvane_core::bench::normal
