// grow_reconstruction on synthetic arcs of SIMPLE_PINHOLE cameras looking at a point box: 0.5 px
// Gaussian noise, 10 % of the observations random pixels, grown from a seed pair. Reports wall and
// process CPU time, the time spent inside bundle_adjust (every call growth makes, counted through a
// link-time wrapper), and the pose errors after the best similarity onto the truth. `finish` times the
// finishing adjustment (from its focal-releasing bundle_adjust call to the answer) on the dense arc of the
// Python growth tests' make_scene at 120, 200 and 400 cameras, grown with the focal 3.75 % short.
// Usage: growth_bench [threads (0: all)] [scenes: tiny, small, large, both or finish] [repeats]

#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "orvane_core/geometry/bundle_adjust/bundle_adjust.hpp"
#include "orvane_core/geometry/reconstruction_growth/reconstruction_growth.hpp"
#include "orvane_core/geometry/reconstruction_growth/growth_scene.hpp"
#include "orvane_core/geometry/test_scene.hpp"

namespace ba = orvane_core::geometry::bundle_adjust;
namespace rg = orvane_core::geometry::reconstruction_growth;
using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core::camera::intrinsics::CameraModel;
using orvane_core::geometry::CameraPose;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;
using rg::Pixel;
using namespace orvane_core_base::geometry::vec_ops;

// Time inside bundle_adjust: the bench links with --wrap on its symbol, so every call growth makes
// passes through here.
namespace {
double g_ba_seconds = 0.0;
std::size_t g_ba_calls = 0;
// When the first adjustment that releases the focal, the finish's, began; none before it.
std::optional<std::chrono::steady_clock::time_point> g_finish_start;
}  // namespace

#define BA_ARGS                                                                                             \
  const ba::BaCameras &cameras, std::span<RotQuaternion> quats, std::span<Vec3> translations,               \
      std::span<Vec3> points, std::span<const ba::Pixel> uv, std::span<const std::uint32_t> obs_img,        \
      std::span<const std::uint32_t> obs_pt, std::optional<std::span<const std::uint8_t>> point_at_infinity, \
      const std::optional<ba::PointConstraints>&point_constraints,                                          \
      std::optional<std::span<const std::uint8_t>> protected_obs, const ba::BundleAdjustOptions &options,    \
      const orvane_progress::Progress &progress
#define BA_PASS \
  cameras, quats, translations, points, uv, obs_img, obs_pt, point_at_infinity, point_constraints, protected_obs, \
      options, progress

extern ba::BundleAdjustment real_bundle_adjust(BA_ARGS) __asm__(ORVANE_BENCH_REAL_BA);
extern ba::BundleAdjustment wrapped_bundle_adjust(BA_ARGS) __asm__(ORVANE_BENCH_WRAP_BA);

ba::BundleAdjustment wrapped_bundle_adjust(BA_ARGS) {
  const auto t0 = std::chrono::steady_clock::now();
  if (options.opt_f && !g_finish_start) g_finish_start = t0;
  ba::BundleAdjustment r = real_bundle_adjust(BA_PASS);
  g_ba_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ++g_ba_calls;
  return r;
}

namespace {

const CameraIntrinsics kCamera{CameraModel::SimplePinhole{800, 500, 400}, 1000, 800};

// The growth tests' scene on an arc of `arc_deg` degrees.
using Scene = orvane_core::geometry::test::GrowthScene;

Scene make_scene(std::size_t n_cameras, std::size_t n_points, double arc_deg, double reach, std::uint64_t seed) {
  return orvane_core::geometry::test::growth_scene(n_cameras, n_points, arc_deg, reach, seed, kCamera);
}

// The Python growth tests' make_scene: a 70° arc of radius 6 (heights within ±0.3) round a ±2 point box,
// every point seen by every camera, 0.5 px noise, 5 % of the observations random pixels.
Scene dense_arc(std::size_t n_cameras, std::size_t n_points, std::uint64_t seed) {
  orvane_core::geometry::test::Stream s(seed);
  Scene sc;
  for (std::size_t j = 0; j < n_cameras; ++j) {
    const double a = (-35.0 + 70.0 * static_cast<double>(j) / static_cast<double>(n_cameras - 1)) * std::numbers::pi / 180.0;
    sc.poses.push_back(orvane_core::geometry::test::look_at_origin({6.0 * std::sin(a), s.uniform(-0.3, 0.3),
                                                                    6.0 * std::cos(a)}));
  }
  for (std::size_t p = 0; p < n_points; ++p) {
    sc.points.push_back({s.uniform(-2, 2), s.uniform(-2, 2), s.uniform(-2, 2)});
    for (std::size_t j = 0; j < n_cameras; ++j) {
      const auto& pose = sc.poses[j];
      const auto seen = *kCamera.ray_to_pixel(pose.rotation.rotate_vector(sc.points[p]) + pose.translation);
      sc.observe(p, j, orvane_core::geometry::test::observed_pixel(seen, s, 0.05, 1000, 800));
    }
  }
  return sc;
}

using orvane_core::geometry::test::pose_errors;
using orvane_core::geometry::test::PoseErrors;

// FNV-1a over the bytes of the answer, to tell bit-identical runs apart.
template <class T>
void fold(std::uint64_t& h, const std::vector<T>& v) {
  const auto* b = reinterpret_cast<const unsigned char*>(v.data());
  for (std::size_t i = 0; i < v.size() * sizeof(T); ++i) h = (h ^ b[i]) * 0x100000001b3ull;
}

std::uint64_t answer_hash(const rg::ReconstructionGrowth& g) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  fold(h, g.quaternions_wxyz);
  fold(h, g.translations);
  fold(h, g.posed);
  fold(h, g.points);
  fold(h, g.point_at_infinity);
  fold(h, g.residual_norms);
  fold(h, std::vector<double>{g.focal});
  return h;
}

// With ORVANE_BENCH_POSES set, each run's poses go to that file with the run's name and focal appended:
// per image its posed flag, w, x, y, z and the translation, as doubles, to compare two builds' answers.
void dump_poses(const char* name, double focal, const rg::ReconstructionGrowth& g) {
  const char* base = std::getenv("ORVANE_BENCH_POSES");
  if (!base) return;
  std::string path = std::string(base) + "." + name + "." + std::to_string(static_cast<int>(focal));
  for (char& ch : path)
    if (ch == ' ') ch = '_';
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  for (std::size_t i = 0; i < g.posed.size(); ++i) {
    const double row[8] = {static_cast<double>(g.posed[i]), g.quaternions_wxyz[i][0], g.quaternions_wxyz[i][1],
                           g.quaternions_wxyz[i][2], g.quaternions_wxyz[i][3], g.translations[i][0],
                           g.translations[i][1], g.translations[i][2]};
    std::fwrite(row, sizeof row, 1, f);
  }
  std::fclose(f);
}

// The soft-L1 total at a 1-pixel scale of the measurable residual norms: the final cost of a run.
double final_cost(const rg::ReconstructionGrowth& g) {
  double sum = 0.0;
  for (const double r : g.residual_norms)
    if (std::isfinite(r)) sum += 2.0 * (std::sqrt(1.0 + r * r) - 1.0);
  return sum;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

void run(const char* name, const Scene& sc, std::uint32_t seed_a, std::uint32_t seed_b, double focal,
         int repeats) {
  const CameraIntrinsics camera{CameraModel::SimplePinhole{focal, 500, 400}, 1000, 800};
  std::vector<std::array<double, 4>> q;
  std::vector<Vec3> t;
  const std::vector<std::uint32_t> seeds{seed_a, seed_b};
  for (const std::uint32_t i : seeds) {
    q.push_back(sc.poses[i].rotation.to_wxyz_array());
    t.push_back(sc.poses[i].translation);
  }
  for (int r = 0; r < repeats; ++r) {
    g_ba_seconds = 0.0;
    g_ba_calls = 0;
    g_finish_start.reset();
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const rg::ReconstructionGrowth g =
        rg::grow_reconstruction(sc.clusters, sc.images, sc.pixels, camera, q, t, seeds, {});
    const auto t1 = std::chrono::steady_clock::now();
    const double wall = std::chrono::duration<double>(t1 - t0).count();
    const double finish = g_finish_start ? std::chrono::duration<double>(t1 - *g_finish_start).count() : 0.0;
    const double cpu = cpu_seconds() - c0;
    const auto posed = std::count(g.posed.begin(), g.posed.end(), std::uint8_t{1});
    const PoseErrors e = pose_errors(sc, g);
    std::printf(
        "%s, focal %.0f: wall %.3f s (finish %.3f s), cpu %.3f s, bundle_adjust %.3f s in %zu calls; posed "
        "%ld/%zu, max rotation %.4f deg, max centre %.5f of the spread, focal %.3f, cost %.12g, answer %016llx\n",
        name, focal, wall, finish, cpu, g_ba_seconds, g_ba_calls, static_cast<long>(posed), sc.poses.size(),
        e.max_rotation_deg, e.max_centre, g.focal, final_cost(g), static_cast<unsigned long long>(answer_hash(g)));
    dump_poses(name, focal, g);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int threads = argc > 1 ? std::atoi(argv[1]) : 0;
  const std::string which = argc > 2 ? argv[2] : "both";
  const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  const std::size_t parallelism =
      threads > 0 ? static_cast<std::size_t>(threads) : static_cast<std::size_t>(tbb::info::default_concurrency());
  tbb::global_control control(tbb::global_control::max_allowed_parallelism, parallelism);
  std::printf("%zu threads\n", parallelism);
  if (which == "tiny") {
    // Small enough for a run under callgrind.
    const Scene sc = make_scene(20, 1000, 57.0, 6.0, 13);
    std::printf("20 cameras, 1000 points, %zu observations\n", sc.pixels.size());
    run("20 x 1000", sc, 9, 11, 800.0, repeats);
  }
  if (which == "small" || which == "both") {
    // The end-to-end scene of the growth tests: a 120° arc, 3° between cameras.
    const Scene sc = make_scene(40, 4000, 120.0, 6.0, 11);
    std::printf("40 cameras, 4000 points, %zu observations\n", sc.pixels.size());
    run("40 x 4000", sc, 19, 21, 800.0, repeats);
    run("40 x 4000", sc, 19, 21, 824.0, repeats);
  }
  if (which == "large" || which == "both") {
    // The same spacing over a 297° arc.
    const Scene sc = make_scene(100, 20000, 297.0, 6.0, 12);
    std::printf("100 cameras, 20000 points, %zu observations\n", sc.pixels.size());
    run("100 x 20000", sc, 49, 51, 800.0, repeats);
  }
  if (which == "finish") {
    for (const std::size_t n : {120, 200, 400}) {
      const Scene sc = dense_arc(n, 400, 1);
      std::printf("%zu cameras, 400 points, %zu observations\n", n, sc.pixels.size());
      const auto a = static_cast<std::uint32_t>(n / 2 - n / 16), b = static_cast<std::uint32_t>(n / 2 + n / 16);
      run((std::to_string(n) + " x 400").c_str(), sc, a, b, 770.0, repeats);
    }
  }
}
