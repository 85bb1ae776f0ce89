#pragma once

// For every keypoint row, the other rows of the same image inside that row's own disk.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace orvane_core::spatial::keypoint_reach {

// Borrowed columns over n rows: image of each row, positions (x0, y0, x1, y1, …), reach in pixels.
struct KeypointRows {
  std::span<const std::int64_t> image_of_row;
  std::span<const double> xy_px;
  std::span<const double> reach_px;
};

// One entry per pair: asking row i, row j inside i's reach, their Euclidean distance.
struct ReachPairs {
  std::vector<std::uint64_t> i;
  std::vector<std::uint64_t> j;
  std::vector<double> d_px;
  bool operator==(const ReachPairs&) const = default;
};

// The working record of one image.
struct ImageRows {
  std::vector<std::uint64_t> rows;  // ascending
  std::vector<double> x;
  std::vector<double> y;
  std::vector<double> reach;
  std::vector<std::uint32_t> by_x;  // local indexes stably sorted by x, NaN last
  std::vector<double> sorted_x;
};

struct KeypointReachError {
  enum class Kind { LengthMismatch, NegativeReach, TooManyRows };
  Kind kind = Kind::LengthMismatch;
  std::uint64_t rows = 0;        // LengthMismatch: n; TooManyRows: n
  std::uint64_t xy_rows = 0;     // LengthMismatch
  std::uint64_t reach_rows = 0;  // LengthMismatch
  std::uint64_t row = 0;         // NegativeReach
  double reach = 0.0;            // NegativeReach

  // "image_of_row states {} rows, xy_px {} and reach_px {}", "row {} states a negative reach {}", or
  // "image_of_row states {} rows, more than the 4294967295 the search can index".
  std::string message() const;
  bool operator==(const KeypointReachError&) const = default;
};

// Rows are indexed by u32 while grouping, so n must be below 2^32; a larger count is refused.
std::expected<void, KeypointReachError> check_row_count(std::uint64_t n);

// pairs_within_reach_batch with 256 rows per task on the pool.
std::expected<ReachPairs, KeypointReachError> pairs_within_reach(const KeypointRows& rows);
// Pairs in image order, then asking-row order, then ascending candidate x (ties by row). Tasks of
// `rows_per_task` asking rows (0 counts as 1), on the pool when `parallel`; the result is the same for
// every value of both.
std::expected<ReachPairs, KeypointReachError> pairs_within_reach_batch(const KeypointRows& rows,
                                                                       std::size_t rows_per_task,
                                                                       bool parallel);

// One record per distinct image, ascending image index.
std::vector<ImageRows> group_by_image(const KeypointRows& rows);
// The pairs asked by the local rows lo..hi−1 of one image.
ReachPairs expand(const ImageRows& image, std::size_t lo, std::size_t hi);

}  // namespace orvane_core::spatial::keypoint_reach
