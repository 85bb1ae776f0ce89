/*
 * Runs whole adjustments through the public entry on synthetic scenes whose true cameras are
 * known, and checks the refined geometry, the reported norms and the early exits. Most tests spoil
 * a scene's points, pass it to adjust and compare the returned copy with the untouched original or
 * with a second run. Exact equality is used where the result must match bit for bit, tolerances
 * where the solver only converges. The contract and progress tests instead capture the text of the
 * violation or the stream of events.
 */
#include "orvane_core/geometry/bundle_adjust/bundle_adjust.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "orvane_core/geometry/bundle_adjust/ba_test_scene.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::geometry::bundle_adjust {
namespace {

using test::Problem;
// Each pair is the trim and the loss scale in pixels. Both shrink from round to round, so an
// observation rejected late may still have guided an early round.
const BaSchedule kDefault[] = {{50, 5}, {12, 2}, {4, 1}};

// `pr` holds the refined poses and points, but its cameras stay at their starting values; the
// solved ones are in `out`.
struct Adjusted {
  Problem pr;
  BundleAdjustment out;
};

// The scene is taken by value because the adjustment works in place, which leaves the caller's
// copy as the baseline to compare with. All images share camera 0, optionally replaced by `start`.
Adjusted adjust(Problem pr, const BundleAdjustOptions& o, const CameraIntrinsics* start = nullptr,
                std::optional<std::span<const std::uint8_t>> mask = std::nullopt,
                std::optional<PointConstraints> pc = std::nullopt,
                const orvane_progress::Progress& progress = {}) {
  if (start) pr.cams[0] = *start;
  const BaCameras cams = BaCameras::shared(pr.cams[0], pr.quats.size());
  BundleAdjustment out = bundle_adjust(cams, pr.quats, pr.trans, pr.points, pr.uv, pr.obs_img, pr.obs_pt,
                                       mask, pc, std::nullopt, o, progress);
  return {std::move(pr), std::move(out)};
}

BundleAdjustOptions defaults() {
  BundleAdjustOptions o;
  // The schedule is only a view, so it must point at storage that outlives the options; kDefault
  // is static.
  o.schedule = kDefault;
  return o;
}

TEST(BundleAdjust, ConvergesToExactPixelsAndReportsIndependentNorms) {
  Problem pr;
  pr.perturb_points(0.05);
  const Adjusted r = adjust(pr, defaults());
  // Taken from a fresh scene, so the norms are checked against a projection done apart from the
  // adjustment.
  const CameraIntrinsics truth = Problem().cams[0];
  for (std::size_t k = 0; k < r.pr.uv.size(); ++k) {
    ASSERT_LT(r.out.residual_norms[k], 1e-6);
    EXPECT_NEAR(r.out.residual_norms[k], r.pr.error(truth, k), 1e-12);
  }
  // Exact pixels leave almost no residual, so the estimated noise rests on its floor of about
  // 0.00012 px.
  ASSERT_TRUE(r.out.free_point_decision);
  EXPECT_TRUE(r.out.free_point_decision->decided);
  EXPECT_EQ(r.out.free_point_decision->to_direction, 0u);
  // The noise is raised to its floor: 2⁻²³ × 1000 px.
  EXPECT_DOUBLE_EQ(*r.out.free_point_decision->sigma_px, 0x1p-23 * 1000);
}

TEST(BundleAdjust, ReleasedFocalReturnsUnreleasedStays) {
  Problem pr;
  pr.perturb_points(0.01);
  // The start is 100 px short of the true focal of 1000. Released, it must come back within 1e-4;
  // held, it must return as exactly 900, hence the plain equality.
  const CameraIntrinsics start{test::CameraModel::SimplePinhole{900, 500, 400}, 1000, 800};
  BundleAdjustOptions o = defaults();
  o.opt_f = true;
  const Adjusted released = adjust(pr, o, &start);
  EXPECT_NEAR(released.out.cameras[0].model.first_parameter(), 1000.0, 1e-4);
  o.opt_f = false;
  const Adjusted held = adjust(pr, o, &start);
  EXPECT_EQ(held.out.cameras[0].model.first_parameter(), 900.0);
}

TEST(BundleAdjust, EquivalentInputsAreBitExact) {
  Problem pr(80);
  pr.perturb_points(0.03);
  const Adjusted absent = adjust(pr, defaults());
  // A mask of zeros says the same as no mask, so not even rounding may differ.
  const std::vector<std::uint8_t> zeros(pr.points.size(), 0);
  const Adjusted all_false = adjust(pr, defaults(), nullptr, std::span<const std::uint8_t>(zeros));
  EXPECT_EQ(absent.pr.points, all_false.pr.points);
  EXPECT_EQ(absent.out.residual_norms, all_false.out.residual_norms);
  // Held points come back bit for bit.
  bool held[80] = {};
  held[4] = held[9] = true;
  auto pc = PointConstraints::from_arrays(std::span<const bool>(held), std::nullopt, {}, 80, 6);
  const Adjusted h = adjust(pr, defaults(), nullptr, std::nullopt, **pc);
  EXPECT_EQ(h.pr.points[4], pr.points[4]);
  EXPECT_EQ(h.pr.points[9], pr.points[9]);
  // The empty schedule measures the input state and moves nothing.
  BundleAdjustOptions none = defaults();
  // With no rounds the kept set is empty and nothing has converged. The decision is still present,
  // but it is undecided and has no noise estimate.
  none.schedule = {};
  const Adjusted e = adjust(pr, none);
  EXPECT_EQ(e.pr.points, pr.points);
  EXPECT_EQ(e.pr.quats[2].to_wxyz_array(), pr.quats[2].to_wxyz_array());
  ASSERT_TRUE(e.out.free_point_decision);
  EXPECT_FALSE(e.out.free_point_decision->sigma_px);
  EXPECT_FALSE(e.out.free_point_decision->decided);
  EXPECT_FALSE(e.out.free_point_decision->converged);
  // The norm must be that of the perturbed points as they were handed in, measured with the
  // starting camera.
  EXPECT_EQ(e.out.residual_norms[0], pr.error(pr.cams[0], 0));
}

TEST(BundleAdjust, FarPointBecomesADirection) {
  Problem pr(60);
  // Point 0 far away along the cameras' common view: its rays are parallel within the noise.
  pr.points[0] = {0.1, 0.05, -1e7};
  std::vector<Pixel> uv;
  std::vector<std::uint32_t> img, pt;
  // Point 0 has moved, so the pixels of its old position are removed; left in, they would
  // contradict the new ones.
  for (std::size_t k = 0; k < pr.uv.size(); ++k) {
    if (pr.obs_pt[k] == 0) continue;
    uv.push_back(pr.uv[k]);
    img.push_back(pr.obs_img[k]);
    pt.push_back(pr.obs_pt[k]);
  }
  // Projects the moved point into the six views and adds a pixel wherever it is visible.
  for (std::uint32_t i = 0; i < 6; ++i) {
    const Vec3 xc = test::operator+(pr.quats[i].rotate_vector(pr.points[0]), pr.trans[i]);
    if (const auto px = pr.cams[0].ray_to_pixel(xc)) {
      uv.push_back(*px);
      img.push_back(i);
      pt.push_back(0);
    }
  }
  pr.uv = uv;
  pr.obs_img = img;
  pr.obs_pt = pt;
  // Perturbed after the pixels were made, so they remain exact for the true geometry.
  pr.perturb_points(0.01);
  const Adjusted r = adjust(pr, defaults());
  EXPECT_TRUE(r.out.point_at_infinity[0]);
  // A direction is stored at unit length, so the distance of 1e7 is gone from the result.
  EXPECT_NEAR(orvane_core_base::geometry::norm(r.pr.points[0]), 1.0, 1e-12);
  EXPECT_EQ(r.out.free_point_decision->to_direction, 1u);
}

TEST(BundleAdjust, SameBitsOnOneAndOnAllThreads) {
  Problem pr(120);
  pr.perturb_points(0.05);
  // The limit lasts only as long as the lambda's scope, so the second run is free to use the
  // default number of threads.
  Adjusted one = [&] {
    tbb::global_control c(tbb::global_control::max_allowed_parallelism, 1);
    return adjust(pr, defaults());
  }();
  const Adjusted all = adjust(pr, defaults());
  EXPECT_EQ(one.pr.points, all.pr.points);
  EXPECT_EQ(one.out.residual_norms, all.out.residual_norms);
  EXPECT_EQ(one.pr.trans, all.pr.trans);
}

TEST(BundleAdjust, DegenerateExitAndCancellation) {
  // Three points in six views give at most 18 observations, so the first round falls short of 40
  // and returns before solving.
  Problem pr(3);  // too few observations for min_obs 40
  BundleAdjustOptions o = defaults();
  o.min_obs = 40;
  const Adjusted d = adjust(pr, o);
  for (double n : d.out.residual_norms) EXPECT_EQ(n, std::numeric_limits<double>::infinity());
  EXPECT_FALSE(d.out.free_point_decision);
  Problem big(40);
  big.perturb_points(0.05);
  // The flag is raised before the start, so the loop ends before its first round does any work and
  // the points must be unchanged. Unlike the degenerate exit, a cancelled run still carries a
  // decision, left undecided.
  std::atomic<bool> flag{true};
  const Adjusted c = adjust(big, defaults(), nullptr, std::nullopt, std::nullopt,
                            orvane_progress::Progress::create(nullptr, &flag));
  EXPECT_EQ(c.pr.points, big.points);
  ASSERT_TRUE(c.out.free_point_decision);
  EXPECT_FALSE(c.out.free_point_decision->decided);
}

// Returns a plain text when nothing is thrown, so a missing stop shows up as a readable mismatch.
// Other exception types pass through and fail the test.
std::string contract_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const orvane::ContractViolation& e) {
    return e.what();
  }
  return "no stop";
}

TEST(BundleAdjust, ContractStopsNameTheFirstBreak) {
  Problem pr(10);
  // Works on a fresh copy of the scene per call, so one case can't affect the next. A count other
  // than six breaks the translation length.
  const auto run = [&](BaCameras cams, std::optional<PointConstraints> pc, std::size_t n_translations) {
    return contract_message([&] {
      Problem p = pr;
      p.trans.resize(n_translations);
      bundle_adjust(cams, p.quats, p.trans, p.points, p.uv, p.obs_img, p.obs_pt, std::nullopt, pc,
                    std::nullopt, defaults(), {});
    });
  };
  BaCameras ok = BaCameras::shared(pr.cams[0], 6);
  BaCameras empty = ok;
  empty.cameras = {};
  BaCameras short_map = ok;
  short_map.image_camera.pop_back();
  BaCameras past = ok;
  // With a single camera only index 0 is valid, so 1 is the first value past the end.
  past.image_camera[3] = 1;
  PointConstraints neg = PointConstraints::all_free(10);
  // This point also lacks a reference, but the distance is checked first and so names the break.
  neg.constrain_distance(2, std::nullopt, -1.0);
  PointConstraints noref = PointConstraints::all_free(10);
  noref.constrain_distance(1, std::nullopt, 2.5);
  PointConstraints far = PointConstraints::all_free(10);
  far.constrain_distance(1, std::uint32_t{7}, 2.5);
  PointConstraints none = PointConstraints::all_free(10);
  // An empty list is a reference that names no image, which stops with a different message than
  // having no reference at all.
  none.constrain_distance(1, std::vector<std::uint32_t>{}, 2.5);
  EXPECT_EQ(run(empty, std::nullopt, 6), "BaCameras holds no camera");
  EXPECT_EQ(run(short_map, std::nullopt, 6), "image_camera and quats length mismatch");
  EXPECT_EQ(run(past, std::nullopt, 6), "image_camera names camera 1, past the 1 cameras");
  EXPECT_EQ(run(ok, std::nullopt, 5), "translations and quats length mismatch");
  EXPECT_EQ(run(ok, neg, 6), "point 2 is ranged at a non-positive distance");
  EXPECT_EQ(run(ok, noref, 6), "point 1 is ranged at 2.5 with no reference");
  EXPECT_EQ(run(ok, far, 6), "point 1 references image 7 of 6");
  EXPECT_EQ(run(ok, none, 6), "point 1 references no image");
  EXPECT_EQ(run(ok, PointConstraints::all_free(9), 6), "point constraints and points mismatch");
}

TEST(BundleAdjust, RoundsReportTheirMessageCountsAndPhases) {
  Problem pr(40);
  pr.perturb_points(0.02);
  std::vector<std::string> seen;
  auto sink = orvane_progress::CallbackSink([&](orvane_progress::Event e) {
    if (auto* m = std::get_if<orvane_progress::Message>(&e)) seen.push_back(std::string(m->text));
    // The solver reports counts of its own, so only those labelled "round" are recorded.
    if (auto* c = std::get_if<orvane_progress::Count>(&e))
      if (c->label == "round") seen.push_back("round " + std::to_string(c->done));
    if (auto* p = std::get_if<orvane_progress::PhaseStart>(&e)) seen.push_back(std::string(p->name));
  });
  adjust(pr, defaults(), nullptr, std::nullopt, std::nullopt,
         orvane_progress::Progress::create(&sink, nullptr));
  // The opening message is followed by a phase start and a count for each of three rounds, then
  // the decision: 1 + 2 × 3 + 1 = 8 entries. Asserting the size first keeps the indexing below in
  // range.
  ASSERT_GE(seen.size(), 8u);
  EXPECT_EQ(seen[0], "3 rounds, trim 50/12/4 px");
  EXPECT_EQ(seen[1], "round");
  EXPECT_EQ(seen[2], "round 1");
  EXPECT_EQ(seen[6], "round 3");
  // rfind from position 0 tests for a prefix, which leaves the rest of the message free to vary.
  EXPECT_EQ(seen[7].rfind("free points decided at noise 0.000 px: 0 to finite, 0 to directions", 0), 0u);
}

}  // namespace
}  // namespace orvane_core::geometry::bundle_adjust
