// Bundle adjustment of a whole reconstruction beside the bare staged solver on the same gathered arrays,
// and (when Ceres is installed) beside Ceres on the same problem: 200 SIMPLE_PINHOLE images round a cloud
// of 50,000 points, 1 px noise and 5 % outliers, one soft-L1 round without a trim. Reports the share the
// gathering, the residuals before and the write-back add to the solve, and against Ceres the cost both
// minimise (the soft-L1 total of one evaluator), each side's time to the other's final cost, and when a
// side stopped at its iteration cap; the median residuals are shown beside.
// Usage: reconstruction_ba_bench [threads, 0: every CPU of the affinity mask] [repeats]
//        [iteration budget of ours, default 100] [0: skip Ceres]

#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#ifdef ORVANE_BENCH_CERES
#include <ceres/ceres.h>
#include <ceres/rotation.h>
#endif

#include "affinity.hpp"
#include "orvane_core/edit/bundle_adjust/bundle_adjust.hpp"
#include "orvane_core/geometry/bundle_adjust/bundle_adjust.hpp"

namespace {

namespace gba = orvane_core::geometry::bundle_adjust;
namespace rba = orvane_core::edit::bundle_adjust;
namespace core = orvane_core::reconstruction;
using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core::camera::intrinsics::CameraModel;
using Clock = std::chrono::steady_clock;

// Builds one synthetic scene and times three solvers on it: the whole-reconstruction call, the
// staged solver alone, and Ceres where it is compiled in. make_scene creates the perturbed start,
// state_of copies its poses and points into plain arrays for each run that needs them, and measure
// scores end states with one formula so that costs can be compared. These constants are shared by
// the scene, the solvers and the evaluator, and changing the loss scale in just one place would
// break the comparison. main alternates the first two solvers, prints medians, then searches for
// the time each side needs to match the other's cost.
constexpr double kF = 1000, kCx = 500, kCy = 400, kLoss = 1.0;
constexpr int kImages = 200, kPoints = 50000;

std::array<double, 3> camera_point(const gba::RotQuaternion& q, const std::array<double, 3>& t,
                                   const std::array<double, 3>& x) {
  // Maps world to camera as R·x + t. The camera looks along −z, so a visible point has a negative
  // third coordinate and its depth is −z.
  const auto r = q.rotate_vector(x);
  return {r[0] + t[0], r[1] + t[1], r[2] + t[2]};
}

// The reconstruction at its perturbed start.
core::ZuvoReconstruction make_scene(unsigned seed) {
  // One seeded generator drives everything, and braced lists evaluate their draws from left to
  // right, so a seed repeats its scene under the same standard library. Adding or moving a draw
  // changes all that follow.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::normal_distribution<double> noise(0, 1);
  std::bernoulli_distribution outlier(0.05);
  core::ZuvoReconstruction r;
  r.image_table.cameras.push_back(CameraIntrinsics{CameraModel::SimplePinhole{kF, kCx, kCy}, 1000, 800});
  std::vector<gba::RotQuaternion> quats;
  std::vector<std::array<double, 3>> trans;
  for (int i = 0; i < kImages; ++i) {
    const double a = 2 * M_PI * i / kImages;
    // Turns the camera to face the axis of the ring. For i = 50, a is π/2 and the centre is (12,
    // y, 0); rotating by −a takes it to (0, y, 12).
    const auto q = *gba::RotQuaternion::from_axis_angle({0, 1, 0}, -a);
    const std::array<double, 3> c{12 * std::sin(a), 0.5 * u(rng), 12 * std::cos(a)};
    const auto rc = q.rotate_vector(c);
    quats.push_back(q);
    // The centre c must map to the camera's origin, so t = −R·c. With the example above t is (0,
    // −y, −12), which puts the world origin 12 units in front of the camera.
    trans.push_back({-rc[0], -rc[1], -rc[2]});
  }
  auto& ps = r.point_set;
  std::vector<float> xy;
  std::uniform_int_distribution<int> pick(0, kImages - 1);
  for (int p = 0; p < kPoints; ++p) {
    const std::array<double, 3> x{3 * u(rng), 3 * u(rng), 3 * u(rng)};
    std::vector<std::pair<std::uint32_t, std::array<double, 2>>> seen;
    // Looks for six distinct images but gives up after 64 draws, so a point that often projects
    // outside the frame can end with fewer observations.
    for (int tries = 0; tries < 64 && seen.size() < 6; ++tries) {
      const int i = pick(rng);
      if (std::ranges::any_of(seen, [&](const auto& s) { return s.first == static_cast<std::uint32_t>(i); })) continue;
      const auto xc = camera_point(quats[i], trans[i], x);
      // Keeps the division below away from zero depth. Points lie within ±3 on each axis and
      // cameras 12 from the vertical axis, so depths here run from about 7.76 to 16.24.
      if (xc[2] > -1) continue;
      // Image y grows downwards while camera y grows upwards, hence the minus. A camera point
      // (1.2, 0.6, −12) lands at (500 + 100, 400 − 50) = (600, 350).
      std::array<double, 2> px{kCx + kF * xc[0] / -xc[2], kCy - kF * xc[1] / -xc[2]};
      if (px[0] < 0 || px[0] > 1000 || px[1] < 0 || px[1] > 800) continue;
      // An outlier is a random pixel of the frame, unrelated to the point. Noise is added after
      // the frame test, so a stored pixel may lie slightly outside 1000 × 800.
      px = outlier(rng) ? std::array<double, 2>{500 + 500 * u(rng), 400 + 400 * u(rng)}
                        : std::array<double, 2>{px[0] + noise(rng), px[1] + noise(rng)};
      seen.push_back({static_cast<std::uint32_t>(i), px});
    }
    // Images were drawn in random order; sorting makes the observations run by point and then by
    // image.
    std::ranges::sort(seen, {}, &std::pair<std::uint32_t, std::array<double, 2>>::first);
    core::Point3D point;
    // The pixels above came from the exact x, while the stored position is moved by up to 0.05 per
    // axis, about 4 px at depth 12. This offset is part of what the solvers have to undo.
    point.position_xyzw = {x[0] + 0.05 * u(rng), x[1] + 0.05 * u(rng), x[2] + 0.05 * u(rng), 1.0};
    ps.points.push_back(point);
    for (const auto& [i, px] : seen) {
      ps.observations.push_back({i, static_cast<std::uint32_t>(p)});
      // Grows in step with the observations: the pixel of observation k sits at entries 2k and 2k
      // + 1, which is how measure, run_bare and run_ceres read it.
      xy.insert(xy.end(), {static_cast<float>(px[0]), static_cast<float>(px[1])});
    }
    ps.observation_counts.push_back(static_cast<std::uint32_t>(seen.size()));
  }
  for (int i = 0; i < kImages; ++i) {
    // The translation is not turned along with the rotation, so this 0.002 rad turn acts about the
    // world origin: a point 3 units out moves 0.006, about 0.5 px at depth 12. A translation
    // offset of 0.02 makes about 1.7 px.
    const auto dq = *gba::RotQuaternion::from_axis_angle({u(rng), u(rng), u(rng)}, 0.002);
    const auto q = dq * quats[i];
    r.image_table.images.push_back(core::ZuvoImage{
        "im" + std::to_string(i) + ".jpg", 0, q.to_wxyz_array(),
        {trans[i][0] + 0.02 * u(rng), trans[i][1] + 0.02 * u(rng), trans[i][2] + 0.02 * u(rng)}});
  }
  ps.observation_source = core::EmbeddedPatches{std::vector<core::DigestBytes>(kImages),
                                                core::NdArray<float>({ps.observations.size(), 2}, xy)};
  // Has to come last, because the tables it works from were filled by hand above.
  r.rebuild_derived_fields();
  return r;
}

struct Measure {
  double median = 0;  // of the residual norms, pixels
  double cost = 0;    // Σ over observations and axes of s²·2(√(1 + r²/s²) − 1): what both sides minimise
};

// A state measured by one evaluator for every side, over every observation of r.
Measure measure(const core::ZuvoReconstruction& r, const std::vector<gba::RotQuaternion>& q,
                const std::vector<std::array<double, 3>>& t, const std::vector<std::array<double, 3>>& x) {
  const auto& ps = r.point_set;
  // std::get throws if the observations come from any other source; make_scene stores embedded
  // patches. The poses and points passed in must use the numbering of r, since its observations
  // index them directly.
  const auto& kp = std::get<core::EmbeddedPatches>(ps.observation_source).keypoints_xy.values;
  std::vector<double> norms;
  double cost = 0;
  for (std::size_t k = 0; k < ps.observations.size(); ++k) {
    const auto& o = ps.observations[k];
    const auto xc = camera_point(q[o.image_index], t[o.image_index], x[o.point_index]);
    const double rx = kCx + kF * xc[0] / -xc[2] - kp[2 * k], ry = kCy - kF * xc[1] / -xc[2] - kp[2 * k + 1];
    norms.push_back(std::hypot(rx, ry));
    // Each axis is charged on its own. With a scale of 1, an error of 1 px costs 2(√2 − 1) = 0.83
    // and one of 10 px costs 18.1, not 100, so outliers pull only weakly.
    for (const double e : {rx, ry}) cost += kLoss * kLoss * 2 * (std::sqrt(1 + e * e / (kLoss * kLoss)) - 1);
  }
  // Only the middle element has to be in place, so a full sort is not needed. For an even count
  // this takes the upper of the two middle values; the list must not be empty.
  std::ranges::nth_element(norms, norms.begin() + norms.size() / 2);
  return {norms[norms.size() / 2], cost};
}

struct State {
  std::vector<gba::RotQuaternion> q;
  std::vector<std::array<double, 3>> t, x;
};

State state_of(const core::ZuvoReconstruction& r) {
  State s;
  for (const auto& im : r.image_table.images) {
    const auto& w = im.quaternion_wxyz;
    s.q.emplace_back(w[0], w[1], w[2], w[3]);
    s.t.push_back(im.translation_xyz);
  }
  // Drops w without dividing by it, which is right while w is 1, as make_scene writes it.
  for (const auto& p : r.point_set.points) s.x.push_back({p.position_xyzw[0], p.position_xyzw[1], p.position_xyzw[2]});
  return s;
}

struct Ours {
  double seconds = 0;
  std::map<std::string, double> phases;
  Measure at_end;
  int iterations = 0;
  std::size_t deleted = 0;
};

Ours run_ours(const core::ZuvoReconstruction& r, std::size_t max_iters) {
  rba::BundleAdjustOptions o;
  // A single round whose infinite threshold trims no observation, so the cost covers the same
  // residuals from start to end. run_bare and run_ceres must use the same loss scale for their
  // times and costs to be comparable.
  o.schedule = {{std::numeric_limits<double>::infinity(), kLoss}};
  o.max_iters = max_iters;
  // Points with few observations stay in. A deletion would renumber the points, and the run ends
  // with an error further down if one occurs.
  o.min_obs = 0;
  o.free_points_cross = false;
  Ours out;
  std::mutex m;
  auto sink = orvane_progress::CallbackSink([&](orvane_progress::Event e) {
    // Only outermost phases are added up, since a nested phase already lies within its parent's
    // time. The lock keeps the map whole should events arrive from several threads.
    if (auto* end = std::get_if<orvane_progress::PhaseEnd>(&e); end && end->depth == 0) {
      std::lock_guard lock(m);
      out.phases[std::string(end->name)] += std::chrono::duration<double>(end->elapsed).count();
    }
    if (auto* c = std::get_if<orvane_progress::Count>(&e); c && c->label == "iteration") {
      std::lock_guard lock(m);
      // The last report wins. The count is taken as zero-based, so a final value of 99 is recorded
      // as 100 iterations, which main compares with the budget.
      out.iterations = static_cast<int>(c->done) + 1;
    }
  });
  const auto t0 = Clock::now();
  auto got = rba::bundle_adjust(r, o, orvane_progress::Progress::create(&sink, nullptr));
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!got) {
    std::printf("refused: %s\n", got.error().message().c_str());
    std::exit(1);
  }
  out.deleted = got->second.points_deleted;
  if (out.deleted != 0) {
    // The evaluator reads the input's point numbering.
    std::printf("the adjustment deleted %zu points: no common measure\n", out.deleted);
    std::exit(1);
  }
  const State s = state_of(got->first);
  out.at_end = measure(r, s.q, s.t, s.x);
  return out;
}

// The staged solver alone on the arrays the call gathers.
double run_bare(const core::ZuvoReconstruction& r, std::size_t max_iters) {
  // A fresh copy for each call, so that every repeat begins at the same perturbed start.
  State s = state_of(r);
  const auto& ps = r.point_set;
  const auto& kp = std::get<core::EmbeddedPatches>(ps.observation_source).keypoints_xy.values;
  std::vector<gba::Pixel> uv;
  std::vector<std::uint32_t> img, pt;
  for (std::size_t k = 0; k < ps.observations.size(); ++k) {
    uv.push_back({kp[2 * k], kp[2 * k + 1]});
    img.push_back(ps.observations[k].image_index);
    pt.push_back(ps.observations[k].point_index);
  }
  const std::vector<std::uint8_t> at_inf(s.x.size(), 0);
  const gba::BaSchedule round[] = {{std::numeric_limits<double>::infinity(), kLoss}};
  gba::BundleAdjustOptions o;
  o.free_points_cross = false;
  o.opt_f = o.opt_k1 = o.opt_bspline = true;
  o.schedule = round;
  o.max_iters = max_iters;
  o.min_obs = 0;
  const std::vector<gba::CameraRelease> releases(1);
  gba::BaCameras cams;
  cams.image_camera.assign(s.q.size(), 0);
  cams.cameras = r.image_table.cameras;
  // The span only views the vector, which therefore has to live until the solver returns.
  cams.releases = std::span<const gba::CameraRelease>(releases);
  // The clock starts after the arrays are gathered; run_ours times its gathering as part of the
  // call, and that difference is what main reports.
  const auto t0 = Clock::now();
  gba::bundle_adjust(cams, s.q, s.t, s.x, uv, img, pt, std::span<const std::uint8_t>(at_inf), std::nullopt,
                     std::nullopt, o, orvane_progress::Progress::none());
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

#ifdef ORVANE_BENCH_CERES
// One residual per axis makes Ceres apply the loss to x and y separately, as measure does. For an
// error of (3, 4) that costs 4.32 + 6.25 = 10.57, whereas a joint two-dimensional residual would
// cost 8.20 and define another problem.
struct AxisReprojection {
  double observed;
  int axis;
  template <class T>
  bool operator()(const T* q, const T* t, const T* x, T* r) const {
    T p[3];
    ceres::QuaternionRotatePoint(q, x, p);
    p[0] += t[0];
    p[1] += t[1];
    p[2] += t[2];
    r[0] = axis == 0 ? T(kCx) + T(kF) * p[0] / -p[2] - T(observed) : T(kCy) - T(kF) * p[1] / -p[2] - T(observed);
    return true;
  }
};

struct CeresRun {
  double seconds = 0;
  Measure at_end;
  int iterations = 0;
  bool capped = false;
  std::vector<std::pair<double, double>> trace;  // (cumulative seconds, cost on the evaluator's scale)
};

CeresRun run_ceres(const core::ZuvoReconstruction& r, int threads, ceres::LinearSolverType solver) {
  State s = state_of(r);
  // Ceres works on raw doubles in w, x, y, z order and keeps the address of each block, so these
  // vectors must not be resized before the solve ends.
  std::vector<std::array<double, 4>> q(s.q.size());
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = s.q[i].to_wxyz_array();
  const auto& ps = r.point_set;
  const auto& kp = std::get<core::EmbeddedPatches>(ps.observation_source).keypoints_xy.values;
  ceres::Problem::Options po;
  // All blocks share one loss object on the stack. By default the problem would delete it, so
  // ownership is refused here, and the loss is declared before the problem in order to outlive it.
  po.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::SoftLOneLoss loss(kLoss);
  ceres::Problem problem(po);
  for (std::size_t k = 0; k < ps.observations.size(); ++k) {
    const auto& o = ps.observations[k];
    for (int axis = 0; axis < 2; ++axis)
      problem.AddResidualBlock(
          new ceres::AutoDiffCostFunction<AxisReprojection, 1, 4, 3, 3>(new AxisReprojection{kp[2 * k + axis], axis}),
          &loss, q[o.image_index].data(), s.t[o.image_index].data(), s.x[o.point_index].data());
  }
  // Restricts steps to the three directions that keep a quaternion at unit length, instead of
  // letting all four numbers move freely. The problem owns and deletes these manifolds.
  for (auto& qi : q) problem.SetManifold(qi.data(), new ceres::QuaternionManifold);
  ceres::Solver::Options options;
  options.linear_solver_type = solver;
  // Fixed at 100, whatever iteration budget the command line gives the other solvers.
  options.max_num_iterations = 100;
  options.num_threads = threads;
  ceres::Solver::Summary summary;
  const auto t0 = Clock::now();
  ceres::Solve(options, &problem, &summary);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Rotations were solved in the separate array and must be copied back before measuring;
  // translations and points were updated in place.
  for (std::size_t i = 0; i < q.size(); ++i) s.q[i] = gba::RotQuaternion(q[i][0], q[i][1], q[i][2], q[i][3]);
  // The summary also lists iteration 0, the evaluation of the start, hence the −1.
  CeresRun out{secs, measure(r, s.q, s.t, s.x), static_cast<int>(summary.iterations.size()) - 1,
               summary.termination_type == ceres::NO_CONVERGENCE, {}};
  // Ceres's cost is half of Σρ(r²), and ρ(r²) is the evaluator's term: twice it is the evaluator's cost.
  for (const auto& it : summary.iterations)
    if (it.step_is_successful || it.iteration == 0) out.trace.push_back({it.cumulative_time_in_seconds, 2.0 * it.cost});
  return out;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each result as soon as it is printed, even when the output goes to a pipe
  // or file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int asked = argc > 1 ? std::atoi(argv[1]) : 1;
  const int threads = asked > 0 ? asked : static_cast<int>(orvane_bench::affinity_cpus());
  // At least one repeat, since the medians below need a value to pick.
  const int repeats = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
  const std::size_t budget = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : 100;
  const bool anchor = argc > 4 ? std::atoi(argv[4]) != 0 : true;
  // Caps TBB's threads for as long as this object lives, so it must stay in scope for all runs.
  // Ceres gets its thread count separately.
  tbb::global_control control(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  const core::ZuvoReconstruction r = make_scene(7);
  {
    const State s = state_of(r);
    std::printf("%d images, %d points, %zu observations, %d threads; start median %.4f px\n", kImages, kPoints,
                r.observation_count(), threads, measure(r, s.q, s.t, s.x).median);
  }
  std::vector<double> whole, solve, bare, over;
  Ours last;
  // Alternating which side runs first, so that neither always meets a warmer machine.
  for (int k = 0; k < repeats; ++k) {
    if (k % 2 == 1) bare.push_back(run_bare(r, budget));
    last = run_ours(r, budget);
    whole.push_back(last.seconds);
    // Phases are looked up by name, and a name that was never reported reads as 0.
    solve.push_back(last.phases["solve"]);
    // Subtracted within each run and only then reduced to a median; the difference of two medians
    // could mix different runs.
    over.push_back(last.seconds - last.phases["solve"]);
    if (k % 2 == 0) bare.push_back(run_bare(r, budget));
  }
  // Takes a copy, so sorting leaves the recorded order alone. With four repeats it picks the third
  // smallest.
  const auto median = [](std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
  };
  std::printf("  ours, whole call: median %.3f s of %d (gather %.3f, residuals before %.3f, solve %.3f, write back %.3f)\n",
              median(whole), repeats, last.phases["gather arrays"], last.phases["residuals before"],
              last.phases["solve"], last.phases["write back"]);
  std::printf("  bare staged solver on the same arrays: median %.3f s\n", median(bare));
  std::printf("  outside the solve: %.3f s, %.1f %% of the solve phase; whole call / bare solver %.3f\n",
              median(over), 100.0 * median(over) / median(solve), median(whole) / median(bare));
  const char* capped = " (stopped at its iteration cap)";
  std::printf("  ours: %d iterations%s, final cost %.9g, median residual %.4f px\n", last.iterations,
              last.iterations >= static_cast<int>(budget) ? capped : "", last.at_end.cost, last.at_end.median);
#ifdef ORVANE_BENCH_CERES
  if (!anchor) return 0;
  const auto dense = run_ceres(r, threads, ceres::DENSE_SCHUR);
  std::printf("  ceres DENSE_SCHUR:  %.3f s, %d iterations%s, final cost %.9g, median residual %.4f px\n",
              dense.seconds, dense.iterations, dense.capped ? capped : "", dense.at_end.cost, dense.at_end.median);
  const auto sparse = run_ceres(r, threads, ceres::SPARSE_SCHUR);
  std::printf("  ceres SPARSE_SCHUR: %.3f s, %d iterations%s, final cost %.9g, median residual %.4f px\n",
              sparse.seconds, sparse.iterations, sparse.capped ? capped : "", sparse.at_end.cost, sparse.at_end.median);
  // The faster of the two Ceres solvers serves as the reference from here on.
  const CeresRun& c = dense.seconds <= sparse.seconds ? dense : sparse;
  std::printf("  whole call at %zu iterations / ceres: %.3f (cost ours %.9g, ceres %.9g, %+.4f%%)\n", budget,
              median(whole) / c.seconds, last.at_end.cost, c.at_end.cost,
              100.0 * (last.at_end.cost - c.at_end.cost) / c.at_end.cost);
  // The smallest budget, in steps of 25 iterations, whose answer costs at most Ceres's final cost.
  if (last.at_end.cost <= c.at_end.cost) {
    // With a budget of 100 the bounds are 0 and 4: first 50 iterations are tried, then 25 or 75,
    // so two extra runs settle it. The bisection relies on the cost not rising as the budget
    // grows.
    std::size_t lo = 0, hi = (budget + 24) / 25;  // cost(25·lo) > ceres ≥ cost(25·hi)
    Ours at_hi = last;
    while (hi - lo > 1) {
      const std::size_t mid = (lo + hi) / 2;
      const Ours o = run_ours(r, 25 * mid);
      if (o.at_end.cost <= c.at_end.cost) {
        hi = mid;
        // Keeps the run that belongs to hi, so its time and cost can be printed without solving
        // again.
        at_hi = o;
      } else {
        lo = mid;
      }
    }
    std::printf("  to ceres's final cost: ours %zu iterations, %.3f s (cost %.9g), ceres %.3f s: ratio %.3f\n",
                25 * hi, at_hi.seconds, at_hi.at_end.cost, c.seconds, at_hi.seconds / c.seconds);
  } else {
    std::printf("  ours does not reach ceres's final cost in %zu iterations%s\n", budget,
                last.iterations >= static_cast<int>(budget) ? capped : "");
  }
  // The trace holds the start and the accepted steps in time order, so the first entry at or below
  // our cost gives the moment Ceres caught up.
  const auto reached = std::ranges::find_if(c.trace, [&](const auto& p) { return p.second <= last.at_end.cost; });
  if (reached != c.trace.end())
    std::printf("  to ours's final cost: ours %.3f s, ceres %.3f s: ratio %.3f\n", median(whole), reached->first,
                median(whole) / reached->first);
  else
    std::printf("  ceres never reaches ours's final cost in %d iterations%s\n", c.iterations, c.capped ? capped : "");
#else
  (void)anchor;
  std::printf("  Ceres not installed: no anchor run\n");
#endif
}
