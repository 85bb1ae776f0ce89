// Cluster patch refinement beside OpenCV's ECC alignment:
// - the scene: a grey field of Gaussian blobs seen in 5 views, view 0 as it is and views 1–4 under affine
//   warps (scales 0.78–0.9, rotations up to 12°, some shear); 96 spots on a grid, each one cluster with one
//   member per view; view 0's shape is 2·rot(φ), view v's true shape M_v·2·rot(φ); every non-reference seed
//   lies 1 px off its true position in a direction of its own and its shape is 10% off entry by entry;
// - ours: refine_cluster_patches with the default options, on one thread (first argument 1) and all (0),
//   with the self-similarity gate (second argument 1) and without it (0), as the anchor has none;
// - the anchor: cv::findTransformECC (MOTION_AFFINE, 100 iterations or 1e-5, Gaussian filter 5) of each
//   member on the same window: the template is the reference image resampled on the same 25 × 25 grid
//   (cv::warpAffine), the input a 72 × 72 crop about the seed, started from the same seed warp; TBB over
//   the members, OpenCV's own threads off.
// Every run reports members per second ("members_per_s") over the non-reference members, the mean distance
// of the refined position from the truth in pixels ("mean_err_px") and the share of members it places
// within 0.5 px ("within_half_px"); ours also the share kept and the count the gate turned out.

#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <vector>

#ifdef ORVANE_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#endif

#include "orvane_core/patch/cluster_refine/cluster_test_support.hpp"
#include "orvane_core/patch/cluster_refine/refine_cluster_patches.hpp"

namespace {

namespace cr = orvane_core::patch::cluster_refine;
namespace ts = cr::test_support;
using orvane_core::camera::image::ImageU8;
using orvane_core::camera::image::ImageU8Pyramid;

constexpr std::uint32_t kSize = 400;
constexpr std::size_t kViews = 5;
constexpr std::size_t kGrid = 12;  // kGrid × 8 spots

struct Fixture {
  std::vector<ImageU8Pyramid> pyramids;
  std::vector<ts::Affine> warps;
  std::vector<std::vector<float>> positions, shapes;
  std::vector<std::vector<std::array<double, 2>>> truth;
  std::vector<cr::FeatureGeometry> features;
  std::vector<std::uint32_t> starts{0}, images, feats;
  std::size_t spots = 0;

  Fixture() {
    const auto field = ts::BlobField::random(99, 420.0, 6000);
    const double scale[kViews] = {1.0, 0.9, 0.85, 0.82, 0.78};
    const double angle[kViews] = {0.0, 0.12, -0.2, 0.05, -0.1};
    const double shear[kViews] = {0.0, 0.05, -0.04, 0.08, 0.0};
    for (std::size_t v = 0; v < kViews; ++v) {
      ts::Affine a;
      const double c = std::cos(angle[v]) * scale[v], s = std::sin(angle[v]) * scale[v];
      a.m = {c, -s + shear[v], s, c};
      const auto centre = a.apply(200.0, 200.0);
      a.t = {200.0 - centre[0], 200.0 - centre[1]};
      warps.push_back(a);
      pyramids.push_back(ImageU8Pyramid::from_image(ts::render(field, a, kSize, kSize, 1),
                                                    ImageU8Pyramid::full_levels(kSize, kSize)));
    }
    positions.resize(kViews);
    shapes.resize(kViews);
    truth.resize(kViews);
    orvane_core_base::numeric::SplitMix64 rng(3);
    auto uniform = [&] { return static_cast<double>(rng.next() >> 11) * 0x1p-53; };
    for (std::size_t gy = 0; gy < 8; ++gy)
      for (std::size_t gx = 0; gx < kGrid; ++gx) {
        const double px = 90.0 + gx * 20.0, py = 120.0 + gy * 22.0;
        const double phi = uniform() * 2.0 * std::numbers::pi;
        const std::array<double, 4> s0{2.0 * std::cos(phi), -2.0 * std::sin(phi), 2.0 * std::sin(phi),
                                       2.0 * std::cos(phi)};
        for (std::size_t v = 0; v < kViews; ++v) {
          const auto q = warps[v].apply(px, py);
          const auto s = warps[v].times(s0);
          truth[v].push_back(q);
          double ox = 0, oy = 0;
          std::array<double, 4> noisy = s;
          if (v > 0) {
            const double dir = uniform() * 2.0 * std::numbers::pi;
            ox = std::cos(dir);
            oy = std::sin(dir);
            for (double& e : noisy) e *= 1.0 + (uniform() < 0.5 ? -0.1 : 0.1);
          }
          positions[v].push_back(static_cast<float>(q[0] + ox));
          positions[v].push_back(static_cast<float>(q[1] + oy));
          for (double e : noisy) shapes[v].push_back(static_cast<float>(e));
          images.push_back(static_cast<std::uint32_t>(v));
          feats.push_back(static_cast<std::uint32_t>(truth[v].size() - 1));
        }
        starts.push_back(static_cast<std::uint32_t>(images.size()));
        ++spots;
      }
    for (std::size_t v = 0; v < kViews; ++v)
      features.push_back({cr::F32Rows2::contiguous(positions[v].data(), truth[v].size(), 2),
                          cr::F32Rows3::contiguous(shapes[v].data(), truth[v].size(), 2, 2)});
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

void report(benchmark::State& state, const Fixture& fx, double err_sum, std::size_t placed,
            std::size_t close) {
  const std::size_t members = fx.spots * (kViews - 1);
  state.counters["members_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * members), benchmark::Counter::kIsRate);
  state.counters["mean_err_px"] = placed ? err_sum / static_cast<double>(placed) : NAN;
  state.counters["placed"] = static_cast<double>(placed) / static_cast<double>(members);
  state.counters["within_half_px"] = static_cast<double>(close) / static_cast<double>(members);
}

void BM_RefineClusterPatches(benchmark::State& state) {
  const Fixture& fx = fixture();
  cr::ClusterRefineOptions options;
  if (state.range(1) == 0) options.max_member_zncc_self_similarity_radius = 0.0;
  cr::ClusterRefineResult r;
  for (auto _ : state) {
    in_arena(state.range(0), [&] {
      r = cr::refine_cluster_patches(fx.pyramids, fx.features, fx.starts, fx.images, fx.feats, options);
    });
    benchmark::DoNotOptimize(r.member_positions.data());
  }
  double err = 0;
  std::size_t placed = 0, close = 0;
  for (std::size_t m = 0; m < fx.images.size(); ++m) {
    if (fx.images[m] == 0 || std::isnan(r.member_zncc[m])) continue;
    const auto& t = fx.truth[fx.images[m]][fx.feats[m]];
    const double e = std::hypot(r.member_positions[2 * m] - t[0], r.member_positions[2 * m + 1] - t[1]);
    err += e;
    ++placed;
    close += e < 0.5;
  }
  report(state, fx, err, placed, close);
  std::size_t kept = 0, gated = 0;
  for (auto st : r.member_status) {
    kept += st == cr::MemberStatus::Kept;
    gated += st == cr::MemberStatus::RejectedUnlocalizable;
  }
  state.counters["kept"] = static_cast<double>(kept) / static_cast<double>(fx.spots * (kViews - 1));
  state.counters["gated"] = static_cast<double>(gated);
}

#ifdef ORVANE_BENCH_OPENCV
cv::Mat as_mat(const ImageU8& image) {
  return cv::Mat(static_cast<int>(image.height()), static_cast<int>(image.width()), CV_8UC1,
                 const_cast<std::uint8_t*>(image.bytes().data()));
}

void BM_OpenCvFindTransformEcc(benchmark::State& state) {
  const Fixture& fx = fixture();
  cv::setNumThreads(1);
  constexpr int kR = 25, kCrop = 72;
  const double radius = 6.0, h = 2.0 * radius / kR, u0 = h / 2.0 - radius;
  const cv::Mat ref = as_mat(fx.pyramids[0][0]);
  std::vector<std::array<double, 2>> found(fx.images.size());
  std::vector<char> ok(fx.images.size());
  for (auto _ : state) {
    in_arena(state.range(0), [&] {
      tbb::parallel_for(std::size_t{0}, fx.images.size(), [&](std::size_t m) {
        ok[m] = 0;
        const std::uint32_t v = fx.images[m];
        if (v == 0) return;
        const std::size_t cluster_first = m - v;
        const std::uint32_t rf = fx.feats[cluster_first];
        const float* rs = &fx.shapes[0][4 * rf];
        const float* rp = &fx.positions[0][2 * rf];
        // Template pixel (i, j) ← reference at A·(u0 + i·h, u0 + j·h) + p, in OpenCV's pixel coordinates.
        cv::Mat to_ref =
            (cv::Mat_<double>(2, 3) << rs[0] * h, rs[1] * h, rs[0] * u0 + rs[1] * u0 + rp[0] - 0.5, rs[2] * h,
             rs[3] * h, rs[2] * u0 + rs[3] * u0 + rp[1] - 0.5);
        cv::Mat tmpl;
        cv::warpAffine(ref, tmpl, to_ref, cv::Size(kR, kR), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
        const float* ms = &fx.shapes[v][4 * fx.feats[m]];
        const float* mp = &fx.positions[v][2 * fx.feats[m]];
        // The seed warp W0·A_ref = A_m, on a crop about the seed.
        const int cx = static_cast<int>(std::floor(mp[0])) - kCrop / 2;
        const int cy = static_cast<int>(std::floor(mp[1])) - kCrop / 2;
        if (cx < 0 || cy < 0 || cx + kCrop > static_cast<int>(kSize) || cy + kCrop > static_cast<int>(kSize))
          return;
        const cv::Mat input = as_mat(fx.pyramids[v][0])(cv::Rect(cx, cy, kCrop, kCrop));
        cv::Mat warp =
            (cv::Mat_<float>(2, 3) << ms[0] * h, ms[1] * h, ms[0] * u0 + ms[1] * u0 + mp[0] - 0.5 - cx,
             ms[2] * h, ms[3] * h, ms[2] * u0 + ms[3] * u0 + mp[1] - 0.5 - cy);
        try {
          cv::findTransformECC(tmpl, input, warp, cv::MOTION_AFFINE,
                               cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 1e-5),
                               cv::noArray(), 5);
        } catch (const cv::Exception&) {
          return;
        }
        const double c = (kR - 1) / 2.0;
        found[m] = {warp.at<float>(0, 0) * c + warp.at<float>(0, 1) * c + warp.at<float>(0, 2) + 0.5 + cx,
                    warp.at<float>(1, 0) * c + warp.at<float>(1, 1) * c + warp.at<float>(1, 2) + 0.5 + cy};
        ok[m] = 1;
      });
    });
  }
  double err = 0;
  std::size_t placed = 0, close = 0;
  for (std::size_t m = 0; m < fx.images.size(); ++m) {
    if (!ok[m]) continue;
    const auto& t = fx.truth[fx.images[m]][fx.feats[m]];
    const double e = std::hypot(found[m][0] - t[0], found[m][1] - t[1]);
    err += e;
    ++placed;
    close += e < 0.5;
  }
  report(state, fx, err, placed, close);
}
#endif

BENCHMARK(BM_RefineClusterPatches)
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#ifdef ORVANE_BENCH_OPENCV
BENCHMARK(BM_OpenCvFindTransformEcc)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
