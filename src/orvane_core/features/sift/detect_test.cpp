/*
 * Checks the extremum detector on small hand-made octaves whose answer can be worked out on paper.
 * A helper turns a function of x and y into four blur levels, and a table of shapes then states
 * how many keypoints survive and where the fitted one lies. A second test covers octaves too small
 * to search and holds the list equal across stripe heights.
 */
#include "orvane_core/features/sift/detect.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane_core::features::sift {
namespace {

// One octave of a scale space with L = 1 whose differences are D0 = 0, D1 = f and D2 = −f, so that the
// only candidates are the extrema of f on the searched level.
ScaleSpace crafted(std::uint32_t w, std::uint32_t h, const std::function<float(int, int)>& f) {
  ScaleSpace ss;
  ss.octave_layers = 1;
  ss.double_image = false;
  ss.sigma = 1.6;
  Octave o;
  o.width = w;
  o.height = h;
  GrayImage zero;
  zero.width = w;
  zero.height = h;
  zero.data.assign(static_cast<std::size_t>(w) * h, 0.0f);
  GrayImage bump = zero;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) bump.data[y * w + x] = f(static_cast<int>(x), static_cast<int>(y));
  // The place of bump sets the signs: D1 = bump − zero = f and D2 = zero − bump = −f. Moving it
  // would take the extremum off the single searched level.
  o.levels = {zero, zero, bump, zero};
  ss.octaves.push_back(o);
  return ss;
}

SiftParams one_layer() {
  SiftParams p;
  p.octave_layers = 1;
  p.double_image = false;
  return p;
}

TEST(DetectOctave, CraftedExtrema) {
  struct Case {
    std::string name;
    std::function<float(int, int)> f;
    std::size_t expected;
  };
  auto gauss = [](float amp, float sx, float sy) {
    // Captured by value, as the returned function outlives the arguments of gauss.
    return [=](int x, int y) {
      const float dx = static_cast<float>(x - 8), dy = static_cast<float>(y - 7);
      return amp * std::exp(-(dx * dx) / (2 * sx * sx) - (dy * dy) / (2 * sy * sy));
    };
  };
  // The ridge has a σ of 1 across and 8 along, a curvature ratio near 64. The weak blob has the
  // accepted shape at a fortieth of the height, so only its contrast can reject it.
  const std::vector<Case> cases = {
      {"bright blob", gauss(0.2f, 1.5f, 1.5f), 1},
      {"dark blob", gauss(-0.2f, 1.5f, 1.5f), 1},
      {"ridge fails the edge test", gauss(0.2f, 1.0f, 8.0f), 0},
      {"plateau is no extremum", [](int x, int y) { return (x == 8 || x == 9) && y == 7 ? 0.2f : 0.0f; }, 0},
      {"below the candidate threshold", gauss(0.005f, 1.5f, 1.5f), 0},
  };
  for (const Case& c : cases) {
    const ScaleSpace ss = crafted(17, 15, c.f);
    const auto kps = detect_octave(ss, one_layer(), 0);
    ASSERT_EQ(kps.size(), c.expected) << c.name;
    if (kps.empty()) continue;
    EXPECT_NEAR(kps[0].x, 8.0f, 1e-5f) << c.name;
    EXPECT_NEAR(kps[0].y, 7.0f, 1e-5f) << c.name;
    // ds = −v/2, dss = −3v: the fitted level is 1 − 1/6, the response |v|·(1 + 1/24).
    EXPECT_NEAR(kps[0].level, 1.0f - 1.0f / 6.0f, 1e-5f) << c.name;
    EXPECT_NEAR(kps[0].response, 0.2f * (1.0f + 1.0f / 24.0f), 1e-5f) << c.name;
    EXPECT_EQ(kps[0].size, keypoint_size(1.6, 1, 0, kps[0].level, false));
    EXPECT_EQ(kps[0].octave, 0);
  }
}

TEST(DetectOctave, TinyOctavesAndStripeOrder) {
  // The peak sits at (1, 1), but with two columns or two rows no pixel has neighbours on both
  // sides.
  auto blob = [](int x, int y) { return 0.2f * std::exp(-((x - 1) * (x - 1) + (y - 1) * (y - 1)) / 2.0f); };
  EXPECT_TRUE(detect_octave(crafted(2, 9, blob), one_layer(), 0).empty());
  EXPECT_TRUE(detect_octave(crafted(9, 2, blob), one_layer(), 0).empty());
  // Several blobs: every stripe height finds the same set, in row order.
  auto many = [](int x, int y) {
    float v = 0;
    for (int cy : {3, 9, 15, 21})
      for (int cx : {4, 12}) v += 0.2f * std::exp(-static_cast<float>((x - cx) * (x - cx) + (y - cy) * (y - cy)) / 3.0f);
    return v;
  };
  const ScaleSpace ss = crafted(17, 25, many);
  // A stripe of 32 rows covers the whole height of 25, so the reference is found without any
  // split.
  const auto ref = detail::detect_octave_rows(ss, one_layer(), 0, 32);
  ASSERT_EQ(ref.size(), 8u);
  for (std::size_t rows : {1u, 2u, 5u, 65536u}) EXPECT_EQ(detail::detect_octave_rows(ss, one_layer(), 0, rows), ref) << rows;
}

}  // namespace
}  // namespace orvane_core::features::sift
