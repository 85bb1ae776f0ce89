// fit_colmap beside Ceres's Levenberg–Marquardt on the same residuals: an OPENCV camera refitted to
// SIMPLE_RADIAL over 35°, from the same start. Ceres gets its best case: the analytic Jacobian of the
// residuals, a dense normal-equation solve for its two unknowns, and its Problem built once, outside the
// timed loop (each run only resets the start). Both report their start and final cost, and Ceres the
// largest difference between its residuals and ours at the start (0 up to rounding: the same residuals).
// Without Ceres (bench/install_anchors) only ours runs.

#include <benchmark/benchmark.h>
#ifdef ORVANE_BENCH_CERES
#include <ceres/ceres.h>
#endif

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "orvane_core/camera/refit_intrinsics/fit_colmap.hpp"

namespace {

namespace refit = orvane_core::camera::refit_intrinsics;
using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core::camera::intrinsics::CameraModel;

const CameraIntrinsics kSource{CameraModel::OpenCv{500, 520, 321.5, 239.25, -0.1, 0.01, 0.001, -0.002}, 640, 480};
constexpr double kCx = 321.5, kCy = 239.25;

double cost_of(const refit::Samples& s, const CameraIntrinsics& c) {
  double sum = 0;
  const auto residuals = refit::residuals(s, c);
  for (double r : *residuals) sum += r * r;
  return sum;
}

#ifdef ORVANE_BENCH_CERES
// SIMPLE_RADIAL's residuals u = f·x·(1 + k·r²) + cx − u_source (and v alike) with their analytic
// Jacobian. Each ray's normalised coordinates (x, y) are read once through the camera of unit focal
// length, no distortion and the principal point at 0.
class SimpleRadialAnalytic : public ceres::SizedCostFunction<ceres::DYNAMIC, 2> {
public:
  explicit SimpleRadialAnalytic(const refit::Samples& samples) {
    const auto unit = samples.pixels({CameraModel::SimpleRadial{1.0, 0.0, 0.0, 0.0}, 640, 480});
    const std::size_t n = std::min(samples.rays.size(), samples.source_pixels.size());
    for (std::size_t i = 0; i < n; ++i) {
      xy_.push_back((*unit)[i][0]);
      xy_.push_back((*unit)[i][1]);
      target_.push_back(samples.source_pixels[i][0] - kCx);
      target_.push_back(samples.source_pixels[i][1] - kCy);
    }
    set_num_residuals(static_cast<int>(xy_.size()));
  }

  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    const double f = parameters[0][0], k = parameters[0][1];
    for (std::size_t i = 0; i < xy_.size(); i += 2) {
      const double x = xy_[i], y = xy_[i + 1], r2 = x * x + y * y, s = 1.0 + k * r2;
      residuals[i] = f * x * s - target_[i];
      residuals[i + 1] = f * y * s - target_[i + 1];
      if (jacobians != nullptr && jacobians[0] != nullptr) {
        double* j = jacobians[0] + 2 * i;  // row-major, two columns (f, k)
        j[0] = x * s;
        j[1] = f * x * r2;
        j[2] = y * s;
        j[3] = f * y * r2;
      }
    }
    return true;
  }

private:
  std::vector<double> xy_, target_;
};
#endif

void BM_OursFitColmap(benchmark::State& state) {
  const auto samples = refit::Samples::create(kSource, 35.0 * std::numbers::pi / 180.0);
  CameraIntrinsics fitted = kSource;
  for (auto _ : state) {
    fitted = *refit::fit_colmap(kSource, "SIMPLE_RADIAL", *samples);
    benchmark::DoNotOptimize(fitted);
  }
  state.counters["start_cost"] = cost_of(*samples, {CameraModel::SimpleRadial{510, kCx, kCy, -0.1}, 640, 480});
  state.counters["final_cost"] = cost_of(*samples, fitted);
}

#ifdef ORVANE_BENCH_CERES
void BM_CeresLm(benchmark::State& state) {
  const auto samples = refit::Samples::create(kSource, 35.0 * std::numbers::pi / 180.0);
  double p[2] = {510, -0.1};
  auto* cost = new SimpleRadialAnalytic(*samples);
  {
    // The same residuals as ours, checked at the start.
    std::vector<double> r(static_cast<std::size_t>(cost->num_residuals()));
    const double* params[] = {p};
    cost->Evaluate(params, r.data(), nullptr);
    const auto ref = refit::residuals(*samples, {CameraModel::SimpleRadial{p[0], kCx, kCy, p[1]}, 640, 480});
    double diff = 0;
    for (std::size_t i = 0; i < r.size(); ++i) diff = std::max(diff, std::abs(r[i] - (*ref)[i]));
    state.counters["start_residual_diff"] = diff;
  }
  ceres::Problem problem;
  problem.AddResidualBlock(cost, nullptr, p);
  ceres::Solver::Options options;
  options.linear_solver_type = ceres::DENSE_NORMAL_CHOLESKY;
  options.num_threads = 1;
  options.logging_type = ceres::SILENT;
  ceres::Solver::Summary summary;
  for (auto _ : state) {
    p[0] = 510;
    p[1] = -0.1;
    ceres::Solve(options, &problem, &summary);
    benchmark::DoNotOptimize(summary.final_cost);
  }
  state.counters["iterations"] = static_cast<double>(summary.iterations.size());
  state.counters["start_cost"] = cost_of(*samples, {CameraModel::SimpleRadial{510, kCx, kCy, -0.1}, 640, 480});
  state.counters["final_cost"] = cost_of(*samples, {CameraModel::SimpleRadial{p[0], kCx, kCy, p[1]}, 640, 480});
}

BENCHMARK(BM_OursFitColmap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CeresLm)->Unit(benchmark::kMillisecond);
#else
BENCHMARK(BM_OursFitColmap)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
