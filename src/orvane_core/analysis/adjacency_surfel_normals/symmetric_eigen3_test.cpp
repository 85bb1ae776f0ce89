/*
 * Holds the 3×3 solves to Eigen's results and the four-lane forms to the single ones, comparing
 * doubles by bit pattern instead of within a tolerance. One table of matrices feeds the four
 * tests. The single solves are compared with the library directly, while the four-lane ones are
 * compared with the single solves, so their agreement with Eigen rests on the first two tests
 * passing. In each comparison the success flags must agree first, and the numbers are looked at
 * only where the solve succeeded.
 */
#include "orvane_core/analysis/adjacency_surfel_normals/symmetric_eigen3.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "orvane_core_base/numeric/eigen_instances.hpp"

namespace orvane_core::analysis::adjacency_surfel_normals {
namespace symmetric_eigen3_test {

// Stricter than ==: 0.0 and -0.0 are equal as doubles but differ here, so a flipped sign on a zero
// component counts as a mismatch.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

Eigen::Matrix3d full(const Symmetric3& m) {
  Eigen::Matrix3d a;
  a << m.a00, m.a10, m.a20, m.a10, m.a11, m.a21, m.a20, m.a21, m.a22;
  return a;
}

// Matrices of every branch of both solvers: scatters of unit directions as the surfel fit forms them
// (around a plane, along a line, all around, weighted with zeros), repeated and equal eigenvalues,
// diagonal and already tridiagonal ones, zero, tiny and huge entries (past the closed form's shift).
std::vector<Symmetric3> table() {
  std::vector<Symmetric3> out;
  // The fixed seed makes every call return the same matrices in the same order, so a group number
  // in a failure message can be found again. Adding or removing a draw changes the random matrices
  // that follow it.
  std::mt19937_64 rng(5);
  std::normal_distribution<double> g;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // Sums w·d·dᵀ over k random unit directions. thin scales the y part and flat the z part before
  // normalising: flat = 0.03 with thin = 1 keeps the directions near the xy plane, 1e-9 for both
  // squeezes them onto the x axis, and flat = 0 leaves the third row and column exactly zero.
  const auto scatter = [&](int k, double flat, double thin, bool weighted) {
    double s[6] = {};
    for (int i = 0; i < k; ++i) {
      double d[3] = {g(rng), thin * g(rng), flat * g(rng)};
      const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      for (double& x : d) x /= len;
      // About a fifth of the weights are exactly zero, so a small k can lose directions and drop
      // in rank, down to the zero matrix when none is left.
      const double w = weighted ? (u(rng) < 0.2 ? 0.0 : u(rng)) : 1.0;
      s[0] += w * d[0] * d[0];
      s[1] += w * d[0] * d[1];
      s[2] += w * d[0] * d[2];
      s[3] += w * d[1] * d[1];
      s[4] += w * d[1] * d[2];
      s[5] += w * d[2] * d[2];
    }
    out.push_back({s[0], s[1], s[2], s[3], s[4], s[5]});
  };
  for (int trial = 0; trial < 4000; ++trial) {
    // k runs from 2 to 15. With k = 2 the scatter has rank two at most, so its smallest eigenvalue
    // is zero up to rounding.
    const int k = 2 + trial % 14;
    scatter(k, 0.03, 1.0, false);
    scatter(k, 0.03, 1.0, true);
    scatter(k, 1.0, 1.0, trial % 2 == 0);
    scatter(k, 1e-9, 1e-9, false);
    scatter(k, 0.0, 1.0, false);
    const double e = std::pow(10.0, -300.0 + 600.0 * u(rng));
    out.push_back({e * g(rng), e * g(rng), e * g(rng), e * g(rng), e * g(rng), e * g(rng)});
  }
  // 4e-320 lies below the smallest normal double (about 2.2e-308) and is subnormal. Three entries
  // of 1e308 add up past the largest double (about 1.8e308), so a plain trace of the all-big
  // matrix is infinite.
  const double big = 1e308, tiny = 4e-320;
  const std::vector<Symmetric3> fixed = {
      {0, 0, 0, 0, 0, 0},       {1, 0, 0, 1, 0, 1},       {2, 0, 0, 2, 0, 5},      {5, 0, 0, 2, 0, 2},
      {1, 0, 0, 2, 0, 3},       {3, 0, 0, 2, 0, 1},       {1, 1, 1, 1, 1, 1},      {2, 1, 0, 2, 1, 2},
      {1, 0.5, 0, 1, 0, 1},     {1, 0, 0.5, 1, 0, 1},     {1, 0, 0, 1, 0.5, 1},   {0, 1, 0, 0, 1, 0},
      {tiny, 0, 0, tiny, 0, 0}, {tiny, tiny, tiny, tiny, tiny, tiny},            {big, 0, 0, -big, 0, big},
      {big, big, big, big, big, big},                    {-big, 0, 0, big, 0, big}, {1, 1e-300, 0, 1, 0, 1},
      {4, -2, 0, 1, 0, 0},      {0.5, 0.5, 0, 0.5, 0, 1}};
  out.insert(out.end(), fixed.begin(), fixed.end());
  for (int i = 0; i < 400; ++i) {
    // Two equal eigenvalues off the axes: I·a + t·vvᵀ and a·I + b·(11ᵀ − I) in every arrangement.
    const double a = 0.5 + u(rng), t = g(rng), b = 0.3 * g(rng);
    // Here v = (1, 1, 0)/√2 and the eigenvalues are a, a and a + t, so the sign of t decides
    // whether the equal pair is the smaller or the larger one.
    out.push_back({a + t / 2, t / 2, 0, a + t / 2, 0, a});
    out.push_back({a, 0, t / 2, a + t / 2, 0, a + t / 2});
    out.push_back({a + t / 2, 0, t / 2, a, 0, a + t / 2});
    // Eigenvalues a − b twice and a + 2b: a = 1, b = 0.25 gives 0.75, 0.75 and 1.5. The signs in
    // the matrix after it swap (1, 1, 1) for (1, −1, 1) and keep the eigenvalues.
    out.push_back({a, b, b, a, b, a});
    out.push_back({a, -b, b, a, -b, a});
  }
  for (int i = 0; i < 200; ++i) {
    // Rank one and two: d·dᵀ and d·dᵀ + e·eᵀ.
    const double d[3] = {g(rng), g(rng), g(rng)}, e[3] = {g(rng), g(rng), g(rng)};
    // f is 0 for even i, which leaves rank one and two zero eigenvalues, and 1 for odd i, which
    // gives rank two.
    const double f = i % 2;
    out.push_back({d[0] * d[0] + f * e[0] * e[0], d[0] * d[1] + f * e[0] * e[1], d[0] * d[2] + f * e[0] * e[2],
                   d[1] * d[1] + f * e[1] * e[1], d[1] * d[2] + f * e[1] * e[2], d[2] * d[2] + f * e[2] * e[2]});
  }
  return out;
}

TEST(SymmetricEigen3, ClosedFormMatchesTheLibraryBitForBit) {
  int failures = 0;
  for (const Symmetric3& m : table()) {
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es;
    es.computeDirect(full(m));
    // The flag covers all three eigenvectors, so a non-finite value in a column that is not
    // returned must still make closed_form_normal return false.
    const bool want = es.info() == Eigen::Success && es.eigenvectors().allFinite();
    Vec3 n{};
    const bool got = closed_form_normal(m, n);
    ASSERT_EQ(got, want) << m.a00 << " " << m.a10 << " " << m.a20 << " " << m.a11 << " " << m.a21 << " " << m.a22;
    if (!want) continue;
    // Eigen sorts eigenvalues in ascending order, so column 0 belongs to the smallest. Comparing
    // bits also pins the vector's sign, which the eigenvalue problem itself leaves open. The
    // counter limits the report to the first four mismatches.
    for (int r = 0; r < 3; ++r)
      if (bits(n[r]) != bits(es.eigenvectors()(r, 0)) && ++failures < 5)
        ADD_FAILURE() << "row " << r << " of " << m.a00 << " " << m.a10 << " " << m.a20 << " " << m.a11 << " "
                      << m.a21 << " " << m.a22 << ": " << n[r] << " against " << es.eigenvectors()(r, 0);
  }
}

TEST(SymmetricEigen3, IterativeSolveMatchesTheLibraryBitForBit) {
  int failures = 0;
  for (const Symmetric3& m : table()) {
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es;
    es.compute(full(m));
    // The iterative solve can end without converging, so info() decides here as well as
    // finiteness.
    const bool want = es.info() == Eigen::Success && es.eigenvectors().allFinite();
    IterativeEigen got{};
    ASSERT_EQ(iterative_eigen(m, got), want) << m.a00 << " " << m.a10 << " " << m.a20;
    if (!want) continue;
    // The smallest eigenvalue is not compared because IterativeEigen does not carry it.
    const double expected[5] = {es.eigenvectors()(0, 0), es.eigenvectors()(1, 0), es.eigenvectors()(2, 0),
                                es.eigenvalues()(1), es.eigenvalues()(2)};
    const double actual[5] = {got.normal[0], got.normal[1], got.normal[2], got.lambda1, got.lambda2};
    for (int r = 0; r < 5; ++r)
      if (bits(actual[r]) != bits(expected[r]) && ++failures < 5)
        ADD_FAILURE() << "value " << r << " of " << m.a00 << " " << m.a10 << " " << m.a20 << " " << m.a11 << " "
                      << m.a21 << " " << m.a22 << ": " << actual[r] << " against " << expected[r];
  }
}

// Four at a time, in every arrangement of the table's neighbours (lanes that converge after different
// numbers of steps, fail, or need the library), each lane as its own solve.
TEST(SymmetricEigen3, FourSideBySideAsOneByOne) {
  const std::vector<Symmetric3> t = table();
  int failures = 0;
  // Groups advance by three, so lane 3 of one group returns as lane 0 of the next: first = 0 takes
  // matrices 0 to 3, first = 3 takes 3 to 6.
  for (std::size_t first = 0; first + 4 <= t.size(); first += 3) {
    const Symmetric3 four[4] = {t[first], t[first + 1], t[first + 2], t[first + 3]};
    IterativeEigen out[4];
    bool ok[4];
    iterative_eigen4(four, out, ok);
    for (int l = 0; l < 4; ++l) {
      IterativeEigen one{};
      const bool want = iterative_eigen(four[l], one);
      ASSERT_EQ(ok[l], want) << "lane " << l << " of group " << first;
      // A failed lane skips only its own numbers; the lanes beside it must still hold their full
      // answers.
      if (!want) continue;
      const double expected[5] = {one.normal[0], one.normal[1], one.normal[2], one.lambda1, one.lambda2};
      const double actual[5] = {out[l].normal[0], out[l].normal[1], out[l].normal[2], out[l].lambda1,
                                out[l].lambda2};
      for (int r = 0; r < 5; ++r)
        if (bits(actual[r]) != bits(expected[r]) && ++failures < 5)
          ADD_FAILURE() << "value " << r << " of lane " << l << " of group " << first << ": " << actual[r]
                        << " against " << expected[r];
    }
  }
}

TEST(SymmetricEigen3, ClosedFormFourSideBySideAsOneByOne) {
  const std::vector<Symmetric3> t = table();
  int failures = 0;
  for (std::size_t first = 0; first + 4 <= t.size(); first += 3) {
    // Neighbours in the table differ in rank and magnitude, so one call mixes lanes of different
    // kinds, and none may change another's bits.
    const Symmetric3 four[4] = {t[first], t[first + 1], t[first + 2], t[first + 3]};
    Vec3 out[4];
    bool ok[4];
    closed_form_normal4(four, out, ok);
    for (int l = 0; l < 4; ++l) {
      Vec3 one{};
      const bool want = closed_form_normal(four[l], one);
      ASSERT_EQ(ok[l], want) << "lane " << l << " of group " << first;
      if (!want) continue;
      for (int r = 0; r < 3; ++r)
        if (bits(out[l][r]) != bits(one[r]) && ++failures < 5)
          ADD_FAILURE() << "row " << r << " of lane " << l << " of group " << first << ": " << out[l][r]
                        << " against " << one[r];
    }
  }
}

}  // namespace symmetric_eigen3_test
}  // namespace orvane_core::analysis::adjacency_surfel_normals
