// Projections (and unprojections) per second for each camera model, over one million rays, on one
// thread and on all cores, written into a reused output buffer; and the same on one thread by a
// hand-written pinhole loop, the yardstick for the per-element cost.

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/camera/camera_test_models.hpp"

namespace {

using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core::camera::intrinsics::Vec2;
using orvane_core::camera::intrinsics::Vec3;

constexpr std::size_t kBatch = 1'000'000;

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. The index is not checked here.
const CameraIntrinsics& camera(int index) {
  static const auto cams = orvane_core::camera::testing::moderate_cameras();
  return cams[static_cast<std::size_t>(index)];
}

// Pixels spread over the image by a fixed integer sequence, so every run sees the same input.
std::vector<Vec2> pixels(const CameraIntrinsics& cam) {
  std::vector<Vec2> out(kBatch);
  // The fixed start value makes each call repeat the same sequence, and the unsigned arithmetic
  // wraps modulo 2^64 by definition.
  std::uint64_t s = 0x9e3779b97f4a7c15ull;
  for (auto& p : out) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // The shift leaves 53 bits, which a double holds exactly, and the divisor is 2^53, so the
    // result lies in [0, 1).
    const double a = static_cast<double>(s >> 11) / 9007199254740992.0;
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    const double b = static_cast<double>(s >> 11) / 9007199254740992.0;
    // With a = 0.25 and a width of 640, x is 160.
    p = {a * cam.width, b * cam.height};
  }
  return out;
}

// The arena is built on each call, so its setup counts towards the timed iteration. execute
// returns only once the body has finished, which keeps the body's captured references valid.
void run_in_arena(int threads, const auto& body) {
  tbb::task_arena arena(threads);
  arena.execute(body);
}

void ray_to_pixel(benchmark::State& state, int threads) {
  const CameraIntrinsics& cam = camera(static_cast<int>(state.range(0)));
  // Unprojecting pixels yields rays that belong to this camera's image. This happens before the
  // timed loop, as does sizing the output.
  const std::vector<Vec3> rays = cam.pixel_to_ray_batch(pixels(cam));
  std::vector<Vec2> out(rays.size());
  for (auto _ : state) {
    run_in_arena(threads, [&] { cam.ray_to_pixel_batch(rays, out); });
    // These two calls make the compiler treat the results as used, so it cannot drop the writes.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  state.SetLabel(std::string(cam.model.name()));
}

void pixel_to_ray(benchmark::State& state, int threads) {
  const CameraIntrinsics& cam = camera(static_cast<int>(state.range(0)));
  const std::vector<Vec2> px = pixels(cam);
  std::vector<Vec3> out(px.size());
  for (auto _ : state) {
    run_in_arena(threads, [&] { cam.pixel_to_ray_batch(px, out); });
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  state.SetLabel(std::string(cam.model.name()));
}

// The pinhole camera's projection written out by hand over plain arrays.
void BM_HandPinhole_RayToPixel(benchmark::State& state) {
  // The loop uses only focal lengths and principal point, so the comparison holds only while
  // camera 0 is a plain pinhole.
  const CameraIntrinsics& cam = camera(0);
  const auto k = cam.model.focal_principal();
  const std::vector<Vec3> rays = cam.pixel_to_ray_batch(pixels(cam));
  std::vector<Vec2> out(rays.size());
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  for (auto _ : state) {
    for (std::size_t i = 0; i < rays.size(); ++i) {
      const double X = rays[i][0], Y = rays[i][1], Z = rays[i][2];
      // The camera looks along -Z with Y up, while image y grows downwards. Ray (1, 2, -4) lands
      // at (cx + 0.25 fx, cy - 0.5 fy). Z of zero or above gives NaN, so no division by zero
      // occurs.
      out[i] = Z < 0.0 ? Vec2{k.cx + k.fx * (X / -Z), k.cy + k.fy * (Y / Z)} : Vec2{nan, nan};
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

void BM_HandPinhole_PixelToRay(benchmark::State& state) {
  const CameraIntrinsics& cam = camera(0);
  const auto k = cam.model.focal_principal();
  const std::vector<Vec2> px = pixels(cam);
  std::vector<Vec3> out(px.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < px.size(); ++i) {
      const double x = (px[i][0] - k.cx) / k.fx, y = (px[i][1] - k.cy) / k.fy;
      // n is at least 1, so the divisions are safe from zero. For x = y = 2, n is 3 and the unit
      // ray is (2/3, -2/3, -1/3).
      const double n = std::sqrt(x * x + y * y + 1.0);
      out[i] = Vec3{x / n, -(y / n), -1.0 / n};
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

void BM_RayToPixel_OneThread(benchmark::State& state) { ray_to_pixel(state, 1); }
void BM_RayToPixel_AllCores(benchmark::State& state) { ray_to_pixel(state, tbb::task_arena::automatic); }
void BM_PixelToRay_OneThread(benchmark::State& state) { pixel_to_ray(state, 1); }
void BM_PixelToRay_AllCores(benchmark::State& state) { pixel_to_ray(state, tbb::task_arena::automatic); }

// Rates use wall-clock time, because the main thread's CPU time would miss work done by TBB's
// worker threads.
BENCHMARK(BM_HandPinhole_RayToPixel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HandPinhole_PixelToRay)->Unit(benchmark::kMillisecond)->UseRealTime();
// The range includes both ends, so the camera list must hold at least 15 entries.
BENCHMARK(BM_RayToPixel_OneThread)->DenseRange(0, 14)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RayToPixel_AllCores)->DenseRange(0, 14)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PixelToRay_OneThread)->DenseRange(0, 14)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PixelToRay_AllCores)->DenseRange(0, 14)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
