#pragma once

// Retires every observation of a reconstruction version that a finer tracked observation covers. Each
// observation's radius is the mean column norm of its point's patch frame projected into the observing
// image; its footprint is `footprint_fraction` of that radius. An observation is retired when another
// observation of the same image, on another point, lies inside its footprint with a radius at least
// `ratio` times smaller; ranged and held points are never retired and still cover. A point left with
// fewer than `min_observations` observations is dropped. Nothing moves: the result is a new base with an
// empty overlay, or the version itself when nothing goes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "orvane_core/analysis/covered_by_finer/covered_by_finer.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core/reconstruction/edited/row_map.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::edit::prune_covered {

using orvane_core::reconstruction::EditedReconstruction;
using orvane_core::reconstruction::PointMap;
using orvane_core::reconstruction::ZuvoReconstruction;

struct PruneCoveredOptions {
  double footprint_fraction = 0.5;  // finite and above zero
  double ratio = 2.0;
  double min_fine_radius_px = 1.0;
  std::size_t min_observations = 2;
};

// One row per observation of the measured reconstruction, point by point in track order.
struct Measured {
  std::vector<std::int64_t> image_of_row;
  std::vector<std::int64_t> owner_of_row;
  std::vector<double> xy_px;  // 2 per row
  std::vector<double> reach_px;
  std::vector<double> radius_px;  // NaN when no radius can be read
  std::vector<bool> protected_rows;
  std::size_t rows = 0;
  std::size_t degenerate_rows = 0;
};

struct PruneCoveredBand {
  std::size_t band = 0;  // 0 the coarsest
  double lower_px = 0.0;  // excluded
  double upper_px = 0.0;  // included
  std::size_t rows = 0;
  std::size_t rows_retired = 0;
  std::size_t points_dropped = 0;
};

struct PruneCoveredReport {
  bool changed = false;
  PointMap map;
  std::size_t points_before = 0;
  std::size_t points_after = 0;
  std::size_t observations_before = 0;
  std::size_t observations_after = 0;
  std::size_t degenerate_rows = 0;
  std::size_t protected_rows = 0;
  std::size_t protected_rows_spared = 0;
  analysis::covered_by_finer::CoverCensus census;
  std::vector<PruneCoveredBand> bands;  // coarsest first
};

struct PruneCoveredError {
  enum class Kind { NoPatchFrames, NoInlineKeypoints, NoPosedImage, BadFootprintFraction, Rule, Cancelled, UnusableCamera };
  Kind kind = Kind::NoPatchFrames;
  double value = 0.0;                                     // BadFootprintFraction
  analysis::covered_by_finer::CoveredByFinerError rule{};  // Rule
  std::string text{};                                     // UnusableCamera: the camera rule's sentence
  std::string message() const;
};

// Phases "materialise" (only when the overlay carries edits), "measure footprints" and "write back" (only
// when something goes), with the rule between them, on parts of the handle weighted 0.1, 0.35, 0.25 and 0.3.
std::expected<std::pair<EditedReconstruction, PruneCoveredReport>, PruneCoveredError> prune_covered_observations(
    const EditedReconstruction& edited, const PruneCoveredOptions& options, const orvane_progress::Progress& progress);

// The rows of `r` with their radii and reaches.
Measured measure(const ZuvoReconstruction& r, double footprint_fraction);

// `r` with exactly the observations of `keep_row` whose points `keep_owner` keeps, points renumbered
// densely in order, every per-point and per-observation column narrowed; the content hash is empty.
ZuvoReconstruction prune_rows(const ZuvoReconstruction& r, const std::vector<bool>& keep_row,
                              const std::vector<bool>& keep_owner);

// Band k holds the radii in (coarsest / 2^(k+1), coarsest / 2^k], coarsest being the largest finite radius;
// from band 0 to the highest band holding a row.
std::vector<PruneCoveredBand> bands(const Measured& measured, const std::vector<bool>& flagged,
                                    const std::vector<bool>& keep_owner);

}  // namespace orvane_core::edit::prune_covered
