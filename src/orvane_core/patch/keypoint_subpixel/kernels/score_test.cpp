#include "orvane_core/patch/keypoint_subpixel/kernels/score.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "orvane_core_base/numeric/avx2_fma.hpp"

namespace orvane_core::patch::keypoint_subpixel::kernels {
namespace {

TEST(EccScoreTest, FlatChannelsCountAsZeroAndGiveNoNormalEquations) {
  const auto support = normal_refine::build_support(normal_refine::WindowKind::Gaussian, 6, 0.6);
  const std::size_t n = support.cells.size();
  std::vector<float> raw(2 * n), z(2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    raw[k] = static_cast<float>(support.cells[k] % 6) * 10.0f;  // a ramp along columns
    raw[n + k] = 77.0f;                                         // flat
  }
  znorm_core(raw, support, 2, z);
  double norm = 0.0;
  for (std::size_t k = 0; k < n; ++k) norm += static_cast<double>(z[k]) * z[k];
  EXPECT_NEAR(norm, 1.0, 1e-5);
  for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(z[n + k], 0.0f);
  // Against itself the ramp scores 1, the flat channel 0, and the mean is over both.
  EXPECT_NEAR(ecc_score(z, z, 2, n), 0.5, 1e-5);

  std::vector<float> du(2 * n, 10.0f), dv(2 * n, 0.0f);
  const auto eq = view_jacobian(raw, du, dv, z, support, 2);
  ASSERT_TRUE(eq.has_value());
  // A constant shift of a ramp leaves its z-normalised form unchanged.
  EXPECT_NEAR(eq->h_uu, 0.0, 1e-9);
  std::vector<float> flat(2 * n, 5.0f);
  EXPECT_FALSE(view_jacobian(flat, du, dv, z, support, 2).has_value());
  znorm_core(flat, support, 2, z);
  EXPECT_EQ(ecc_score(z, z, 2, n), 0.0);
}

TEST(EccScoreTest, GaussNewtonDirectionPointsTowardsTheTemplate) {
  // A sinusoid along columns and its exact column derivative: the template is the same sinusoid shifted by
  // +0.3 cells, so the step along u is positive and near 0.3.
  const std::uint32_t r = 16;
  const auto support = normal_refine::build_support(normal_refine::WindowKind::GaussianDisk, r, 0.6);
  const std::size_t n = support.cells.size();
  const double k = 0.5;
  std::vector<float> raw(n), du(n), dv(n, 0.0f), shifted(n), templ(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double col = static_cast<double>(support.cells[i] % r);
    raw[i] = static_cast<float>(128.0 + 50.0 * std::sin(k * col));
    du[i] = static_cast<float>(50.0 * k * std::cos(k * col));
    shifted[i] = static_cast<float>(128.0 + 50.0 * std::sin(k * (col + 0.3)));
  }
  znorm_core(shifted, support, 1, templ);
  const auto eq = view_jacobian(raw, du, dv, templ, support, 1);
  ASSERT_TRUE(eq.has_value());
  const double step = eq->g_u / eq->h_uu;
  EXPECT_NEAR(step, 0.3, 0.05);
  // The AVX2 and scalar moments agree to rounding.
  std::vector<float> z1(n), z2(n);
  znorm_core(raw, support, 1, z1);
  {
    const orvane_core_base::numeric::ForceScalarKernels guard;
    znorm_core(raw, support, 1, z2);
  }
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(z1[i], z2[i], 1e-6);
}

TEST(EccScoreTest, NormalEquationsAndScoresAreTheScalarOnesBitForBit) {
  // Supports whose sizes leave every remainder of four, three channels of uneven texture.
  for (const std::uint32_t r : {5u, 6u, 7u, 9u, 24u}) {
    const auto support = normal_refine::build_support(normal_refine::WindowKind::GaussianDisk, r, 0.6);
    const std::size_t n = support.cells.size();
    std::vector<float> raw(3 * n), du(3 * n), dv(3 * n), templ(3 * n);
    for (std::size_t i = 0; i < 3 * n; ++i) {
      const double a = static_cast<double>(i);
      raw[i] = static_cast<float>(120.0 + 60.0 * std::sin(0.37 * a) + 7.0 * std::cos(1.9 * a));
      du[i] = static_cast<float>(20.0 * std::cos(0.37 * a) - 3.0);
      dv[i] = static_cast<float>(11.0 * std::sin(0.91 * a));
      templ[i] = static_cast<float>(0.05 * std::sin(0.41 * a + 0.2));
    }
    const auto fast = view_jacobian(raw, du, dv, templ, support, 3);
    const double fast_score = ecc_score(raw, templ, 3, n);
    std::optional<NormalEquations> scalar;
    double scalar_score = 0.0;
    {
      const orvane_core_base::numeric::ForceScalarKernels guard;
      scalar = view_jacobian(raw, du, dv, templ, support, 3);
      scalar_score = ecc_score(raw, templ, 3, n);
    }
    EXPECT_EQ(fast_score, scalar_score) << "R " << r;
    ASSERT_TRUE(fast && scalar) << "R " << r;
    EXPECT_EQ(fast->h_uu, scalar->h_uu) << "R " << r;
    EXPECT_EQ(fast->h_uv, scalar->h_uv) << "R " << r;
    EXPECT_EQ(fast->h_vv, scalar->h_vv) << "R " << r;
    EXPECT_EQ(fast->g_u, scalar->g_u) << "R " << r;
    EXPECT_EQ(fast->g_v, scalar->g_v) << "R " << r;
  }
}

}  // namespace
}  // namespace orvane_core::patch::keypoint_subpixel::kernels
