#include "orvane_core/features/optical_flow/bilinear_rows.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_core/features/optical_flow/interp.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"

namespace orvane_core::features::optical_flow {
namespace {

GrayImage densify_noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(static_cast<std::size_t>(w) * h);
  for (float& x : v) x = d(rng);
  return GrayImage::from_data(w, h, std::move(v));
}

bool densify_same_bits(const std::vector<float>& x, const std::vector<float>& y) {
  return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0;
}

// The eight-pixel path against the one-pixel one, bit for bit: interior rows, rows whose samples clamp at
// every border, shifts far outside the image and a NaN shift.
TEST(BilinearRows, EightPixelPathsGiveTheBitsOfTheScalarOnes) {
  const GrayImage a = densify_noise(53, 31, 1), b = densify_noise(53, 31, 2);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::uint32_t x, cols, y;
    float u, v;
  };
  const Case cases[] = {{3, 24, 10, 0.37f, -0.81f}, {0, 12, 0, -2.6f, -3.25f}, {41, 12, 30, 5.5f, 2.125f},
                        {0, 53, 15, 1e9f, -1e9f},   {5, 17, 4, nan, 0.5f},     {9, 16, 7, -0.0f, 0.0f},
                        {2, 40, 29, -60.3f, 0.999f}};
  for (const Case& c : cases) {
    std::vector<float> acc[2][3];
    for (int k = 0; k < 2; ++k) {
      for (auto& v : acc[k]) v.assign(a.pixel_count(), 0.25f);
      std::optional<orvane_core_base::numeric::ForceScalarKernels> scalar;
      if (k == 1) scalar.emplace();
      for (int repeat = 0; repeat < 2; ++repeat)
        densify_patch_row(a, b, c.x, c.cols, c.y, c.u, c.v, acc[k][0].data(), acc[k][1].data(), acc[k][2].data());
    }
    for (int j = 0; j < 3; ++j) EXPECT_TRUE(densify_same_bits(acc[0][j], acc[1][j])) << c.x << "," << c.y << " u=" << c.u;

    // A row of samples is sample_bilinear's, pixel by pixel.
    std::vector<float> row(c.cols), want(c.cols);
    sample_bilinear_row(b, c.x, c.cols, c.y, c.u, c.v, row.data());
    for (std::uint32_t k = 0; k < c.cols; ++k)
      want[k] = sample_bilinear(b, static_cast<float>(c.x + k) + 0.5f + c.u, static_cast<float>(c.y) + 0.5f + c.v);
    EXPECT_TRUE(densify_same_bits(row, want)) << c.x << "," << c.y << " u=" << c.u;
  }
}

}  // namespace
}  // namespace orvane_core::features::optical_flow
