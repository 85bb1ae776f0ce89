/*
 * Pins how modes are filtered and ordered, and how the seed radius falls back, takes a median and
 * clamps, on hand-made neighbours that carry just a point, a distance and a footprint.
 */
#include "orvane_core/bench/track_at_pixel/members/transfer_modes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orvane_core::bench::track_at_pixel::members {
namespace transfer_modes_test {

NearbyObservation at(std::uint32_t point, double distance_px, double half_px = std::nan("")) {
  NearbyObservation o;
  o.point = point;
  o.distance_px = distance_px;
  o.half_px = half_px;
  return o;
}

TEST(TransferModes, KeepsTheLargeModesNearestFirst) {
  TransferOptions options;
  options.min_pairs = 2;
  // With min_pairs 2 the lone neighbour at 30 px drops out. The others have nearest distances 9, 5
  // and 9, whether the NaN stands first or last.
  const std::vector<std::vector<NearbyObservation>> modes{
      {at(0, 9.0), at(1, std::nan(""))}, {at(2, 30.0)}, {at(3, 5.0), at(4, 50.0)}, {at(5, std::nan("")), at(6, 9.0)}};
  const auto kept = transfer_modes(modes, options);
  ASSERT_EQ(kept.size(), 3U);
  EXPECT_EQ(kept[0][0].point, 3U);
  EXPECT_EQ(kept[1][0].point, 0U) << "equal distances keep their order";
  EXPECT_EQ(kept[2][0].point, 5U);
}

TEST(TransferModes, TheSeedRadiusReadsTheFirstEightFootprints) {
  const TransferOptions options;
  std::vector<NearbyObservation> mode;
  for (std::uint32_t i = 0; i < 8; ++i) mode.push_back(at(i, 1.0));
  mode.push_back(at(8, 1.0, 30.0));
  EXPECT_EQ(transfer_seed_radius(mode, options), 8.0) << "the ninth footprint is not read";
  // The six footprints still NaN are left out, so the median is that of 12 and 20.
  mode[0].half_px = 12.0;
  mode[1].half_px = 20.0;
  EXPECT_EQ(transfer_seed_radius(mode, options), 16.0);
  // The median 1.5 is raised to the lower clamp.
  mode[0].half_px = 1.0;
  mode[1].half_px = 2.0;
  EXPECT_EQ(transfer_seed_radius(mode, options), 4.0);
}

}  // namespace transfer_modes_test
}  // namespace orvane_core::bench::track_at_pixel::members
