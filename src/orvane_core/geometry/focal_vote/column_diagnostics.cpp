/*
 * Turns matched pairs into scan candidates, has them scanned for the requested camera models and
 * reduces each scan to a summary from which one model can be picked. The candidates from
 * scan_candidates go to camera_model_columns, which chooses the focal pools that suit each scan's
 * model and lets column_diagnostics fill the summary. The summaries keep the order of the scans,
 * and column_verdict settles ties by that order.
 */
#include "orvane_core/geometry/focal_vote/column_diagnostics.hpp"

#include <algorithm>

#include "orvane_core/geometry/focal_vote/column_scan/scan_column.hpp"
#include "orvane_core/geometry/focal_vote/prof.hpp"

namespace orvane_core::geometry::focal_vote {

std::vector<CameraModel> canonical_columns(std::span<const CameraModel> requested) {
  std::vector<CameraModel> out;
  // Looping over the fixed list rather than the request sets the order and drops duplicates:
  // {fisheye, pinhole, fisheye} gives {pinhole, fisheye}. A model absent from this list is left
  // out even when requested.
  for (const CameraModel m : {CameraModel::Pinhole, CameraModel::EquidistantFisheye})
    if (std::find(requested.begin(), requested.end(), m) != requested.end()) out.push_back(m);
  return out;
}

std::uint64_t candidate_seed(std::uint64_t seed, std::uint64_t k, std::uint64_t cell) {
  // Using k + 1 keeps the first pair's term from vanishing. Unsigned overflow wraps by definition,
  // so with seed 0 and cell 0, k = 1 gives 0x3C6EF372FE94F82A.
  return seed ^ ((k + 1) * 0x9E3779B97F4A7C15ull) ^ (cell * 0xBF58476D1CE4E5B9ull);
}

// Each seed comes from the pair's position k in the list, not from its image ids, so reordering or
// filtering the pairs changes their random draws. The cell value keeps equal positions in the two
// lists apart.
std::vector<ScanCandidate> scan_candidates(std::span<const PairKey> pairs, std::uint64_t cell,
                                           const MemberLists& members, std::uint64_t seed,
                                           const Point2& principal_point) {
  std::vector<ScanCandidate> out;
  out.reserve(pairs.size());
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const auto [a, b] = pairs[k];
    const auto [pa, pb] = pair_correspondences(members, a, b);
    out.push_back(prof::SCAN_CAND.time([&] {
      std::vector<std::pair<double, double>> xa, xb;
      xa.reserve(pa.size());
      xb.reserve(pb.size());
      for (const Point2& p : pa) xa.emplace_back(p[0], p[1]);
      for (const Point2& p : pb) xb.emplace_back(p[0], p[1]);
      return ScanCandidate::make(a, b, xa, xb, {principal_point[0], principal_point[1]},
                                 candidate_seed(seed, k, cell));
    }));
  }
  return out;
}

// The focal, its family and the spreads come only from the two value spans; the scan supplies the
// vote counts and the ratios. The pool sizes therefore need not match the numbers of scanned
// votes.
ColumnDiagnostics column_diagnostics(CameraModel model, const column_scan::ColumnScan& scan,
                                     std::span<const double> epipolar_values, std::span<const double> rotation_values) {
  ColumnDiagnostics d;
  d.camera_model = model;
  const FamilyConsensus c = family_consensus(epipolar_values, rotation_values);
  d.focal_px = c.focal_px;
  d.family = c.family;
  d.epipolar_focal_px = c.epipolar_focal_px;
  d.rotation_focal_px = c.rotation_focal_px;
  d.pool_spread = c.pool_spread;
  d.family_disagreement = c.family_disagreement;
  d.epipolar_spread = c.epipolar_spread;
  d.rotation_spread = c.rotation_spread;
  d.n_epipolar = epipolar_values.size();
  d.n_rotation = rotation_values.size();
  d.n_pool = d.n_epipolar + d.n_rotation;
  const std::vector<double> ratios = column_scan::ColumnScan::parallax_poverty(scan.epipolar);
  // The median of the epipolar ratios; 0.0 also stands for having no ratio at all.
  d.parallax_poverty = ratios.empty() ? 0.0 : column_scan::quantile(ratios, 0.5);
  for (const ScanVote& v : scan.epipolar) {
    d.n_rotation_dominated += v.rotation_dominated ? 1 : 0;
    d.n_certified_epipolar += v.certified ? 1 : 0;
    d.n_informative_epipolar += v.model_informative ? 1 : 0;
  }
  for (const ScanVote& v : scan.rotation) {
    d.n_certified_rotation += v.certified ? 1 : 0;
    d.n_informative_rotation += v.model_informative ? 1 : 0;
  }
  d.n_scanned_epipolar = scan.epipolar.size();
  d.n_scanned_rotation = scan.rotation.size();
  d.n_certified = d.n_certified_epipolar + d.n_certified_rotation;
  d.n_informative = d.n_informative_epipolar + d.n_informative_rotation;
  // Epipolar votes come first, so the first n_scanned_epipolar entries are theirs and the rest
  // belong to rotation.
  d.scan_votes = scan.epipolar;
  d.scan_votes.insert(d.scan_votes.end(), scan.rotation.begin(), scan.rotation.end());
  return d;
}

std::vector<ColumnDiagnostics> camera_model_columns(std::span<const CameraModel> columns,
                                                    std::span<const ScanCandidate> epipolar_candidates,
                                                    std::span<const ScanCandidate> rotation_candidates,
                                                    double reference_size, double half_diagonal,
                                                    std::span<const double> closed_epipolar,
                                                    std::span<const double> closed_rotation) {
  std::vector<ColumnDiagnostics> out;
  const std::vector<column_scan::ColumnScan> scans =
      column_scan::scan_columns(columns, epipolar_candidates, rotation_candidates, reference_size, half_diagonal);
  for (const column_scan::ColumnScan& scan : scans) {
    const CameraModel m = scan.model;
    // The pinhole scan still fills the counts that decide the verdict, although its focals are
    // taken from the closed-form pools.
    if (m == CameraModel::Pinhole) {
      out.push_back(column_diagnostics(m, scan, closed_epipolar, closed_rotation));
    } else {
      const auto e = column_scan::ColumnScan::certified_focals(scan.epipolar);
      const auto r = column_scan::ColumnScan::certified_focals(scan.rotation);
      out.push_back(column_diagnostics(m, scan, e, r));
    }
  }
  return out;
}

std::optional<CameraModel> column_verdict(std::span<const ColumnDiagnostics> columns) {
  if (columns.empty()) return std::nullopt;
  // A lone column is returned even when its informative count is 0, which would yield no verdict
  // among several.
  if (columns.size() == 1) return columns.front().camera_model;
  // The strict comparison below keeps the earlier column on a tie: counts 4 and 4 give the first,
  // 4 and 5 the second.
  const ColumnDiagnostics* best = &columns.front();
  for (const ColumnDiagnostics& c : columns)
    if (c.n_informative > best->n_informative) best = &c;
  if (best->n_informative == 0) return std::nullopt;
  return best->camera_model;
}

}  // namespace orvane_core::geometry::focal_vote
