#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

// Robust measures of where a scene is and how big it is, for framing and drawing it. Points at infinity
// (w = 0) are left out everywhere; a NaN w counts as finite. None of them fails.
namespace orvane_core::analysis::scene_scale {

struct SceneBounds {
  std::array<double, 3> center{0.0, 0.0, 0.0};
  double radius = 1.0;
};

// Runs of slots [first, last), kSceneMeasureRun long but for the last, each aligned to its length.
using RunVisitor = std::function<void(std::size_t first, std::size_t last)>;
inline constexpr std::size_t kSceneMeasureRun = 4096;

struct Prepared;

// The one pass over the points that both measures below read, so that a caller needing both reads the
// points once. `visit`, when given, is called once on every run of slots while the run's points are still
// in cache, from the pool's threads, the runs in any order. The points must outlive the pass.
class ScenePass {
 public:
  explicit ScenePass(std::span<const reconstruction::Point3D> points, const RunVisitor& visit = {});
  ScenePass(ScenePass&&) noexcept;
  ScenePass& operator=(ScenePass&&) noexcept;
  ~ScenePass();
  const Prepared& prepared() const { return *p_; }

 private:
  std::unique_ptr<Prepared> p_;
};

// The per-axis median of the finite points (the upper middle value for an even count) and the 80th
// percentile of their distances to it, at least 0.1; centre 0 and radius 1 below two finite points.
// Non-finite coordinates sort by the total order of doubles.
SceneBounds compute_scene_bounds(const ScenePass& pass);
SceneBounds compute_scene_bounds(std::span<const reconstruction::Point3D> points);

// The splat size: 1.1 times the median of the nonzero nearest-neighbour distances (single precision) of at
// most 10,000 finite points: all of them up to 10,000, else a seeded shuffle's first 10,000. 0.03 below two
// finite points or without a positive distance.
float compute_auto_point_size(const ScenePass& pass);
float compute_auto_point_size(std::span<const reconstruction::Point3D> points);

struct SceneMeasures {
  SceneBounds bounds;
  float point_size = 0.03f;
};

// The two measures above over one pass, computed side by side.
SceneMeasures compute_scene_measures(std::span<const reconstruction::Point3D> points, const RunVisitor& visit = {});

// The 90th percentile over the images of the distance from each image's camera centre to the nearest
// other distinct centre (single precision; images sharing a centre count once each). Nothing below two
// images or without a positive finite distance.
std::optional<float> compute_camera_nn_scale(std::span<const reconstruction::ZuvoImage> images);

// The seed of the point-size sample.
inline constexpr std::uint64_t kPointSizeSampleSeed = 169300259;
inline constexpr std::size_t kPointSizeSampleCount = 10000;

}  // namespace orvane_core::analysis::scene_scale
