// Grown reconstructions pinned by a digest of their bits, on one, two and eight pool threads.

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <xxhash.h>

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

std::uint64_t grown_digest(const test::GrowthScene& sc, const std::vector<std::uint32_t>& seeds,
                           const GrowOptions& o, double focal) {
  const CameraIntrinsics camera{CameraModel::SimplePinhole{focal, 500, 400}, 1000, 800};
  std::vector<std::array<double, 4>> q;
  std::vector<Vec3> t;
  for (const std::uint32_t i : seeds) {
    q.push_back(sc.poses[i].rotation.to_wxyz_array());
    t.push_back(sc.poses[i].translation);
  }
  const ReconstructionGrowth g = grow_reconstruction(sc.clusters, sc.images, sc.pixels, camera, q, t, seeds, o);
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

std::vector<std::uint64_t> grown_digests_on(int threads) {
  tbb::global_control c(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  tbb::task_arena arena(threads);
  return arena.execute([] {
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
    return std::vector<std::uint64_t>{grown_digest(windowed, {6, 8}, o, 800.0),
                                      grown_digest(whole, {7, 9}, {}, 816.0)};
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
  // Computed on one thread with the sequential adjustment, before its terms were spread over the pool.
  const std::vector<std::uint64_t> pinned{0x695fd2b8b68547ee, 0x8e3c1bec83a33639};
  for (int threads : {1, 2, 8})
    EXPECT_EQ(hex_digests(grown_digests_on(threads)), hex_digests(pinned)) << threads << " threads";
}

}  // namespace
}  // namespace orvane_core::geometry::reconstruction_growth
