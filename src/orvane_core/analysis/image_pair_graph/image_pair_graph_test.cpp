#include "orvane_core/analysis/image_pair_graph/image_pair_graph.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::analysis::image_pair_graph {
namespace pair_graph_test {

using U = std::vector<std::uint32_t>;

// A world-to-camera quaternion turning the camera by `deg` degrees about the world y axis.
std::vector<double> about_y(double deg) {
  const double h = deg * std::numbers::pi / 360.0;
  return {std::cos(h), 0.0, std::sin(h), 0.0};
}

std::vector<double> poses(std::initializer_list<double> degrees) {
  std::vector<double> q;
  for (double d : degrees) {
    const auto one = about_y(d);
    q.insert(q.end(), one.begin(), one.end());
  }
  return q;
}

TEST(CameraDirections, LookAlongMinusZ) {
  const auto d = compute_camera_directions(std::vector<double>{2, 0, 0, 0, 0, 0, 0, 0}, 2);
  EXPECT_EQ(d[0], 0.0);
  EXPECT_EQ(d[2], -1.0);
  EXPECT_TRUE(std::isnan(d[5]));  // a zero quaternion
}

TEST(Covisibility, CountsPointsOncePerPair) {
  // Images 0 and 1 share points 0..4 (point 2 seen twice by image 0); image 2 shares point 0 only.
  const U points{0, 0, 1, 1, 2, 2, 2, 3, 3, 4, 4, 0};
  const U images{0, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 2};
  const auto pairs = build_covisibility_pairs(poses({0, 20, 40}), 3, points, 90.0, images);
  EXPECT_EQ(pairs, (std::vector<CovisibilityPair>{{0, 1, 5}, {0, 2, 1}, {1, 2, 1}}));
  // Opposite and exactly perpendicular cameras never pair at 90°.
  EXPECT_TRUE(build_covisibility_pairs(poses({0, 180}), 2, U{0, 0}, 90.0, U{0, 1}).empty());
  // (1, 0, 1, 0) normalises to equal w and y, so the turn is a right angle to the last bit.
  EXPECT_TRUE(build_covisibility_pairs(std::vector<double>{1, 0, 0, 0, 1, 0, 1, 0}, 2, U{0, 0}, 90.0, U{0, 1})
                  .empty());
  EXPECT_EQ(build_covisibility_pairs(poses({0, 60}), 2, U{0, 0}, 45.0, U{0, 1}).size(), 0u);
  EXPECT_EQ(build_covisibility_pairs(poses({0, 60}), 2, U{0, 0}, 90.0, U{0, 1}).size(), 1u);
  EXPECT_THROW(build_covisibility_pairs(poses({0}), 1, U{0}, 90.0, U{1}), orvane::ContractViolation);
}

struct Rig {
  std::vector<double> q, t, fx, fy, cx, cy, min_z, max_z;
  U widths, heights, hist;
  std::size_t bins = 4;
  FrustumInputs inputs() const { return {fx, fy, cx, cy, widths, heights, hist, bins, min_z, max_z}; }
};

// n cameras on the x axis, 0.4 apart, all looking along −z (or every other one turned by `turn`).
Rig rig(std::size_t n, double turn = 0.0) {
  Rig r;
  for (std::size_t k = 0; k < n; ++k) {
    const auto q = about_y(k % 2 ? turn : 0.0);
    r.q.insert(r.q.end(), q.begin(), q.end());
    // Centre (0.4 k, 0, 0): t = −R·C.
    const double h = (k % 2 ? turn : 0.0) * std::numbers::pi / 180.0;
    const double cx = 0.4 * static_cast<double>(k);
    r.t.insert(r.t.end(), {-std::cos(h) * cx, 0.0, std::sin(h) * cx});
    r.fx.push_back(500);
    r.fy.push_back(500);
    r.cx.push_back(320);
    r.cy.push_back(240);
    r.widths.push_back(640);
    r.heights.push_back(480);
    r.min_z.push_back(1.0);
    r.max_z.push_back(5.0);
    r.hist.insert(r.hist.end(), {1, 4, 4, 1});
  }
  return r;
}

TEST(FrustumPairs, SameListOnOneThreadAndOnAll) {
  const Rig r = rig(7);
  const auto all = build_frustum_intersection_pairs(r.q, r.t, 7, 5.0, 95.0, 90.0, r.inputs(), 300, 42);
  ASSERT_FALSE(all.empty());
  for (std::size_t k = 1; k < all.size(); ++k) EXPECT_GE(all[k - 1].volume, all[k].volume);
  for (const FrustumPair& p : all) EXPECT_LT(p.i, p.j);
  std::vector<FrustumPair> one;
  {
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    one = build_frustum_intersection_pairs(r.q, r.t, 7, 5.0, 95.0, 90.0, r.inputs(), 300, 42);
  }
  EXPECT_EQ(one, all);
  EXPECT_NE(build_frustum_intersection_pairs(r.q, r.t, 7, 5.0, 95.0, 90.0, r.inputs(), 300, 43), all);
}

TEST(FrustumPairs, UnusableImagesAndOppositeCameras) {
  Rig r = rig(3);
  r.min_z[0] = std::numeric_limits<double>::quiet_NaN();
  for (const FrustumPair& p :
       build_frustum_intersection_pairs(r.q, r.t, 3, 5.0, 95.0, 90.0, r.inputs(), 100, 1))
    EXPECT_NE(p.i, 0u);
  const Rig opposite = rig(2, 180.0);
  EXPECT_TRUE(
      build_frustum_intersection_pairs(opposite.q, opposite.t, 2, 5.0, 95.0, 90.0, opposite.inputs(), 100, 1)
          .empty());
  const Rig lone = rig(1);
  EXPECT_TRUE(
      build_frustum_intersection_pairs(lone.q, lone.t, 1, 5.0, 95.0, 90.0, lone.inputs(), 100, 1).empty());
  // An all-zero histogram takes its whole depth range: a far-apart pair meets only beyond the
  // percentile depths.
  Rig wide = rig(2);
  wide.t[0] = -3.0;  // camera 0 at x = 3, camera 1 at x = 0.4
  const auto narrow =
      build_frustum_intersection_pairs(wide.q, wide.t, 2, 5.0, 30.0, 90.0, wide.inputs(), 400, 5);
  std::fill(wide.hist.begin(), wide.hist.end(), 0u);
  const auto whole =
      build_frustum_intersection_pairs(wide.q, wide.t, 2, 5.0, 30.0, 90.0, wide.inputs(), 400, 5);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_TRUE(narrow.empty() || narrow[0].volume < whole[0].volume);
}

}  // namespace pair_graph_test
}  // namespace orvane_core::analysis::image_pair_graph
