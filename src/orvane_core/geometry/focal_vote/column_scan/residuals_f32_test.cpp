#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_core/geometry/focal_vote/column_scan/residuals.hpp"
#include "orvane_core/geometry/focal_vote/column_scan/residuals_f32.hpp"
#include "orvane_core/geometry/test_scene.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/simd.hpp"

namespace orvane_core::geometry::focal_vote::column_scan::residuals {

namespace simd = orvane_core_base::numeric::simd;
namespace {

using test::Stream;
using orvane_core_base::geometry::Vec3;

RaysF32 from(const std::vector<Vec3>& v) {
  RaysF32 r = RaysF32::zeros(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    r.x[i] = static_cast<float>(v[i][0]);
    r.y[i] = static_cast<float>(v[i][1]);
    r.z[i] = static_cast<float>(v[i][2]);
  }
  return r;
}

RaysF32 one_ray(const RaysF32& r, std::size_t i) { return RaysF32{{r.x[i]}, {r.y[i]}, {r.z[i]}}; }

struct Pairs {
  std::vector<Vec3> a, b;
  RaysF32 fa, fb;
};

// Random unit pairs, with a NaN ray and a pair a little off identity to reach small angles.
Pairs random_pairs(std::size_t n, std::uint64_t seed, const Mat3& r) {
  Stream s(seed);
  Pairs p;
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 a = s.unit();
    Vec3 ra{};
    for (int k = 0; k < 3; ++k) ra[k] = r[k][0] * a[0] + r[k][1] * a[1] + r[k][2] * a[2];
    p.a.push_back(a);
    p.b.push_back(i % 3 == 0 ? s.unit() : test::unit(test::add(ra, {s.uniform(-1e-3, 1e-3), 0, 0})));
  }
  if (n > 6) p.a[6][1] = NAN;
  p.fa = from(p.a);
  p.fb = from(p.b);
  return p;
}

const Mat3 kE{{{0.1, -0.7, 0.2}, {0.65, 0.05, -0.3}, {-0.2, 0.25, 0.01}}};
const Mat3 kR{{{0.36, 0.48, -0.8}, {-0.8, 0.6, 0.0}, {0.48, 0.64, 0.6}}};

TEST(EpipolarResidualsF32, VectorLanesEqualThePortableFormBitForBit) {
  for (std::size_t n : {0u, 1u, 8u, 13u, 100u}) {
    const Pairs p = random_pairs(n, n + 3, kR);
    for (bool side : {true, false}) {
      std::vector<float> got(n, -1.0f);
      epipolar_residuals_f32(kE, p.fa, p.fb, side, got);
      for (std::size_t i = 0; i < n; ++i) {
        float want = -1.0f;
        epipolar_residuals_f32(kE, one_ray(p.fa, i), one_ray(p.fb, i), side, std::span<float>(&want, 1));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want)) << n << " " << i;
        if (i == 6) {
          EXPECT_EQ(got[i], 1.0f);  // a NaN ray gives 1
        }
        // Close to the double-precision residual.
        std::vector<double> d(1);
        epipolar_residuals(kE, std::vector<Vec3>{p.a[i]}, std::vector<Vec3>{p.b[i]}, side, d);
        if (i != 6) {
          EXPECT_NEAR(got[i], d[0], 2e-6);
        }
      }
      if (simd::cpu_has_avx2() && n == 13) {
        std::vector<float> v(n);
        epipolar_residuals_f32_avx2(kE, p.fa, p.fb, side, v);
        EXPECT_EQ(v, got);
      }
    }
  }
}

TEST(EpipolarResidualsF32, PlaneCasesAndShortOutput) {
  // E = [t]× for t along x.
  const Mat3 e{{{0, 0, 0}, {0, 0, -1}, {0, 1, 0}}};
  const RaysF32 a{{0, 0, 1, 0}, {0, 0, 0, 0}, {-1, -1, 0, -1}};
  const RaysF32 b{{0.6f, 0, 0.3f, 0}, {0, 1, 0.4f, 0}, {-0.8f, 0, 0.5f, -1}};
  std::vector<float> out(4, -1.0f);
  epipolar_residuals_f32(e, a, b, true, out);
  EXPECT_EQ(out[0], 0.0f);  // in the plane
  EXPECT_EQ(out[1], 1.0f);  // along the normal
  EXPECT_EQ(out[2], 0.0f);  // a ray on the baseline has a zero normal
  std::vector<float> shorter(2, -1.0f);
  epipolar_residuals_f32(e, a, b, true, shorter);
  EXPECT_EQ(shorter[0], 0.0f);
  EXPECT_EQ(shorter[1], 1.0f);
  std::vector<float> none;
  epipolar_residuals_f32(e, RaysF32{}, RaysF32{}, true, none);  // zero pairs write nothing
}

TEST(RotationAngleF32, FixedAngles) {
  const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float a[3], b[3], want;
  } cases[] = {
      {{0.6f, 0.8f, 0}, {0.6f, 0.8f, 0}, 0.0f},
      {{0.6f, 0.8f, 0}, {-0.6f, -0.8f, 0}, 3.1415927f},
      {{1, 0, 0}, {0, 1, 0}, 1.5707964f},
      {{nan, 0, 0}, {0, 1, 0}, 1.5707964f},
  };
  for (const Case& c : cases) EXPECT_NEAR(rotation_angle_f32(id, c.a, c.b), c.want, 2e-7f);
  EXPECT_EQ(rotation_angle_f32(id, cases[0].a, cases[0].b), 0.0f);
  // Small angles keep their accuracy through the cross product.
  const float a[3] = {1, 0, 0};
  const float b[3] = {std::cos(1e-4f), std::sin(1e-4f), 0};
  EXPECT_NEAR(rotation_angle_f32(id, a, b), 1e-4f, 1e-9f);
}

TEST(RotationResidualsF32, ContiguousAndGappedListsMatchTheOnePairForm) {
  const std::size_t n = 13;
  const Pairs p = random_pairs(n, 11, kR);
  float rm[9];
  for (int j = 0; j < 3; ++j)
    for (int k = 0; k < 3; ++k) rm[3 * j + k] = static_cast<float>(kR[j][k]);
  auto one = [&](std::size_t i) {
    const float a[3] = {p.fa.x[i], p.fa.y[i], p.fa.z[i]};
    const float b[3] = {p.fb.x[i], p.fb.y[i], p.fb.z[i]};
    return rotation_angle_f32(rm, a, b);
  };
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  const std::vector<std::vector<std::size_t>> lists{all, {5, 6, 7}, {5, 7, 9}, {0, 2, 4, 6, 8, 10, 12}, {}};
  for (const auto& idx : lists) {
    std::vector<float> out(idx.size(), -1.0f);
    rotation_residuals_f32(kR, p.fa, p.fb, idx, out);
    for (std::size_t k = 0; k < idx.size(); ++k) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(out[k]), std::bit_cast<std::uint32_t>(one(idx[k]))) << k;
      if (idx[k] != 6) {
        std::vector<double> d(1);
        const std::vector<std::size_t> j{idx[k]};
        rotation_residuals(kR, p.a, p.b, j, d);
        EXPECT_NEAR(out[k], d[0], 3e-6) << idx[k];
      }
    }
  }
  if (simd::cpu_has_avx2()) {
    std::vector<float> v(n);
    rotation_residuals_f32_avx2(kR, p.fa, p.fb, 0, v, n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(v[i]), std::bit_cast<std::uint32_t>(one(i)));
  }
  // A short output limits the count; an index past the rays is a contract break.
  std::vector<float> two(2, -1.0f);
  rotation_residuals_f32(kR, p.fa, p.fb, all, two);
  EXPECT_EQ(two[1], one(1));
  const std::vector<std::size_t> past{3, 40};
  std::vector<float> out(2);
  EXPECT_THROW(rotation_residuals_f32(kR, p.fa, p.fb, past, out), orvane::ContractViolation);
}

}  // namespace
}  // namespace orvane_core::geometry::focal_vote::column_scan::residuals
