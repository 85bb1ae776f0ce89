#include "orvane_core/patch/normal_refine/view_subset.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace orvane_core::patch::normal_refine {
namespace view_subset_test {

// A unit direction at `tilt` degrees from +z towards the azimuth `az` (degrees from +x towards +y).
Vec3 dir(double tilt, double az) {
  const double t = tilt * std::numbers::pi / 180.0, a = az * std::numbers::pi / 180.0;
  return {std::sin(t) * std::cos(a), std::sin(t) * std::sin(a), std::cos(t)};
}

TEST(SelectRefineSubset, Cases) {
  const OrientedPatch patch = OrientedPatch::from_center_normal({0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {1, 1});
  OrientedPatch far = patch;
  far.w = 0.0;
  struct Case {
    std::string name;
    OrientedPatch patch;
    std::vector<Vec3> dirs;
    std::uint32_t k;
    std::vector<std::size_t> want;
  };
  const std::vector<Vec3> five{dir(30, 0), dir(10, 90), dir(40, 180), dir(20, 45), dir(35, 270)};
  const std::vector<Case> cases{
      {"k at or above the count", patch, five, 5, {0, 1, 2, 3, 4}},
      {"k of 0", patch, five, 0, {0, 1, 2, 3, 4}},
      {"at infinity", far, five, 2, {0, 1, 2, 3, 4}},
      {"nothing faces the patch", patch, {dir(100, 0), dir(95, 90), dir(90.5, 180)}, 1, {0, 1, 2}},
      {"k 1: the most frontal view", patch, five, 1, {1}},
      {"k 1: the later of two equal views", patch, {dir(20, 0), dir(30, 0), dir(20, 180)}, 1, {2}},
      // The anchor is view 0; view 1 shares its azimuth and adds no determinant, view 2 is perpendicular.
      {"the perpendicular azimuth wins", patch, {dir(10, 0), dir(30, 0), dir(30, 90)}, 2, {0, 2}},
      // Views facing away are never taken, even when fewer than k remain; the result stays ascending.
      {"facing away never picked", patch, {dir(120, 0), dir(30, 90), dir(91, 0), dir(20, 0)}, 3, {1, 3}},
      {"ascending, not in pick order",
       patch,
       {dir(40, 90), dir(40, 200), dir(5, 0), dir(40, 0)},
       3,
       {0, 2, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(select_refine_subset(c.patch, c.dirs, c.k), c.want) << c.name;
}

}  // namespace view_subset_test
}  // namespace orvane_core::patch::normal_refine
