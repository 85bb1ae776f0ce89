// The photometric normal refinement and view selection of a patch cloud beside an OpenCV search:
// - the scene: a textured plane seen by 8 pinhole cameras (320 × 240, focal 300, 4 units away, 25° off the
//   normal), 200 patches of half extent 0.12 on a 20 × 10 grid of the plane, each starting from the true
//   normal tilted 15° in a direction of its own;
// - refine_patch_cloud_normals over all 8 views at R = 24 with the default options (robust objective,
//   fronto cache, 3 levels of 7 × 7 tilts over ±25°), and select_patch_cloud_views with a track of 3 views
//   per patch and the other 5 as candidates, each on one thread (argument 1) and on all (argument 0);
// - the anchor: the same coarse-to-fine search (same seeds, levels, grids and ranges, the centre first and
//   strict improvements only), where each hypothesis is scored by cv::remap (bilinear, f32) of every view
//   that sees the whole grid onto the R × R grid of the candidate patch and cv::matchTemplate
//   (TM_CCOEFF_NORMED) of every view pair, averaged; one thread or all (TBB over the patches, OpenCV's own
//   threads off).
// Every run reports patches per second ("patches_per_s") and, for the refinements, the mean angle between
// the found and the true normal in degrees ("mean_err_deg").

#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

#ifdef ORVANE_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "orvane_core/patch/normal_refine/parameterization.hpp"
#include "orvane_core/patch/normal_refine/refine_cloud_normals.hpp"
#include "orvane_core/patch/synthetic_scene_test_support.hpp"
#include "orvane_core/patch/view_selection/select_cloud_views.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace {

namespace nr = orvane_core::patch::normal_refine;
namespace vs = orvane_core::patch::view_selection;
using orvane_core::patch::cloud::OrientedPatch;
using orvane_core::patch::cloud::PatchCloud;
using orvane_core_base::geometry::Vec3;
using namespace orvane_core_base::geometry::vec_ops;

constexpr std::uint32_t kResolution = 24;
constexpr std::size_t kViews = 8;

double angle_deg(const Vec3& a, const Vec3& b) {
  const double c = orvane_core_base::geometry::dot(a, b) /
                   (orvane_core_base::geometry::norm(a) * orvane_core_base::geometry::norm(b));
  return std::acos(std::fmin(1.0, std::fmax(-1.0, c))) * 180.0 / std::numbers::pi;
}

struct Fixture {
  orvane_core::patch::test_scene::PlaneScene scene;
  std::vector<nr::ProjectedImage> views;
  PatchCloud cloud;  // the seeds
  std::vector<std::vector<std::uint32_t>> all_views, tracks;
#ifdef ORVANE_BENCH_OPENCV
  std::vector<cv::Mat> images;  // level 0 of every view as f32, 3 channels
#endif

  static orvane_core::patch::test_scene::PlaneSceneOptions options() {
    orvane_core::patch::test_scene::PlaneSceneOptions o;
    o.cameras = kViews;
    o.width = 320;
    o.height = 240;
    o.focal = 300.0;
    o.distance = 4.0;
    o.frequency = 2.0;
    return o;
  }

  Fixture() : scene(options()), views(scene.views()) {
    orvane_core_base::numeric::SplitMix64 rng(7);
    const double tilt = 15.0 * std::numbers::pi / 180.0;
    for (int i = 0; i < 200; ++i) {
      const double a = -0.95 + 0.1 * (i % 20), b = -0.45 + 0.1 * (i / 20);
      OrientedPatch p = scene.patch(0.12, a, b);
      const double phi = 2.0 * std::numbers::pi * static_cast<double>(rng.next() >> 11) / 9007199254740992.0;
      const Vec3 seed = std::cos(tilt) * scene.normal() +
                        std::sin(tilt) * (std::cos(phi) * scene.u_axis() + std::sin(phi) * scene.v_axis());
      cloud.patches.push_back(nr::candidate_patch(p, seed));
      cloud.point_indexes.push_back(static_cast<std::uint32_t>(i));
      all_views.push_back({0, 1, 2, 3, 4, 5, 6, 7});
      const auto first = static_cast<std::uint32_t>(i % kViews);
      tracks.push_back({first, static_cast<std::uint32_t>((first + 3) % kViews),
                        static_cast<std::uint32_t>((first + 5) % kViews)});
    }
#ifdef ORVANE_BENCH_OPENCV
    for (const auto& pyramid : scene.pyramids()) {
      const auto& level = pyramid[0];
      const cv::Mat bytes(static_cast<int>(level.height()), static_cast<int>(level.width()), CV_8UC3,
                          const_cast<std::uint8_t*>(level.bytes().data()));
      cv::Mat f;
      bytes.convertTo(f, CV_32FC3);
      images.push_back(f);
    }
#endif
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

template <class F>
void in_arena(std::int64_t threads, F&& f) {
  if (threads > 0)
    tbb::task_arena(static_cast<int>(threads)).execute(f);
  else
    f();
}

void BM_RefinePatchCloudNormals(benchmark::State& state) {
  const Fixture& fx = fixture();
  const nr::NormalRefineParams params;
  double error = 0.0;
  for (auto _ : state) {
    PatchCloud cloud = fx.cloud;
    std::vector<nr::NormalRefineResult> results;
    in_arena(state.range(0), [&] {
      results = nr::refine_patch_cloud_normals(cloud, fx.views, fx.all_views, kResolution, params);
    });
    benchmark::DoNotOptimize(results.data());
    error = 0.0;
    for (const auto& p : cloud.patches) error += angle_deg(p.normal(), fx.scene.normal());
    error /= static_cast<double>(cloud.patches.size());
  }
  state.counters["patches_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * fx.cloud.patches.size()), benchmark::Counter::kIsRate);
  state.counters["mean_err_deg"] = error;
}

void BM_SelectPatchCloudViews(benchmark::State& state) {
  const Fixture& fx = fixture();
  const vs::ViewSelectionParams params;
  std::size_t admitted = 0;
  for (auto _ : state) {
    std::vector<vs::ViewSelection> results;
    in_arena(state.range(0), [&] {
      results = vs::select_patch_cloud_views(fx.cloud, fx.views, fx.tracks, std::nullopt, params);
    });
    benchmark::DoNotOptimize(results.data());
    admitted = 0;
    for (const auto& r : results) admitted += r.admitted.size();
  }
  state.counters["patches_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * fx.cloud.patches.size()), benchmark::Counter::kIsRate);
  state.counters["mean_views"] = static_cast<double>(admitted) / static_cast<double>(fx.cloud.patches.size());
}

#ifdef ORVANE_BENCH_OPENCV
// The anchor's objective of one hypothesis: the mean TM_CCOEFF_NORMED of every pair of the views that see
// the whole R × R grid of the candidate patch; none with fewer than two.
std::optional<double> opencv_score(const Fixture& fx, const OrientedPatch& patch, cv::Mat& map_x,
                                   cv::Mat& map_y, std::vector<cv::Mat>& tiles, cv::Mat& result) {
  std::size_t used = 0;
  for (std::size_t v = 0; v < kViews; ++v) {
    const auto& view = fx.views[v];
    if (!patch.is_front_facing(view.cam_from_world)) continue;
    const double w = view.camera.width, h = view.camera.height;
    bool inside = true;
    for (std::uint32_t r = 0; r < kResolution && inside; ++r)
      for (std::uint32_t c = 0; c < kResolution; ++c) {
        const double s = 2.0 * (c + 0.5) / kResolution - 1.0, t = 2.0 * (r + 0.5) / kResolution - 1.0;
        const Vec3 x = patch.center + (s * patch.half_extent[0]) * patch.u_axis +
                       (t * patch.half_extent[1]) * patch.v_axis;
        const auto px = view.camera.project_homogeneous(view.cam_from_world, x, 1.0);
        // OpenCV puts pixel centres at whole coordinates.
        const double mx = px ? (*px)[0] - 0.5 : -1.0, my = px ? (*px)[1] - 0.5 : -1.0;
        if (!(mx >= 0.0 && my >= 0.0 && mx <= w - 1.0 && my <= h - 1.0)) {
          inside = false;
          break;
        }
        map_x.at<float>(static_cast<int>(r), static_cast<int>(c)) = static_cast<float>(mx);
        map_y.at<float>(static_cast<int>(r), static_cast<int>(c)) = static_cast<float>(my);
      }
    if (!inside) continue;
    cv::remap(fx.images[v], tiles[used], map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    ++used;
  }
  if (used < 2) return std::nullopt;
  double sum = 0.0;
  std::size_t pairs = 0;
  for (std::size_t a = 0; a < used; ++a)
    for (std::size_t b = a + 1; b < used; ++b) {
      cv::matchTemplate(tiles[a], tiles[b], result, cv::TM_CCOEFF_NORMED);
      const double z = result.at<float>(0, 0);
      if (!std::isfinite(z)) continue;
      sum += z;
      ++pairs;
    }
  if (pairs == 0) return std::nullopt;
  return sum / static_cast<double>(pairs);
}

// Our search's schedule with the anchor's objective.
Vec3 opencv_refine(const Fixture& fx, const OrientedPatch& seed_patch, const nr::NormalRefineParams& params) {
  cv::Mat map_x(kResolution, kResolution, CV_32F), map_y(kResolution, kResolution, CV_32F), result;
  std::vector<cv::Mat> tiles(kViews);
  Vec3 c = seed_patch.normal();
  double h = params.angular_range_deg * std::numbers::pi / 180.0;
  const std::uint32_t steps = params.init_steps, levels = params.refine_levels;
  const double span = static_cast<double>(steps - 1);
  for (std::uint32_t level = 0; level < levels; ++level) {
    const auto [t1, t2] = nr::tangent_basis(c);
    Vec3 best = c;
    double best_score = -std::numeric_limits<double>::infinity();
    if (const auto z = opencv_score(fx, nr::candidate_patch(seed_patch, c), map_x, map_y, tiles, result))
      best_score = *z;
    for (std::uint32_t m = 0; m < steps; ++m)
      for (std::uint32_t k = 0; k < steps; ++k) {
        const double a = (static_cast<double>(m) * (2.0 * h)) / span - h;
        const double b = (static_cast<double>(k) * (2.0 * h)) / span - h;
        if ((a == 0.0 && b == 0.0) || std::hypot(a, b) > h * 1.000000001) continue;
        const Vec3 n = nr::exp_tilt(c, t1, t2, a, b);
        const auto z = opencv_score(fx, nr::candidate_patch(seed_patch, n), map_x, map_y, tiles, result);
        if (z && *z > best_score) {
          best = n;
          best_score = *z;
        }
      }
    if (!std::isfinite(best_score)) break;
    c = best;
    h = 2.0 * h / span;
  }
  return c;
}

void BM_OpenCvRemapMatchTemplate(benchmark::State& state) {
  const Fixture& fx = fixture();
  cv::setNumThreads(1);
  const nr::NormalRefineParams params;
  const std::size_t n = fx.cloud.patches.size();
  std::vector<Vec3> normals(n);
  for (auto _ : state) {
    in_arena(state.range(0), [&] {
      tbb::parallel_for(std::size_t{0}, n,
                        [&](std::size_t i) { normals[i] = opencv_refine(fx, fx.cloud.patches[i], params); });
    });
    benchmark::DoNotOptimize(normals.data());
  }
  double error = 0.0;
  for (const Vec3& v : normals) error += angle_deg(v, fx.scene.normal());
  state.counters["patches_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
  state.counters["mean_err_deg"] = error / static_cast<double>(n);
}

#endif

BENCHMARK(BM_RefinePatchCloudNormals)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SelectPatchCloudViews)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
#ifdef ORVANE_BENCH_OPENCV
BENCHMARK(BM_OpenCvRemapMatchTemplate)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
