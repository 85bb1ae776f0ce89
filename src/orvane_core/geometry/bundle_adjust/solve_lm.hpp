#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_core/geometry/bundle_adjust/ba_constraints.hpp"
#include "orvane_core/geometry/bundle_adjust/ba_residuals.hpp"
#include "orvane_core/geometry/bundle_adjust/solve_workspace.hpp"
#include "orvane_progress/progress.hpp"

// One damped least-squares solve of an adjustment round: points eliminated in 3×3 blocks, a dense
// reduced system over lens blocks and six pose entries per image.
namespace orvane_core::geometry::bundle_adjust {

struct SolveProblem {
  std::span<const std::uint32_t> image_camera;
  double loss_scale = 1.0;
  double protected_loss_scale = 3.0;
  std::span<const Pixel> uv;
  std::span<const std::uint32_t> obs_img;
  std::span<const std::uint32_t> obs_pt;
  std::span<const std::uint32_t> solve_set;
  const Constraints* constraints = nullptr;
  std::optional<std::span<const Vec3>> anchors;  // inverse-depth anchors of free points
  std::size_t max_iters = 0;
  std::optional<std::span<const std::uint8_t>> protected_obs;
  SolveWorkspace* workspace = nullptr;  // buffers taken from and handed back to; none: fresh ones
};

// What the solve refines in place.
struct SolveState {
  std::span<Lens> lenses;
  std::span<RotQuaternion> quats;
  std::span<Vec3> translations;
  std::span<Vec3> points;
  std::span<std::uint8_t> point_at_infinity;
};

// Levenberg–Marquardt on the soft-L1 cost of the solve set, N = 8 (no spline released) or 12. True
// when it ended on its stopping test; false on the iteration budget, on cancellation or with no
// iteration. The last accepted state is always written back. The per-observation and per-point terms
// run on the process-wide pool (inline inside a pool task) and are summed in an order fixed by the
// problem, so the answer is the same on any number of threads.
template <std::size_t N>
bool solve_lm(const SolveState& state, const SolveProblem& problem,
              const orvane_progress::Progress& progress);

extern template bool solve_lm<8>(const SolveState&, const SolveProblem&, const orvane_progress::Progress&);
extern template bool solve_lm<12>(const SolveState&, const SolveProblem&, const orvane_progress::Progress&);

}  // namespace orvane_core::geometry::bundle_adjust
