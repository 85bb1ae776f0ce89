/*
 * Checks the split of a double into digits and exponent, then the two texts written from it. The
 * first table includes signed zero, the smallest subnormal and the largest finite double; the
 * second also parses each text back.
 */
#include "orvane_core_base/numeric/shortest_digits.hpp"

#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace orvane_core_base::numeric {
namespace {

TEST(ShortestDigits, DigitsAndExponent) {
  struct Case {
    double x;
    bool negative;
    const char* digits;
    int exponent;
  };
  const Case cases[] = {
      {0.0, false, "0", 0},
      {-0.0, true, "0", 0},
      {1.0, false, "1", 0},
      {10.0, false, "1", 1},
      {0.1, false, "1", -1},
      {-123.45, true, "12345", 2},
      {1e15, false, "1", 15},
      {1e16, false, "1", 16},
      {1.5e-7, false, "15", -7},
      {5e-324, false, "5", -324},
      {1.7976931348623157e308, false, "17976931348623157", 308},
      {0.30000000000000004, false, "30000000000000004", -1},
  };
  for (const auto& c : cases) {
    const DecimalDigits d = shortest_digits(c.x);
    // The sign is compared separately because it is kept apart from the digits; for -0.0 it is the
    // only field that differs from 0.0.
    EXPECT_EQ(d.negative, c.negative) << c.x;
    EXPECT_EQ(d.digits, c.digits) << c.x;
    EXPECT_EQ(d.exponent, c.exponent) << c.x;
  }
}

TEST(ShortestDigits, PlainAndExponentTextsReadBack) {
  struct Case {
    double x;
    const char* plain;
    const char* exponent;
  };
  const Case cases[] = {
      {1, "1", "1e0"},
      {0.1, "0.1", "1e-1"},
      {123456.789, "123456.789", "1.23456789e5"},
      {1e20, "100000000000000000000", "1e20"},
      {2.5e16, "25000000000000000", "2.5e16"},
      {-0.00001, "-0.00001", "-1e-5"},
      {1.5e-7, "0.00000015", "1.5e-7"},
  };
  for (const auto& c : cases) {
    const DecimalDigits d = shortest_digits(c.x);
    EXPECT_EQ(plain_decimal(d), c.plain);
    EXPECT_EQ(exponent_decimal(d), c.exponent);
    // Exact equality is intended: strtod must return the very same double from either text, so a
    // lost digit or a misplaced point fails here.
    EXPECT_EQ(std::strtod(plain_decimal(d).c_str(), nullptr), c.x);
    EXPECT_EQ(std::strtod(exponent_decimal(d).c_str(), nullptr), c.x);
  }
}

}  // namespace
}  // namespace orvane_core_base::numeric
