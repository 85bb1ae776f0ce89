#include "orvane_core/geometry/bundle_adjust/dense_cholesky.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "orvane_core/geometry/test_scene.hpp"

namespace orvane_core::geometry::bundle_adjust {
namespace {

using test::Stream;

// The textbook factorisation a = Rᵀ·R on the upper triangle, one scalar at a time, then both
// substitutions: the kernels must give these bits on every machine and thread count.
bool plain_cholesky(std::vector<double> a, std::vector<double>& b, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    const double d = a[k * n + k];
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    const double r = std::sqrt(d);
    a[k * n + k] = r;
    for (std::size_t c = k + 1; c < n; ++c) a[k * n + c] /= r;
    for (std::size_t i = k + 1; i < n; ++i) {
      const double f = a[k * n + i];
      if (f == 0.0) continue;
      for (std::size_t c = i; c < n; ++c) a[i * n + c] -= f * a[k * n + c];
    }
  }
  for (std::size_t k = 0; k < n; ++k) {
    const double y = b[k] / a[k * n + k];
    b[k] = y;
    if (y == 0.0) continue;
    for (std::size_t c = k + 1; c < n; ++c) b[c] -= y * a[k * n + c];
  }
  for (std::size_t k = n; k-- > 0;) {
    double s = b[k];
    for (std::size_t c = k + 1; c < n; ++c) s -= a[k * n + c] * b[c];
    b[k] = s / a[k * n + k];
  }
  return true;
}

bool identical_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// A symmetric positive definite n×n matrix in both triangles: MᵀM plus n on the diagonal, with a few
// zero couplings, as frozen entries give.
std::vector<double> spd_matrix(Stream& s, std::size_t n) {
  std::vector<double> m(n * n), a(n * n, 0.0);
  for (double& v : m) v = s.uniform(-1, 1);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c) {
      double sum = r == c ? static_cast<double>(n) : 0.0;
      for (std::size_t k = 0; k < n; ++k) sum += m[k * n + r] * m[k * n + c];
      a[r * n + c] = sum;
    }
  if (n > 4)
    for (std::size_t c = 2; c < n; ++c) a[1 * n + c] = a[c * n + 1] = 0.0;
  return a;
}

void expect_cholesky_solves(const std::vector<double>& a, const std::vector<double>& b, const std::vector<double>& x,
                   std::size_t n) {
  for (std::size_t r = 0; r < n; ++r) {
    double lhs = 0.0;
    for (std::size_t c = 0; c < n; ++c) lhs += a[r * n + c] * x[c];
    EXPECT_NEAR(lhs, b[r], 1e-9 * static_cast<double>(n)) << n << " row " << r;
  }
}

TEST(DenseCholesky, MatchesThePlainFactorisationBitForBitOnEveryThreadCount) {
  Stream s(4);
  // Sizes on both sides of the four-lane width and of a panel, and large enough for the pool.
  for (const std::size_t n : {1u, 3u, 4u, 5u, 16u, 17u, 33u, 130u, 400u}) {
    const std::vector<double> a = spd_matrix(s, n);
    std::vector<double> b(n);
    for (double& v : b) v = s.uniform(-1, 1);
    std::vector<double> expect = b;
    ASSERT_TRUE(plain_cholesky(a, expect, n)) << n;
    expect_cholesky_solves(a, b, expect, n);
    for (const bool parallel : {false, true})
      for (const int threads : {1, 2, 4, 8}) {
        std::vector<double> m = a, got = b;
        bool ok = false;
        tbb::task_arena(threads).execute([&] { ok = cholesky_solve_in_place(m.data(), got.data(), n, parallel); });
        ASSERT_TRUE(ok) << n << " on " << threads;
        EXPECT_TRUE(identical_bits(expect, got)) << n << " on " << threads << ", parallel " << parallel;
      }
  }
}

TEST(DenseCholesky, ZeroMultipliersGiveThePlainBitsWhenNeighbouringRowsDiffer) {
  Stream s(9);
  // Every third unknown is coupled only to every third: its multipliers stay exactly zero for the others
  // through the whole factorisation, so adjacent rows skip different pivots. One unknown is frozen (unit
  // diagonal, no coupling at all).
  for (const std::size_t n : {37u, 130u, 400u}) {
    std::vector<double> a = spd_matrix(s, n);
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t c = 0; c < n; ++c)
        if (r != c && ((r % 3 == 0) != (c % 3 == 0) || r == 7 || c == 7)) a[r * n + c] = 0.0;
    a[7 * n + 7] = 1.0;
    std::vector<double> b(n);
    for (double& v : b) v = s.uniform(-1, 1);
    std::vector<double> expect = b;
    ASSERT_TRUE(plain_cholesky(a, expect, n)) << n;
    expect_cholesky_solves(a, b, expect, n);
    for (const int threads : {1, 2, 6}) {
      std::vector<double> m = a, got = b;
      bool ok = false;
      tbb::task_arena(threads).execute([&] { ok = cholesky_solve_in_place(m.data(), got.data(), n, true); });
      ASSERT_TRUE(ok) << n << " on " << threads;
      EXPECT_TRUE(identical_bits(expect, got)) << n << " on " << threads;
    }
  }
}

TEST(DenseCholesky, NotPositiveDefiniteIsRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Indefinite, positive semidefinite of rank one, a zero pivot, a NaN pivot.
  for (const std::vector<double>& a : {std::vector<double>{1, 2, 2, 1}, std::vector<double>{1, 2, 2, 4},
                                       std::vector<double>{0, 1, 1, 0}, std::vector<double>{nan, 0, 0, 1}}) {
    std::vector<double> m = a, b{1, 1};
    EXPECT_FALSE(cholesky_solve_in_place(m.data(), b.data(), 2, false)) << a[0] << " " << a[1] << " " << a[3];
  }
}

TEST(SymmetricSolve, PositiveDefiniteTakesTheCholeskyBits) {
  Stream s(6);
  const std::size_t n = 40;
  const std::vector<double> a = spd_matrix(s, n);
  std::vector<double> b(n), diag(n), copy(n);
  for (double& v : b) v = s.uniform(-1, 1);
  std::vector<double> expect = b, m = a, got = b;
  ASSERT_TRUE(plain_cholesky(a, expect, n));
  ASSERT_TRUE(symmetric_solve_in_place(m.data(), got.data(), n, false, diag.data(), copy.data()));
  EXPECT_TRUE(identical_bits(expect, got));
}

TEST(SymmetricSolve, IndefiniteButRegularFallsBackToTheLu) {
  Stream s(7);
  // A symmetric matrix with a negative pivot halfway: the factorisation stops there, after writing
  // rows above it, and the LU must still see the original matrix.
  for (const std::size_t n : {2u, 9u, 40u}) {
    std::vector<double> a = spd_matrix(s, n);
    const std::size_t k = n / 2;
    a[k * n + k] = -3.0 * static_cast<double>(n);
    std::vector<double> b(n), diag(n), copy(n);
    for (double& v : b) v = s.uniform(-1, 1);
    std::vector<double> m = a, x = b;
    ASSERT_TRUE(symmetric_solve_in_place(m.data(), x.data(), n, false, diag.data(), copy.data())) << n;
    expect_cholesky_solves(a, b, x, n);
  }
  // Singular and indefinite: refused.
  std::vector<double> m{1, 1, 1, 1, 1, 1, 1, 1, 1}, b{1, 2, 3}, diag(3), copy(3);
  m[4] = -1.0;  // rows 0 and 2 stay equal
  EXPECT_FALSE(symmetric_solve_in_place(m.data(), b.data(), 3, false, diag.data(), copy.data()));
}

}  // namespace
}  // namespace orvane_core::geometry::bundle_adjust
