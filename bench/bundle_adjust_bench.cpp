// bundle_adjust beside Ceres on one soft-L1 round: SIMPLE_PINHOLE views round a cloud, 1 px noise and
// 5 % outliers, the same start, Schur elimination of the points on both sides, per-axis residuals
// under a soft-L1 loss, the same −Z projection. Both final states are scored by one evaluator; Ceres
// runs DENSE_SCHUR and SPARSE_SCHUR and the faster is the anchor. Reports the time each side takes to
// the other's final cost, and says when a side stopped at its iteration cap. Without Ceres
// (bench/install_anchors) ours runs alone.
// Usage: bundle_adjust_bench [threads: 0 runs 1 and every CPU of the affinity mask] [sizes: 1 or 2]
//        [repeats of ours alone: 0 runs the comparison]

#ifdef ORVANE_BENCH_CERES
#include <ceres/ceres.h>
#include <ceres/rotation.h>
#endif
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "affinity.hpp"
#include "orvane_core/geometry/bundle_adjust/bundle_adjust.hpp"

namespace {

namespace ba = orvane_core::geometry::bundle_adjust;
using ba::Pixel;
using ba::RotQuaternion;
using ba::Vec3;
using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core::camera::intrinsics::CameraModel;

constexpr double kF = 1000, kCx = 500, kCy = 400, kScale = 1.0;
// Iteration caps: both sides' runs, and ours's longer run towards Ceres's cost.
constexpr int kCap = 100, kLongCap = 400;

struct Scene {
  std::vector<RotQuaternion> quats;
  std::vector<Vec3> trans, points;
  std::vector<Pixel> uv;
  std::vector<std::uint32_t> obs_img, obs_pt;
};

Vec3 camera_point(const RotQuaternion& q, const Vec3& t, const Vec3& x) {
  const Vec3 r = q.rotate_vector(x);
  return {r[0] + t[0], r[1] + t[1], r[2] + t[2]};
}

Scene make_scene(int n_cam, int n_pt, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::normal_distribution<double> noise(0, 1);
  Scene truth, start;
  for (int i = 0; i < n_cam; ++i) {
    const double a = 2 * M_PI * i / n_cam;
    // Looking at the origin from radius 12: camera −Z towards the centre.
    const auto q = *RotQuaternion::from_axis_angle({0, 1, 0}, -a);
    const Vec3 c{12 * std::sin(a), 0.5 * u(rng), 12 * std::cos(a)};
    const Vec3 rc = q.rotate_vector(c);
    truth.quats.push_back(q);
    truth.trans.push_back({-rc[0], -rc[1], -rc[2]});
  }
  for (int p = 0; p < n_pt; ++p) truth.points.push_back({3 * u(rng), 3 * u(rng), 3 * u(rng)});
  start = truth;
  std::uniform_int_distribution<int> pick(0, n_cam - 1);
  std::bernoulli_distribution outlier(0.05);
  for (int p = 0; p < n_pt; ++p) {
    int taken = 0;
    for (int tries = 0; tries < 64 && taken < 6; ++tries) {
      const int i = pick(rng);
      const Vec3 xc = camera_point(truth.quats[i], truth.trans[i], truth.points[p]);
      if (xc[2] > -1) continue;
      Pixel px{kCx + kF * xc[0] / -xc[2], kCy - kF * xc[1] / -xc[2]};
      if (px[0] < 0 || px[0] > 1000 || px[1] < 0 || px[1] > 800) continue;
      if (outlier(rng)) {
        px = {500 + 500 * u(rng), 400 + 400 * u(rng)};
      } else {
        px = {px[0] + noise(rng), px[1] + noise(rng)};
      }
      start.uv.push_back(px);
      start.obs_img.push_back(static_cast<std::uint32_t>(i));
      start.obs_pt.push_back(static_cast<std::uint32_t>(p));
      ++taken;
    }
  }
  for (auto& x : start.points) x = {x[0] + 0.05 * u(rng), x[1] + 0.05 * u(rng), x[2] + 0.05 * u(rng)};
  for (int i = 0; i < n_cam; ++i) {
    start.trans[i] = {start.trans[i][0] + 0.02 * u(rng), start.trans[i][1] + 0.02 * u(rng),
                      start.trans[i][2] + 0.02 * u(rng)};
    const auto dq = *RotQuaternion::from_axis_angle({u(rng), u(rng), u(rng)}, 0.002);
    start.quats[i] = dq * start.quats[i];
  }
  return start;
}

// The shared evaluator: Σ over observations and axes of s²·2(√(1 + r²/s²) − 1).
double soft_l1_cost(const Scene& s) {
  double total = 0;
  for (std::size_t k = 0; k < s.uv.size(); ++k) {
    const Vec3 xc = camera_point(s.quats[s.obs_img[k]], s.trans[s.obs_img[k]], s.points[s.obs_pt[k]]);
    const double rx = kCx + kF * xc[0] / -xc[2] - s.uv[k][0];
    const double ry = kCy - kF * xc[1] / -xc[2] - s.uv[k][1];
    for (double r : {rx, ry}) total += kScale * kScale * 2 * (std::sqrt(1 + r * r / (kScale * kScale)) - 1);
  }
  return total;
}

#ifdef ORVANE_BENCH_CERES
// One axis of one observation, so that the soft-L1 loss applies to each axis on its own, as ours does.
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
#endif

// The answer's bits, to tell bit-identical runs apart (FNV-1a).
template <class T>
void fold(std::uint64_t& h, const std::vector<T>& v) {
  const auto* b = reinterpret_cast<const unsigned char*>(v.data());
  for (std::size_t i = 0; i < v.size() * sizeof(T); ++i) h = (h ^ b[i]) * 0x100000001b3ull;
}

struct Outcome {
  double seconds;
  int iterations;
  double cost;
  std::uint64_t answer = 0;
  // Seconds from the start to the top of each iteration, then to the end.
  std::vector<double> marks;
  std::vector<RotQuaternion> quats;
  std::vector<Vec3> trans;
};

// With ORVANE_BENCH_POSES set, the poses of a run go to that file: per image w, x, y, z and the
// translation, as doubles, to compare two builds' answers.
void dump_poses(const Outcome& o) {
  const char* path = std::getenv("ORVANE_BENCH_POSES");
  if (!path) return;
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return;
  for (std::size_t i = 0; i < o.quats.size(); ++i) {
    const auto q = o.quats[i].to_wxyz_array();
    const double row[7] = {q[0], q[1], q[2], q[3], o.trans[i][0], o.trans[i][1], o.trans[i][2]};
    std::fwrite(row, sizeof row, 1, f);
  }
  std::fclose(f);
}

Outcome run_ours(Scene s, std::size_t max_iters) {
  const CameraIntrinsics cam{CameraModel::SimplePinhole{kF, kCx, kCy}, 1000, 800};
  const ba::BaCameras cams = ba::BaCameras::shared(cam, s.quats.size());
  const ba::BaSchedule round[] = {{std::numeric_limits<double>::infinity(), kScale}};
  ba::BundleAdjustOptions o;
  o.free_points_cross = false;
  o.schedule = round;
  o.max_iters = max_iters;
  o.min_track = 2;
  o.min_obs = 0;
  int iterations = 0;
  std::vector<double> marks;
  const auto t0 = std::chrono::steady_clock::now();
  auto sink = orvane_progress::CallbackSink([&](orvane_progress::Event e) {
    if (auto* c = std::get_if<orvane_progress::Count>(&e))
      if (c->label == "iteration") {
        iterations = static_cast<int>(c->done) + 1;
        marks.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
  });
  ba::bundle_adjust(cams, s.quats, s.trans, s.points, s.uv, s.obs_img, s.obs_pt, std::nullopt, std::nullopt,
                    std::nullopt, o, orvane_progress::Progress::create(&sink, nullptr));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  marks.push_back(secs);
  std::uint64_t h = 0xcbf29ce484222325ull;
  fold(h, s.quats);
  fold(h, s.trans);
  fold(h, s.points);
  return {secs, iterations, soft_l1_cost(s), h, std::move(marks), s.quats, s.trans};
}

#ifdef ORVANE_BENCH_CERES
struct CeresOutcome {
  Outcome final;
  bool capped = false;  // ended on its iteration cap, not on a convergence test
  std::vector<std::pair<double, double>> trace;  // (cumulative seconds, cost on the shared evaluator's scale)
};

CeresOutcome run_ceres(Scene s, int threads, ceres::LinearSolverType solver) {
  std::vector<std::array<double, 4>> q(s.quats.size());
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = s.quats[i].to_wxyz_array();
  ceres::Problem::Options po;
  po.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::SoftLOneLoss loss(kScale);
  ceres::Problem problem(po);
  for (std::size_t k = 0; k < s.uv.size(); ++k)
    for (int axis = 0; axis < 2; ++axis) {
      auto* cost = new ceres::AutoDiffCostFunction<AxisReprojection, 1, 4, 3, 3>(
          new AxisReprojection{s.uv[k][axis], axis});
      problem.AddResidualBlock(cost, &loss, q[s.obs_img[k]].data(), s.trans[s.obs_img[k]].data(),
                               s.points[s.obs_pt[k]].data());
    }
  for (auto& qi : q) problem.SetManifold(qi.data(), new ceres::QuaternionManifold);
  ceres::Solver::Options options;
  options.linear_solver_type = solver;
  options.max_num_iterations = kCap;
  options.num_threads = threads;
  ceres::Solver::Summary summary;
  const auto t0 = std::chrono::steady_clock::now();
  ceres::Solve(options, &problem, &summary);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (std::size_t i = 0; i < q.size(); ++i) s.quats[i] = RotQuaternion(q[i][0], q[i][1], q[i][2], q[i][3]);
  CeresOutcome out{{secs, static_cast<int>(summary.iterations.size()) - 1, soft_l1_cost(s), 0, {}, {}, {}},
                   summary.termination_type == ceres::NO_CONVERGENCE,
                   {}};
  // Ceres's cost is half of Σρ(r²), and ρ(r²) is the shared evaluator's term: twice it is the shared cost.
  for (const auto& it : summary.iterations)
    if (it.step_is_successful || it.iteration == 0)
      out.trace.push_back({it.cumulative_time_in_seconds, 2.0 * it.cost});
  return out;
}

// Seconds until ours first reached `target`, from the iteration marks of one full run: the smallest
// budget whose answer costs at most `target` (the answers of growing budgets are prefixes of one
// descent), found by bisection.
std::optional<std::pair<double, std::size_t>> ours_time_to(const Scene& s, const Outcome& full, double target) {
  if (full.cost > target) return std::nullopt;
  std::size_t lo = 0, hi = static_cast<std::size_t>(full.iterations);  // cost(lo) > target ≥ cost(hi)
  if (soft_l1_cost(s) <= target) return std::pair<double, std::size_t>{0.0, 0};
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    if (run_ours(s, mid).cost <= target)
      hi = mid;
    else
      lo = mid;
  }
  return std::pair<double, std::size_t>{full.marks[hi], hi};
}

std::optional<double> ceres_time_to(const CeresOutcome& c, double target) {
  for (const auto& [t, cost] : c.trace)
    if (cost <= target) return t;
  return std::nullopt;
}

#endif

// Ours ends on its budget when it runs every iteration of it (its convergence test could only end
// the last one at the same count, which this reading takes as the cap).
const char* cap_note(int iterations, int cap) { return iterations >= cap ? " (stopped at its iteration cap)" : ""; }

#ifdef ORVANE_BENCH_CERES

void compare(const Scene& s, int threads) {
  const CeresOutcome dense = run_ceres(s, threads, ceres::DENSE_SCHUR);
  std::printf("  ceres DENSE_SCHUR:  %.3f s, %d iterations%s, final cost %.9g\n", dense.final.seconds,
              dense.final.iterations, dense.capped ? " (stopped at its iteration cap)" : "", dense.final.cost);
  const CeresOutcome sparse = run_ceres(s, threads, ceres::SPARSE_SCHUR);
  std::printf("  ceres SPARSE_SCHUR: %.3f s, %d iterations%s, final cost %.9g\n", sparse.final.seconds,
              sparse.final.iterations, sparse.capped ? " (stopped at its iteration cap)" : "", sparse.final.cost);
  const CeresOutcome& c = dense.final.seconds <= sparse.final.seconds ? dense : sparse;
  const Outcome o = run_ours(s, kCap);
  std::printf("  ours: %.3f s, %d iterations%s, final cost %.9g (%+.4f%% of ceres), answer %016llx\n", o.seconds,
              o.iterations, cap_note(o.iterations, kCap), o.cost, 100.0 * (o.cost - c.final.cost) / c.final.cost,
              static_cast<unsigned long long>(o.answer));
  // Ceres's final cost may take ours more than kCap iterations: then the descent is followed further.
  const Outcome longer = o.cost <= c.final.cost ? o : run_ours(s, kLongCap);
  if (const auto to = ours_time_to(s, longer, c.final.cost)) {
    std::printf("  to ceres's final cost: ours %.3f s (%zu iterations), ceres %.3f s: ratio %.3f\n", to->first,
                to->second, c.final.seconds, to->first / c.final.seconds);
  } else {
    std::printf("  ours does not reach ceres's final cost in %d iterations%s (cost %.9g, %.3f s)\n",
                longer.iterations, cap_note(longer.iterations, kLongCap), longer.cost, longer.seconds);
  }
  if (const auto ct = ceres_time_to(c, o.cost))
    std::printf("  to ours's final cost: ours %.3f s, ceres %.3f s: ratio %.3f\n", o.seconds, *ct, o.seconds / *ct);
  else
    std::printf("  ceres never reaches ours's final cost in %d iterations%s\n", c.final.iterations,
                c.capped ? " (stopped at its iteration cap)" : "");
}
#else
void compare(const Scene& s, int) {
  const Outcome o = run_ours(s, kCap);
  std::printf("  ours: %.3f s, %d iterations%s, final cost %.9g, answer %016llx; Ceres not installed: no anchor run\n",
              o.seconds, o.iterations, cap_note(o.iterations, kCap), o.cost, static_cast<unsigned long long>(o.answer));
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int asked = argc > 1 ? std::atoi(argv[1]) : 0;
  const int n_sizes = argc > 2 ? std::atoi(argv[2]) : 2;
  const int alone = argc > 3 ? std::atoi(argv[3]) : 0;
  // Every CPU of the affinity mask, for both sides: a taskset run is judged on the CPUs it was given.
  const int all = static_cast<int>(orvane_bench::affinity_cpus());
  std::vector<int> counts = asked > 0 ? std::vector<int>{asked} : std::vector<int>{1, all};
  if (counts.size() == 2 && counts[1] == 1) counts.pop_back();
  const std::pair<int, int> sizes[] = {{50, 20000}, {200, 100000}};
  for (const int threads : counts) {
    tbb::global_control control(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    for (int z = 0; z < n_sizes && z < 2; ++z) {
      const auto [n_cam, n_pt] = sizes[z];
      const Scene s = make_scene(n_cam, n_pt, 7);
      std::printf("%d cameras, %d points, %zu observations, %d threads (%d CPUs in the mask), start cost %.9g\n",
                  n_cam, n_pt, s.uv.size(), threads, all, soft_l1_cost(s));
      if (alone > 0) {
        // Ours alone, repeated: the minimum and the median of the wall times.
        std::vector<double> secs;
        Outcome o{};
        for (int r = 0; r < alone; ++r) {
          o = run_ours(s, kCap);
          secs.push_back(o.seconds);
        }
        std::sort(secs.begin(), secs.end());
        std::printf("  ours: %d iterations, final cost %.17g, answer %016llx; min %.3f s, median %.3f s of %d, "
                    "%.4f s per iteration at the median\n",
                    o.iterations, o.cost, static_cast<unsigned long long>(o.answer), secs.front(),
                    secs[secs.size() / 2], alone, secs[secs.size() / 2] / std::max(1, o.iterations));
        dump_poses(o);
        continue;
      }
      compare(s, threads);
    }
  }
}
