// fit_colmap beside Ceres's Levenberg–Marquardt on the same residuals: an OPENCV camera refitted to
// SIMPLE_RADIAL over 35°, Ceres with central-difference Jacobians of the same residual vector and the
// same start. Both report their start and final cost. Built only when Ceres is installed
// (bench/install_anchors).

#include <benchmark/benchmark.h>
#include <ceres/ceres.h>

#include <numbers>

#include "orvane_core/camera/refit_intrinsics/fit_colmap.hpp"

namespace {

namespace refit = orvane_core::camera::refit_intrinsics;
using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core::camera::intrinsics::CameraModel;

const CameraIntrinsics kSource{CameraModel::OpenCv{500, 520, 321.5, 239.25, -0.1, 0.01, 0.001, -0.002}, 640, 480};

double cost_of(const refit::Samples& s, const CameraIntrinsics& c) {
  double sum = 0;
  const auto residuals = refit::residuals(s, c);
  for (double r : *residuals) sum += r * r;
  return sum;
}

struct SimpleRadialResiduals {
  const refit::Samples* samples;
  bool operator()(const double* p, double* out) const {
    const CameraIntrinsics cam{CameraModel::SimpleRadial{p[0], 321.5, 239.25, p[1]}, 640, 480};
    const auto r = refit::residuals(*samples, cam);
    if (!r) return false;
    std::copy(r->begin(), r->end(), out);
    return true;
  }
};

void BM_OursFitColmap(benchmark::State& state) {
  const auto samples = refit::Samples::create(kSource, 35.0 * std::numbers::pi / 180.0);
  CameraIntrinsics fitted = kSource;
  for (auto _ : state) {
    fitted = *refit::fit_colmap(kSource, "SIMPLE_RADIAL", *samples);
    benchmark::DoNotOptimize(fitted);
  }
  state.counters["start_cost"] = cost_of(*samples, {CameraModel::SimpleRadial{510, 321.5, 239.25, -0.1}, 640, 480});
  state.counters["final_cost"] = cost_of(*samples, fitted);
}

void BM_CeresLm(benchmark::State& state) {
  const auto samples = refit::Samples::create(kSource, 35.0 * std::numbers::pi / 180.0);
  const int m = static_cast<int>(2 * samples->rays.size());
  double p[2] = {510, -0.1};
  for (auto _ : state) {
    p[0] = 510;
    p[1] = -0.1;
    ceres::Problem problem;
    auto* cost = new ceres::NumericDiffCostFunction<SimpleRadialResiduals, ceres::CENTRAL, ceres::DYNAMIC, 2>(
        new SimpleRadialResiduals{&*samples}, ceres::TAKE_OWNERSHIP, m);
    problem.AddResidualBlock(cost, nullptr, p);
    ceres::Solver::Options options;
    options.linear_solver_type = ceres::DENSE_QR;
    options.num_threads = 1;
    options.logging_type = ceres::SILENT;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    benchmark::DoNotOptimize(summary.final_cost);
  }
  state.counters["start_cost"] = cost_of(*samples, {CameraModel::SimpleRadial{510, 321.5, 239.25, -0.1}, 640, 480});
  state.counters["final_cost"] = cost_of(*samples, {CameraModel::SimpleRadial{p[0], 321.5, 239.25, p[1]}, 640, 480});
}

BENCHMARK(BM_OursFitColmap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CeresLm)->Unit(benchmark::kMillisecond);

}  // namespace
