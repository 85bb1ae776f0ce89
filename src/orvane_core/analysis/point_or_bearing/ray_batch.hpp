#pragma once

// Observations of a reconstruction as noise-weighted world rays, track by track, in the compressed-row
// form the batch scores and fits take.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core/camera/camera_types.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

namespace orvane_core::analysis::point_or_bearing {

using camera::Mat2x3;
using camera::Vec2;
using orvane_core_base::geometry::Vec3;

// One usable observation: its world noise weight (a model position m has residual W·(I − d·dᵀ)·m in
// noise units), its unit world direction and the observing camera's centre.
struct ObservationRay {
  Mat2x3 weight{};
  Vec3 dir{};
  Vec3 center{};
};

// The rays of many tracks: track t owns rays offsets[t] up to offsets[t + 1]; offsets[0] = 0.
struct RayBatch {
  std::vector<Vec3> dirs;
  std::vector<Vec3> centers;
  std::vector<Mat2x3> weights;
  std::vector<std::size_t> offsets{0};

  std::size_t track_count() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::size_t begin(std::size_t t) const { return offsets[t]; }
  std::size_t size(std::size_t t) const { return offsets[t + 1] - offsets[t]; }
  std::span<const Vec3> track_dirs(std::size_t t) const { return std::span(dirs).subspan(begin(t), size(t)); }
  std::span<const Vec3> track_centers(std::size_t t) const {
    return std::span(centers).subspan(begin(t), size(t));
  }
  std::span<const Mat2x3> track_weights(std::size_t t) const {
    return std::span(weights).subspan(begin(t), size(t));
  }
};

// (image index, observed pixel) of one observation.
using ObservationPixel = std::pair<std::size_t, Vec2>;

// The usable rays of each track of `observations` (split by `offsets` as the result's offsets split its
// rays), tracks mapped on the process-wide pool and gathered in order. An observation is skipped when
// its pixel is not finite, its image or camera is out of range, or observed_ray gives no ray for
// `sigma_px`. Decreasing offsets or one beyond the observations are contract breaks.
RayBatch track_rays(const reconstruction::ImageTable& table, std::span<const ObservationPixel> observations,
                    std::span<const std::size_t> offsets, double sigma_px);

// A finite point strictly in front of every ray (walked over the shorter of `dirs` and `centers`) and
// at least `min_distance` from every ray's centre; true for a finite point without rays.
bool is_usable_point(const Vec3& point, std::span<const Vec3> dirs, std::span<const Vec3> centers,
                     double min_distance);

}  // namespace orvane_core::analysis::point_or_bearing
