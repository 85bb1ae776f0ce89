// Pixels per second of ray_to_pixel_grid on a one-megapixel grid (1024 × 1024 rays, as a patch's warp
// map samples a source image, spanning 90 % of the image height around the principal point) against
// projecting each ray directly, for the models that take the interpolated path and one that does not.

#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/camera/camera_test_models.hpp"
#include "orvane_core/camera/distortion/ray_grid.hpp"

namespace {

using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core::camera::intrinsics::Vec3;

constexpr std::uint32_t kSide = 1024;
// Models 0 (exact path), 5, 8, 11, 12, 13 of the test cameras.
constexpr int kModels[] = {0, 5, 8, 11, 12, 13};

const CameraIntrinsics& camera(int index) {
  static const auto cams = orvane_core::camera::testing::moderate_cameras();
  return cams[static_cast<std::size_t>(index)];
}

struct Grid {
  Vec3 origin, step_x, step_y;
};

// Rays on the plane Z = −1 around the optical axis, the whole grid spanning 90 % of the image height
// at the centre's scale.
Grid grid_for(const CameraIntrinsics& cam) {
  const auto k = cam.model.focal_principal();
  const double px = 0.9 * cam.height / kSide;
  const double sx = px / k.fx, sy = px / k.fy;
  return {{-sx * kSide / 2, sy * kSide / 2, -1.0}, {sx, 0, 0}, {0, -sy, 0}};
}

void run_in_arena(int threads, const auto& body) {
  tbb::task_arena arena(threads);
  arena.execute(body);
}

void grid(benchmark::State& state, int threads) {
  const CameraIntrinsics& cam = camera(kModels[state.range(0)]);
  const Grid g = grid_for(cam);
  std::vector<float> out(2 * std::size_t{kSide} * kSide);
  for (auto _ : state) {
    run_in_arena(threads, [&] {
      orvane_core::camera::distortion::ray_grid::ray_to_pixel_grid(cam, g.origin, g.step_x, g.step_y, kSide,
                                                                   kSide, out);
    });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kSide * kSide);
  state.SetLabel(std::string(cam.model.name()));
}

// The same output through the camera's own ray_to_pixel, one call per grid point.
void direct(benchmark::State& state, int threads) {
  const CameraIntrinsics& cam = camera(kModels[state.range(0)]);
  const Grid g = grid_for(cam);
  std::vector<float> out(2 * std::size_t{kSide} * kSide);
  const double w = cam.width, h = cam.height;
  for (auto _ : state) {
    run_in_arena(threads, [&] {
      tbb::parallel_for(std::uint32_t{0}, kSide, [&](std::uint32_t j) {
        for (std::uint32_t i = 0; i < kSide; ++i) {
          const Vec3 ray{g.origin[0] + i * g.step_x[0] + j * g.step_y[0],
                         g.origin[1] + i * g.step_x[1] + j * g.step_y[1],
                         g.origin[2] + i * g.step_x[2] + j * g.step_y[2]};
          const auto px = cam.ray_to_pixel(ray);
          const bool in = px && (*px)[0] >= 0 && (*px)[0] < w && (*px)[1] >= 0 && (*px)[1] < h;
          const std::size_t k = 2 * (std::size_t{j} * kSide + i);
          out[k] = in ? static_cast<float>((*px)[0]) : std::numeric_limits<float>::quiet_NaN();
          out[k + 1] = in ? static_cast<float>((*px)[1]) : std::numeric_limits<float>::quiet_NaN();
        }
      });
    });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kSide * kSide);
  state.SetLabel(std::string(cam.model.name()));
}

void BM_RayGrid_OneThread(benchmark::State& state) { grid(state, 1); }
void BM_RayGrid_AllCores(benchmark::State& state) { grid(state, tbb::task_arena::automatic); }
void BM_DirectProjection_OneThread(benchmark::State& state) { direct(state, 1); }
void BM_DirectProjection_AllCores(benchmark::State& state) { direct(state, tbb::task_arena::automatic); }

constexpr int kLast = static_cast<int>(std::size(kModels)) - 1;
BENCHMARK(BM_RayGrid_OneThread)->DenseRange(0, kLast)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectProjection_OneThread)->DenseRange(0, kLast)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RayGrid_AllCores)->DenseRange(0, kLast)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectProjection_AllCores)->DenseRange(0, kLast)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
