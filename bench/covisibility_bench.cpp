// Cluster covisibility construction at the dense bound of 4096 images, with and without member positions.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "orvane_core/features/cluster_match/covisibility/cluster_covisibility.hpp"

namespace {

namespace cov = orvane_core::features::cluster_match::covisibility;

// Cluster c owns the entries from starts[c] up to, but not including, starts[c + 1] in both images
// and positions, which run in parallel. Tracks of 3 and 5 members give starts 0, 3, 8.
struct Backbone {
  std::vector<std::uint32_t> starts{0};
  std::vector<std::uint32_t> images;
  std::vector<std::array<float, 2>> positions;
};

// Tracks of 2 to 8 members on nearby images, as a sequential capture produces them.
const Backbone& backbone() {
  // Built once from a fixed seed and shared by both benchmarks, whose first call comes before the
  // timed loop.
  static const Backbone b = [] {
    Backbone out;
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<std::uint32_t> first(0, 4095), size(2, 8), step(1, 3);
    std::uniform_real_distribution<float> px(0.0f, 4000.0f);
    for (int c = 0; c < 250000; ++c) {
      std::uint32_t image = first(rng);
      for (std::uint32_t k = size(rng); k > 0; --k) {
        // A track advances at most 7 × 3 = 21 images, so wrapping at 4096 never repeats an image
        // within it. From 4094, a step of 3 leads to image 1.
        out.images.push_back(image % 4096);
        out.positions.push_back({px(rng), px(rng)});
        image += step(rng);
      }
      out.starts.push_back(static_cast<std::uint32_t>(out.images.size()));
    }
    return out;
  }();
  return b;
}

void BM_CovisibilityCounts(benchmark::State& state) {
  const Backbone& b = backbone();
  for (auto _ : state) {
    auto r = cov::ClusterCovisibility::from_clusters_with_positions(b.starts, b.images, std::nullopt, 4096,
                                                                    std::nullopt, 0);
    benchmark::DoNotOptimize(r);
  }
  state.counters["members"] = static_cast<double>(b.images.size());
}

void BM_CovisibilityWithPositions(benchmark::State& state) {
  const Backbone& b = backbone();
  for (auto _ : state) {
    // Same clusters as the counts benchmark, so the time difference comes from passing positions.
    auto r = cov::ClusterCovisibility::from_clusters_with_positions(
        b.starts, b.images, std::nullopt, 4096, std::span<const std::array<float, 2>>(b.positions), 0);
    benchmark::DoNotOptimize(r);
  }
  state.counters["members"] = static_cast<double>(b.images.size());
}

}  // namespace

// The iteration count is fixed at three instead of being chosen by the library from the running
// time.
BENCHMARK(BM_CovisibilityCounts)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CovisibilityWithPositions)->Unit(benchmark::kMillisecond)->Iterations(3);
