/*
 * Retires coarse rows that a finer row of another owner covers, then drops owners left with too
 * few rows. validate checks the columns and options first, because the later loops index by row
 * and owner without further tests. A pair search lists candidate rows, the rule marks the coarse
 * side of each qualifying pair as flagged or spared, and the sweep turns those marks into the keep
 * verdicts and the census. A stop request is looked at before each of these three phases, and a
 * refusal returns no partial verdict.
 */
#include "orvane_core/analysis/covered_by_finer/covered_by_finer.hpp"

#include <fmt/format.h>

#include <cmath>

#include "orvane_core/analysis/number_text.hpp"

namespace orvane_core::analysis::covered_by_finer {

namespace kr = spatial::keypoint_reach;

std::string CoveredByFinerError::message() const {
  switch (kind) {
    case Kind::LengthMismatch:
      return fmt::format("image_of_row states {} rows, owner_of_row {}, xy_px {}, reach_px {}, radius_px {}{}", images,
                         owners, positions, reach, radius,
                         protected_flags ? fmt::format(" and protected {}", *protected_flags) : std::string());
    case Kind::OwnerOutOfRange:
      return fmt::format("row {} names owner {}, and {} owners were declared", row, owner, owner_count);
    case Kind::BadRatio:
      return fmt::format("the scale ratio must be finite and at least 1, and {} is not", number_text(value));
    case Kind::BadFineRadiusFloor:
      return fmt::format("the fine-radius floor must be finite and not negative, and {} is not", number_text(value));
    case Kind::Reach:
      return reach_error.message();
    case Kind::Cancelled:
      return "the rule was asked to stop before it had a verdict, so nothing was decided";
  }
  return {};
}

namespace {

using Kind = CoveredByFinerError::Kind;

CoveredByFinerError cancelled() { return CoveredByFinerError{.kind = Kind::Cancelled}; }

// Lengths are compared first, as the owner loop below reads owner_of_row up to n. Negative reaches
// are not tested here; the pair search reports those as a Reach error.
std::optional<CoveredByFinerError> validate(const CoverRows& rows, std::size_t owner_count,
                                            const CoveredByFinerOptions& options) {
  const std::size_t n = rows.image_of_row.size();
  const bool lengths_agree = rows.owner_of_row.size() == n && rows.xy_px.size() == 2 * n &&
                             rows.reach_px.size() == n && rows.radius_px.size() == n &&
                             (!rows.protected_rows || rows.protected_rows->size() == n);
  if (!lengths_agree) {
    CoveredByFinerError e{.kind = Kind::LengthMismatch};
    e.images = n;
    e.owners = rows.owner_of_row.size();
    // Stated in rows, not values, and rounded down: 5 values are reported as 2.
    e.positions = rows.xy_px.size() / 2;
    e.reach = rows.reach_px.size();
    e.radius = rows.radius_px.size();
    if (rows.protected_rows) e.protected_flags = rows.protected_rows->size();
    return e;
  }
  // The finiteness test is needed besides the bound, because infinity passes `>= 1.0`.
  if (!(std::isfinite(options.ratio) && options.ratio >= 1.0))
    return CoveredByFinerError{.kind = Kind::BadRatio, .value = options.ratio};
  const double floor = options.min_fine_radius_px;
  // The equality also accepts -0.0.
  if (!(floor == 0.0 || (std::isfinite(floor) && floor > 0.0)))
    return CoveredByFinerError{.kind = Kind::BadFineRadiusFloor, .value = floor};
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t owner = rows.owner_of_row[i];
    // The sign is tested before the cast to unsigned. The sweep uses the owner as a vector index
    // and relies on this check.
    if (owner < 0 || static_cast<std::uint64_t>(owner) >= owner_count) {
      CoveredByFinerError e{.kind = Kind::OwnerOutOfRange};
      e.row = i;
      e.owner = owner;
      e.owner_count = owner_count;
      return e;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<CoveredByFiner, CoveredByFinerError> covered_by_finer(const CoverRows& rows, std::size_t owner_count,
                                                                     const CoveredByFinerOptions& options,
                                                                     const orvane_progress::Progress& progress) {
  // Validation comes before the stop check, so bad input gets its own error even when a stop is
  // already requested.
  if (auto e = validate(rows, owner_count, options)) return std::unexpected(*e);
  if (progress.is_cancelled()) return std::unexpected(cancelled());
  const std::size_t n = rows.image_of_row.size();
  const auto parts = progress.split<3>({0.7f, 0.2f, 0.1f});

  kr::ReachPairs pairs;
  {
    auto phase = parts[0].phase("enumerate footprints");
    auto found = kr::pairs_within_reach_batch(kr::KeypointRows{rows.image_of_row, rows.xy_px, rows.reach_px}, 256, true);
    if (!found) {
      CoveredByFinerError e{.kind = Kind::Reach};
      e.reach_error = found.error();
      return std::unexpected(e);
    }
    pairs = std::move(*found);
  }
  if (progress.is_cancelled()) return std::unexpected(cancelled());

  CoveredByFiner out;
  out.census.rows = n;
  std::vector<bool> flagged(n, false), spared(n, false);
  {
    auto phase = parts[1].phase("read the rule");
    const double ratio = options.ratio;
    const double floor = options.min_fine_radius_px;
    for (std::size_t p = 0; p < pairs.i.size(); ++p) {
      const std::size_t i = pairs.i[p], j = pairs.j[p];
      // The floating-point tests are written as negated conditions so that a NaN operand skips the
      // pair. A distance equal to the reach counts as contained.
      if (!(rows.reach_px[i] >= pairs.d_px[p])) continue;
      const double ri = rows.radius_px[i], rj = rows.radius_px[j];
      // Row i is the coarse side and must be strictly wider, so equal radii never cover each
      // other, even at ratio 1, and two rows that contain each other can lose only the wider one.
      if (!(ri > rj)) continue;
      if (rows.owner_of_row[i] == rows.owner_of_row[j]) continue;
      // Counted before the floor and the ratio, so pairs_contained minus pairs_finer is the number
      // of pairs those two tests turned away.
      ++out.census.pairs_contained;
      if (!(rj >= floor)) continue;
      // Radii 4 and 2 pass at ratio 2 by equality; at ratio 2.5 the coarse row would need 5.
      if (!(ri >= ratio * rj)) continue;
      ++out.census.pairs_finer;
      // Marks are set and never read in this loop, so pair order does not matter and a flagged row
      // still covers others: in a chain of radii 8, 4 and 2 on different owners, both 8 and 4 can
      // go. Several finer rows flag a row once but each adds to pairs_finer.
      if (rows.protected_rows && (*rows.protected_rows)[i])
        spared[i] = true;
      else
        flagged[i] = true;
    }
    if (progress.detail) phase.note("{} pairs contained, {} a band finer", out.census.pairs_contained, out.census.pairs_finer);
  }
  if (progress.is_cancelled()) return std::unexpected(cancelled());

  {
    auto phase = parts[2].phase("sweep the owners");
    std::vector<std::size_t> total(owner_count, 0), covered(owner_count, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const auto owner = static_cast<std::size_t>(rows.owner_of_row[i]);
      ++total[owner];
      if (flagged[i]) ++covered[owner];
    }
    out.keep_owner.assign(owner_count, false);
    for (std::size_t o = 0; o < owner_count; ++o) {
      // covered never exceeds total, so the unsigned difference cannot wrap. Spared rows count as
      // survivors, and a minimum of 0 keeps even an owner without rows.
      const bool keep = total[o] - covered[o] >= options.min_observations;
      out.keep_owner[o] = keep;
      if (keep) {
        ++out.census.owners_kept;
      } else if (total[o] > 0) {
        // An owner without rows can be dropped but enters neither drop counter, so the three owner
        // counters may sum to less than owner_count.
        if (covered[o] == total[o])
          ++out.census.owners_dropped_all_covered;
        else
          ++out.census.owners_dropped_by_sweep;
      }
    }
    out.keep_row.assign(n, false);
    for (std::size_t i = 0; i < n; ++i) {
      // Needs the finished owner verdicts, hence a second pass over the rows. rows_removed
      // therefore holds the flagged rows plus the unflagged rows of dropped owners.
      const bool keep = !flagged[i] && out.keep_owner[static_cast<std::size_t>(rows.owner_of_row[i])];
      out.keep_row[i] = keep;
      if (flagged[i]) ++out.census.rows_flagged;
      if (spared[i]) ++out.census.rows_spared;
      if (!keep) ++out.census.rows_removed;
    }
  }
  // Moved last, because the loops above still read it.
  out.flagged = std::move(flagged);
  return out;
}

}  // namespace orvane_core::analysis::covered_by_finer
