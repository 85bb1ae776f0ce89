#pragma once

// Which observations a finer observation on another owner covers. A row is retired when another row of
// the same image, on another owner, has its centre inside the row's footprint (its reach) and a feature
// radius at least `ratio` times smaller; the coarse side goes, never the fine one. An owner left with
// fewer than `min_observations` surviving rows is dropped with its survivors. The verdict is by
// existence, so the row order cannot change it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane_core/spatial/keypoint_reach.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::analysis::covered_by_finer {

// Parallel row columns over n rows.
struct CoverRows {
  std::span<const std::int64_t> image_of_row;
  std::span<const std::int64_t> owner_of_row;  // in [0, owner count)
  std::span<const double> xy_px;               // 2 per row
  std::span<const double> reach_px;            // NaN asks nothing but still covers; negative is refused
  std::span<const double> radius_px;           // NaN neither covers nor is covered
  std::optional<std::span<const bool>> protected_rows;  // never retired, still covering
};

struct CoveredByFinerOptions {
  double ratio = 2.0;               // finite, at least 1; compared non-strictly
  double min_fine_radius_px = 0.0;  // finite, not negative; 0 turns it off
  std::size_t min_observations = 2;
};

// The nine counters, in their reporting order.
struct CoverCensus {
  std::size_t rows = 0;
  std::size_t pairs_contained = 0;
  std::size_t pairs_finer = 0;
  std::size_t rows_flagged = 0;
  std::size_t rows_spared = 0;
  std::size_t rows_removed = 0;
  std::size_t owners_dropped_all_covered = 0;
  std::size_t owners_dropped_by_sweep = 0;
  std::size_t owners_kept = 0;
  bool operator==(const CoverCensus&) const = default;
};

struct CoveredByFiner {
  std::vector<bool> flagged;
  std::vector<bool> keep_row;
  std::vector<bool> keep_owner;
  CoverCensus census;
};

struct CoveredByFinerError {
  enum class Kind { LengthMismatch, OwnerOutOfRange, BadRatio, BadFineRadiusFloor, Reach, Cancelled };
  Kind kind = Kind::LengthMismatch;
  // LengthMismatch: images, owners, positions / 2, reach, radius, protected (when given).
  std::size_t images = 0, owners = 0, positions = 0, reach = 0, radius = 0;
  std::optional<std::size_t> protected_flags{};
  std::size_t row = 0;        // OwnerOutOfRange
  std::int64_t owner = 0;     // OwnerOutOfRange
  std::size_t owner_count = 0;  // OwnerOutOfRange
  double value = 0.0;         // BadRatio, BadFineRadiusFloor
  spatial::keypoint_reach::KeypointReachError reach_error{};  // Reach

  std::string message() const;
};

// The rule on the rows with `owner_count` owners. Phases "enumerate footprints", "read the rule" and
// "sweep the owners" on thirds of the handle weighted 0.7, 0.2 and 0.1; a stop request between them
// gives Cancelled.
std::expected<CoveredByFiner, CoveredByFinerError> covered_by_finer(const CoverRows& rows, std::size_t owner_count,
                                                                     const CoveredByFinerOptions& options,
                                                                     const orvane_progress::Progress& progress);

}  // namespace orvane_core::analysis::covered_by_finer
