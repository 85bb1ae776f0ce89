// Grown reconstructions pinned by a digest of their bits, on one, two and eight pool threads.

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <xxhash.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "orvane_core/geometry/reconstruction_growth/growth_scene.hpp"
#include "orvane_core/geometry/reconstruction_growth/reconstruction_growth.hpp"

namespace orvane_core::geometry::reconstruction_growth {
namespace {

using orvane_core::camera::intrinsics::CameraModel;

template <class T>
void digest_column(XXH3_state_t* state, const std::vector<T>& v) {
  const std::size_t n = v.size();
  XXH3_64bits_update(state, &n, sizeof n);
  if (n != 0) XXH3_64bits_update(state, v.data(), n * sizeof(T));
}

// The digest of a grown reconstruction; with `cost`, the soft-L1 total at a 1-pixel scale of its
// measurable residual norms goes there.
std::uint64_t grown_digest(const test::GrowthScene& sc, const std::vector<std::uint32_t>& seeds,
                           const GrowOptions& o, double focal, double* cost = nullptr) {
  const CameraIntrinsics camera{CameraModel::SimplePinhole{focal, 500, 400}, 1000, 800};
  std::vector<std::array<double, 4>> q;
  std::vector<Vec3> t;
  for (const std::uint32_t i : seeds) {
    q.push_back(sc.poses[i].rotation.to_wxyz_array());
    t.push_back(sc.poses[i].translation);
  }
  const ReconstructionGrowth g = grow_reconstruction(sc.clusters, sc.images, sc.pixels, camera, q, t, seeds, o);
  if (cost) {
    *cost = 0.0;
    for (const double r : g.residual_norms)
      if (std::isfinite(r)) *cost += 2.0 * (std::sqrt(1.0 + r * r) - 1.0);
  }
  XXH3_state_t* state = XXH3_createState();
  XXH3_64bits_reset(state);
  digest_column(state, g.quaternions_wxyz);
  digest_column(state, g.translations);
  digest_column(state, g.posed);
  digest_column(state, g.points);
  digest_column(state, g.point_at_infinity);
  digest_column(state, g.residual_norms);
  XXH3_64bits_update(state, &g.focal, sizeof g.focal);
  const std::uint64_t d = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  return d;
}

std::vector<std::uint64_t> grown_digests_on(int threads, double* costs = nullptr) {
  tbb::global_control c(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  tbb::task_arena arena(threads);
  return arena.execute([&] {
    const CameraIntrinsics kCamera{CameraModel::SimplePinhole{800, 500, 400}, 1000, 800};
    // Windowed, anchored and capped adjustments; then every camera in each adjustment, from a focal
    // 2 % long that the final adjustment releases.
    const test::GrowthScene windowed = test::growth_scene(14, 700, 120.0, 4.0, 5, kCamera);
    GrowOptions o;
    o.ba_window = 4;
    o.anchor_every = 2;
    o.ba_cluster_cap = 500;
    o.seed = 9;
    const test::GrowthScene whole = test::growth_scene(16, 800, 48.0, 6.0, 13, kCamera);
    return std::vector<std::uint64_t>{grown_digest(windowed, {6, 8}, o, 800.0, costs),
                                      grown_digest(whole, {7, 9}, {}, 816.0, costs ? costs + 1 : nullptr)};
  });
}

std::string hex_digests(const std::vector<std::uint64_t>& v) {
  std::string out;
  char buf[24];
  for (std::uint64_t x : v) {
    std::snprintf(buf, sizeof buf, "%016llx ", static_cast<unsigned long long>(x));
    out += buf;
  }
  return out;
}

TEST(ReconstructionGrowthDigest, OneTwoAndEightThreadsGiveThePinnedBits) {
  // Computed on one thread with the adjustment's sums over fixed chunks of points and its reduced
  // system factored by Cholesky.
  const std::vector<std::uint64_t> pinned{0x3a43be9a98ac0b4a, 0xd66be96e228fa92e};
  for (int threads : {1, 2, 4, 8})
    EXPECT_EQ(hex_digests(grown_digests_on(threads)), hex_digests(pinned)) << threads << " threads";
}

TEST(ReconstructionGrowthDigest, SumsOverFixedChunksKeepTheCostOfThePointOrderSums) {
  // The same cases' costs when the adjustment's every entry took its terms in solve-set and point order
  // and its reduced system was factored by LU: the new order moves the answer by rounding only.
  const double before[] = {0x1.2eef59e594aebp+19, 0x1.a0c9f2f819806p+21};
  double costs[2] = {0.0, 0.0};
  grown_digests_on(1, costs);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_NEAR(costs[k], before[k], 1e-9 * before[k]) << "case " << k;
  }
}

}  // namespace
}  // namespace orvane_core::geometry::reconstruction_growth
