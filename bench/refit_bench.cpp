// Refits per second of an OPENCV camera (640 × 480, fx ≠ fy, radial and tangential terms) to each kind of
// target, and the fixed-arity fit alone with its start and final cost; bench/refit_ceres compares the
// same residuals under Ceres's Levenberg–Marquardt when Ceres is installed.

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "orvane_core/camera/refit_intrinsics/fit_colmap.hpp"
#include "orvane_core/camera/refit_intrinsics/refit.hpp"

namespace {

namespace refit = orvane_core::camera::refit_intrinsics;
using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core::camera::intrinsics::CameraModel;

// Measures how fast one fixed OPENCV camera is refitted to other camera models. BM_Refit runs the
// general refit for a target given by name, while BM_FitColmap calls the fit directly on samples
// prepared once before the loop and reports the sum of squared residuals before and after as
// counters.
CameraIntrinsics source() { return {CameraModel::OpenCv{500, 520, 321.5, 239.25, -0.1, 0.01, 0.001, -0.002}, 640, 480}; }

void BM_Refit(benchmark::State& state, const char* target) {
  // The result is dereferenced in the loop, so each name registered below must be one that
  // from_name accepts.
  const auto t = refit::RefitTarget::from_name(target, std::nullopt);
  const CameraIntrinsics cam = source();
  for (auto _ : state) {
    auto r = refit::refit_camera_intrinsics(cam, *t, {});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FitColmap(benchmark::State& state, const char* name) {
  const CameraIntrinsics cam = source();
  const auto samples = refit::Samples::create(cam, 35.0 * std::numbers::pi / 180.0);
  double start = 0, final_cost = 0;
  for (auto _ : state) {
    auto fitted = refit::fit_colmap(cam, name, *samples);
    benchmark::DoNotOptimize(fitted);
    // Reset each time, so the counter shows the cost of one fit and not a sum over iterations.
    final_cost = 0;
    const auto r_fit = refit::residuals(*samples, *fitted);
    for (double r : *r_fit) final_cost += r * r;
  }
  const auto k = cam.model.focal_principal();
  // The starting point for the cost: the mean focal length (500 + 520) / 2 = 510, with the
  // principal point and the first radial term −0.1 taken from the source camera.
  const CameraIntrinsics start_cam{CameraModel::SimpleRadial{(k.fx + k.fy) / 2, k.cx, k.cy, -0.1}, 640, 480};
  const auto r_start = refit::residuals(*samples, start_cam);
  for (double r : *r_start) start += r * r;
  state.counters["start_cost"] = start;
  state.counters["final_cost"] = final_cost;
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_Refit, SIMPLE_RADIAL, "SIMPLE_RADIAL")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Refit, FULL_OPENCV, "FULL_OPENCV")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Refit, OPENCV_FISHEYE, "OPENCV_FISHEYE")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Refit, RAD_TAN_THIN_PRISM_FISHEYE, "RAD_TAN_THIN_PRISM_FISHEYE")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Refit, EQUIDISTANT_FISHEYE, "EQUIDISTANT_FISHEYE")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Refit, ORVANE_FISHEYE, "ORVANE_FISHEYE")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Refit, ORVANE_PINHOLE, "ORVANE_PINHOLE")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FitColmap, SIMPLE_RADIAL, "SIMPLE_RADIAL")->Unit(benchmark::kMillisecond);

}  // namespace
