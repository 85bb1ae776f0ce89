/*
 * Carries a pixel of one image into other photographs by fitting an affine map per photograph to
 * the points both images see. The neighbours are sorted, capped and regrouped by photograph, and
 * groups that are large enough go to fit_affine, which alternates a weighted solve with a residual
 * test. Because sources are taken relative to the queried pixel, the fitted translation is itself
 * the landing, and it becomes a sighting once the map and the landing pass the final checks.
 */
#include "orvane_core/bench/track_at_pixel/members/transfer_sightings.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <Eigen/Dense>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/eigen_instances.hpp"

namespace orvane_core::bench::track_at_pixel::members {

namespace {

std::size_t count_true(const std::vector<bool>& flags) {
  return static_cast<std::size_t>(std::count(flags.begin(), flags.end(), true));
}

// One weighted fit over the flagged pairs; none when the decomposition fails or a coefficient is not finite.
std::optional<AffineTransfer> fit_once(std::span<const TransferPair> pairs, const std::vector<bool>& inliers) {
  const auto n = static_cast<Eigen::Index>(count_true(inliers));
  Eigen::MatrixXd m(n, 3);
  Eigen::MatrixXd rhs(n, 2);
  Eigen::Index row = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (!inliers[i]) continue;
    // Scaling both sides of a row by sqrt(w) makes its squared residual count w times in the
    // least-squares sum.
    const double s = std::sqrt(pairs[i].w);
    m.row(row) << s * pairs[i].src[0], s * pairs[i].src[1], s;
    rhs.row(row) << s * pairs[i].dst[0], s * pairs[i].dst[1];
    ++row;
  }
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(m, Eigen::ComputeThinU | Eigen::ComputeThinV);
  if (svd.info() != Eigen::Success) return std::nullopt;
  // Eigen's threshold is relative to the largest singular value.
  svd.setThreshold(static_cast<double>(std::max<Eigen::Index>(n, 3)) * 0x1p-52);
  // Singular values under the threshold count as zero, so degenerate sources give the minimum-norm
  // map instead of huge coefficients.
  const Eigen::MatrixXd x = svd.solve(rhs);  // rows: a_x0, a_x1, t (columns x, y)
  if (!x.allFinite()) return std::nullopt;
  AffineTransfer f;
  f.a = {{{x(0, 0), x(1, 0)}, {x(0, 1), x(1, 1)}}};
  f.t = {x(2, 0), x(2, 1)};
  return f;
}

}  // namespace

std::optional<AffineTransfer> fit_affine(std::span<const TransferPair> pairs, const TransferOptions& options) {
  std::vector<bool> inliers(pairs.size(), true);
  for (int fit = 1;; ++fit) {
    if (count_true(inliers) < options.min_pairs) return std::nullopt;
    std::optional<AffineTransfer> f = fit_once(pairs, inliers);
    if (!f) return std::nullopt;
    std::vector<bool> next(pairs.size());
    // Rejected pairs are tested as well, so a pair can return once the map has improved.
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const auto& [src, dst, w] = pairs[i];
      const double ex = f->a[0][0] * src[0] + f->a[0][1] * src[1] + f->t[0] - dst[0];
      const double ey = f->a[1][0] * src[0] + f->a[1][1] * src[1] + f->t[1] - dst[1];
      next[i] = std::hypot(ex, ey) <= options.max_residual_px;
    }
    const bool changed = next != inliers;
    f->inliers = std::move(next);
    // When the third fit still changes the set, the returned flags come from that fit's residuals,
    // not from the pairs it was solved on, and may number fewer than min_pairs.
    if (!changed || fit == 3) return f;
    inliers = f->inliers;
  }
}

TransferSightings transfer_sightings(const ObservationIndex& index, std::span<const ViewCamera> views,
                                     std::uint32_t image, const Vec2& pixel,
                                     std::span<const NearbyObservation> mode, const TransferOptions& options) {
  std::vector<NearbyObservation> nearest(mode.begin(), mode.end());
  std::stable_sort(nearest.begin(), nearest.end(), [](const NearbyObservation& a, const NearbyObservation& b) {
    return a.distance_px < b.distance_px;
  });
  if (nearest.size() > options.max_neighbours) nearest.resize(options.max_neighbours);

  // Parallel to pairs: slot k of both belongs to the same photograph.
  std::vector<std::uint32_t> photographs;  // first-met order
  std::vector<std::vector<TransferPair>> pairs;
  for (const NearbyObservation& n : nearest) {
    const Vec2 src{n.pixel[0] - pixel[0], n.pixel[1] - pixel[1]};
    // A neighbour on the pixel weighs 1, one 9 px away 0.1; the added 1 keeps the weight finite at
    // distance zero.
    const double w = 1.0 / (n.distance_px + 1.0);
    for (const auto& [other, dst] : index.point_observations(n.point)) {
      if (other == image) continue;
      const auto at = std::find(photographs.begin(), photographs.end(), other);
      std::size_t slot = static_cast<std::size_t>(at - photographs.begin());
      if (at == photographs.end()) {
        photographs.push_back(other);
        pairs.emplace_back();
      }
      pairs[slot].push_back({src, dst, w});
    }
  }

  TransferSightings out;
  for (std::size_t k = 0; k < photographs.size(); ++k) {
    if (pairs[k].size() < options.min_pairs) continue;
    const std::optional<AffineTransfer> f = fit_affine(pairs[k], options);
    // Counted again because fit_affine checks the set before a solve, not the one it returns.
    if (!f || count_true(f->inliers) < options.min_pairs) continue;
    // A zero or negative determinant means a collapsed or mirrored map; the negated comparison
    // also drops NaN.
    if (!(f->a[0][0] * f->a[1][1] - f->a[0][1] * f->a[1][0] > 0.0)) continue;
    ORVANE_CHECK(photographs[k] < views.size(), "index out of range: an observation's image has no view camera");
    const ViewCamera& view = views[photographs[k]];
    const auto [tx, ty] = f->t;
    // The bounds are half-open: in a 640 px wide photograph tx may run from 2 up to, but not
    // including, 638.
    if (tx >= 2.0 && tx < view.width - 2.0 && ty >= 2.0 && ty < view.height - 2.0) {
      out.sightings.push_back({photographs[k], f->t});
    }
  }
  return out;
}

}  // namespace orvane_core::bench::track_at_pixel::members
