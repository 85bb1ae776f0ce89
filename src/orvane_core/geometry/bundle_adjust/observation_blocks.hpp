#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core/geometry/bundle_adjust/ba_residuals.hpp"

// One observation's soft-L1 weighted residual and its derivative blocks, as the solver reads them.
namespace orvane_core::geometry::bundle_adjust {

// One camera's lens as the solver sees it in the current iterate.
struct LinLens {
  double cx = 0.0, cy = 0.0;
  double focal = 0.0;
  std::size_t spline_count = 0;
  double spline_max = 0.0;
  std::size_t lens_column = 0;
  const CameraIntrinsics* camera = nullptr;
  bool analytic_jacobian = true;
  bool opt_f = false, opt_k1 = false, opt_bspline = false;
  bool pinhole_domain = false;
  InlineLens projection;  // from choose_projection of `camera`, or through it
};

// false for the models whose projection Jacobian is taken by differences.
bool analytic_jacobian_model(const CameraIntrinsics& camera);

// Where a ranged point's distance is measured from: w·(fixed_sum + Σ centres of the in-solve slots).
struct DistanceOrigin {
  std::vector<std::uint32_t> slots;
  Vec3 fixed_sum{0.0, 0.0, 0.0};
  double weight = 1.0;
  double distance = 0.0;
};

// The linearisation state, by slot. `origins`, `anchored`, `anchors` and `inv_depth` may be empty.
struct LinContext {
  std::span<const LinLens> lenses;
  std::span<const std::uint32_t> slot_camera;
  std::span<const RotQuaternion> rotations;
  std::span<const orvane_core_base::geometry::Mat3> rotation_matrices;  // optional: the rotations as matrices, computed once per slot
  std::span<const Vec3> translations;
  std::span<const Vec3> values;  // ranged points already at O + r·d
  std::span<const std::pair<Vec3, Vec3>> tangents;
  std::span<const std::uint8_t> direction;
  std::span<const std::uint8_t> held;
  std::span<const std::optional<DistanceOrigin>> origins;
  std::span<const std::uint8_t> anchored;
  std::span<const Vec3> anchors;
  std::span<const double> inv_depth;
  std::span<const Pixel> uv;
  std::size_t first_pose_column = 0;
};

struct ExtraColumn {
  std::uint32_t column = 0;
  double dx = 0.0, dy = 0.0;
};

// Column-pairs are (d_x, d_y). Camera block columns: focal, k1, [four spline slots,] ω1..ω3, t1..t3.
template <std::size_t N>
struct ObsBlocks {
  std::vector<ExtraColumn> extras;
  std::uint32_t point = 0;
  std::array<double, 2> residual{};
  std::array<std::array<double, 2>, N> camera{};
  std::array<std::array<double, 2>, 3> point_block{};
  std::array<std::uint32_t, N> columns{};
};

// The blocks of observation `observation` of image slot `image` and point slot `point`; c2 is its
// squared soft-L1 scale. An unmeasurable observation has residual (1e6, 0) before weighting and zero
// derivatives.
template <std::size_t N>
ObsBlocks<N> observation_blocks(const LinContext& ctx, std::size_t observation, std::size_t image,
                                std::size_t point, double c2);

// The same into `out`, whose extras list keeps its storage from one linearisation to the next.
template <std::size_t N>
void observation_blocks_into(const LinContext& ctx, std::size_t observation, std::size_t image,
                             std::size_t point, double c2, ObsBlocks<N>& out);

// observation_blocks_into of entries[o] into out[o] for each o of `which`, bit for bit: four at a time
// on AVX2 where four in a row take one path (a finite free or inverse-depth point through an inline
// pinhole or spline pinhole, no k1 released). With `rows`, each one's couplings with its point too, 3·N
// doubles apart in the order of `which`: by axis x, y, z, each the pose columns' (camera column a: a's
// x·the axis's x + a's y·its y) and then the lens columns', a column `frozen` marks zero.
template <std::size_t N>
void observation_blocks_of(const LinContext& ctx, std::span<const CostEntry> entries,
                           std::span<const std::uint32_t> which, std::span<ObsBlocks<N>> out,
                           double* rows = nullptr, const std::uint8_t* frozen = nullptr);

extern template ObsBlocks<8> observation_blocks<8>(const LinContext&, std::size_t, std::size_t, std::size_t,
                                                   double);
extern template ObsBlocks<12> observation_blocks<12>(const LinContext&, std::size_t, std::size_t, std::size_t,
                                                     double);
extern template void observation_blocks_into<8>(const LinContext&, std::size_t, std::size_t, std::size_t,
                                                double, ObsBlocks<8>&);
extern template void observation_blocks_into<12>(const LinContext&, std::size_t, std::size_t, std::size_t,
                                                 double, ObsBlocks<12>&);
extern template void observation_blocks_of<8>(const LinContext&, std::span<const CostEntry>,
                                              std::span<const std::uint32_t>, std::span<ObsBlocks<8>>, double*,
                                              const std::uint8_t*);
extern template void observation_blocks_of<12>(const LinContext&, std::span<const CostEntry>,
                                               std::span<const std::uint32_t>, std::span<ObsBlocks<12>>, double*,
                                               const std::uint8_t*);

}  // namespace orvane_core::geometry::bundle_adjust
