// Pixels per second of the from-atlas warp map of a spherical tile rig into a 1920 × 1080 pinhole view
// (300 tiles of 32 pixels, as bench/spherical_bench.py), on one thread, on 2, 4 and 8, and on all cores;
// on all cores into storage never used before; the map followed by the bilinear remap of a byte atlas
// through it (bench/spherical_bench.py's warp row: the remap computes the map's rows band by band), on one
// thread and on all cores; and the remap alone, through a map computed and stored beforehand.

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <vector>

#include "orvane_core/camera/remap.hpp"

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

// A byte atlas of the rig's size, three channels of a fixed pseudo-random pattern.
const orvane_core::camera::image::ImageU8& byte_atlas() {
  static const orvane_core::camera::image::ImageU8 a = [] {
    const auto [w, h] = rig().atlas_size();
    std::vector<std::uint8_t> bytes(std::size_t{w} * h * 3);
    std::uint32_t s = 7;
    for (auto& b : bytes) {
      s = s * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(s >> 24);
    }
    return orvane_core::camera::image::ImageU8(w, h, 3, std::move(bytes));
  }();
  return a;
}

void warp_and_remap(benchmark::State& state, int threads) {
  const CameraIntrinsics dst{CameraModel::Pinhole{1000.0, 1000.0, 960.0, 540.0}, 1920, 1080};
  const auto q = orvane_core_base::geometry::RotQuaternion::identity();
  const auto& atlas = byte_atlas();
  for (auto _ : state) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      const auto map = rig().warp_from_atlas_with_rotation(dst, q);
      const auto out = orvane_core::camera::remap::remap_bilinear(atlas, map);
      benchmark::DoNotOptimize(out.bytes().data());
    });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1920 * 1080);
}

void BM_WarpFromAtlasRemap_OneThread(benchmark::State& state) { warp_and_remap(state, 1); }

// The remap alone, through a map built once: what cv2.remap of a prebuilt map is set against.
void BM_RemapOfPrebuiltMap_OneThread(benchmark::State& state) {
  const CameraIntrinsics dst{CameraModel::Pinhole{1000.0, 1000.0, 960.0, 540.0}, 1920, 1080};
  const auto map = rig().warp_from_atlas_with_rotation(dst, orvane_core_base::geometry::RotQuaternion::identity());
  benchmark::DoNotOptimize(map.coordinates().data());  // computed and stored here, once
  const auto& atlas = byte_atlas();
  tbb::task_arena arena(1);
  for (auto _ : state)
    arena.execute([&] {
      const auto out = orvane_core::camera::remap::remap_bilinear(atlas, map);
      benchmark::DoNotOptimize(out.bytes().data());
    });
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1920 * 1080);
}
void BM_WarpFromAtlasRemap_AllCores(benchmark::State& state) { warp_and_remap(state, tbb::task_arena::automatic); }

BENCHMARK(BM_WarpFromAtlasRemap_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WarpFromAtlasRemap_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RemapOfPrebuiltMap_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WarpFromAtlas_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WarpFromAtlas_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WarpFromAtlas_Threads)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WarpFromAtlas_FreshStorage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
