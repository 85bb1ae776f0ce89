#include "orvane_core/analysis/observation_coverage/observation_coverage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::analysis::observation_coverage {
namespace coverage_test {

using XY = std::array<double, 2>;
using Size = std::array<std::uint32_t, 2>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

ObservationCoverage built(std::vector<Size> sizes, std::vector<std::uint32_t> images, std::vector<XY> xy,
                          std::vector<float> radii, std::uint32_t cell = 4) {
  auto c = ObservationCoverage::build(sizes, images, xy, radii, cell);
  EXPECT_TRUE(c);
  return *c;
}

std::vector<std::uint8_t> grid(const ObservationCoverage& c, std::size_t image) {
  return {c.counts(image).begin(), c.counts(image).end()};
}

TEST(ObservationCoverage, GridSizesAndFootprints) {
  const auto c = built({{10, 7}, {0, 9}, {12, 12}}, {0, 2, 2, 1, 9}, {{6, 6}, {4, 6}, {6, 6}, {1, 1}, {1, 1}},
                       {2.0f, 2.0f, 2.0f, 5.0f, 5.0f});
  EXPECT_EQ(c.grid_sizes()[0], (Size{3, 2}));
  EXPECT_EQ(c.grid_sizes()[1], (Size{0, 3}));
  EXPECT_TRUE(c.counts(1).empty());
  // Radius 2 at (6, 6) raises only the cell centred there; at (4, 6) the two centres exactly 2 away.
  EXPECT_EQ(grid(c, 0), (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(grid(c, 2), (std::vector<std::uint8_t>{0, 0, 0, 1, 2, 0, 0, 0, 0}));
}

TEST(ObservationCoverage, UnusableFootprintsAndSaturation) {
  const float inf = std::numeric_limits<float>::infinity();
  const auto quiet = built({{8, 8}}, {0, 0, 0, 0, 0}, {{2, 2}, {2, 2}, {2, 2}, {2, 2}, {kNaN, 2}},
                           {0.0f, -1.0f, std::nanf(""), inf, 3.0f});
  EXPECT_EQ(grid(quiet, 0), (std::vector<std::uint8_t>(4, 0)));
  const auto full = built({{8, 8}}, std::vector<std::uint32_t>(300, 0), std::vector<XY>(300, XY{2, 2}),
                          std::vector<float>(300, 1.0f));
  EXPECT_EQ(grid(full, 0), (std::vector<std::uint8_t>{255, 0, 0, 0}));
  // Partly outside the image: only the in-grid cells.
  const auto edge = built({{8, 8}}, {0}, {{0, 0}}, {3.0f});
  EXPECT_EQ(grid(edge, 0), (std::vector<std::uint8_t>{1, 0, 0, 0}));
}

TEST(ObservationCoverage, Queries) {
  // 10 × 10 pixels, cells of 4: a 3 × 3 grid with the middle cell and its right neighbour covered.
  const auto c = built({{10, 10}}, {0, 0}, {{6, 6}, {10, 6}}, {1.0f, 1.0f});
  EXPECT_EQ(grid(c, 0), (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 1, 0, 0, 0}));
  const std::vector<std::uint32_t> at{0, 0, 0, 0, 0, 0, 1};
  const std::vector<XY> where{{11.9, 6}, {12.0, 6}, {-0.0, 0}, {-1, 5}, {kNaN, 5}, {6, 6}, {6, 6}};
  EXPECT_EQ(c.counts_at(at, where), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 1, 0}));

  // A 1-pixel disk about a cell corner holds no centre; one of 3 pixels about (6, 6) holds five.
  const std::vector<std::uint32_t> q{0, 0, 0, 0, 5};
  const std::vector<XY> pts{{4, 4}, {6, 6}, {6, 6}, {6, 6}, {6, 6}};
  const std::vector<float> radius{1.0f, 4.0f, 1.0f, -1.0f, 4.0f};
  const auto frac = c.covered_fraction(q, pts, radius);
  EXPECT_EQ(frac, (std::vector<float>{0.0f, 2.0f / 5.0f, 1.0f, 0.0f, 0.0f}));
  EXPECT_EQ(c.image_covered_fraction(0), 2.0f / 9.0f);
  EXPECT_EQ(c.image_covered_fraction(1), 0.0f);
}

TEST(ObservationCoverage, UncoveredSectors) {
  // Nothing covered: around the centre of cell (1, 1) the four neighbours right, below, left and above.
  const auto c = built({{12, 12}}, {}, {}, {});
  const std::vector<std::uint32_t> one{0};
  const std::vector<XY> centre{{6, 6}};
  EXPECT_EQ(c.uncovered_sectors(one, centre, std::vector<float>{4.0f}, 4),
            (std::vector<std::uint32_t>{0b1111}));
  EXPECT_EQ(c.uncovered_sectors(one, centre, std::vector<float>{1.0f}, 4), (std::vector<std::uint32_t>{0}));
  for (std::uint32_t bad : {0u, 33u})
    EXPECT_EQ(c.uncovered_sectors(one, centre, std::vector<float>{4.0f}, bad),
              (std::vector<std::uint32_t>{0}));
  // Cover all but the cell to the right: bit 0 alone. With 32 sectors the cell centred at (10, 6) sets
  // bit 0 seen from just above it (dy > 0 points down the image) and bit 31 seen from just below.
  const auto most =
      built({{12, 12}}, {0, 0, 0, 0}, {{2, 6}, {6, 2}, {6, 10}, {6, 6}}, {0.5f, 0.5f, 0.5f, 0.5f});
  EXPECT_EQ(most.uncovered_sectors(one, centre, std::vector<float>{4.0f}, 4),
            (std::vector<std::uint32_t>{0b0001}));
  const auto masks =
      c.uncovered_sectors(std::vector<std::uint32_t>{0, 0}, std::vector<XY>{{6, 5.5}, {6, 6.5}},
                          std::vector<float>{4.2f, 4.2f}, 32);
  EXPECT_EQ(masks[0] & 0x80000001u, 0x00000001u);
  EXPECT_EQ(masks[1] & 0x80000001u, 0x80000000u);
}

TEST(ObservationCoverage, RefusalsAndContracts) {
  const std::uint32_t big = 4294967295u;
  const auto huge = ObservationCoverage::build(std::vector<Size>{{big, big}}, {}, {}, {}, 1);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, CoverageError::Kind::TooLarge);
  EXPECT_EQ(
      huge.error().message(),
      "the coverage grids would take 18446744065119617025 cells, more than the 140737488355328 a process can "
      "address");
  EXPECT_EQ((CoverageError{CoverageError::Kind::OutOfMemory, 12}).message(),
            "there is not enough memory for the coverage grids (12 bytes)");
  EXPECT_THROW((void)ObservationCoverage::build(std::vector<Size>{{4, 4}}, {}, {}, {}, 0),
               orvane::ContractViolation);
  EXPECT_THROW(
      (void)ObservationCoverage::build(std::vector<Size>{{4, 4}}, std::vector<std::uint32_t>{0}, {}, {}, 4),
      orvane::ContractViolation);
  const auto c = built({{4, 4}}, {}, {}, {});
  EXPECT_THROW((void)c.covered_fraction(std::vector<std::uint32_t>{0}, std::vector<XY>{{1, 1}}, {}),
               orvane::ContractViolation);
}

}  // namespace coverage_test
}  // namespace orvane_core::analysis::observation_coverage
