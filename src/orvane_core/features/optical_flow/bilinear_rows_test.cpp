#include "orvane_core/features/optical_flow/bilinear_rows.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_core/features/optical_flow/flow_field.hpp"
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

    // A patch's rows at once add what its rows one by one add, on either path; rows from c.y to the
    // bottom, with a vertical shift that leaves the image for some of them.
    for (const bool force : {false, true}) {
      std::optional<orvane_core_base::numeric::ForceScalarKernels> scalar;
      if (force) scalar.emplace();
      for (const float v : {c.v, 2.5e9f - static_cast<float>(c.y)}) {
        std::vector<float> rows[2][3];
        for (auto& l : rows)
          for (auto& x : l) x.assign(a.pixel_count(), 0.5f);
        densify_patch_rows(a, b, c.x, c.cols, c.y, a.height, c.u, v, rows[0][0].data(), rows[0][1].data(),
                           rows[0][2].data());
        for (std::uint32_t y = c.y; y < a.height; ++y)
          densify_patch_row(a, b, c.x, c.cols, y, c.u, v, rows[1][0].data(), rows[1][1].data(), rows[1][2].data());
        for (int j = 0; j < 3; ++j) EXPECT_TRUE(densify_same_bits(rows[0][j], rows[1][j])) << c.x << "," << c.y;
      }
    }

    // A row of samples is sample_bilinear's, pixel by pixel.
    std::vector<float> row(c.cols), want(c.cols);
    sample_bilinear_row(b, c.x, c.cols, c.y, c.u, c.v, row.data());
    for (std::uint32_t k = 0; k < c.cols; ++k)
      want[k] = sample_bilinear(b, static_cast<float>(c.x + k) + 0.5f + c.u, static_cast<float>(c.y) + 0.5f + c.v);
    EXPECT_TRUE(densify_same_bits(row, want)) << c.x << "," << c.y << " u=" << c.u;
  }
}

// Warped rows against sample_bilinear at each pixel's own position: flows inside, across every border,
// far outside (beyond the 32-bit range too), NaN and infinite, on rows that leave partial lane blocks.
TEST(BilinearRows, WarpedRowsAreTheSamplesOfTheImage) {
  const GrayImage b = densify_noise(29, 13, 7);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(-6.0f, 6.0f);
  for (const std::uint32_t cols : {29u, 8u, 5u, 43u}) {
    for (std::uint32_t y : {0u, 6u, 12u, 20u}) {
      std::vector<float> u(cols), v(cols);
      for (std::uint32_t x = 0; x < cols; ++x) {
        u[x] = d(rng);
        v[x] = d(rng);
      }
      if (cols > 9) {
        u[3] = std::numeric_limits<float>::quiet_NaN();
        v[9] = 3e9f;
        u[cols - 1] = -std::numeric_limits<float>::infinity();
        v[cols / 2] = -40.0f;
      }
      std::vector<float> got(cols), want(cols);
      warp_row(b, y, cols, u.data(), v.data(), got.data());
      for (std::uint32_t x = 0; x < cols; ++x)
        want[x] = sample_bilinear(b, (static_cast<float>(x) + 0.5f) + u[x], (static_cast<float>(y) + 0.5f) + v[x]);
      EXPECT_TRUE(densify_same_bits(got, want)) << cols << " " << y;
    }
  }
}

// Resampled rows against FlowFieldRef::sample, up and down, on sizes that leave partial lane blocks.
TEST(BilinearRows, ResampledFlowRowsAreTheSamplesOfTheField) {
  const GrayImage u = densify_noise(37, 11, 3), v = densify_noise(37, 11, 4);
  const FlowFieldRef field = FlowFieldRef::from_slices(37, 11, u.data, v.data);
  for (const auto& [cols, rows, position, value] : {std::tuple{74u, 22u, 0.5f, 2.0f}, std::tuple{19u, 6u, 2.0f, 0.5f},
                                                     std::tuple{9u, 40u, 0.3f, -1.5f}}) {
    std::vector<float> ou(cols), ov(cols), wu(cols), wv(cols);
    for (std::uint32_t r = 0; r < rows; ++r) {
      resample_flow_row(u.data.data(), v.data.data(), 37, 11, r, cols, position, value, ou.data(), ov.data());
      for (std::uint32_t c = 0; c < cols; ++c) {
        const auto [su, sv] =
            field.sample((static_cast<float>(c) + 0.5f) * position, (static_cast<float>(r) + 0.5f) * position);
        wu[c] = su * value;
        wv[c] = sv * value;
      }
      EXPECT_TRUE(densify_same_bits(ou, wu)) << r;
      EXPECT_TRUE(densify_same_bits(ov, wv)) << r;
    }
  }
}

}  // namespace
}  // namespace orvane_core::features::optical_flow
