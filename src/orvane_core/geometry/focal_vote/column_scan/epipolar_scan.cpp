/*
 * Estimates a focal length for one image pair by trying each focal of a grid and measuring how far
 * the fitted epipolar matrix is from having two equal singular values. epipolar_vote draws the
 * samples once, then runs scan_epipolar with residuals measured in image b and in image a,
 * alongside a rotation fit on the same pair. The scan in b is required and supplies the cost and
 * inliers; the scan in a refines the focal and is needed for certification. Within a scan,
 * residuals live either in double buffers or in the single-precision cell, and every reader must
 * pick the same one.
 */
#include "orvane_core/geometry/focal_vote/column_scan/epipolar_scan.hpp"

#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "orvane_core/geometry/focal_vote/column_scan/kernels.hpp"
#include "orvane_core/geometry/focal_vote/column_scan/residuals.hpp"
#include "orvane_core/geometry/focal_vote/column_scan/residuals_f32.hpp"
#include "orvane_core/geometry/focal_vote/column_scan/rotation_scan.hpp"
#include "orvane_core/geometry/focal_vote/prof.hpp"
#include "orvane_core_base/geometry/primitives/null_space.hpp"
#include "orvane_core_base/numeric/constants.hpp"
#include "orvane_core_base/numeric/eigen_instances.hpp"
#include "orvane_core_base/numeric/simd.hpp"

namespace orvane_core::geometry::focal_vote::column_scan {

namespace simd = orvane_core_base::numeric::simd;

namespace {

using orvane_core_base::numeric::kNaN;

Mat3 to_mat3(const std::array<double, 9>& v) {
  return Mat3{{{v[0], v[1], v[2]}, {v[3], v[4], v[5]}, {v[6], v[7], v[8]}}};
}

bool scan_all_finite(const Mat3& m) {
  for (const auto& row : m)
    for (const double x : row)
      if (!std::isfinite(x)) return false;
  return true;
}

// Solves for the matrix from the eight rows named by the sample, with a runtime flag choosing
// between two solvers. The sample must hold at least eight valid row indices; a failed solve gives
// nothing, and the caller moves on to the next sample.
std::optional<Mat3> minimal_solve(std::span<const Row9> rows, std::span<const std::size_t> sample) {
  if (orvane_core_base::geometry::EIGEN_MINSOLVE.get()) return null_from_rows(rows, sample);
  orvane_core_base::geometry::Rows8x9 eight{};
  for (std::size_t r = 0; r < 8; ++r) eight[r] = rows[sample[r]];
  const auto v = orvane_core_base::geometry::null9_from_8rows(eight);
  if (!v) return std::nullopt;
  const Mat3 e = to_mat3(*v);
  if (!scan_all_finite(e)) return std::nullopt;
  return e;
}

std::size_t count_true(std::span<const std::uint8_t> mask) {
  // Counts bytes equal to exactly 1, so masks must hold 0 or 1 and no other nonzero value.
  return static_cast<std::size_t>(std::count(mask.begin(), mask.end(), std::uint8_t{1}));
}

}  // namespace

std::optional<double> singular_gap(const Mat3& e) {
  if (!scan_all_finite(e)) return std::nullopt;
  Eigen::Matrix3d m;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m(r, c) = e[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
  // Eigen returns singular values in decreasing order, so the gap lies between 0 and 1: values 3,
  // 1, 0 give (3 - 1) / 4 = 0.5. An ideal essential matrix has two equal values and gives 0.
  const Eigen::Vector3d s = Eigen::JacobiSVD<Eigen::Matrix3d>(m).singularValues();
  const double sum = s[0] + s[1];
  // Written as a negated test so that a NaN sum is refused along with zero and infinity.
  if (!(sum > 0.0 && std::isfinite(sum))) return std::nullopt;
  return (s[0] - s[1]) / sum;
}

// With a cell, the results go to cell->residuals and `out` is written only while auditing, so
// callers must not read `out` in that case.
void cell_epipolar_residuals(const Mat3& e, std::span<const Vec3> rays_a, std::span<const Vec3> rays_b,
                             bool measure_in_b, std::span<double> out, F32Cell* cell) {
  if (cell == nullptr) {
    residuals::epipolar_residuals(e, rays_a, rays_b, measure_in_b, out);
    return;
  }
  residuals::epipolar_residuals_f32(e, cell->rays_a, cell->rays_b, measure_in_b, cell->residuals);
  if (prof::audit_enabled()) {
    residuals::epipolar_residuals(e, rays_a, rays_b, measure_in_b, out);
    for (std::size_t i = 0; i < rays_a.size(); ++i)
      prof::AUDIT_EPI.record(static_cast<double>(cell->residuals[i]) - out[i]);
  }
}

std::optional<EpipolarScan> scan_epipolar(CameraModel model, const ScanCandidate& candidate,
                                          std::span<const double> focals, std::span<const std::size_t> samples,
                                          double edge_radius, bool measure_in_b) {
  const std::size_t n = candidate.size();
  std::vector<Vec3> rays_a(n), rays_b(n);
  std::vector<double> thresholds(n), res(n, 0.0);
  std::optional<F32Cell> cell_store;
  if (simd::F32_EPI()) cell_store = F32Cell::make(n);
  F32Cell* cell = cell_store ? &*cell_store : nullptr;
  const std::span<const double> radii = measure_in_b ? candidate.radius_b : candidate.radius_a;

  // Both lists stay aligned with `focals`; a focal skipped at any step below keeps its NaN cost
  // and empty mask.
  std::vector<double> costs(focals.size(), kNaN);
  std::vector<std::vector<std::uint8_t>> masks(focals.size());
  std::uint64_t max_inliers = 0;
  std::vector<std::uint8_t> mask(n, 0);

  for (std::size_t m = 0; m < focals.size(); ++m) {
    const double f = focals[m];
    if (!focal_admissible(model, f, edge_radius)) continue;
    prof::RAYS.time([&] {
      for (std::size_t i = 0; i < n; ++i) {
        const Vec3 a = model_ray(model, candidate.centred_a[i].first, candidate.centred_a[i].second, f);
        const Vec3 b = model_ray(model, candidate.centred_b[i].first, candidate.centred_b[i].second, f);
        // The pixel tolerance becomes an angle at this point's radius, then a sine to compare with
        // the ray residuals. The cap at 1 radian keeps the sine rising with the angle and limits
        // the threshold to about 0.84.
        thresholds[i] = std::sin(std::min(kInlierPixels / pixel_scale(model, radii[i], f), 1.0));
        if (cell) {
          // The rays handed back by the cell replace the double ones, so the rows and the audit
          // work from the cell's rays.
          std::tie(rays_a[i], rays_b[i]) = cell->set(i, a, b, thresholds[i]);
        } else {
          rays_a[i] = a;
          rays_b[i] = b;
        }
      }
    });
    const std::vector<Row9> rows = prof::EPI_ROWS.time([&] { return epipolar_rows(rays_a, rays_b); });

    std::size_t best = 0;
    bool have_model = false;
    // Samples lie end to end, eight indices each, and an incomplete tail is ignored: 20 indices
    // would give two samples.
    for (std::size_t s = 0; s + 8 <= samples.size(); s += 8) {
      const auto e = prof::MINSOLVE.time([&] { return minimal_solve(rows, samples.subspan(s, 8)); });
      if (!e) continue;
      prof::EPI_RESID.time([&] { cell_epipolar_residuals(*e, rays_a, rays_b, measure_in_b, res, cell); });
      std::size_t count = 0;
      for (std::size_t i = 0; i < n; ++i)
        count += cell ? (cell->thresholds[i] > cell->residuals[i]) : (thresholds[i] > res[i]);
      // Strictly greater, so the earliest sample wins a tie. The mask is built only for a new
      // best, which spares that work for the other samples.
      if (count > best) {
        best = count;
        have_model = true;
        prof::EPI_MASK.time([&] { mask = cell_collect_below(cell, res, thresholds, n); });
      }
    }
    // `mask` outlives the focal, so this check also stops an earlier focal's inliers from being
    // refitted here.
    if (!have_model || best < 8) continue;

    std::optional<Mat3> e;
    // Refits on the inliers and selects them again, up to three times, ending early once the set
    // no longer changes. If a new set has fewer than 8 members, the matrix is kept together with
    // the set it was fitted to. A failed refit drops the focal even when an earlier round
    // succeeded.
    for (int round = 0; round < 3; ++round) {
      e = prof::EPI_REFIT.time([&] { return null_from_rows(rows, std::span<const std::uint8_t>(mask)); });
      if (!e || !scan_all_finite(*e)) {
        e.reset();
        break;
      }
      prof::EPI_RESID.time([&] { cell_epipolar_residuals(*e, rays_a, rays_b, measure_in_b, res, cell); });
      std::vector<std::uint8_t> next = prof::EPI_MASK.time([&] { return cell_collect_below(cell, res, thresholds, n); });
      if (count_true(next) < 8) break;
      if (next == mask) break;
      mask = std::move(next);
    }
    if (!e) continue;
    const auto gap = prof::EPI_SVD.time([&] { return singular_gap(*e); });
    if (!gap) continue;
    costs[m] = *gap;
    masks[m] = mask;
    // The maximum runs over all focals that got a cost, so it may come from another focal than the
    // one at the minimum.
    max_inliers = std::max<std::uint64_t>(max_inliers, count_true(mask));
  }

  const auto minimum = curve_minimum(costs, focals);
  if (!minimum) return std::nullopt;
  return EpipolarScan{std::move(masks[minimum->index]), *minimum, max_inliers};
}

std::optional<ScanVote> epipolar_vote(CameraModel model, const ScanCandidate& candidate,
                                      std::span<const double> focals, double coverage_scale) {
  const std::size_t n = candidate.size();
  if (n < kEpipolarMinCorrespondences) return std::nullopt;
  const double edge = pair_edge_radius(candidate);
  std::uint64_t state = candidate.seed;
  // Both sample sets are drawn before the parallel part, so the result does not depend on which
  // task runs first.
  const std::vector<std::size_t> eights = draw_samples(state, n, 8, kEpipolarSamples);
  const std::vector<std::size_t> threes = draw_samples(state, n, 3, kRotationSamples);
  // The three scans read the same draws and nothing of each other: side by side, a thread left idle at the
  // end of the votes' loop takes one of a large vote's scans rather than waiting for the whole vote.
  std::optional<EpipolarScan> scan_b, scan_a;
  std::optional<std::pair<std::size_t, std::vector<std::size_t>>> frozen;
  // Each task writes only its own optional, and the call returns once all three are done, so the
  // reads below need no lock.
  tbb::parallel_invoke([&] { scan_b = scan_epipolar(model, candidate, focals, eights, edge, true); },
                       [&] { frozen = freeze_rotation_support(model, candidate, focals, threes, edge,
                                                              kEpipolarMinCorrespondences); },
                       [&] { scan_a = scan_epipolar(model, candidate, focals, eights, edge, false); });
  if (!scan_b) return std::nullopt;
  // Without a rotation fit the support counts as 0, which can never reach the floor of 16 for
  // rotation dominance.
  const std::size_t k = frozen ? frozen->first : 0;

  ScanVote v;
  v.cell = VoteFamily::Epipolar;
  v.image_a = candidate.image_a;
  v.image_b = candidate.image_b;
  const double f_b = scan_b->minimum.focal_px;
  if (scan_a) {
    const double f_a = scan_a->minimum.focal_px;
    // Geometric mean of the two directions: 500 and 520 give about 509.9 and a disagreement of
    // ln(1.04), about 0.039. At 500 and 530 it is about 0.058, over the 0.05 limit for
    // certification.
    v.focal_px = std::sqrt(f_b * f_a);
    v.dir_disagreement = std::abs(std::log(f_b) - std::log(f_a));
  } else {
    v.focal_px = f_b;
  }
  v.cost = scan_b->minimum.cost;
  v.sharpness = scan_b->minimum.sharpness;
  v.at_grid_edge = scan_b->minimum.at_grid_edge;
  std::vector<double> radii;
  for (std::size_t i = 0; i < n; ++i) {
    if (!scan_b->inliers[i]) continue;
    radii.push_back(candidate.radius_a[i]);
    radii.push_back(candidate.radius_b[i]);
  }
  // Each inlier added one radius per image, hence the halving.
  v.n_inliers = radii.size() / 2;
  v.coverage_p90 = coverage_p90(radii, coverage_scale);
  const auto max_in = static_cast<double>(scan_b->max_inliers);
  // Too few inliers leave the ratio unset rather than 0, and the bound also rules out a division
  // by zero.
  if (scan_b->max_inliers >= kEpipolarMinCorrespondences) v.rotation_ratio = static_cast<double>(k) / max_in;
  // With 40 inliers at best, a rotation support of 32 is enough; with 18 the floor of 16 applies
  // instead of 14.4.
  v.rotation_dominated = static_cast<double>(k) >= std::max(0.8 * max_in, 16.0);
  // Uses the grid focal at the minimum of the scan in b, not v.focal_px, which may blend both
  // directions. The flag is recorded but does not affect certification.
  v.in_fov_band = in_fov_band(edge, focals[scan_b->minimum.index]);
  // The has_value() test must stay first, because dir_disagreement is set only when the scan in a
  // succeeded. The limits are inclusive, so a disagreement of exactly 0.05 still passes.
  v.certified = scan_a.has_value() && *v.dir_disagreement <= 0.05 && v.sharpness <= 0.5 && v.cost <= 0.03 &&
                !v.rotation_dominated && !v.at_grid_edge;
  v.model_informative = v.certified && v.coverage_p90 >= 0.5;
  return v;
}

}  // namespace orvane_core::geometry::focal_vote::column_scan
