#pragma once

#include <array>
#include <cstddef>

namespace orvane_core_base::geometry {

// Up to three real roots, in the order the solver finds them; no heap use.
struct PolynomialRoots {
  std::array<double, 3> values{};
  std::size_t count = 0;

  constexpr std::size_t size() const { return count; }
  constexpr bool empty() const { return count == 0; }
  constexpr double operator[](std::size_t i) const { return values[i]; }
  constexpr const double* begin() const { return values.data(); }
  constexpr const double* end() const { return values.data() + count; }
  constexpr void push_back(double v) { values[count++] = v; }
};

// Real roots of a·x² + b·x + c in closed form (|a| < 1e-300: the linear case). A double root is listed
// twice. Non-finite coefficients give no root; a root that overflows is left out.
PolynomialRoots solve_quadratic(double a, double b, double c);

// Real roots of a·x³ + b·x² + c·x + d in closed form (|a| < 1e-13: the quadratic of b, c, d). Not sorted;
// where the discriminant vanishes only the simple root is listed. Non-finite coefficients give no root.
PolynomialRoots solve_cubic(double a, double b, double c, double d);

}  // namespace orvane_core_base::geometry
