/*
 * Checks formula parsing and grey conversion from the outside, through the public functions. Bad
 * formulas are compared by their full error text, good ones by value and tree shape, and images by
 * exact floats. The widest test sets the threaded row evaluation against the per-pixel one, bit
 * for bit, so the two cannot drift apart unnoticed.
 */
#include "orvane_core/features/sift/gray.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_core/features/sift/params.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::sift {
namespace {

// A formula that must be refused, with the complete text expected from `ParseError::display`.
struct BadFormula {
  const char* text;
  const char* display;
};

TEST(GrayFormula, RefusalsDisplayMessageAndBytePosition) {
  // Positions count bytes from 0. An early end is reported one past the start of the last token,
  // so "R +" gives 2 + 1 = 3, and blank text, having no tokens, gives 0. The two-byte letter is
  // refused at its first byte, 0xC3, which is shown as the character with that code and so takes
  // two bytes in the message. The number cases pin the switch to exponent form, as with 1e20 and
  // 1e-5.
  const std::vector<BadFormula> cases = {
      {"R - G", "malformed numeric literal (at position 2)"},
      {".", "malformed numeric literal (at position 0)"},
      {"R -", "malformed numeric literal (at position 2)"},
      {"1.2.3", "unexpected trailing token Number(0.3) (at position 3)"},
      {"2-1", "unexpected trailing token Number(-1.0) (at position 1)"},
      {"R G", "unexpected trailing token Ident('G') (at position 2)"},
      {"R)", "unexpected trailing token RParen (at position 1)"},
      {"(R G", "expected closing parenthesis (at position 3)"},
      {"(R", "expected closing parenthesis (at position 0)"},
      {"R **", "unexpected end of formula (at position 3)"},
      {"R +", "unexpected end of formula (at position 3)"},
      {"", "unexpected end of formula (at position 0)"},
      {" \t\n ", "unexpected end of formula (at position 0)"},
      {"1e3", "unexpected character 'e' (at position 1)"},
      {"r", "unexpected character 'r' (at position 0)"},
      {"R + \xC3\xA9", "unexpected character '\xC3\x83' (at position 4)"},
      {"R+\x80", "unexpected character '\\u{80}' (at position 2)"},
      {"'", "unexpected character '\\'' (at position 0)"},
      {"()", "expected a value, found RParen (at position 1)"},
      {"*R", "expected a value, found Star (at position 0)"},
      {"R+***", "expected a value, found StarStar (at position 2)"},
      {"100000000000000000000 R", "unexpected trailing token Ident('R') (at position 22)"},
      {"R 100000000000000000000", "unexpected trailing token Number(1e20) (at position 2)"},
      {"R 0.00001", "unexpected trailing token Number(1e-5) (at position 2)"},
      {"R 2", "unexpected trailing token Number(2.0) (at position 2)"},
  };
  for (const auto& c : cases) {
    const auto e = parse_gray_formula(c.text);
    // Must stop the test on failure, since `error()` may not be read when a formula was accepted.
    ASSERT_FALSE(e.has_value()) << c.text;
    EXPECT_EQ(e.error().display(), c.display) << c.text;
  }
}

TEST(GrayFormula, EvaluatesWithPrecedenceAndRightAssociativePower) {
  struct Case {
    const char* text;
    double r, g, b, expected;
  };
  // Comparison is exact: the results are either representable without rounding or computed with
  // the same `std::pow` calls. In 2*R**2 with R = 3 the power binds first, giving 18 and not 36.
  const std::vector<Case> cases = {
      {"2**-1", 0, 0, 0, 0.5},
      {"R**G**B", 0.5, 2.0, 3.0, std::pow(0.5, std::pow(2.0, 3.0))},
      {"2*R**2", 3.0, 0, 0, 18.0},
      {"(R + G) * 0.5", 1.0, 0.5, 0, 0.75},
      {"  R+G  ", 1.0, 2.0, 0, 3.0},
      {"R + -0.5", 1.0, 0, 0, 0.5},
      {"5. + .5 + -.5", 0, 0, 0, 5.0},
      {"0**-1", 0, 0, 0, INFINITY},
  };
  for (const auto& c : cases) {
    const auto e = parse_gray_formula(c.text);
    ASSERT_TRUE(e.has_value()) << c.text;
    EXPECT_EQ(e->eval(c.r, c.g, c.b), c.expected) << c.text;
  }
  // Tested apart from the table because NaN compares unequal to itself.
  EXPECT_TRUE(std::isnan(parse_gray_formula("(-2)**0.5")->eval(0, 0, 0)));
  const Expr p = *parse_gray_formula("R**G**B");
  // Asserted before `right()` is used, as that accessor needs an operator node. The shapes checked
  // are R**(G**B) and (R + G) + B.
  ASSERT_EQ(p.kind(), Expr::Kind::Pow);
  EXPECT_EQ(p.right().kind(), Expr::Kind::Pow);
  const Expr sum = *parse_gray_formula("R + G + B");
  ASSERT_EQ(sum.kind(), Expr::Kind::Add);
  EXPECT_EQ(sum.left().kind(), Expr::Kind::Add);
  EXPECT_EQ(sum.right().kind(), Expr::Kind::Blue);
}

TEST(GrayFromRgb, DefaultFormulaWhiteBlackAndMixed) {
  const Expr f = SiftParams{}.gray_formula;
  const std::vector<std::uint8_t> rgb = {255, 255, 255, 0, 0, 0, 128, 64, 32, 255, 0, 0};
  const GrayImage g = gray_from_rgb(2, 2, rgb, f);
  ASSERT_EQ(g.data.size(), 4u);
  EXPECT_EQ(g.data[0], 1.0f);
  EXPECT_EQ(g.data[1], 0.0f);
  // Parenthesised the way the parser folds a sum, because another grouping could round
  // differently.
  EXPECT_EQ(g.data[2], static_cast<float>(((0.2126 * (128 / 255.0)) + (0.7152 * (64 / 255.0))) + (0.0722 * (32 / 255.0))));
  EXPECT_EQ(g.data[3], static_cast<float>(0.2126));
  const GrayImage twice = gray_from_rgb(2, 2, rgb, *parse_gray_formula("2*R"));
  // Pixel 3 has red 255, so 2*R is 2 * 1.0.
  EXPECT_EQ(twice.data[3], 2.0f);  // stored unclamped
}

TEST(GrayFromRgb, EveryPixelIsTheFormulasOwnValue) {
  // Rows wide and many enough to be split among threads, each pixel a different colour.
  const std::uint32_t width = 301, height = 67;
  std::vector<std::uint8_t> rgb(3 * width * height);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>((i * 7919u) >> 3);
  // The first three formulas exercise the single-pass routes: weighted channels, a lone channel
  // and a constant. The others need scratch rows, with the deeper branch on the left or on the
  // right.
  for (const char* text : {"0.2126*R + 0.7152*G + 0.0722*B", "G", "0.5", "(R + 0.25) ** (G * 2) + B ** 0.5 * 3",
                           "R ** G ** B", "((R*R + G) * (B + 1.5)) ** 0.75"}) {
    SCOPED_TRACE(text);
    const Expr f = *parse_gray_formula(text);
    const GrayImage g = gray_from_rgb(width, height, rgb, f);
    ASSERT_EQ(g.data.size(), std::size_t{width} * height);
    // Counting mismatches gives one failure per formula instead of up to 301 * 67 = 20167
    // messages.
    std::size_t differ = 0;
    for (std::size_t i = 0; i < g.data.size(); ++i) {
      const float want = static_cast<float>(f.eval(rgb[3 * i] / 255.0, rgb[3 * i + 1] / 255.0, rgb[3 * i + 2] / 255.0));
      // Comparing bytes is stricter than ==, which would treat 0.0 and -0.0 as equal.
      if (std::memcmp(&want, &g.data[i], sizeof want) != 0) ++differ;
    }
    EXPECT_EQ(differ, 0u);
  }
}

TEST(GrayFromRgb, ZeroExtentsAndWrongLength) {
  const Expr f = SiftParams{}.gray_formula;
  // 0 * 5 pixels need 0 bytes, so an empty span meets the length check, and the extents are still
  // reported as given.
  const GrayImage none = gray_from_rgb(0, 5, {}, f);
  EXPECT_EQ(none.width, 0u);
  EXPECT_EQ(none.height, 5u);
  EXPECT_TRUE(none.data.empty());
  // A 1 by 2 image needs 6 bytes, so 5 break the contract.
  const std::vector<std::uint8_t> short_rgb(5);
  EXPECT_THROW(gray_from_rgb(1, 2, short_rgb, f), orvane::ContractViolation);
}

}  // namespace
}  // namespace orvane_core::features::sift
