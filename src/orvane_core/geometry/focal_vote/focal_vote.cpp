/*
 * Turns cluster tracks into one shared focal length. The clusters become per-image member lists
 * and a table of image pairs; selected pairs give epipolar votes, the same tables give rotation
 * votes, and the two pools are merged in log focal. If more than the plain pinhole column is
 * requested, the pairs already chosen are scanned again under each camera model, and a fisheye
 * outcome replaces the pinhole figures. The input contract has to be checked first, since the
 * table building indexes without bounds checks.
 */
#include "orvane_core/geometry/focal_vote/focal_vote.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <unordered_map>
#include <vector>

#include "orvane_core/geometry/focal_vote/column_diagnostics.hpp"
#include "orvane_core/geometry/focal_vote/prof.hpp"
#include "orvane_core_base/numeric/median.hpp"
#include "orvane_core_base/profiling/profiling.hpp"

namespace orvane_core::geometry::focal_vote {

namespace {

// Cluster c owns the members from starts[c] up to starts[c + 1], so starts holds one entry more
// than there are clusters. Empty clusters are allowed, but an input without any members is not.
bool contract_holds(std::span<const std::uint32_t> starts, std::span<const std::uint32_t> images,
                    std::span<const std::array<float, 2>> positions) {
  if (starts.empty() || images.empty() || positions.size() != images.size()) return false;
  if (starts.front() != 0 || starts.back() != images.size()) return false;
  // Correct ends are not enough: {0, 2, 1, 2} starts at 0 and ends at 2, yet its second cluster
  // would have a negative length.
  for (std::size_t i = 1; i < starts.size(); ++i)
    if (starts[i] < starts[i - 1]) return false;
  return true;
}

// Candidates (count, a, b) reaching `share` shared clusters and the displacement floor, best first.
std::vector<std::pair<double, PairKey>> candidates(const PairTable& table, std::uint64_t share, double min_disp) {
  std::vector<std::pair<double, PairKey>> out;
  for (const auto& [key, acc] : table) {
    if (saturating_count(acc.count) < share) continue;
    // Written as a negated comparison so that a NaN mean is dropped too.
    if (!(mean_displacement(acc) >= min_disp)) continue;
    out.emplace_back(acc.count, key);
  }
  // Higher counts come first and equal counts go by ascending key. Keys are unique in the table,
  // so its iteration order cannot influence the result.
  std::sort(out.begin(), out.end(), [](const auto& l, const auto& r) {
    if (const auto o = std::strong_order(r.first, l.first); o != 0) return o < 0;
    return l.second < r.second;
  });
  return out;
}

}  // namespace

std::optional<double> log_median(std::span<const double> values) {
  if (values.empty()) return std::nullopt;
  // Values must be positive to have finite logarithms. They are copied because the median reorders
  // its input. With an even count the result is the geometric mean of the middle two: 1000 and
  // 1010 give about 1004.99.
  std::vector<double> logs(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) logs[i] = std::log(values[i]);
  return std::exp(orvane_core_base::numeric::median_in_place(logs));
}

double log_iqr(std::span<const double> values) {
  if (values.size() < 2) return 0.0;
  std::vector<double> logs(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) logs[i] = std::log(values[i]);
  // A plain < is not a valid sort order once NaN is present; the total order is.
  std::sort(logs.begin(), logs.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  const auto q = [&](double p) {
    // The fractional position among n sorted values. For 1000 and 1100 the quartiles lie at 0.25
    // and 0.75 between the two logarithms, so the range is half of ln 1.1, about 0.0477.
    const double t = p * static_cast<double>(logs.size() - 1);
    const auto i = static_cast<std::size_t>(std::floor(t));
    const auto j = static_cast<std::size_t>(std::ceil(t));
    return logs[i] + (t - static_cast<double>(i)) * (logs[j] - logs[i]);
  };
  return q(0.75) - q(0.25);
}

// The medians and spreads per family are filled in even when no consensus is reached, so a lone
// vote is still reported without becoming the focal.
FamilyConsensus family_consensus(std::span<const double> e, std::span<const double> r) {
  FamilyConsensus c;
  c.epipolar_focal_px = log_median(e);
  c.rotation_focal_px = log_median(r);
  c.epipolar_spread = log_iqr(e);
  c.rotation_spread = log_iqr(r);
  std::vector<double> all(e.begin(), e.end());
  all.insert(all.end(), r.begin(), r.end());
  // A view only: it refers to the merged copy or to one of the arguments, so the copy must live
  // until the last use below.
  std::span<const double> chosen = all;
  bool consensus = true;
  if (!e.empty() && !r.empty()) {
    const double d = std::fabs(std::log(*c.epipolar_focal_px) - std::log(*c.rotation_focal_px));
    c.family_disagreement = d;
    // A log difference of 0.25 is a factor of about 1.28. Medians 1000 and 1200 differ by 0.18 and
    // are pooled; 1005 and 1405 differ by 0.33, so only the larger family counts, with rotation
    // winning a tie.
    if (d > 0.25) chosen = r.size() >= e.size() ? r : e;
  } else if (e.size() + r.size() <= 1) {
    // Reached with one family empty: a single vote has nothing to confirm it. One vote in each
    // family does count as a consensus.
    consensus = false;
  }
  if (consensus) {
    c.focal_px = log_median(chosen);
    c.pool_spread = log_iqr(chosen);
    // Names the family with more votes, also when the focal came from both pooled together.
    c.family = r.size() >= e.size() ? VoteFamily::Rotation : VoteFamily::Epipolar;
  }
  return c;
}

PairTables build_pair_tables(std::span<const std::uint32_t> cluster_starts,
                             std::span<const std::uint32_t> member_images,
                             std::span<const std::array<float, 2>> member_positions) {
  std::uint32_t largest = 0;
  for (std::uint32_t id : member_images) largest = std::max(largest, id);
  // Lists are indexed by image id, so the largest id fixes their number. Widening before the
  // addition keeps the highest 32-bit id from wrapping to zero lists.
  PairTables t{MemberLists(std::uint64_t{largest} + 1), {}};
  struct Seen {
    std::uint32_t image;
    double x, y;
  };
  std::vector<Seen> seen;
  for (std::size_t c = 0; c + 1 < cluster_starts.size(); ++c) {
    seen.clear();
    for (std::uint32_t k = cluster_starts[c]; k < cluster_starts[c + 1]; ++k)
      seen.push_back({member_images[k], member_positions[k][0], member_positions[k][1]});
    // Stable, so the last member of an image is the last of its run.
    std::stable_sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.image < b.image; });
    // Compacts in place, keeping the last entry of each run of equal images. The write index never
    // passes the read index, so no unread entry is overwritten.
    std::size_t w = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (i + 1 < seen.size() && seen[i + 1].image == seen[i].image) continue;
      seen[w++] = seen[i];
    }
    seen.resize(w);
    const auto cluster = static_cast<std::uint32_t>(c);
    for (const Seen& s : seen) t.members.append(s.image, Member{cluster, s.x, s.y});
    // Images are now distinct and ascending, so each key has its smaller id first and a cluster
    // adds at most one to a pair's count. A cluster of k images touches k(k − 1)/2 pairs.
    for (std::size_t i = 0; i < seen.size(); ++i)
      for (std::size_t j = i + 1; j < seen.size(); ++j) {
        PairAccum& acc = t.table[PairKey{seen[i].image, seen[j].image}];
        acc.count += 1.0;
        acc.disp_sum += std::hypot(seen[i].x - seen[j].x, seen[i].y - seen[j].y);
      }
  }
  return t;
}

std::vector<PairKey> select_epipolar_pairs(const PairTable& table, double min_disp) {
  auto list = candidates(table, 30, min_disp);
  // The lower threshold replaces the list instead of topping it up; the sort keeps the stronger
  // pairs in front. The size is tested before the limit on image use, so six candidates that share
  // one image still stay at 30.
  if (list.size() <= 5) list = candidates(table, 16, min_disp);
  std::unordered_map<std::uint32_t, int> uses;
  std::vector<PairKey> selected;
  for (const auto& [count, key] : list) {
    if (selected.size() >= 18) break;
    // Skips rather than stops, so weaker pairs of other images can still fill the remaining
    // places.
    if (uses[key.first] >= 2 || uses[key.second] >= 2) continue;
    selected.push_back(key);
    ++uses[key.first];
    ++uses[key.second];
  }
  return selected;
}

FocalVoteResult focal_vote_with_options(std::span<const std::uint32_t> cluster_starts,
                                        std::span<const std::uint32_t> member_images,
                                        std::span<const std::array<float, 2>> member_positions,
                                        std::uint32_t width, std::uint32_t height,
                                        const FocalVoteOptions& options) {
  const bool profiling = orvane_core_base::profiling::enabled();
  if (profiling) prof::reset_all();
  FocalVoteResult result = prof::TOTAL.time([&] {
    FocalVoteResult res;
    // The default result has no focal and no camera model. Returning from inside the timed block
    // still lets the profile be reported.
    if (!contract_holds(cluster_starts, member_images, member_positions)) return res;
    const Point2 pp{0.5 * width, 0.5 * height};
    // For a 4000 × 3000 image the reference is 4000 and the diagonal 5000, so the default
    // displacement floor of 0.02 is 100 pixels.
    const double reference = static_cast<double>(std::max(width, height));
    const double diagonal = std::hypot(static_cast<double>(width), static_cast<double>(height));
    const PairTables tables =
        prof::PAIRTABLE.time([&] { return build_pair_tables(cluster_starts, member_images, member_positions); });

    const auto pairs = select_epipolar_pairs(tables.table, options.epipolar_min_disp_frac * diagonal);
    FundamentalOptions f_options;
    f_options.max_error_px = 3.0;
    f_options.confidence = 0.999;
    f_options.max_iterations = 10000;
    f_options.min_inliers = 12;
    f_options.seed = options.seed;
    f_options.local_optimization = true;
    HomographyOptions h_options;
    h_options.max_error_px = 3.0;
    h_options.confidence = 0.999;
    h_options.max_iterations = 10000;
    // Four correspondences are the minimum that determines a homography; the rotation votes below
    // raise this to 12.
    h_options.min_inliers = 4;
    h_options.seed = options.seed;
    h_options.local_optimization = true;
    const auto outcomes = epipolar_votes(pairs, tables.members, tables.table, pp, reference, f_options, h_options);
    std::vector<double> parallax;
    std::vector<double> epipolar_pool;
    for (const EpipolarPairOutcome& o : outcomes) {
      if (o.h_f_ratio) parallax.push_back(*o.h_f_ratio);
      // A pair adds at most one focal to the pool, however many single votes it lists in the
      // result.
      if (o.agreed_focal_px) epipolar_pool.push_back(*o.agreed_focal_px);
      res.epipolar_votes.insert(res.epipolar_votes.end(), o.votes.begin(), o.votes.end());
      res.n_degenerate += o.n_degenerate;
      res.n_band_rejected += o.n_band_rejected;
      res.n_estimator_failed += o.estimator_failed ? 1 : 0;
      res.n_h_dominated += o.h_dominated ? 1 : 0;
      res.n_inconsistent_pairs += o.inconsistent ? 1 : 0;
    }

    HomographyOptions r_options = h_options;
    r_options.min_inliers = 12;
    RotationTally tally = rotation_votes(tables.members, tables.table, pp, diagonal, reference, r_options);
    res.rotation_votes = std::move(tally.votes);

    res.parallax_poverty = parallax.empty() ? 0.0 : orvane_core_base::numeric::median(parallax);
    const FamilyConsensus c = family_consensus(epipolar_pool, tally.focals);
    res.focal_px = c.focal_px;
    res.family = c.family;
    res.epipolar_focal_px = c.epipolar_focal_px;
    res.rotation_focal_px = c.rotation_focal_px;
    res.family_disagreement = c.family_disagreement;
    res.pool_spread = c.pool_spread;
    res.epipolar_spread = c.epipolar_spread;
    res.rotation_spread = c.rotation_spread;
    res.n_epipolar = epipolar_pool.size();
    res.n_rotation = tally.focals.size();
    res.camera_model = CameraModel::Pinhole;

    std::vector<CameraModel> columns = canonical_columns(options.columns);
    if (columns.empty()) columns.push_back(CameraModel::Pinhole);
    // With the pinhole column alone the scan is skipped, and the list of columns in the result
    // stays empty.
    if (!(columns.size() == 1 && columns.front() == CameraModel::Pinhole)) {
      // The candidates are shared by every column.
      const auto epi_candidates = scan_candidates(pairs, kEpipolarCell, tables.members, options.seed, pp);
      const auto rot_candidates = scan_candidates(tally.pairs, kRotationCell, tables.members, options.seed, pp);
      res.columns = camera_model_columns(columns, epi_candidates, rot_candidates, reference, 0.5 * diagonal,
                                         epipolar_pool, tally.focals);
      res.camera_model = column_verdict(res.columns);
      // The column reported is the one the verdict names, else the pinhole, else the first, which
      // requires a non-empty list.
      const ColumnDiagnostics* reported = nullptr;
      for (const ColumnDiagnostics& c : res.columns)
        if (res.camera_model && c.camera_model == *res.camera_model) reported = &c;
      if (reported == nullptr)
        for (const ColumnDiagnostics& c : res.columns)
          if (reported == nullptr && c.camera_model == CameraModel::Pinhole) reported = &c;
      if (reported == nullptr) reported = &res.columns.front();
      // Only a fisheye column overrides the consensus. For any other, the figures from the pair
      // votes stand; the vote lists and the parallax figure are never replaced.
      if (reported->camera_model == CameraModel::EquidistantFisheye) {
        res.focal_px = reported->focal_px;
        res.family = reported->family;
        res.epipolar_focal_px = reported->epipolar_focal_px;
        res.rotation_focal_px = reported->rotation_focal_px;
        res.family_disagreement = reported->family_disagreement;
        res.pool_spread = reported->pool_spread;
        res.epipolar_spread = reported->epipolar_spread;
        res.rotation_spread = reported->rotation_spread;
        res.n_epipolar = reported->n_epipolar;
        res.n_rotation = reported->n_rotation;
      }
    }
    // Summed last, because the fisheye branch may have replaced both counts.
    res.n_pool = res.n_epipolar + res.n_rotation;
    return res;
  });
  if (profiling) prof::report();
  return result;
}

}  // namespace orvane_core::geometry::focal_vote
