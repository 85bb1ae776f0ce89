// Depth statistics of one million points whose tracks average five observations over 500 images, with
// the observations ordered by point (as tracks are stored) and shuffled.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "orvane_zuvo_format/zuvo_depth_stats.hpp"

namespace {

namespace zf = orvane_zuvo_format;

constexpr std::uint32_t kPoints = 1'000'000;
constexpr std::uint32_t kImages = 500;

struct Scene {
  zf::NdArray<double> q, t, pos;
  std::vector<std::uint32_t> images, points;
};

// Images on a grid looking along −Z from z = 10, points in a unit cube in front of them, each point seen
// by 3 to 7 consecutive images.
Scene make_scene(bool shuffled) {
  Scene s;
  std::mt19937_64 rng(7);
  s.q = zf::NdArray<double>::zeros({kImages, 4});
  s.t = zf::NdArray<double>::zeros({kImages, 3});
  for (std::uint32_t i = 0; i < kImages; ++i) {
    s.q.values[4 * i] = 1.0;
    s.t.values[3 * i] = static_cast<double>(i % 25) * 0.1;
    s.t.values[3 * i + 1] = static_cast<double>(i / 25) * 0.1;
    s.t.values[3 * i + 2] = -10.0;
  }
  s.pos = zf::NdArray<double>::zeros({kPoints, 4});
  for (std::uint32_t p = 0; p < kPoints; ++p) {
    double* x = &s.pos.values[4 * p];
    for (int a = 0; a < 3; ++a) x[a] = static_cast<double>(rng() % 100000) / 1e5;
    x[3] = (p % 1000 == 0) ? 0.0 : 1.0;
    const auto length = 3 + static_cast<std::uint32_t>(rng() % 5);
    const auto first = static_cast<std::uint32_t>(rng() % (kImages - length));
    for (std::uint32_t k = 0; k < length; ++k) {
      s.points.push_back(p);
      s.images.push_back(first + k);
    }
  }
  if (shuffled) {
    std::vector<std::size_t> order(s.images.size());
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::uint32_t> im(order.size()), pt(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      im[k] = s.images[order[k]];
      pt[k] = s.points[order[k]];
    }
    s.images = std::move(im);
    s.points = std::move(pt);
  }
  return s;
}

void run(benchmark::State& state, bool shuffled) {
  const Scene s = make_scene(shuffled);
  for (auto _ : state) {
    auto r = zf::compute_depth_statistics(s.q, s.t, s.pos, s.images, s.points);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.images.size()));
}

void BM_DepthStatistics_TracksInOrder(benchmark::State& state) { run(state, false); }
void BM_DepthStatistics_Shuffled(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_DepthStatistics_TracksInOrder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DepthStatistics_Shuffled)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
