// Pixels per second of the from-atlas warp map of a spherical tile rig into a 1920 × 1080 pinhole view
// (300 tiles of 32 pixels, as bench/spherical_bench.py), on one thread, on 2, 4 and 8, and on all cores;
// and on all cores into storage never used before.

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <cstdint>

#include "orvane_core/spherical/tile_rig.hpp"

namespace {

namespace tr = orvane_core::spherical::tile_rig;
using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core::camera::intrinsics::CameraModel;

const tr::SphericalTileRig& rig() {
  static const tr::SphericalTileRig r = [] {
    tr::SphericalTileRigParams p;
    p.n = 300;
    p.arc_per_pixel = 0.004;
    p.overlap_factor = 1.15;
    tr::SphereRelaxParams relax;
    relax.seed = 1;
    p.relax = relax;
    tr::SphericalTileRig out = *tr::SphericalTileRig::create(p);
    out.set_patch_size(32);
    return out;
  }();
  return r;
}

void warp(benchmark::State& state, int threads) {
  const CameraIntrinsics dst{CameraModel::Pinhole{1000.0, 1000.0, 960.0, 540.0}, 1920, 1080};
  const auto q = orvane_core_base::geometry::RotQuaternion::identity();
  for (auto _ : state) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      const auto map = rig().warp_from_atlas_with_rotation(dst, q);
      benchmark::DoNotOptimize(map.coordinates().data());
    });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1920 * 1080);
}

// Three sizes in turn: more than the freed storage kept for reuse, so every map starts on fresh pages.
void BM_WarpFromAtlas_FreshStorage(benchmark::State& state) {
  const auto q = orvane_core_base::geometry::RotQuaternion::identity();
  std::uint32_t k = 0;
  for (auto _ : state) {
    const std::uint32_t extra = k++ % 3;
    const CameraIntrinsics dst{CameraModel::Pinhole{1000.0, 1000.0, 960.0 + 0.5 * extra, 540.0}, 1920 + extra, 1080};
    const auto map = rig().warp_from_atlas_with_rotation(dst, q);
    benchmark::DoNotOptimize(map.coordinates().data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1920 * 1080);
}

void BM_WarpFromAtlas_OneThread(benchmark::State& state) { warp(state, 1); }
void BM_WarpFromAtlas_AllCores(benchmark::State& state) { warp(state, tbb::task_arena::automatic); }
// The scaling between the two.
void BM_WarpFromAtlas_Threads(benchmark::State& state) { warp(state, static_cast<int>(state.range(0))); }

BENCHMARK(BM_WarpFromAtlas_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WarpFromAtlas_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WarpFromAtlas_Threads)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WarpFromAtlas_FreshStorage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
