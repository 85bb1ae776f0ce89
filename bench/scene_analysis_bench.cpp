// The least-squares similarity of 10^5 noisy correspondences: estimate_alignment beside Eigen's
// umeyama on the same points (Eigen takes them as 3 x N matrices, as it requires). Both report the RMS
// residual of their fit as the counter "rms", so that the times compare fits of equal quality.

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstdint>
#include <vector>

#include "orvane_core/analysis/alignment/least_squares.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"

namespace {

namespace ls = orvane_core::analysis::alignment::least_squares;
using orvane_core_base::geometry::RotQuaternion;

constexpr std::size_t kPoints = 100000;

double uniform(std::uint64_t& s) {
  s = s * 6364136223846793005ull + 1442695040888963407ull;
  return static_cast<double>(s >> 11) / 9007199254740992.0 * 2.0 - 1.0;
}

// Sources in a 20 m cube, targets their image under s = 2.5, a turn of 0.8 rad about (1, 2, 3) and a
// shift, with up to 1 cm of uniform noise per coordinate.
struct Correspondences {
  std::vector<double> p, q;
  Eigen::Matrix3Xd src, dst;

  Correspondences() : p(3 * kPoints), q(3 * kPoints), src(3, kPoints), dst(3, kPoints) {
    const Eigen::Matrix3d R =
        Eigen::AngleAxisd(0.8, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    const Eigen::Vector3d t(4.0, -3.0, 12.0);
    std::uint64_t s = 0x5eed;
    for (std::size_t i = 0; i < kPoints; ++i) {
      const Eigen::Vector3d x(10 * uniform(s), 10 * uniform(s), 10 * uniform(s));
      const Eigen::Vector3d y = 2.5 * R * x + t + 0.01 * Eigen::Vector3d(uniform(s), uniform(s), uniform(s));
      src.col(static_cast<Eigen::Index>(i)) = x;
      dst.col(static_cast<Eigen::Index>(i)) = y;
      for (int a = 0; a < 3; ++a) {
        p[3 * i + a] = x[a];
        q[3 * i + a] = y[a];
      }
    }
  }
};

const Correspondences& data() {
  static const Correspondences c;
  return c;
}

double rms_of(const Eigen::Matrix4d& T, const Correspondences& c) {
  const Eigen::Matrix3Xd moved = (T.topLeftCorner<3, 3>() * c.src).colwise() + T.topRightCorner<3, 1>();
  return std::sqrt((moved - c.dst).colwise().squaredNorm().mean());
}

void BM_estimate_alignment(benchmark::State& state) {
  const Correspondences& c = data();
  ls::Se3Transform fit;
  for (auto _ : state) {
    auto T = ls::estimate_alignment(c.p, c.q, kPoints, {});
    benchmark::DoNotOptimize(T);
    fit = *T;
  }
  const auto& r = fit.rotation.to_rotation_matrix();
  Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) M(i, j) = fit.scale * r[i][j];
    M(i, 3) = fit.translation[i];
  }
  state.counters["rms"] = rms_of(M, c);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPoints));
}
BENCHMARK(BM_estimate_alignment)->Unit(benchmark::kMillisecond);

void BM_eigen_umeyama(benchmark::State& state) {
  const Correspondences& c = data();
  Eigen::Matrix4d fit;
  for (auto _ : state) {
    fit = Eigen::umeyama(c.src, c.dst, true);
    benchmark::DoNotOptimize(fit);
  }
  state.counters["rms"] = rms_of(fit, c);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPoints));
}
BENCHMARK(BM_eigen_umeyama)->Unit(benchmark::kMillisecond);

}  // namespace
