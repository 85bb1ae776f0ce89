/*
 * Rasterises observation footprints into one byte grid per image and answers coverage queries from
 * those grids. ObservationCoverage::build validates its input, sizes the grids, groups the
 * observations by image and then fills the images in parallel. Filling and the disk queries share
 * for_each_disk_cell, so a cell belongs to a disk by the same centre rule in both. The queries
 * only read the finished grids, and each result slot is written by one task, so no locking is
 * needed.
 */
#include "orvane_core/analysis/observation_coverage/observation_coverage.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numbers>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::analysis::observation_coverage {

namespace {

// The cells of a disk's bounding cell range, inclusive; empty when first > last.
struct CellRange {
  // The defaults describe an empty range, so returning an untouched CellRange means no cells.
  std::uint32_t c0 = 1, c1 = 0, r0 = 1, r1 = 0;
  bool empty() const { return c0 > c1 || r0 > r1; }
};

// The centre of cell c is at (c + 0.5) * cell, so it lies within rho of x when c is between (x -
// rho) / cell - 0.5 and (x + rho) / cell - 0.5. With cell 4 and rho 2, x = 6 gives 0.5 to 1.5,
// column 1 alone, while x = 4 gives exactly 0 to 1, both columns.
CellRange disk_range(double x, double y, double rho, std::array<std::uint32_t, 2> grid, double cell) {
  CellRange out;
  if (grid[0] == 0 || grid[1] == 0) return out;
  // Clamped in doubles first, so that far-off disks never convert an out-of-range value.
  const double c0 = std::max(std::ceil((x - rho) / cell - 0.5), 0.0);
  const double c1 = std::min(std::floor((x + rho) / cell - 0.5), static_cast<double>(grid[0]) - 1.0);
  const double r0 = std::max(std::ceil((y - rho) / cell - 0.5), 0.0);
  const double r1 = std::min(std::floor((y + rho) / cell - 0.5), static_cast<double>(grid[1]) - 1.0);
  // Written as negated comparisons so that a NaN bound also ends up as an empty range instead of
  // being converted to an integer.
  if (!(c0 <= c1) || !(r0 <= r1)) return out;
  return {static_cast<std::uint32_t>(c0), static_cast<std::uint32_t>(c1), static_cast<std::uint32_t>(r0),
          static_cast<std::uint32_t>(r1)};
}

// Calls f(column, row, dx, dy) for every cell of the disk whose centre lies in the closed disk.
template <class F>
void for_each_disk_cell(double x, double y, float radius, std::array<std::uint32_t, 2> grid,
                        std::uint32_t cell_px, F&& f) {
  const double rho = static_cast<double>(radius);
  const double cell = static_cast<double>(cell_px);
  const CellRange range = disk_range(x, y, rho, grid, cell);
  // The loops below stop by equality with the last index, so they need a range with at least one
  // cell; an empty one would run past its end.
  if (range.empty()) return;
  // Squared in double: the largest float squared is about 1.2e77, which a float could not hold but
  // a double can.
  const double rho2 = rho * rho;
  for (std::uint32_t r = range.r0;; ++r) {
    const double dy = (static_cast<double>(r) + 0.5) * cell - y;
    for (std::uint32_t c = range.c0;; ++c) {
      const double dx = (static_cast<double>(c) + 0.5) * cell - x;
      // The range is only the bounding box, so its corners are dropped here. With cell 4, a disk
      // of radius 4 at (6, 6) spans nine centres, but the four corners have a squared distance of
      // 32 against 16, leaving five.
      if (dx * dx + dy * dy <= rho2) f(c, r, dx, dy);
      if (c == range.c1) break;
    }
    if (r == range.r1) break;
  }
}

// A NaN radius fails the comparison with 0, and an infinite one fails the last test.
bool usable_disk(const std::array<double, 2>& xy, float radius) {
  return std::isfinite(xy[0]) && std::isfinite(xy[1]) && radius > 0.0f && std::isfinite(radius);
}

// Rounds up, so 10 pixels in cells of 4 take 3 cells and 0 pixels take none. The sum is formed in
// 64 bits because pixels + cell_px - 1 can exceed 32; the quotient is at most `pixels`, so it fits
// again. cell_px must not be 0.
std::uint32_t cells_along(std::uint32_t pixels, std::uint32_t cell_px) {
  return static_cast<std::uint32_t>((std::uint64_t{pixels} + cell_px - 1) / cell_px);
}

}  // namespace

std::string CoverageError::message() const {
  if (kind == Kind::TooLarge)
    return fmt::format("the coverage grids would take {} cells, more than the {} a process can address",
                       cells, kMaxCoverageCells);
  return fmt::format("there is not enough memory for the coverage grids ({} bytes)", cells);
}

std::expected<ObservationCoverage, CoverageError> ObservationCoverage::build(
    std::span<const std::array<std::uint32_t, 2>> image_sizes,
    std::span<const std::uint32_t> track_image_indexes, std::span<const std::array<double, 2>> keypoints_xy,
    std::span<const float> radii_px, std::uint32_t cell_px) {
  // Has to come before cells_along, which divides by cell_px.
  ORVANE_CHECK(cell_px != 0, "cell_px must be positive");
  ORVANE_CHECK(track_image_indexes.size() == keypoints_xy.size(),
               "track_image_indexes must have one entry per observation");
  ORVANE_CHECK(radii_px.size() == keypoints_xy.size(), "radii_px must have one entry per observation");
  ObservationCoverage out;
  out.cell_px_ = cell_px;
  const std::size_t n_images = image_sizes.size();
  out.grid_sizes_.resize(n_images);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n_images; ++i) {
    out.grid_sizes_[i] = {cells_along(image_sizes[i][0], cell_px), cells_along(image_sizes[i][1], cell_px)};
    const std::uint64_t cells = std::uint64_t{out.grid_sizes_[i][0]} * out.grid_sizes_[i][1];
    // Each term is below 2^64; the sum saturates instead of wrapping.
    total = cells > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + cells;
  }
  // Checked before any grid is allocated. A saturated sum is above the limit as well, so it is
  // refused here too.
  if (total > kMaxCoverageCells) return std::unexpected(CoverageError{CoverageError::Kind::TooLarge, total});

  // Groups observation indices by image with a counting sort. Image indexes {0, 2, 2, 1, 9} for
  // three images give offsets {0, 1, 2, 4} and rows {0, 3, 1, 2}; the 9 is dropped. Counting and
  // placing must apply the same range test, or a cursor would leave its group.
  std::vector<std::size_t> offsets(n_images + 1, 0);
  for (std::uint32_t i : track_image_indexes)
    if (i < n_images) ++offsets[i + 1];
  for (std::size_t i = 0; i < n_images; ++i) offsets[i + 1] += offsets[i];
  std::vector<std::uint32_t> rows(offsets.back());
  {
    // Works on a copy of the starts, because the fill below still needs offsets unchanged.
    std::vector<std::size_t> cursor(offsets.begin(), offsets.end() - 1);
    for (std::size_t k = 0; k < track_image_indexes.size(); ++k)
      if (track_image_indexes[k] < n_images)
        rows[cursor[track_image_indexes[k]]++] = static_cast<std::uint32_t>(k);
  }

  try {
    // Sized up front, so the tasks never resize the outer vector and each touches only its own
    // image's element.
    out.counts_.resize(n_images);
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n_images, 1), [&](const tbb::blocked_range<std::size_t>& r) {
          // The observations of an image are all handled by the one task that owns it, so the
          // increments need no atomics.
          for (std::size_t i = r.begin(); i != r.end(); ++i) {
            const auto grid = out.grid_sizes_[i];
            std::vector<std::uint8_t>& counts = out.counts_[i];
            counts.assign(static_cast<std::size_t>(std::uint64_t{grid[0]} * grid[1]), 0);
            for (std::size_t k = offsets[i]; k < offsets[i + 1]; ++k) {
              const std::uint32_t obs = rows[k];
              if (!usable_disk(keypoints_xy[obs], radii_px[obs])) continue;
              for_each_disk_cell(keypoints_xy[obs][0], keypoints_xy[obs][1], radii_px[obs], grid, cell_px,
                                 [&](std::uint32_t c, std::uint32_t row, double, double) {
                                   std::uint8_t& v = counts[std::size_t{row} * grid[0] + c];
                                   // Without the stop at 255, the 256th disk over a cell would
                                   // wrap it to 0 and make it look uncovered.
                                   if (v != 255) ++v;
                                 });
            }
          }
        });
  } catch (const std::bad_alloc&) {
    // An allocation failure inside a task is rethrown by parallel_for on the calling thread, which
    // is why it can be caught here. A cell is one byte, so the cell total is also the size in
    // bytes.
    return std::unexpected(CoverageError{CoverageError::Kind::OutOfMemory, total});
  }
  return out;
}

std::vector<std::uint8_t> ObservationCoverage::counts_at(std::span<const std::uint32_t> image_indexes,
                                                         std::span<const std::array<double, 2>> xy) const {
  ORVANE_CHECK(image_indexes.size() == xy.size(), "image_indexes must have one entry per query");
  std::vector<std::uint8_t> out(xy.size(), 0);
  const double cell = static_cast<double>(cell_px_);
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, xy.size(), 1024), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t q = r.begin(); q != r.end(); ++q) {
          const std::uint32_t i = image_indexes[q];
          const double x = xy[q][0], y = xy[q][1];
          // Skipped queries keep the 0 that `out` was filled with. Negative zero passes x >= 0 and
          // falls in the first cell.
          if (i >= grid_sizes_.size() || !std::isfinite(x) || !std::isfinite(y) || !(x >= 0.0) || !(y >= 0.0))
            continue;
          const double c = std::floor(x / cell), row = std::floor(y / cell);
          const auto grid = grid_sizes_[i];
          // Compared as doubles before the casts, so a huge coordinate is never converted. The
          // limit is the grid, not the image: 10 pixels in cells of 4 make a grid 12 wide, so x =
          // 11.9 is still in column 2 and x = 12 is outside.
          if (c >= static_cast<double>(grid[0]) || row >= static_cast<double>(grid[1])) continue;
          out[q] = counts_[i][static_cast<std::size_t>(row) * grid[0] + static_cast<std::size_t>(c)];
        }
      });
  return out;
}

std::vector<float> ObservationCoverage::covered_fraction(std::span<const std::uint32_t> image_indexes,
                                                         std::span<const std::array<double, 2>> xy,
                                                         std::span<const float> radius_px) const {
  ORVANE_CHECK(image_indexes.size() == xy.size(), "image_indexes must have one entry per query");
  ORVANE_CHECK(radius_px.size() == xy.size(), "radius_px must have one entry per query");
  std::vector<float> out(xy.size(), 0.0f);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, xy.size(), 256),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t q = r.begin(); q != r.end(); ++q) {
                        const std::uint32_t i = image_indexes[q];
                        if (i >= grid_sizes_.size() || !usable_disk(xy[q], radius_px[q])) continue;
                        const auto grid = grid_sizes_[i];
                        const std::vector<std::uint8_t>& counts = counts_[i];
                        // Only cells inside the grid are counted, so a disk hanging over the
                        // border is judged by the part within it.
                        std::uint64_t total = 0, covered = 0;
                        for_each_disk_cell(xy[q][0], xy[q][1], radius_px[q], grid, cell_px_,
                                           [&](std::uint32_t c, std::uint32_t row, double, double) {
                                             ++total;
                                             covered += counts[std::size_t{row} * grid[0] + c] != 0;
                                           });
                        // A small disk can fall between centres, such as radius 1 about a corner
                        // of 4-pixel cells. The test then keeps the result at 0 instead of
                        // dividing 0 by 0.
                        if (total > 0) out[q] = static_cast<float>(covered) / static_cast<float>(total);
                      }
                    });
  return out;
}

std::vector<std::uint32_t> ObservationCoverage::uncovered_sectors(
    std::span<const std::uint32_t> image_indexes, std::span<const std::array<double, 2>> xy,
    std::span<const float> radius_px, std::uint32_t n_sectors) const {
  ORVANE_CHECK(image_indexes.size() == xy.size(), "image_indexes must have one entry per query");
  ORVANE_CHECK(radius_px.size() == xy.size(), "radius_px must have one entry per query");
  std::vector<std::uint32_t> out(xy.size(), 0);
  // The mask has 32 bits, so more sectors could not be represented, and 0 sectors would make the
  // modulo below undefined.
  if (n_sectors < 1 || n_sectors > 32) return out;
  const double sectors = static_cast<double>(n_sectors);
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, xy.size(), 256), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t q = r.begin(); q != r.end(); ++q) {
          const std::uint32_t i = image_indexes[q];
          if (i >= grid_sizes_.size() || !usable_disk(xy[q], radius_px[q])) continue;
          const auto grid = grid_sizes_[i];
          const std::vector<std::uint8_t>& counts = counts_[i];
          std::uint32_t mask = 0;
          for_each_disk_cell(xy[q][0], xy[q][1], radius_px[q], grid, cell_px_,
                             [&](std::uint32_t c, std::uint32_t row, double dx, double dy) {
                               if (counts[std::size_t{row} * grid[0] + c] != 0) return;
                               // A cell centred on the query point has no direction; atan2(0, 0)
                               // returns 0 and would set bit 0.
                               if (dx == 0.0 && dy == 0.0) return;
                               // atan2 over 2π lies in [-0.5, 0.5], and adding a whole turn makes
                               // it positive so that the cast rounds down; the modulo then removes
                               // the extra turn. With 4 sectors, a cell straight towards -y gives
                               // 0.75 * 4 = 3, bit 3, and one towards +x gives 1 * 4 = 4, which
                               // wraps to bit 0.
                               const double turn = std::atan2(dy, dx) / (2.0 * std::numbers::pi) + 1.0;
                               const auto k = static_cast<std::uint32_t>(turn * sectors) % n_sectors;
                               mask |= std::uint32_t{1} << k;
                             });
          out[q] = mask;
        }
      });
  return out;
}

float ObservationCoverage::image_covered_fraction(std::uint32_t image_index) const {
  if (image_index >= grid_sizes_.size()) return 0.0f;
  const std::vector<std::uint8_t>& counts = counts_[image_index];
  // An image with a zero width or height has an empty grid, which would otherwise lead to 0 / 0.
  if (counts.empty()) return 0.0f;
  const auto covered = static_cast<std::size_t>(
      std::count_if(counts.begin(), counts.end(), [](std::uint8_t v) { return v != 0; }));
  // The divisor is the number of grid cells, including border cells that reach past the image: a
  // 10 × 10 image in cells of 4 has nine, so two covered cells give 2 / 9.
  return static_cast<float>(covered) / static_cast<float>(counts.size());
}

}  // namespace orvane_core::analysis::observation_coverage
