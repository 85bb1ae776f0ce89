#pragma once

// A spherical tile rig: n identical square pinhole tiles looking along directions spread evenly over
// the view sphere around one centre, laid out cell by cell in one atlas image.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/camera/warp_map.hpp"
#include "orvane_core/spatial/point_cloud.hpp"
#include "orvane_core/spatial/sphere_points.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "orvane_core_base/geometry/primitives/se3_transform.hpp"
#include "orvane_core_base/geometry/primitives/small_matrix.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::spherical::tile_rig {

using camera::intrinsics::CameraIntrinsics;
using camera::warp_map::WarpMap;
using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Se3Transform;
using orvane_core_base::geometry::Vec3;
using spatial::sphere_points::SphereRelaxParams;

// (e_right, e_up) of a tile, unit and orthogonal, with e_right × e_up = −direction.
using TileBasis = std::array<Vec3, 2>;

struct SphericalTileRigParams {
  std::size_t n = 0;
  double arc_per_pixel = 0.0;  // wanted angle of one tile pixel, radians
  Vec3 centre{0.0, 0.0, 0.0};
  double overlap_factor = 1.0;  // half field of view as a multiple of the measured coverage angle
  std::optional<std::uint32_t> atlas_cols;     // ⌈√n⌉ when absent; 0 becomes 1
  std::optional<SphereRelaxParams> relax;      // 50 iterations, step 0.05, cutoff 5, no seed when absent
};

// Everything of a rig but its direction index.
struct SphericalTileRigParts {
  std::vector<Vec3> directions;
  std::vector<TileBasis> bases;
  Vec3 centre{0.0, 0.0, 0.0};
  double half_fov_rad = 0.0;
  double measured_max_nn_angle = 0.0;
  double measured_max_coverage_angle = 0.0;
  std::uint32_t patch_size = 0;
  std::uint32_t atlas_cols = 0;
};

struct SphericalTileRigError {
  enum class Kind {
    TooFewTiles,
    BadArcPerPixel,
    BadOverlapFactor,
    NonFiniteCentre,
    HalfFovTooWide,
    InvalidParts,
    Cancelled
  };
  Kind kind = Kind::TooFewTiles;
  std::string sentence;  // InvalidParts only

  std::string message() const;
  bool operator==(const SphericalTileRigError&) const = default;
};

class NearestTileCache;

// A rig's nearest-tile shortcuts, built on first use and then shared by its copies (never changed; a
// change of the directions drops it).
class NearestTileCacheSlot {
public:
  NearestTileCacheSlot() = default;
  NearestTileCacheSlot(const NearestTileCacheSlot& other) : cache_(other.get()) {}
  NearestTileCacheSlot& operator=(const NearestTileCacheSlot& other) {
    std::shared_ptr<const NearestTileCache> c = other.get();
    const std::lock_guard lock(mutex_);
    cache_ = std::move(c);
    return *this;
  }
  NearestTileCacheSlot(NearestTileCacheSlot&& other) noexcept : cache_(other.get()) {}
  NearestTileCacheSlot& operator=(NearestTileCacheSlot&& other) noexcept { return *this = other; }
  ~NearestTileCacheSlot() = default;

  std::shared_ptr<const NearestTileCache> get() const {
    const std::lock_guard lock(mutex_);
    return cache_;
  }
  template <class Make>
  std::shared_ptr<const NearestTileCache> get_or_make(const Make& make) const {
    const std::lock_guard lock(mutex_);
    if (!cache_) cache_ = make();
    return cache_;
  }
  void reset() {
    const std::lock_guard lock(mutex_);
    cache_.reset();
  }

private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const NearestTileCache> cache_;
};

class SphericalTileRig {
 public:
  // Designs a rig: relaxed directions, coverage measured on 50,000 probes, the half field of view
  // overlap_factor times the coverage angle, patch_size from arc_per_pixel (at least 5). Refuses, in
  // order, n < 2, a bad arc_per_pixel, a bad overlap_factor, a non-finite centre, and a half field of
  // view at or beyond π/2 (the tile camera would have no positive focal length). The relaxation polls
  // `progress` before every pass and stops with Cancelled; the one-argument form cannot be cancelled.
  static std::expected<SphericalTileRig, SphericalTileRigError> create(const SphericalTileRigParams& params,
                                                                       const orvane_progress::Progress& progress);
  static std::expected<SphericalTileRig, SphericalTileRigError> create(const SphericalTileRigParams& params) {
    return create(params, orvane_progress::Progress::none());
  }
  // Rebuilds a stored rig after checking every part (unit axes within 1e-6, e_right × e_up = −d).
  static std::expected<SphericalTileRig, SphericalTileRigError> from_parts(SphericalTileRigParts parts);

  std::size_t len() const { return directions_.size(); }
  const std::vector<Vec3>& directions() const { return directions_; }
  const std::vector<TileBasis>& bases() const { return bases_; }
  const Vec3& direction(std::size_t i) const { return directions_[i]; }
  const TileBasis& basis(std::size_t i) const { return bases_[i]; }
  const Vec3& centre() const { return centre_; }
  double half_fov_rad() const { return half_fov_rad_; }
  double measured_max_nn_angle() const { return measured_max_nn_angle_; }
  double measured_max_coverage_angle() const { return measured_max_coverage_angle_; }
  std::uint32_t patch_size() const { return patch_size_; }
  std::uint32_t atlas_cols() const { return atlas_cols_; }
  const spatial::PointCloud<float, 3>& direction_index() const { return direction_index_; }

  // R_world_from_tile: columns e_right, e_up, −direction.
  Mat3 tile_rotation(std::size_t i) const;
  // PINHOLE, P × P, fx = fy = (P/2)/tan(half_fov_rad), cx = cy = P/2.
  CameraIntrinsics tile_camera() const;
  std::uint32_t atlas_rows() const;
  // (atlas_cols·P, atlas_rows·P), or nothing when a side does not fit 32 bits.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> try_atlas_size() const;
  // try_atlas_size, a contract break when it does not fit.
  std::pair<std::uint32_t, std::uint32_t> atlas_size() const;
  // width·height·channels, or nothing when the count overflows.
  std::optional<std::size_t> atlas_value_count(std::uint32_t channels) const;
  // Top-left atlas pixel of tile k; k ≥ len() is a contract break ("tile index {} out of range").
  std::pair<std::uint32_t, std::uint32_t> tile_atlas_origin(std::size_t k) const;

  // 0 is a contract break ("patch_size must be > 0").
  void set_patch_size(std::uint32_t p);
  // Rotates and translates centre, directions and bases (the scale is not applied), then reindexes.
  void apply_transform(const Se3Transform& t);
  // Tiles start … end − 1 with the parent's angles and patch size, atlas_cols = ⌈√m⌉; a range outside
  // 0 … len() is a contract break.
  SphericalTileRig tiles_subset(std::size_t start, std::size_t end) const;

  // The atlas (channels interleaved, row-major) seen by `dst` rotated by rot_world_from_dst, blending
  // the k nearest tiles with feathered weights; NaN where the nearest tile has no value. Rows on the
  // pool. k = 0, channels = 0 and an atlas of the wrong length are contract breaks.
  std::vector<float> resample_atlas(std::span<const float> atlas, std::uint32_t channels, const CameraIntrinsics& dst,
                                    const RotQuaternion& rot_world_from_dst, std::size_t k) const;
  // Per atlas pixel, the `src` pixel its ray lands on (NaN outside the image and in empty cells).
  WarpMap warp_to_atlas_with_rotation(const CameraIntrinsics& src, const RotQuaternion& rot_src_from_world) const;
  // Per `dst` pixel, the atlas position of its ray in its nearest tile's own cell (NaN when it falls
  // outside that cell).
  WarpMap warp_from_atlas_with_rotation(const CameraIntrinsics& dst, const RotQuaternion& rot_world_from_dst) const;

 private:
  SphericalTileRig(std::vector<Vec3> directions, std::vector<TileBasis> bases, spatial::PointCloud<float, 3> index,
                   Vec3 centre, double half_fov_rad, double nn_angle, double coverage_angle, std::uint32_t patch_size,
                   std::uint32_t atlas_cols);

  std::vector<Vec3> directions_;
  std::vector<TileBasis> bases_;
  spatial::PointCloud<float, 3> direction_index_;
  Vec3 centre_{0.0, 0.0, 0.0};
  double half_fov_rad_ = 0.0;
  double measured_max_nn_angle_ = 0.0;
  double measured_max_coverage_angle_ = 0.0;
  std::uint32_t patch_size_ = 1;
  std::uint32_t atlas_cols_ = 1;
  NearestTileCacheSlot nearest_tile_cache_;
};

// The single-precision point cloud over unit directions, point i = direction i.
spatial::PointCloud<float, 3> index_directions(std::span<const Vec3> directions);

}  // namespace orvane_core::spherical::tile_rig
