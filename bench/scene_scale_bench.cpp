// The scene measures the viewer takes of every uploaded point cloud, over 1 M and 10 M uniform points.
// bench/scene_scale_bench.py compares the point size with the spacing of real reconstructions.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "orvane_core/analysis/scene_scale/scene_scale.hpp"

namespace {

namespace scale = orvane_core::analysis::scene_scale;
using orvane_core::reconstruction::Point3D;

std::vector<Point3D> cloud(std::size_t n) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<Point3D> out(n);
  for (auto& p : out) p.position_xyzw = {u(rng), u(rng), u(rng), 1.0};
  return out;
}

void BM_SceneBounds(benchmark::State& state) {
  const auto points = cloud(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(scale::compute_scene_bounds(points));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points.size()));
}
BENCHMARK(BM_SceneBounds)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AutoPointSize(benchmark::State& state) {
  const auto points = cloud(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(scale::compute_auto_point_size(points));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points.size()));
}
BENCHMARK(BM_AutoPointSize)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both at once, as the viewer's upload and the web export take them.
void BM_SceneMeasures(benchmark::State& state) {
  const auto points = cloud(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(scale::compute_scene_measures(points));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points.size()));
}
BENCHMARK(BM_SceneMeasures)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
