#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/camera/warp_map_storage.hpp"
#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"

namespace orvane_core::camera::oriented_patch {
struct OrientedPatch;
}

namespace orvane_core::camera::warp_map {

using intrinsics::CameraIntrinsics;
using orvane_core_base::geometry::RigidTransform;
using orvane_core_base::geometry::RotQuaternion;

// Singular values of a map's per-pixel Jacobians and the destination direction stretched most.
struct WarpSvd {
  std::vector<float> major;      // width·height
  std::vector<float> minor;      // width·height
  std::vector<float> direction;  // 2·width·height, unit (x, y) interleaved
};

struct SvdSample {
  float major;
  float minor;
  std::array<float, 2> direction;
};

// The rows of a map that a builder computes when they are wanted rather than storing them at once: a
// remap takes them band by band and reads them from cache instead of from memory. Called from many
// threads at once.
class WarpRows {
public:
  virtual ~WarpRows() = default;
  // Whether rows y and height − 1 − y cost less computed together.
  virtual bool mirrored_rows() const = 0;
  // Rows [begin, end) into `rows`, 2·width values each; with `mirror` given (mirrored_rows(), end at most
  // height / 2), also rows height − end … height − 1 − begin, in ascending order, into `mirror`.
  virtual void fill(std::uint32_t begin, std::uint32_t end, float* rows, float* mirror) const = 0;
};

// Per destination pixel (x, y), evaluated at its centre, the continuous source position, (NaN, NaN)
// where there is none. Jacobians (∂sx/∂x, ∂sx/∂y, ∂sy/∂x, ∂sy/∂y) and their SVD are caches filled on
// demand; the coordinates never change.
class WarpMap {
public:
  // Takes the caller's coordinates; a length other than 2·width·height is a contract break.
  WarpMap(std::uint32_t width, std::uint32_t height, std::vector<float> coordinates);
  // The same for storage a builder has filled (CoordinateStorage::for_overwrite).
  static WarpMap from_storage(std::uint32_t width, std::uint32_t height, CoordinateStorage coordinates);

  // A map whose coordinates `rows` computes when they are first read (a remap before that computes them
  // on its own, band by band). Copies share them.
  static WarpMap deferred(std::uint32_t width, std::uint32_t height, std::shared_ptr<const WarpRows> rows);

  // Same centre and orientation: undistortion, redistortion, change of model or size.
  static WarpMap from_cameras(const CameraIntrinsics& src, const CameraIntrinsics& dst);
  // Scene at infinity, cameras related by the rotation taking destination vectors to source vectors.
  static WarpMap from_cameras_with_rotation(const CameraIntrinsics& src, const CameraIntrinsics& dst,
                                            const RotQuaternion& rot_src_from_dst);
  // Every destination ray meets the scene at radial distance `depth`; a non-finite depth is the
  // rotation-only map.
  static WarpMap from_cameras_with_pose(const CameraIntrinsics& src, const CameraIntrinsics& dst,
                                        const RigidTransform& src_from_world, const RigidTransform& dst_from_world,
                                        double depth);
  // The patch's resolution × resolution grid (0 taken as 1) seen by the camera.
  static WarpMap from_patch(const oriented_patch::OrientedPatch& patch, const CameraIntrinsics& camera,
                            const RigidTransform& cam_from_world, std::uint32_t resolution);

  void compute_jacobians();
  void compute_svd();

  std::array<float, 4> get_jacobian(std::uint32_t x, std::uint32_t y) const;
  SvdSample get_svd(std::uint32_t x, std::uint32_t y) const;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // The coordinates, computed here first for a deferred map.
  std::span<const float> coordinates() const { return deferred_ ? deferred_coordinates() : coordinates_.span(); }
  // For the first call on a deferred map whose coordinates have not been computed, its rows, for a remap
  // to compute on its own; null for any later call and any other map: a map remapped more than once is
  // computed and kept at its second remap rather than computed again for each.
  const WarpRows* rows_for_one_remap() const;
  std::optional<double> wrap_period() const { return wrap_period_; }
  bool has_jacobians() const { return jacobians_.has_value(); }
  bool has_svd() const { return svd_.has_value(); }
  std::span<const float> jacobians() const { return jacobians_ ? std::span<const float>(*jacobians_) : std::span<const float>(); }
  const WarpSvd* svd() const { return svd_ ? &*svd_ : nullptr; }

private:
  WarpMap() = default;
  struct Deferred;
  std::span<const float> deferred_coordinates() const;
  std::array<float, 4> jacobian_at(std::uint32_t x, std::uint32_t y) const;
  static WarpMap build_with_pose_impl(const CameraIntrinsics& src, const CameraIntrinsics& dst,
                                      const orvane_core_base::geometry::Mat3& r,
                                      const std::optional<orvane_core_base::geometry::Vec3>& t, double d);

  std::optional<double> wrap_period_;
  CoordinateStorage coordinates_;
  std::shared_ptr<Deferred> deferred_;
  std::optional<WarpSvd> svd_;
  std::optional<std::vector<float>> jacobians_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// Source pixels per grid cell along columns (+u) and rows (−v), row-major, from a one-cell square at the
// patch centre; nothing for resolution 0 or a corner without a finite pixel.
std::optional<std::array<double, 4>> patch_grid_jacobian(const oriented_patch::OrientedPatch& patch,
                                                         const CameraIntrinsics& camera,
                                                         const RigidTransform& cam_from_world,
                                                         std::uint32_t resolution);

}  // namespace orvane_core::camera::warp_map
