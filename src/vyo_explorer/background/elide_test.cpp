/*
 * Checks `middle` against fixed answers and against a slow reference that tries each length in
 * turn, with a table of widths standing in for a font. The reference builds its candidates from
 * decoded code points, so it shares no code with the function under test. The measure counts its
 * own calls, which lets the sweep also bound the cost of the search.
 */
#include "vyo_explorer/background/elide.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace vyo_explorer::elide {
namespace {

// Widths by character from a table, summed: independent of the code under test, and uneven enough that
// head and tail weigh differently.
struct TableMeasure {
  std::map<char32_t, float> widths{{U'i', 2}, {U'l', 2}, {U'm', 9}, {U'W', 10}, {U'\u2026', 6}, {U'é', 5}};
  float fallback = 5;
  // Mutable because the call operator is const; the tests pass the measure by `std::cref`, so the
  // count lands in their own object and not in a copy inside `Measure`.
  mutable int calls = 0;

  // Needs valid UTF-8, since the lead byte alone decides how many bytes are read.
  static std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
      const auto b = static_cast<unsigned char>(s[i]);
      const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      // The mask keeps the lead byte's payload: for é (C3 A9) n is 2, C3 & 1F gives 3, and the
      // loop makes (3 << 6) | 29 = E9.
      char32_t c = n == 1 ? b : b & (0x7F >> n);
      for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      out.push_back(c);
      i += n;
    }
    return out;
  }
  float operator()(std::string_view s) const {
    ++calls;
    float w = 0;
    for (const char32_t c : decode(s)) w += widths.contains(c) ? widths.at(c) : fallback;
    return w;
  }
};

// Writes at most three bytes a character, enough up to U+FFFF, which the sample texts stay within.
std::string encode(const std::vector<char32_t>& cs) {
  std::string out;
  for (const char32_t c : cs) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The answer by trying every length from the longest down.
std::string by_every_length(std::string_view text, const TableMeasure& m, float max) {
  if (m(text) <= max) return std::string(text);
  if (m("\u2026") > max) return {};
  const auto cs = TableMeasure::decode(text);
  // An empty text never gets here, so `size() - 1` cannot wrap: its width 0 fits a limit of 0 or
  // more, and a negative limit returns at the ellipsis check.
  for (std::size_t k = cs.size() - 1; k > 0; --k) {
    std::vector<char32_t> c(cs.begin(), cs.begin() + static_cast<std::ptrdiff_t>(k - k / 2));
    c.push_back(U'\u2026');
    c.insert(c.end(), cs.end() - static_cast<std::ptrdiff_t>(k / 2), cs.end());
    const std::string s = encode(c);
    if (m(s) <= max) return s;
  }
  return "\u2026";
}

TEST(ElideMiddle, SpecialWidths) {
  const TableMeasure m;  // every letter here is 5 wide, the ellipsis 6
  const Measure measure = std::cref(m);
  const std::string ten = "abcdefghjk";
  EXPECT_EQ(middle(ten, measure, 50), ten);
  // Eight letters and the ellipsis take 46; nine would take 51.
  EXPECT_EQ(middle(ten, measure, 49), "abcd\u2026ghjk");
  // Room for five characters besides the ellipsis: the first three and the last two.
  EXPECT_EQ(middle(ten, measure, 31), "abc\u2026jk");
  EXPECT_EQ(middle(ten, measure, 6), "\u2026");
  // One letter beside the ellipsis needs 11.
  EXPECT_EQ(middle(ten, measure, 10.9f), "\u2026");
  EXPECT_EQ(middle(ten, measure, 5.9f), "");
  EXPECT_EQ(middle("", measure, 0), "");
  EXPECT_EQ(middle("", measure, -1), "");
}

TEST(ElideMiddle, MatchesTryingEveryLengthOverATableOfWidths) {
  const std::vector<std::string> texts = {
      "Bundle adjust of scene-with-a-very-long-name finished: 3 cameras moved",
      "iiiiiiiiiiiiiiiiiiiiiWWWWWWWWWW",
      "mmmmmmmmmmilililililil",
      "caf\u00e9 d\u00e9j\u00e0 vu \u2014 r\u00e9sum\u00e9 na\u00efve",
      "ab",
  };
  for (const std::string& text : texts) {
    const TableMeasure m;
    const float whole = m(text);
    // Steps of 0.5 are exact in binary, so the limit lands exactly on the whole-number widths,
    // where an inclusive and a strict comparison differ.
    for (float max = -1; max <= whole + 2; max += 0.5f) {
      // A fresh counter for each limit, apart from `m`, which the reference also calls.
      const TableMeasure counted;
      const std::string got = middle(text, std::cref(counted), max);
      EXPECT_EQ(got, by_every_length(text, m, max)) << text << " at " << max;
      if (!got.empty()) {
        EXPECT_LE(m(got), max) << got;
      }
      // Bisection: a handful of measurements, not one per length.
      const auto n = TableMeasure::decode(text).size();
      // The bound grows with the logarithm: 2 characters allow 6 calls, 63 allow 10.
      EXPECT_LE(counted.calls, 4 + static_cast<int>(std::ceil(std::log2(static_cast<double>(n) + 1))))
          << text << " at " << max;
    }
  }
}

TEST(ElideMiddle, NeverSplitsACharacter) {
  const TableMeasure m;
  const std::string text = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  const std::string got = middle(text, std::cref(m), 26);  // 4 characters and the ellipsis
  EXPECT_EQ(got, "\u00e9\u00e9\u2026\u00e9\u00e9");
  // A stray byte counts as one character and is kept whole.
  const std::string stray = std::string("ab\xff") + "cdefgh";
  // `TableMeasure` would take FF for the lead of a four-byte character and swallow the letters
  // after it. This measure gives 5 to each byte that is not a continuation byte, so the stray byte
  // and the ellipsis weigh 5 each, and five characters plus the ellipsis fill 30 exactly.
  const Measure lead_bytes = [](std::string_view s) {
    float w = 0;
    for (const unsigned char c : s) w += (c & 0xC0) == 0x80 ? 0 : 5;
    return w;
  };
  EXPECT_EQ(middle(stray, lead_bytes, 30), "ab\xff\u2026gh");
}

}  // namespace
}  // namespace vyo_explorer::elide
