/*
 * Tests two-view matching on synthetic scenes whose answer is known in advance, because image 2
 * lists the points of image 1 in a recorded shuffle. A scene is built from a seed and a camera
 * translation, then matched alone or through the batch call, which is checked against the
 * single-pair call. Views and batch inputs borrow the scene arrays and cameras, so these have to
 * outlive each call.
 */
#include "orvane_core/features/feature_match/pair_matching.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::feature_match::pair_matching {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Doubles = std::vector<double>;

const Mat3 K{500, 0, 320, 0, 500, 240, 0, 0, 1};
const Mat3 I3{1, 0, 0, 0, 1, 0, 0, 0, 1};
const Vec3 ORIGIN{0, 0, 0};

// A scene of n points seen by camera 1 at the origin and camera 2 with translation t2 (R = I); image 2
// lists the points shuffled, with the same unique descriptors and upright shapes.
struct Scene {
  Doubles p1, p2, a1, a2;
  Bytes d1, d2;
  std::vector<std::uint32_t> perm;  // image-2 row j shows point perm[j]
};

// The same t2 must later be passed to run, since the pixels of image 2 fit that camera alone.
// Depths of 10 to 20 keep the points in front of camera 2 for the translations used here.
Scene make_scene(const Vec3& t2, std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> xy(-3, 3), depth(10, 20);
  Scene s;
  s.perm.resize(n);
  std::iota(s.perm.begin(), s.perm.end(), 0u);
  std::shuffle(s.perm.begin(), s.perm.end(), rng);
  std::vector<Vec3> world(n);
  // Keep every point well away from the optical axis, where a forward pair's epipole lies.
  for (auto& x : world) {
    do x = {xy(rng), xy(rng), depth(rng)};
    while (std::hypot(x[0], x[1]) < 1.0);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto& x = world[i];
    s.p1.insert(s.p1.end(), {320 + 500 * x[0] / x[2], 240 + 500 * x[1] / x[2]});
    s.a1.insert(s.a1.end(), {3, 0, 0, 3});
    // 251 is prime and the scenes have at most 50 points, so i * 37 differs modulo 251 for each i
    // and no two descriptors are equal; point 1 gets 37, 48, 59, 70.
    for (int k = 0; k < 4; ++k) s.d1.push_back(static_cast<std::uint8_t>((i * 37 + k * 11) % 251));
  }
  for (std::uint32_t i : s.perm) {
    const Vec3 c{world[i][0] + t2[0], world[i][1] + t2[1], world[i][2] + t2[2]};
    s.p2.insert(s.p2.end(), {320 + 500 * c[0] / c[2], 240 + 500 * c[1] / c[2]});
    // Scale follows the depth ratio: a point at depth 10 is at depth 8 after t2 = (0, 0, -2), so 3
    // becomes 3.75.
    s.a2.insert(s.a2.end(), {3 * world[i][2] / c[2], 0, 0, 3 * world[i][2] / c[2]});
    s.d2.insert(s.d2.end(), s.d1.begin() + i * 4, s.d1.begin() + (i + 1) * 4);
  }
  return s;
}

std::vector<MutualMatch> run(const Scene& s, const Vec3& t2, const Mat3& k2, std::size_t window, bool geometric,
                             std::uint32_t margin = 50) {
  const std::size_t n = s.p1.size() / 2;
  const ImageView v1{K, I3, ORIGIN, 640, 480, s.p1, s.d1, n, geometric ? std::optional<std::span<const double>>(s.a1) : std::nullopt};
  const ImageView v2{k2, I3, t2, 640, 480, s.p2, s.d2, n, geometric ? std::optional<std::span<const double>>(s.a2) : std::nullopt};
  return match_image_pair(v1, v2, 4, window, std::nullopt, margin,
                          geometric ? std::optional<GeometricFilterConfig>(GeometricFilterConfig{}) : std::nullopt);
}

TEST(PairMatching, SidewaysAndForwardPairsMatchExactly) {
  const std::size_t n = 50;
  // The sideways move puts the epipoles at infinity and takes the rectified sweep; the forward one
  // puts them at (320, 240), inside the image, and takes the polar sweep.
  for (const Vec3 t2 : {Vec3{-1, 0, 0}, Vec3{0, 0, -2}}) {
    const Scene s = make_scene(t2, n, 11);
    for (bool geometric : {false, true}) {
      const auto got = run(s, t2, K, n, geometric);
      // Matches ascend by image-1 row, so once all n are present, entry perm[j] belongs to point
      // perm[j], and its partner is row j at distance 0.
      ASSERT_EQ(got.size(), n) << t2[0] << geometric;
      for (std::size_t j = 0; j < n; ++j)
        EXPECT_EQ(got[s.perm[j]], (MutualMatch{s.perm[j], std::uint32_t(j), 0.0})) << j;
    }
  }
}

TEST(PairMatching, BranchRuleAndDegenerateCameras) {
  struct Case {
    std::array<double, 3> e;
    std::uint32_t margin;
    bool near;
  };
  // The margin is inclusive: x = -50 and x = 690 = 640 + 50 pass at 50, while 49 rejects -50. The
  // homogeneous scale may be negative, as (-100, 10, -2) is the pixel (50, -5), and NaN counts as
  // near.
  const Case cases[] = {
      {{-50, 10, 1}, 50, true},   {{-50, 10, 1}, 49, false}, {{690, 10, 1}, 50, true},
      {{-1, 10, 1}, 0, false},    {{5, 5, 1e-11}, 50, false}, {{-100, 10, -2}, 50, true},
      {{std::nan(""), 0, 1}, 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(epipole_is_near(c.e, 640, 480, c.margin), c.near) << c.e[0] << " " << c.margin;
  const Scene s = make_scene({-1, 0, 0}, 10, 2);
  // The second row is twice the first, so this K has no inverse.
  EXPECT_TRUE(run(s, {-1, 0, 0}, Mat3{1, 2, 3, 2, 4, 6, 0, 0, 1}, 10, false).empty());
  EXPECT_TRUE(run(s, ORIGIN, K, 10, false).empty());  // shared centre
  EXPECT_TRUE(run(s, {-1, 0, 0}, K, 0, false).empty());
}

TEST(PairMatching, BatchEqualsSinglePairsInOrder) {
  const Scene side = make_scene({-1, 0, 0}, 30, 5);
  const Scene fwd = make_scene({0, 0, -2}, 30, 6);
  // Images 0 and 1: a sideways pair; images 2 and 3: a forward pair whose second camera is singular.
  const std::vector<Mat3> intrinsics{K, Mat3{1, 2, 3, 2, 4, 6, 0, 0, 1}};
  // Poses, keypoints and counts are listed per image, while intrinsics and image sizes are listed
  // per camera and reached through cams.
  const std::vector<Mat3> rotations{I3, I3, I3, I3};
  const std::vector<Vec3> translations{ORIGIN, {-1, 0, 0}, ORIGIN, {0, 0, -2}};
  const std::vector<std::uint32_t> cams{0, 0, 0, 1};
  const std::vector<std::span<const double>> pos{side.p1, side.p2, fwd.p1, fwd.p2};
  const std::vector<std::span<const std::uint8_t>> desc{side.d1, side.d2, fwd.d1, fwd.d2};
  const std::vector<std::size_t> counts{30, 30, 30, 30};
  const std::vector<std::uint32_t> widths{640, 640}, heights{480, 480};
  // The repeated (0, 1) must give equal lists in both places, and (1, 0) must take image 1 as its
  // first view.
  const std::vector<std::array<std::uint32_t, 2>> pairs{{0, 1}, {2, 3}, {1, 0}, {0, 1}, {0, 0}};
  BatchInputs in{pairs, intrinsics, rotations, translations, cams, pos, desc, counts, widths, heights, std::nullopt};
  const auto batch = match_image_pairs_batch(in, 4, 30, std::nullopt, 50, std::nullopt);
  ASSERT_EQ(batch.size(), pairs.size());
  EXPECT_EQ(batch[0].size(), 30u);
  EXPECT_TRUE(batch[1].empty());  // singular K of image 3's camera
  EXPECT_EQ(batch[3], batch[0]);
  EXPECT_TRUE(batch[4].empty());  // an image with itself shares its centre
  for (int threads : {1, 8}) {
    tbb::task_arena arena(threads);
    arena.execute([&] { EXPECT_EQ(match_image_pairs_batch(in, 4, 30, std::nullopt, 50, std::nullopt), batch); });
  }
  // The swapped pair: image 1 first.
  const ImageView a{K, I3, translations[1], 640, 480, side.p2, side.d2, 30, std::nullopt};
  const ImageView b{K, I3, ORIGIN, 640, 480, side.p1, side.d1, 30, std::nullopt};
  EXPECT_EQ(batch[2], match_image_pair(a, b, 4, 30, std::nullopt, 50, std::nullopt));
  EXPECT_TRUE(match_image_pairs_batch(BatchInputs{{}, intrinsics, rotations, translations, cams, pos, desc, counts,
                                                  widths, heights, std::nullopt},
                                      4, 30, std::nullopt, 50, std::nullopt)
                  .empty());
  // Images are numbered 0 to 3, so index 4 breaks the contract and the whole batch throws.
  const std::vector<std::array<std::uint32_t, 2>> bad{{0, 4}};
  in.pairs = bad;
  EXPECT_THROW(match_image_pairs_batch(in, 4, 30, std::nullopt, 50, std::nullopt), orvane::ContractViolation);
}

}  // namespace
}  // namespace orvane_core::features::feature_match::pair_matching
