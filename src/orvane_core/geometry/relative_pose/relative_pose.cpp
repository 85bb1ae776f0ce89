/*
 * Both estimators draw all their minimal samples up front from the seed, score one model per
 * sample by counting the residuals under a bound, refit the winner on its inliers, and then
 * recompute residuals and mask for the model they return. The search fills the mask that the refit
 * starts from, so the steps depend on that order. Rotation residuals are compared as angles, while
 * epipolar ones stay sines until the result is filled in. Too few pairs, an unusable bound or too
 * small a consensus gives an empty optional.
 */
#include "orvane_core/geometry/relative_pose/relative_pose.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <Eigen/Dense>

#include "orvane_core/geometry/bundle_adjust/pool_range.hpp"
#include "orvane_core/geometry/focal_vote/column_scan/kernels.hpp"
#include "orvane_core/geometry/focal_vote/column_scan/residuals.hpp"
#include "orvane_core_base/numeric/eigen_instances.hpp"

namespace orvane_core::geometry::relative_pose {

namespace cs = focal_vote::column_scan;
namespace res = focal_vote::column_scan::residuals;

namespace {

// NaN already fails the first comparison; isfinite is there for +infinity, under which every
// finite residual would count as an inlier.
bool valid_bound(double b) { return b > 0.0 && std::isfinite(b); }

// Flags residual < bound (strict; NaN is never an inlier), returns the count.
std::size_t flag_below(std::span<const double> residuals, double bound, std::vector<std::uint8_t>& mask) {
  // The mask is written by index and never resized, so it must already hold at least
  // residuals.size() entries. Each of those entries is overwritten, which lets callers reuse a
  // scratch mask without clearing it.
  std::size_t count = 0;
  for (std::size_t i = 0; i < residuals.size(); ++i) {
    const bool in = residuals[i] < bound;
    mask[i] = in ? 1 : 0;
    count += in ? 1 : 0;
  }
  return count;
}

// Turns a mask into ascending pair indexes, the form kabsch takes its subset in: {1, 0, 1, 1}
// gives {0, 2, 3}.
std::vector<std::size_t> true_indexes(const std::vector<std::uint8_t>& mask) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i]) out.push_back(i);
  return out;
}

// Up to three refits on the consensus: a failed fit or a consensus below `min_inliers` is not taken; an
// unchanged mask ends the loop.
template <class Fit, class Residuals>
void refit_on_consensus(Mat3& model, std::vector<std::uint8_t>& mask, std::size_t min_inliers, double bound,
                        std::vector<double>& residuals, Fit&& fit, Residuals&& compute) {
  std::vector<std::uint8_t> next(mask.size());
  for (int round = 0; round < 3; ++round) {
    const std::optional<Mat3> candidate = fit(mask);
    if (!candidate) break;
    compute(*candidate, residuals);
    const std::size_t count = flag_below(residuals, bound, next);
    // Only the floor is tested, not the previous count: a refit that loses a few inliers is still
    // taken while it holds min_inliers.
    if (count < min_inliers) break;
    // Compared before mask is overwritten. An unchanged mask still lets the candidate through, so
    // the model left behind is the one fitted to the whole consensus and not the minimal sample's.
    const bool same = next == mask;
    model = *candidate;
    mask = next;
    if (same) break;
  }
}

// The fixed-budget search: every sample's model scored in order, a later one kept only with strictly
// more inliers; nothing when no sample gave a model.
template <class Fit, class Residuals>
std::optional<Mat3> best_of_samples(std::size_t samples, double bound, std::vector<double>& residuals,
                                    std::vector<std::uint8_t>& mask, std::size_t& best_count, Fit&& fit,
                                    Residuals&& compute) {
  std::optional<Mat3> best;
  std::vector<std::uint8_t> scratch(mask.size(), 0);
  for (std::size_t s = 0; s < samples; ++s) {
    const std::optional<Mat3> model = fit(s);
    if (!model) continue;
    compute(*model, residuals);
    const std::size_t count = flag_below(residuals, bound, scratch);
    // The first model is taken even with no inliers at all, so best_count is not read before this
    // function has set it.
    if (best && count <= best_count) continue;
    best = *model;
    best_count = count;
    mask = scratch;
  }
  return best;
}

// best_of_samples in blocks of samples on the pool: each block's search keeps its earliest sample of the
// most inliers, and the blocks are taken in order, so the winner is the one the search in order keeps, its
// mask with it. Small searches stay on the calling thread.
template <class Fit, class Residuals>
std::optional<Mat3> best_of_samples_pooled(std::size_t samples, double bound, std::vector<double>& residuals,
                                           std::vector<std::uint8_t>& mask, std::size_t& best_count, Fit&& fit,
                                           Residuals&& compute) {
  const std::size_t n = mask.size();
  constexpr std::size_t kBlockWork = 32768;  // residuals a block scores: well above a task's cost
  // With 3000 pairs a block takes 32768 / 3000 = 10 samples, so 512 samples make 52 blocks. With
  // 100 pairs it takes 327, which makes 2 blocks, and the search stays on the calling thread.
  const std::size_t per_block = std::max<std::size_t>(1, kBlockWork / std::max<std::size_t>(n, 1));
  const std::size_t blocks = (samples + per_block - 1) / per_block;
  if (blocks < 4) return best_of_samples(samples, bound, residuals, mask, best_count, fit, compute);
  struct Kept {
    std::optional<Mat3> model;
    std::size_t count = 0;
    std::vector<std::uint8_t> mask;
  };
  // One slot per block, sized before the tasks start: each task writes only the slots of its own
  // range, so no lock is needed.
  std::vector<Kept> kept(blocks);
  bundle_adjust::for_each_range(bundle_adjust::pool_available(), blocks, 1, [&](std::size_t lo, std::size_t hi) {
    // Scoring goes into a buffer owned by the range, because fit and compute run on several
    // threads at once and must not write anything shared. The caller's residuals stay untouched on
    // this path.
    std::vector<double> own(n);
    for (std::size_t b = lo; b < hi; ++b) {
      const std::size_t first = b * per_block;
      Kept& k = kept[b];
      k.mask.assign(n, 0);
      // The last block takes what is left: at 10 per block, block 51 starts at sample 510 and
      // scores 2 of 512. The inner search counts from 0, hence the shift by first.
      k.model = best_of_samples(std::min(per_block, samples - first), bound, own, k.mask, k.count,
                                [&](std::size_t s) { return fit(first + s); }, compute);
    }
  });
  std::optional<Mat3> best;
  for (Kept& k : kept) {
    if (!k.model || (best && k.count <= best_count)) continue;
    best = k.model;
    best_count = k.count;
    mask.swap(k.mask);
  }
  return best;
}

// best_of_samples for residuals taken on both sides, without keeping them: a sample stops being scored once
// it has failed on too many pairs to have more inliers than the best so far.
template <class Fit>
std::optional<Mat3> best_of_samples_both_sides(std::size_t samples, double bound, std::span<const Vec3> rays1,
                                               std::span<const Vec3> rays2, std::vector<std::uint8_t>& mask,
                                               std::size_t& best_count, Fit&& fit) {
  const std::size_t n = mask.size();
  std::optional<Mat3> best;
  std::vector<std::uint8_t> scratch(n, 0);
  for (std::size_t s = 0; s < samples; ++s) {
    if (best && best_count >= n) break;  // every pair an inlier: no later sample has more
    const std::optional<Mat3> model = fit(s);
    if (!model) continue;
    // With 100 pairs and a best of 60, 39 outliers are allowed, which leaves at least the 61
    // inliers needed to win. The break above keeps best_count below n here, so the unsigned
    // subtraction cannot wrap.
    const std::size_t max_outliers = best ? n - best_count - 1 : n;
    const std::optional<std::size_t> count = res::count_both_sides_below(*model, rays1, rays2, bound, max_outliers,
                                                                         scratch);
    if (!count || (best && *count <= best_count)) continue;
    best = *model;
    best_count = *count;
    // After the swap scratch holds the former best mask, not zeros, so the next scoring call does
    // not start from a cleared buffer.
    mask.swap(scratch);
  }
  return best;
}

// The count must be the number of set mask entries, as flag_below returns it. Values outside the
// mask, NaN included, do not enter the sum.
double rms_of_inliers(std::span<const double> values, const std::vector<std::uint8_t>& mask, std::size_t count) {
  double sum = 0.0;
  for (std::size_t i = 0; i < values.size(); ++i)
    if (mask[i]) sum += values[i] * values[i];
  return std::sqrt(sum / static_cast<double>(count));
}

}  // namespace

void residuals_for(const Mat3& e, std::span<const Vec3> rays1, std::span<const Vec3> rays2, EpipolarSide side,
                   std::span<double> scratch, std::span<double> out) {
  switch (side) {
    case EpipolarSide::Two: res::epipolar_residuals(e, rays1, rays2, true, out); return;
    case EpipolarSide::One: res::epipolar_residuals(e, rays1, rays2, false, out); return;
    case EpipolarSide::Both:
      res::epipolar_residuals(e, rays1, rays2, true, out);
      res::epipolar_residuals(e, rays1, rays2, false, scratch);
      for (std::size_t i = 0; i < rays1.size(); ++i) {
        const double a = out[i], b = scratch[i];
        // A side without a value gives way to the other, so the result is NaN only when both are.
        // The explicit test matters because std::max(a, b) returns a NaN first argument unchanged.
        if (std::isnan(a)) out[i] = b;
        else if (!std::isnan(b)) out[i] = std::max(a, b);
      }
      return;
  }
}

std::optional<RayRotation> fit_ray_rotation(std::span<const Vec3> rays1_in, std::span<const Vec3> rays2_in,
                                            const RayRotationOptions& options) {
  const std::size_t n = std::min(rays1_in.size(), rays2_in.size());
  const auto rays1 = rays1_in.first(n);
  const auto rays2 = rays2_in.first(n);
  // Each sample draws three different roles from the same n pairs, so three is the floor even when
  // min_inliers is smaller.
  if (n < std::max<std::size_t>(options.min_inliers, 3) || !valid_bound(options.max_angle_rad)) return std::nullopt;
  const double bound = options.max_angle_rad;
  std::uint64_t state = options.seed;
  const std::size_t m = std::max<std::size_t>(options.samples, 1);
  // A flat list in which sample s owns entries 3s to 3s + 2. Drawing everything before the search
  // keeps the samples independent of how blocks are scheduled.
  const std::vector<std::size_t> samples = cs::draw_samples(state, n, 3, m);

  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  std::vector<double> residuals(n);
  auto compute = [&](const Mat3& r, std::vector<double>& out) { res::rotation_residuals(r, rays1, rays2, all, out); };

  std::vector<std::uint8_t> mask(n, 0);
  std::size_t best_count = 0;
  const std::optional<Mat3> best = best_of_samples_pooled(
      m, bound, residuals, mask, best_count,
      [&](std::size_t s) { return cs::kabsch(rays1, rays2, std::span<const std::size_t>(samples).subspan(3 * s, 3)); },
      compute);
  if (!best || best_count < options.min_inliers) return std::nullopt;
  Mat3 model = *best;
  refit_on_consensus(
      model, mask, options.min_inliers, bound, residuals,
      [&](const std::vector<std::uint8_t>& m_) { return cs::kabsch(rays1, rays2, true_indexes(m_)); }, compute);

  // The residual buffer may hold a refused refit, or nothing from the search when that ran on the
  // pool, so residuals and mask are taken afresh from the final model.
  compute(model, residuals);
  const std::size_t count = flag_below(residuals, bound, mask);
  if (count < options.min_inliers) return std::nullopt;
  RayRotation out;
  out.rotation = model;
  out.rms_rad = rms_of_inliers(residuals, mask, count);
  out.inliers = std::move(mask);
  out.residuals_rad = std::move(residuals);
  return out;
}

std::optional<RayEssential> estimate_essential_rays(std::span<const Vec3> rays1_in, std::span<const Vec3> rays2_in,
                                                    const RayEssentialOptions& options) {
  const std::size_t n = std::min(rays1_in.size(), rays2_in.size());
  const auto rays1 = rays1_in.first(n);
  const auto rays2 = rays2_in.first(n);
  if (n < std::max<std::size_t>(options.min_inliers, 8) || !valid_bound(options.max_angle_rad)) return std::nullopt;
  // The residuals are sines, so the bound becomes one too. Sine falls again past a right angle: 2
  // rad would give 0.909, a tighter bound than the 1.0 of pi/2, hence the clamp.
  const double bound = std::sin(std::min(options.max_angle_rad, std::numbers::pi / 2));
  // Built once for all pairs; samples pick rows by index and refits by mask.
  const std::vector<cs::Row9> rows = cs::epipolar_rows(rays1, rays2);
  std::uint64_t state = options.seed;
  const std::size_t m = std::max<std::size_t>(options.samples, 1);
  const std::vector<std::size_t> samples = cs::draw_samples(state, n, 8, m);

  std::vector<double> residuals(n), scratch_res(n);
  // Writes the shared scratch_res when both sides are asked for, so it must not run on several
  // threads at once; both searches used below are sequential.
  auto compute = [&](const Mat3& e, std::vector<double>& out) {
    residuals_for(e, rays1, rays2, options.side, scratch_res, out);
  };
  std::vector<std::uint8_t> mask(n, 0);
  std::size_t best_count = 0;
  const auto sample_fit = [&](std::size_t s) {
    return cs::null_from_rows(rows, std::span<const std::size_t>(samples).subspan(8 * s, 8));
  };
  const std::optional<Mat3> best = options.side == EpipolarSide::Both
                                       ? best_of_samples_both_sides(m, bound, rays1, rays2, mask, best_count, sample_fit)
                                       : best_of_samples(m, bound, residuals, mask, best_count, sample_fit, compute);
  if (!best || best_count < options.min_inliers) return std::nullopt;
  Mat3 model = *best;
  refit_on_consensus(
      model, mask, options.min_inliers, bound, residuals,
      [&](const std::vector<std::uint8_t>& m_) { return cs::null_from_rows(rows, std::span<const std::uint8_t>(m_)); },
      compute);

  compute(model, residuals);
  const std::size_t count = flag_below(residuals, bound, mask);
  if (count < options.min_inliers) return std::nullopt;

  Eigen::Matrix3d e;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) e(i, j) = model[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
  if (!e.allFinite()) return std::nullopt;
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(e);
  std::array<double, 3> sv{svd.singularValues()(0), svd.singularValues()(1), svd.singularValues()(2)};
  std::sort(sv.begin(), sv.end(), [](double a, double b) { return std::isless(b, a); });
  const double sum = sv[0] + sv[1];
  // Written as a negation so that NaN is refused along with zero. A positive sum also means that e
  // is not zero, so the division by its norm further down is defined.
  if (!(sum > 0.0) || !std::isfinite(sum)) return std::nullopt;

  // Converted to angles only after flag_below has compared sines with a sine bound. The min keeps
  // a value rounded just above 1 inside the domain of asin, and a NaN residual is reported as a
  // right angle.
  for (double& r : residuals) r = std::isnan(r) ? std::numbers::pi / 2 : std::asin(std::min(r, 1.0));
  RayEssential out;
  const double norm = e.norm();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out.e_matrix[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = e(i, j) / norm;
  // Zero when the two largest singular values are equal, as in an essential matrix; values of 3
  // and 1 give 0.5. Being a ratio, it does not depend on the scale of e.
  out.essentialness = (sv[0] - sv[1]) / sum;
  out.rms_rad = rms_of_inliers(residuals, mask, count);
  out.inliers = std::move(mask);
  out.residuals_rad = std::move(residuals);
  return out;
}

}  // namespace orvane_core::geometry::relative_pose
