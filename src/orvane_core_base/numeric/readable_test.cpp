/*
 * Checks the text of a Readable by two routes: direct calls of to_string, and fmt replacement
 * fields that go through the formatter's own parser. The first test walks a table around the
 * thresholds where the notation changes; the second shows that a precision reaches to_string while
 * other format options leave no trace in the text.
 */
#include "orvane_core_base/numeric/readable.hpp"

#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace orvane_core_base::readable {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Readable, Forms) {
  struct Case {
    double x;
    std::optional<int> precision;
    const char* want;
  };
  const Case cases[] = {
      // plain
      {1, {}, "1"},
      {0.1, {}, "0.1"},
      {-2.5, {}, "-2.5"},
      {123456.789, {}, "123456.789"},
      {1e14, {}, "100000000000000"},
      {999999999999999, {}, "999999999999999"},
      {0.00001, {}, "0.00001"},
      {-0.00001, {}, "-0.00001"},
      {0.0, {}, "0"},
      {-0.0, {}, "-0"},
      // exponent
      {1e15, {}, "1e15"},
      {-1e15, {}, "-1e15"},
      {2.5e16, {}, "2.5e16"},
      {1.7976931348623157e308, {}, "1.7976931348623157e308"},
      {0.0000099, {}, "9.9e-6"},
      {1.5e-7, {}, "1.5e-7"},
      {-1.5e-7, {}, "-1.5e-7"},
      {5e-324, {}, "5e-324"},
      // not finite
      {std::numeric_limits<double>::quiet_NaN(), {}, "NaN"},
      {std::numeric_limits<double>::quiet_NaN(), 3, "NaN"},
      {kInf, {}, "inf"},
      {-kInf, {}, "-inf"},
      {-kInf, 2, "-inf"},
      // with a precision
      {12.3456, 2, "12.35"},
      {1, 3, "1.000"},
      {0.0, 2, "0.00"},
      {1e-7, 3, "0.000"},
      {1.5e-7, 2, "0.00"},
      {1e20, 1, "1.0e20"},
      {1e15, 0, "1e15"},
      {-2.5e16, 3, "-2.500e16"},
      {123456.789, 0, "123457"},
      {999999999999999, 1, "999999999999999.0"},
  };
  for (const auto& c : cases) {
    // The -1 in the failure message stands for a case without a precision.
    EXPECT_EQ(Readable{c.x}.to_string(c.precision), c.want) << c.x << " precision " << c.precision.value_or(-1);
  }
}

TEST(Readable, FormatterHonoursOnlyThePrecision) {
  EXPECT_EQ(fmt::format("{}", Readable{0.1}), "0.1");
  EXPECT_EQ(fmt::format("{:.3}", Readable{2.0}), "2.000");
  EXPECT_EQ(fmt::format("{:.2}", Readable{1e20}), "1.00e20");
  EXPECT_EQ(fmt::format("{:>12}", Readable{1.5}), "1.5");
  // The parser skips fill, alignment, sign, '#' and width up to the dot, then reads 1, so 1.26
  // becomes "1.3" unpadded.
  EXPECT_EQ(fmt::format("{:*^+#10.1}", Readable{1.26}), "1.3");
  EXPECT_EQ(fmt::format("{:.{}}", Readable{3.14159}, 2), "3.14");
  // The ignored width must still take its argument: 20 goes to the width and 1 to the precision.
  // If the width did not consume its index, the precision would be read as 20.
  EXPECT_EQ(fmt::format("{:{}.{}}", Readable{3.14159}, 20, 1), "3.1");
  // With explicit indexes, argument 0 is the precision of argument 1, so 0.26 is printed with one
  // decimal.
  EXPECT_EQ(fmt::format("{1:.{0}} and {2}", 1, Readable{0.26}, Readable{1e-9}), "0.3 and 1e-9");
  EXPECT_EQ(fmt::format("x = {}, y = {:.1}", Readable{-0.0}, Readable{1e-7}), "x = -0, y = 0.0");
}

}  // namespace
}  // namespace orvane_core_base::readable
