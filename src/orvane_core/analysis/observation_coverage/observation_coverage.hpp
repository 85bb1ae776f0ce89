#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

// Per-image occupancy grids over the footprints of a reconstruction's observations: each cell of
// `cell_px` pixels counts the footprint disks that contain its centre, saturating at 255. Built once,
// then only read, so any number of queries may run at once.
namespace orvane_core::analysis::observation_coverage {

// Why the grids could not be built.
struct CoverageError {
  enum class Kind { TooLarge, OutOfMemory };
  Kind kind = Kind::TooLarge;
  std::uint64_t cells = 0;  // the cells (bytes) the grids would take
  std::string message() const;
};

// The most cells all grids together may take: the user address space of x86-64 (2^47 bytes).
inline constexpr std::uint64_t kMaxCoverageCells = std::uint64_t{1} << 47;

class ObservationCoverage {
 public:
  // Grid sizes ⌈w / cell_px⌉ × ⌈h / cell_px⌉, sized in 64 bits. Observations whose image index is past
  // the images, whose radius is not positive and finite or whose keypoint is not finite add nothing.
  // Refuses grids of more than kMaxCoverageCells cells, and reports a failed allocation with its size.
  // A cell_px of 0 or columns of unequal length stop with a fixed contract message.
  static std::expected<ObservationCoverage, CoverageError> build(
      std::span<const std::array<std::uint32_t, 2>> image_sizes,
      std::span<const std::uint32_t> track_image_indexes, std::span<const std::array<double, 2>> keypoints_xy,
      std::span<const float> radii_px, std::uint32_t cell_px);

  // The count of the cell under each point; 0 past the images, for a non-finite or negative coordinate,
  // and outside the grid.
  std::vector<std::uint8_t> counts_at(std::span<const std::uint32_t> image_indexes,
                                      std::span<const std::array<double, 2>> xy) const;
  // Of the cells whose centres lie in each closed disk, the share with a non-zero count; 0 when none
  // does, past the images, for a non-finite point or a radius that is not positive and finite.
  std::vector<float> covered_fraction(std::span<const std::uint32_t> image_indexes,
                                      std::span<const std::array<double, 2>> xy,
                                      std::span<const float> radius_px) const;
  // Bit k set when sector k (angles [k, k + 1)·2π/n_sectors of atan2(dy, dx), from +x towards +y) holds
  // an uncovered cell of the disk other than one centred on the point; all 0 unless 1 ≤ n_sectors ≤ 32.
  std::vector<std::uint32_t> uncovered_sectors(std::span<const std::uint32_t> image_indexes,
                                               std::span<const std::array<double, 2>> xy,
                                               std::span<const float> radius_px,
                                               std::uint32_t n_sectors) const;
  // The share of an image's cells with a non-zero count; 0 past the images or without cells.
  float image_covered_fraction(std::uint32_t image_index) const;

  std::size_t image_count() const { return grid_sizes_.size(); }
  std::uint32_t cell_px() const { return cell_px_; }
  // (width_cells, height_cells) per image.
  std::span<const std::array<std::uint32_t, 2>> grid_sizes() const { return grid_sizes_; }
  // Row by row: cell (c, r) at r·width_cells + c.
  std::span<const std::uint8_t> counts(std::size_t image) const { return counts_[image]; }

 private:
  std::vector<std::array<std::uint32_t, 2>> grid_sizes_;
  std::vector<std::vector<std::uint8_t>> counts_;
  std::uint32_t cell_px_ = 1;
};

}  // namespace orvane_core::analysis::observation_coverage
