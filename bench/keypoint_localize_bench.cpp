// Congealing keypoint localisation beside OpenCV's template matching:
// - the scene: a textured plane seen by 6 pinhole cameras (320 × 240, focal 300, 4 units away, 25° off the
//   normal) and 120 patches of half extent 0.12 on a 12 × 10 grid of the plane; every view but view 0 is
//   seeded 1.5 px off its true keypoint, in a direction of its own, and view 0 (the anchor's reference) is
//   seeded at its true keypoint (second argument 0) or 1.5 px off as well (second argument 1);
// - search_shift: one exhaustive search of 13 × 13 shifts (R = 24, S = 6, three channels) of a view's
//   context tile against the z-normalised core of another view, beside cv::matchTemplate
//   (TM_CCOEFF_NORMED, f32) of that core over the same 36 × 36 tile, whose result has the same 13 × 13
//   shifts;
// - localize_patch_cloud_keypoints with the default options over the cloud, one thread (first argument 1)
//   and all (0), beside the anchor: per patch, view 0 rendered at its seed as the reference, and every other
//   view rendered around its seed by cv::remap and searched by cv::matchTemplate over ±6 cells with a
//   parabola through the peak (TBB over the patches, OpenCV's own threads off).
// Runs report searches or patches per second and, for the localisations, three errors over the views the
// anchor can move (all but view 0), each side measured the same way:
// - "mean_err_px": the mean distance of the found keypoints from the true ones;
// - "group_err_px": the mean distance from the projection of the one plane point that the five keypoints
//   agree on (the mean of their offsets on the patch plane), that is, how well the views agree with each
//   other. Congealing registers the views to one another and holds no view fixed, so the group as a whole
//   sits where the seeds leave it, a whole number of grid cells off the truth, while the anchor's group
//   sits where its reference was seeded: at the truth with the second argument 0, its best case;
// - "rel_err_px": the distance after taking away each patch's mean error vector in pixels (the same
//   drift seen from views that foreshorten it differently, so a little above the group error).
// The localisation runs also report "rounds_per_patch", the mean number of congealing rounds. The pipeline
// runs (BM_LocalizeRefine) time congealing followed by the sub-pixel refiner with its default options,
// seeded at the congealed keypoints, and report the same errors.
// With KEYPOINT_LOCALIZE_BENCH_DUMP set to a file, the one-thread congealing runs write every patch's
// result there in hexadecimal floats, so that two builds can be compared bit for bit.

#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <vector>

#ifdef ORVANE_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "orvane_core/patch/keypoint_localize/context_tile.hpp"
#include "orvane_core/patch/keypoint_localize/localize.hpp"
#include "orvane_core/patch/keypoint_localize/search.hpp"
#include "orvane_core/patch/keypoint_subpixel/refine_patch_keypoints.hpp"
#include "orvane_core/patch/normal_refine/znorm.hpp"
#include "orvane_core/patch/synthetic_scene_test_support.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace {

namespace kl = orvane_core::patch::keypoint_localize;
namespace ks = orvane_core::patch::keypoint_subpixel;
namespace nr = orvane_core::patch::normal_refine;
using orvane_core::patch::cloud::OrientedPatch;
using orvane_core::patch::cloud::PatchCloud;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::Vec3;
using namespace orvane_core_base::geometry::vec_ops;

constexpr std::size_t kViews = 6;
constexpr int kR = 24, kS = 6;

struct Fixture {
  orvane_core::patch::test_scene::PlaneScene scene;
  std::vector<nr::ProjectedImage> views;
  PatchCloud cloud;
  std::vector<std::vector<std::uint32_t>> view_sets;
  std::vector<std::vector<kl::Seed>> seeds;
  std::vector<std::vector<std::array<double, 2>>> truth;
#ifdef ORVANE_BENCH_OPENCV
  std::vector<cv::Mat> images;  // level 0 of every view as f32, 3 channels
#endif
  std::vector<std::array<double, 2>> reference_offsets;  // per patch, view 0's seed as a grid offset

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

  explicit Fixture(bool reference_off) : scene(options()), views(scene.views()) {
    orvane_core_base::numeric::SplitMix64 rng(11);
    for (int i = 0; i < 120; ++i) {
      const double a = -0.55 + 0.1 * (i % 12), b = -0.45 + 0.1 * (i / 12);
      cloud.patches.push_back(scene.patch(0.12, a, b));
      cloud.point_indexes.push_back(static_cast<std::uint32_t>(i));
      view_sets.push_back({0, 1, 2, 3, 4, 5});
      std::vector<kl::Seed> s;
      std::vector<std::array<double, 2>> t;
      for (std::size_t v = 0; v < kViews; ++v) {
        const auto px =
            views[v].camera.project_homogeneous(views[v].cam_from_world, cloud.patches.back().center, 1.0);
        const double phi =
            2.0 * std::numbers::pi * static_cast<double>(rng.next() >> 11) / 9007199254740992.0;
        t.push_back({(*px)[0], (*px)[1]});
        const double off = v == 0 && !reference_off ? 0.0 : 1.5;
        s.push_back(std::array<double, 2>{(*px)[0] + off * std::cos(phi), (*px)[1] + off * std::sin(phi)});
      }
      const OrientedPatch& patch = cloud.patches.back();
      const double cell = 2.0 * patch.half_extent[0] / kR;
      const auto o = patch.keypoint_plane_offset(views[0].camera, views[0].cam_from_world, *s[0]);
      reference_offsets.push_back({dot(*o, patch.u_axis) / cell, -dot(*o, patch.v_axis) / cell});
      seeds.push_back(std::move(s));
      truth.push_back(std::move(t));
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

const Fixture& fixture(bool reference_off = false) {
  static const Fixture at_truth(false), off(true);
  return reference_off ? off : at_truth;
}

template <class F>
void in_arena(std::int64_t threads, F&& f) {
  if (threads > 0)
    tbb::task_arena(static_cast<int>(threads)).execute(f);
  else
    f();
}

// One view's context tile and another's z-normalised core, for the single-search runs.
struct SearchInputs {
  kl::ContextTile tile;
  nr::Support support;
  std::vector<float> templ;
#ifdef ORVANE_BENCH_OPENCV
  cv::Mat tile_mat, templ_mat;  // the same values for OpenCV
#endif
};

const SearchInputs& search_inputs() {
  static const SearchInputs in = [] {
    const Fixture& fx = fixture();
    SearchInputs s;
    const OrientedPatch& patch = fx.cloud.patches[40];
    const std::array<double, 2> cell{2.0 * 0.12 / kR, 2.0 * 0.12 / kR};
    s.support = nr::build_support(nr::WindowKind::GaussianDisk, kR, 0.6);
    s.tile =
        *kl::render_context(patch, fx.views[1], kR, kR + 2 * kS, nr::Sampler::BilinearMip, {0.0, 0.0}, cell);
    const auto reference =
        *kl::render_context(patch, fx.views[0], kR, kR, nr::Sampler::BilinearMip, {1.0, -2.0}, cell);
    std::vector<float> core(s.support.cells.size() * 3);
    kl::extract_core(reference, s.support, kR, 0, 0, core);
    nr::znormalize_into_kept(core, 1, 3, s.support.cells.size(), s.support.weights, s.support.total,
                             s.support.sqrt_weights, s.templ);
#ifdef ORVANE_BENCH_OPENCV
    const int side = kR + 2 * kS;
    s.tile_mat.create(side, side, CV_32FC3);
    for (int r = 0; r < side; ++r)
      for (int k = 0; k < side; ++k)
        for (int c = 0; c < 3; ++c) s.tile_mat.ptr<float>(r)[3 * k + c] = s.tile.value(c, r, k);
    s.templ_mat.create(kR, kR, CV_32FC3);
    for (int r = 0; r < kR; ++r)
      for (int k = 0; k < kR; ++k)
        for (int c = 0; c < 3; ++c) s.templ_mat.ptr<float>(r)[3 * k + c] = reference.value(c, r, k);
#endif
    return s;
  }();
  return in;
}

void BM_SearchShift(benchmark::State& state) {
  const SearchInputs& in = search_inputs();
  kl::SearchScratch scratch;
  (void)scratch.try_reserve_grids(2 * kS + 1);
  scratch.template_ = in.templ;
  const std::vector<bool> flags{true, true, true};
  for (auto _ : state) {
    auto peak = kl::search_shift(in.tile, scratch, in.support, flags, 3, kR, kS, kS, kS);
    benchmark::DoNotOptimize(peak);
  }
  state.counters["searches_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

#ifdef ORVANE_BENCH_OPENCV
void BM_OpenCvMatchTemplate(benchmark::State& state) {
  const SearchInputs& in = search_inputs();
  cv::setNumThreads(0);
  cv::Mat result;
  for (auto _ : state) {
    cv::matchTemplate(in.tile_mat, in.templ_mat, result, cv::TM_CCOEFF_NORMED);
    cv::Point best;
    cv::minMaxLoc(result, nullptr, nullptr, nullptr, &best);
    benchmark::DoNotOptimize(best);
  }
  state.counters["searches_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
#endif

// The mean error over views 1 to 5, absolute or with each patch's mean error vector taken away.
double mean_error(const Fixture& fx, const std::vector<std::vector<std::array<double, 2>>>& found,
                  bool relative) {
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t p = 0; p < found.size(); ++p) {
    double mx = 0.0, my = 0.0;
    if (relative) {
      for (std::size_t v = 1; v < found[p].size(); ++v) {
        mx += found[p][v][0] - fx.truth[p][v][0];
        my += found[p][v][1] - fx.truth[p][v][1];
      }
      mx /= static_cast<double>(found[p].size() - 1);
      my /= static_cast<double>(found[p].size() - 1);
    }
    for (std::size_t v = 1; v < found[p].size(); ++v) {
      sum += std::hypot(found[p][v][0] - fx.truth[p][v][0] - mx, found[p][v][1] - fx.truth[p][v][1] - my);
      ++n;
    }
  }
  return n == 0 ? NAN : sum / static_cast<double>(n);
}

// The mean distance of views 1 to 5 from the projection of the plane point they agree on: the mean of
// their keypoints' offsets on the patch plane.
double group_error(const Fixture& fx, const std::vector<std::vector<std::array<double, 2>>>& found) {
  using Vec2d = std::array<double, 2>;
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t p = 0; p < found.size(); ++p) {
    const OrientedPatch& patch = fx.cloud.patches[p];
    Vec3 mean{0.0, 0.0, 0.0};
    std::size_t k = 0;
    for (std::size_t v = 1; v < found[p].size(); ++v)
      if (const auto o = patch.keypoint_plane_offset(fx.views[v].camera, fx.views[v].cam_from_world,
                                                     Vec2d{found[p][v][0], found[p][v][1]})) {
        mean = mean + *o;
        ++k;
      }
    if (k == 0) continue;
    const Vec3 point = patch.center + (1.0 / static_cast<double>(k)) * mean;
    for (std::size_t v = 1; v < found[p].size(); ++v)
      if (const auto px = fx.views[v].camera.project_homogeneous(fx.views[v].cam_from_world, point, 1.0)) {
        sum += std::hypot(found[p][v][0] - (*px)[0], found[p][v][1] - (*px)[1]);
        ++n;
      }
  }
  return n == 0 ? NAN : sum / static_cast<double>(n);
}

using Found = std::vector<std::vector<std::array<double, 2>>>;

// Every view's keypoint per patch of per-patch results (their views and keypoints): the found one, or
// the seed for a dropped view.
template <class Result>
Found found_keypoints(const Fixture& fx, const std::vector<Result>& results) {
  Found found;
  for (std::size_t p = 0; p < results.size(); ++p) {
    std::vector<std::array<double, 2>> f(kViews);
    for (std::size_t v = 0; v < kViews; ++v) f[v] = *fx.seeds[p][v];
    for (std::size_t i = 0; i < results[p].views.size(); ++i) f[results[p].views[i]] = results[p].keypoints[i];
    found.push_back(std::move(f));
  }
  return found;
}

void report_errors(benchmark::State& state, const Fixture& fx, const Found& found) {
  state.counters["patches_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * fx.cloud.patches.size()), benchmark::Counter::kIsRate);
  state.counters["mean_err_px"] = mean_error(fx, found, false);
  state.counters["rel_err_px"] = mean_error(fx, found, true);
  state.counters["group_err_px"] = group_error(fx, found);
}

double mean_rounds(const std::vector<kl::KeypointLocalization>& results) {
  double sum = 0.0;
  for (const auto& r : results) sum += r.rounds;
  return results.empty() ? 0.0 : sum / static_cast<double>(results.size());
}

void dump(const std::vector<kl::KeypointLocalization>& results, bool reference_off) {
  static bool written[2] = {false, false};
  const char* path = std::getenv("KEYPOINT_LOCALIZE_BENCH_DUMP");
  if (path == nullptr || *path == '\0' || written[reference_off]) return;
  written[reference_off] = true;
  std::FILE* f = std::fopen(path, "a");
  if (f == nullptr) return;
  for (std::size_t p = 0; p < results.size(); ++p) {
    const auto& r = results[p];
    std::fprintf(f, "%d %zu rounds %u", int(reference_off), p, r.rounds);
    for (std::size_t i = 0; i < r.views.size(); ++i) {
      std::fprintf(f, " | %u %d %a %a %a %a %a", r.views[i], int(r.is_basis[i]), r.keypoints[i][0],
                   r.keypoints[i][1], r.offsets_px[i], r.loo_zncc[i], r.loo_zncc_middle[i]);
      for (double g : r.loo_zncc_grid[i]) std::fprintf(f, " %a", g);
    }
    std::fprintf(f, "\n");
  }
  std::fclose(f);
}

void BM_LocalizeCloud(benchmark::State& state) {
  const bool reference_off = state.range(1) != 0;
  const Fixture& fx = fixture(reference_off);
  const kl::CloudLocalizeInputs inputs{fx.view_sets, std::span<const std::vector<kl::Seed>>(fx.seeds)};
  std::vector<kl::KeypointLocalization> results;
  for (auto _ : state)
    in_arena(state.range(0),
             [&] { results = *kl::localize_patch_cloud_keypoints(fx.cloud, fx.views, inputs, {}); });
  if (state.range(0) == 1) dump(results, reference_off);
  report_errors(state, fx, found_keypoints(fx, results));
  state.counters["rounds_per_patch"] = mean_rounds(results);
}

// The pipeline: congealing, then the sub-pixel refiner seeded at the congealed keypoints.
void BM_LocalizeRefine(benchmark::State& state) {
  const Fixture& fx = fixture(state.range(1) != 0);
  const kl::CloudLocalizeInputs inputs{fx.view_sets, std::span<const std::vector<kl::Seed>>(fx.seeds)};
  std::vector<kl::KeypointLocalization> congealed;
  std::vector<ks::KeypointRefinement> refined;
  for (auto _ : state)
    in_arena(state.range(0), [&] {
      congealed = *kl::localize_patch_cloud_keypoints(fx.cloud, fx.views, inputs, {});
      std::vector<std::vector<std::uint32_t>> views;
      std::vector<std::vector<std::optional<ks::Pixel>>> seeds;
      for (const auto& r : congealed) {
        views.push_back(r.views);
        seeds.emplace_back(r.keypoints.begin(), r.keypoints.end());
      }
      refined = ks::refine_patch_cloud_keypoints(
          fx.cloud, fx.views, views, std::span<const std::vector<std::optional<ks::Pixel>>>(seeds), {});
    });
  report_errors(state, fx, found_keypoints(fx, refined));
  state.counters["rounds_per_patch"] = mean_rounds(congealed);
}

#ifdef ORVANE_BENCH_OPENCV
// The remap of the patch plane around grid offset (du, dv) into an n × n f32 tile of the view.
cv::Mat remap_tile(const Fixture& fx, const OrientedPatch& patch, std::size_t view, double du, double dv,
                   int n) {
  const double cell = 2.0 * patch.half_extent[0] / kR;
  cv::Mat mx(n, n, CV_32F), my(n, n, CV_32F);
  for (int r = 0; r < n; ++r)
    for (int k = 0; k < n; ++k) {
      const double gx = du + (k + 0.5 - 0.5 * n), gy = dv + (r + 0.5 - 0.5 * n);
      const Vec3 p = patch.center + (gx * cell) * patch.u_axis - (gy * cell) * patch.v_axis;
      const auto px = fx.views[view].camera.project_homogeneous(fx.views[view].cam_from_world, p, 1.0);
      mx.at<float>(r, k) = px ? static_cast<float>((*px)[0] - 0.5) : -1.0f;
      my.at<float>(r, k) = px ? static_cast<float>((*px)[1] - 0.5) : -1.0f;
    }
  cv::Mat out;
  cv::remap(fx.images[view], out, mx, my, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return out;
}

double parabola(float a, float b, float c) {
  const double d = static_cast<double>(a) - 2.0 * b + c;
  return std::abs(d) < 1e-12 ? 0.0 : std::clamp((static_cast<double>(a) - c) * 0.5 / d, -1.0, 1.0);
}

void BM_OpenCvLocalize(benchmark::State& state) {
  const Fixture& fx = fixture(state.range(1) != 0);
  cv::setNumThreads(0);
  Found last;
  for (auto _ : state) {
    Found found(fx.cloud.patches.size());
    in_arena(state.range(0), [&] {
      tbb::parallel_for(std::size_t{0}, fx.cloud.patches.size(), [&](std::size_t p) {
        const OrientedPatch& patch = fx.cloud.patches[p];
        const double cell = 2.0 * patch.half_extent[0] / kR;
        std::vector<std::array<double, 2>> f(kViews, fx.truth[p][0]);
        const cv::Mat reference =
            remap_tile(fx, patch, 0, fx.reference_offsets[p][0], fx.reference_offsets[p][1], kR);
        for (std::size_t v = 1; v < kViews; ++v) {
          const auto o =
              patch.keypoint_plane_offset(fx.views[v].camera, fx.views[v].cam_from_world, *fx.seeds[p][v]);
          const double su = o ? orvane_core_base::geometry::dot(*o, patch.u_axis) / cell : 0.0;
          const double sv = o ? -orvane_core_base::geometry::dot(*o, patch.v_axis) / cell : 0.0;
          const cv::Mat context = remap_tile(fx, patch, v, std::round(su), std::round(sv), kR + 2 * kS);
          cv::Mat result;
          cv::matchTemplate(context, reference, result, cv::TM_CCOEFF_NORMED);
          cv::Point best;
          cv::minMaxLoc(result, nullptr, nullptr, nullptr, &best);
          double dx = best.x - kS, dy = best.y - kS;
          if (best.x > 0 && best.x < 2 * kS)
            dx += parabola(result.at<float>(best.y, best.x - 1), result.at<float>(best.y, best.x),
                           result.at<float>(best.y, best.x + 1));
          if (best.y > 0 && best.y < 2 * kS)
            dy += parabola(result.at<float>(best.y - 1, best.x), result.at<float>(best.y, best.x),
                           result.at<float>(best.y + 1, best.x));
          const double gx = std::round(su) + dx, gy = std::round(sv) + dy;
          const Vec3 point = patch.center + (gx * cell) * patch.u_axis - (gy * cell) * patch.v_axis;
          const auto px = fx.views[v].camera.project_homogeneous(fx.views[v].cam_from_world, point, 1.0);
          f[v] = px ? std::array<double, 2>{(*px)[0], (*px)[1]} : *fx.seeds[p][v];
        }
        found[p] = std::move(f);
      });
    });
    last = std::move(found);
  }
  report_errors(state, fx, last);
}
#endif

// Arguments: threads (0 for all), whether the reference view is seeded off its true keypoint too.
void cloud_rows(benchmark::internal::Benchmark* b) {
  b->Args({1, 0})->Args({0, 0})->Args({1, 1})->Args({0, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_SearchShift)->Unit(benchmark::kMicrosecond);
#ifdef ORVANE_BENCH_OPENCV
BENCHMARK(BM_OpenCvMatchTemplate)->Unit(benchmark::kMicrosecond);
#endif
BENCHMARK(BM_LocalizeCloud)->Apply(cloud_rows);
BENCHMARK(BM_LocalizeRefine)->Apply(cloud_rows);
#ifdef ORVANE_BENCH_OPENCV
BENCHMARK(BM_OpenCvLocalize)->Apply(cloud_rows);
#endif
