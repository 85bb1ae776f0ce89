// Residual throughput of the focal vote's single-precision kernels (AVX2 and portable) beside the
// double-precision ones, and a whole vote and a two-column intrinsics estimate on a synthetic capture on
// one core and on all. Items per second are residuals (kernels), votes or estimates.

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <cmath>
#include <vector>

#include "orvane_core/geometry/estimate_intrinsics/estimate_intrinsics.hpp"
#include "orvane_core/geometry/focal_vote/column_scan/residuals.hpp"
#include "orvane_core/geometry/focal_vote/column_scan/residuals_f32.hpp"
#include "orvane_core/geometry/focal_vote/focal_vote.hpp"
#include "orvane_core/geometry/focal_vote/synthetic_capture.hpp"
#include "orvane_core_base/numeric/simd.hpp"

namespace res = orvane_core::geometry::focal_vote::column_scan::residuals;
namespace fv = orvane_core::geometry::focal_vote;
using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::Vec3;

namespace {

constexpr std::size_t kN = 4096;
const Mat3 kE{{{0.1, -0.7, 0.2}, {0.65, 0.05, -0.3}, {-0.2, 0.25, 0.01}}};
// An exact rotation: the rows are unit length and mutually orthogonal, for example 0.36² + 0.48² +
// 0.8² = 1, and the determinant is +1.
const Mat3 kR{{{0.36, 0.48, -0.8}, {-0.8, 0.6, 0.0}, {0.48, 0.64, 0.6}}};

// The same rays are held in double precision and rounded to float, so the f32 and f64 kernels are
// timed on matching input. Each b ray is drawn independently of its a ray, so the pairs follow
// neither kE nor kR. fa and fb already have kN entries when the constructor body starts, which
// lets the loop write them by index while a and b grow.
struct Rays {
  std::vector<Vec3> a, b;
  res::RaysF32 fa = res::RaysF32::zeros(kN), fb = res::RaysF32::zeros(kN);
  std::vector<std::size_t> all;
  Rays() {
    orvane_core::geometry::test::Stream s(1);
    for (std::size_t i = 0; i < kN; ++i) {
      a.push_back(s.unit());
      b.push_back(s.unit());
      fa.x[i] = static_cast<float>(a[i][0]), fa.y[i] = static_cast<float>(a[i][1]), fa.z[i] = static_cast<float>(a[i][2]);
      fb.x[i] = static_cast<float>(b[i][0]), fb.y[i] = static_cast<float>(b[i][1]), fb.z[i] = static_cast<float>(b[i][2]);
      all.push_back(i);
    }
  }
};
// Built on the first call and then shared read-only, so the kernel benchmarks see the same rays
// whatever subset or order is run.
const Rays& rays() {
  static const Rays r;
  return r;
}

void BM_epipolar_f32_avx2(benchmark::State& st) {
  // The AVX2 kernel is called directly, and its instructions would fault on a CPU without them, so
  // this check has to come before the loop.
  if (!orvane_core_base::numeric::simd::cpu_has_avx2()) return st.SkipWithError("no AVX2");
  std::vector<float> out(kN);
  for (auto _ : st) {
    res::epipolar_residuals_f32_avx2(kE, rays().fa, rays().fb, true, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations() * kN);
}
void BM_epipolar_f32_portable(benchmark::State& st) {
  std::vector<float> out(kN - 1);  // one short: the dispatcher takes the portable loop
  for (auto _ : st) {
    res::epipolar_residuals_f32(kE, rays().fa, rays().fb, true, out);
    benchmark::DoNotOptimize(out.data());
  }
  // The count follows the length of out, 4095 here, so the rate stays per residual and comparable
  // with the runs of 4096.
  st.SetItemsProcessed(st.iterations() * (kN - 1));
}
void BM_epipolar_f64_avx2(benchmark::State& st) {
  if (!orvane_core_base::numeric::simd::cpu_has_avx2()) return st.SkipWithError("no AVX2");
  std::vector<double> out(kN);
  for (auto _ : st) {
    res::epipolar_residuals_avx2(kE, rays().a, rays().b, true, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations() * kN);
}
void BM_rotation_f32_avx2(benchmark::State& st) {
  if (!orvane_core_base::numeric::simd::cpu_has_avx2()) return st.SkipWithError("no AVX2");
  std::vector<float> out(kN);
  for (auto _ : st) {
    res::rotation_residuals_f32_avx2(kR, rays().fa, rays().fb, 0, out, kN);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations() * kN);
}
void BM_rotation_f32_portable(benchmark::State& st) {
  std::vector<std::size_t> gapped(rays().all);
  // The list becomes 1, 1, 2, 3, up to 4095: pair 1 is taken twice and pair 0 not at all. The
  // indices stay in range and the length stays 4096, the same size as in the other rotation runs.
  gapped[0] = 1;  // not a run of consecutive pairs: the one-pair path
  std::vector<float> out(gapped.size());
  for (auto _ : st) {
    res::rotation_residuals_f32(kR, rays().fa, rays().fb, gapped, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations() * gapped.size());
}
void BM_rotation_f64(benchmark::State& st) {
  std::vector<double> out(kN);
  for (auto _ : st) {
    res::rotation_residuals(kR, rays().a, rays().b, rays().all, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations() * kN);
}

const fv::test::Capture& capture() {
  // The lambda fills the spec and runs once, on first use, leaving a const capture that the votes
  // and the estimates share. For a pinhole, a 3000 px focal across a 4000 px width is a horizontal
  // view of 2·atan(2000 / 3000) ≈ 67°.
  static const fv::test::Capture c = [] {
    fv::test::CaptureSpec s;
    s.images = 24;
    s.points = 3000;
    s.focal = 3000.0;
    s.width = 4000;
    s.height = 3000;
    return fv::test::make_capture(s);
  }();
  return c;
}

void vote(benchmark::State& st) {
  // Fetched before the loop so that building the scene is not timed.
  const auto& c = capture();
  for (auto _ : st) {
    auto r = fv::focal_vote_with_options(c.cluster_starts, c.member_images, c.member_positions, c.width, c.height, {});
    benchmark::DoNotOptimize(r.focal_px);
  }
  st.SetItemsProcessed(st.iterations());
}
void BM_focal_vote_one_core(benchmark::State& st) {
  // The cap holds only while this object lives, so it must be a named local that outlasts the
  // call. It ends on return, leaving later benchmarks uncapped.
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  vote(st);
}
void BM_focal_vote_all_cores(benchmark::State& st) { vote(st); }

// Both columns named: the pinhole and the fisheye scans run on every estimate.
void estimate(benchmark::State& st) {
  namespace ei = orvane_core::geometry::estimate_intrinsics;
  const auto& c = capture();
  const ei::EstimateIntrinsicsOptions options;
  for (auto _ : st) {
    auto r = ei::estimate_intrinsics(c.cluster_starts, c.member_images, c.member_positions, c.width, c.height, options);
    benchmark::DoNotOptimize(r.focal_px);
  }
  st.SetItemsProcessed(st.iterations());
}
void BM_estimate_intrinsics_one_core(benchmark::State& st) {
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  estimate(st);
}
void BM_estimate_intrinsics_all_cores(benchmark::State& st) { estimate(st); }

}  // namespace

BENCHMARK(BM_epipolar_f32_avx2);
BENCHMARK(BM_epipolar_f32_portable);
BENCHMARK(BM_epipolar_f64_avx2);
BENCHMARK(BM_rotation_f32_avx2);
BENCHMARK(BM_rotation_f32_portable);
BENCHMARK(BM_rotation_f64);
// The work can spread over TBB's threads, while the library's default CPU time covers only the
// thread running the loop, so these rows are measured by wall clock.
BENCHMARK(BM_focal_vote_one_core)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_focal_vote_all_cores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_estimate_intrinsics_one_core)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_estimate_intrinsics_all_cores)->Unit(benchmark::kMillisecond)->UseRealTime();
