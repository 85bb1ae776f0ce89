#include "orvane_core/spatial/sphere_points.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::spatial::sphere_points {
namespace {

const orvane_progress::Progress none = orvane_progress::Progress::none();

std::vector<float> evenly(std::size_t n, const SphereRelaxParams& params) {
  return evenly_distributed_sphere_points(n, params, none).value();
}

float norm_at(const std::vector<float>& p, std::size_t i) {
  return std::sqrt(p[3 * i] * p[3 * i] + p[3 * i + 1] * p[3 * i + 1] + p[3 * i + 2] * p[3 * i + 2]);
}

// The smallest distance between two points: relaxation must raise it.
float min_separation(const std::vector<float>& p) {
  float best = 10.0f;
  for (std::size_t i = 0; i < p.size() / 3; ++i)
    for (std::size_t j = i + 1; j < p.size() / 3; ++j) {
      const float dx = p[3 * i] - p[3 * j], dy = p[3 * i + 1] - p[3 * j + 1],
                  dz = p[3 * i + 2] - p[3 * j + 2];
      best = std::min(best, std::sqrt(dx * dx + dy * dy + dz * dz));
    }
  return best;
}

TEST(SpherePoints, OneSeedOneSetOnAnyThreadCount) {
  SphereRelaxParams params;
  params.seed = 42;
  std::vector<float> a, b;
  tbb::task_arena one(1), eight(8);
  one.execute([&] { a = evenly(400, params); });
  eight.execute([&] { b = evenly(400, params); });
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.size(), 1200u);
  for (std::size_t i = 0; i < 400; ++i) EXPECT_NEAR(norm_at(a, i), 1.0f, 1e-6f);
  const auto raw = random_sphere_points(400, 42);
  EXPECT_GT(min_separation(a), 2.0f * min_separation(raw));
  // Unseeded draws differ from call to call.
  EXPECT_NE(random_sphere_points(10, std::nullopt), random_sphere_points(10, std::nullopt));
  params.seed = 43;
  EXPECT_NE(evenly(400, params), a);
}

TEST(SpherePoints, SmallSets) {
  SphereRelaxParams params;
  params.seed = 7;
  EXPECT_TRUE(evenly(0, params).empty());
  // One point is drawn and not relaxed.
  EXPECT_EQ(evenly(1, params), random_sphere_points(1, 7));
  // Zero iterations return the draw.
  params.iterations = 0;
  EXPECT_EQ(evenly(50, params), random_sphere_points(50, 7));
  std::vector<float> three = {0.0f, 0.0f, 1.0f};
  relax_sphere_points(three, SphereRelaxParams{}, none).value();
  EXPECT_EQ(three, (std::vector<float>{0.0f, 0.0f, 1.0f}));
  std::vector<float> seven(7, 0.0f);
  try {
    relax_sphere_points(seven, SphereRelaxParams{}, none).value();
    FAIL();
  } catch (const orvane::ContractViolation& e) {
    EXPECT_STREQ(e.what(), "points must be a flat array of 3D coords");
  }
}

TEST(SpherePoints, IsolatedAndCoincidentPointsStayPut) {
  // Two far points (beyond the cutoff of 2 points: spacing √(2π) ≈ 2.5, cutoff 0.1 spacings) do not move.
  SphereRelaxParams params;
  params.cutoff_multiplier = 0.1f;
  std::vector<float> far = {1.0f, 0.0f, 0.0f, -1.0f, 0.0f, 0.0f};
  const auto before = far;
  relax_sphere_points(far, params, none).value();
  EXPECT_EQ(far, before);
  // Two coincident points exert no force: they keep their coordinates bit for bit.
  std::vector<float> same = {0.6f, 0.8f, 0.0f, 0.6f, 0.8f, 0.0f};
  const auto same_before = same;
  relax_sphere_points(same, SphereRelaxParams{}, none).value();
  EXPECT_EQ(same, same_before);
}

TEST(SpherePoints, CancellationStopsTheRelaxation) {
  SphereRelaxParams params;
  params.seed = 5;
  params.iterations = 4000000000u;
  std::atomic<bool> stop{true};
  const auto progress = orvane_progress::Progress::create(nullptr, &stop);
  EXPECT_EQ(evenly_distributed_sphere_points(100, params, progress).error(), orvane_progress::Cancelled{});
  // Without passes to make there is nothing to cancel.
  params.iterations = 0;
  EXPECT_EQ(evenly_distributed_sphere_points(100, params, progress).value(), random_sphere_points(100, 5));
}

}  // namespace
}  // namespace orvane_core::spatial::sphere_points
