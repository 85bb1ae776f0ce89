#include "vyo_explorer/widgets/elide.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
  mutable int calls = 0;

  static std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
      const auto b = static_cast<unsigned char>(s[i]);
      const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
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
  EXPECT_EQ(middle(ten, measure, 49), "abcd\u2026ghjk");
  // Room for five characters besides the ellipsis: the first three and the last two.
  EXPECT_EQ(middle(ten, measure, 31), "abc\u2026jk");
  EXPECT_EQ(middle(ten, measure, 6), "\u2026");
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
    for (float max = -1; max <= whole + 2; max += 0.5f) {
      const TableMeasure counted;
      const std::string got = middle(text, std::cref(counted), max);
      EXPECT_EQ(got, by_every_length(text, m, max)) << text << " at " << max;
      if (!got.empty()) {
        EXPECT_LE(m(got), max) << got;
      }
      // Bisection: a handful of measurements, not one per length.
      const auto n = TableMeasure::decode(text).size();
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
  const Measure lead_bytes = [](std::string_view s) {
    float w = 0;
    for (const unsigned char c : s) w += (c & 0xC0) == 0x80 ? 0 : 5;
    return w;
  };
  EXPECT_EQ(middle(stray, lead_bytes, 30), "ab\xff\u2026gh");
}


// One unit a character, whatever it is: widths read straight off the texts below.
float counted(std::string_view s) { return static_cast<float>(TableMeasure::decode(s).size()); }

TEST(ElideWords, DropsWholeWordsAndNeverCutsANumber) {
  struct Case {
    const char* text;
    float width;
    const char* shown;
  };
  const Case cases[] = {
      {"0 of 2 index files current", 26, "0 of 2 index files current"},
      {"0 of 2 index files current", 25, "0 of 2 index files \u2026"},
      {"0 of 2 index files current", 13, "0 of 2 \u2026"},
      {"0 of 2 index files current", 7, "0 of \u2026"},
      {"0 of 2 index files current", 3, "0 \u2026"},
      {"0 of 2 index files current", 2, "\u2026"},
      {"0 of 2 index files current", 0.5f, ""},
      // A count keeps its digits or goes whole; a separator is never the last word kept.
      {"Camera #0 \u00b7 SIMPLE_RADIAL \u00b7 1000 images", 36, "Camera #0 \u00b7 SIMPLE_RADIAL \u00b7 1000 \u2026"},
      {"Camera #0 \u00b7 SIMPLE_RADIAL \u00b7 1000 images", 33, "Camera #0 \u00b7 SIMPLE_RADIAL \u2026"},
      {"Camera #0 \u00b7 SIMPLE_RADIAL \u00b7 1000 images", 26, "Camera #0 \u2026"},
      {"read 44 of 30 images", 19, "read 44 of 30 \u2026"},
      {"read 44 of 30 images", 12, "read 44 of \u2026"},
      {"read 44 of 30 images", 11, "read 44 \u2026"},
      {"xyzw: (0.189, -1.204, 3.500, 1)", 28, "xyzw: (0.189, -1.204, \u2026"},
      // An indent stays; a phase's two blanks before its note stay as they are.
      {"    derive  1234 observations", 18, "    derive  1234 \u2026"},
      {"    derive  1234 observations", 17, "    derive \u2026"},
      {"    derive  1234 observations", 5, "    \u2026"},
      {"    derive  1234 observations", 4, "\u2026"},
      // One long word is never cut.
      {"/home/someone/workspace/scene.zuvo", 20, "\u2026"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(words(c.text, counted, c.width), c.shown) << c.text << " at " << c.width;
  }
}

// Every word of a shortened text is a word of the text, in its place: nothing is cut, only dropped.
TEST(ElideWords, KeepsALeadingRunOfWholeWordsOverATableOfWidths) {
  const std::vector<std::string> texts = {
      "Bundle adjust of scene-with-a-very-long-name finished: 3 cameras moved",
      "read 44 .sift files  12.5 MB of 30 images",
      "Points (1,000,000 \u00b7 3 at \u221e)",
      "mmmm iiii WWWW 1234567890 | lili",
      "caf\u00e9 d\u00e9j\u00e0 vu \u2014 r\u00e9sum\u00e9 na\u00efve",
  };
  const auto split = [](std::string_view s) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < s.size();) {
      const std::size_t end = std::min(s.find(' ', at), s.size());
      if (end > at) out.emplace_back(s.substr(at, end - at));
      at = end + 1;
    }
    return out;
  };
  for (const std::string& text : texts) {
    const TableMeasure m;
    const auto whole = split(text);
    for (float max = -1; max <= m(text) + 2; max += 0.5f) {
      const TableMeasure calls;
      const std::string got = words(text, std::cref(calls), max);
      if (got == text || got.empty()) continue;
      EXPECT_LE(m(got), max) << got;
      auto kept = split(got);
      ASSERT_FALSE(kept.empty());
      EXPECT_EQ(kept.back(), "\u2026") << got;
      kept.pop_back();
      ASSERT_LT(kept.size(), whole.size());
      EXPECT_TRUE(std::equal(kept.begin(), kept.end(), whole.begin())) << got;
      // The longest such run: one more word would not fit (or would end on a separator).
      if (kept.size() + 1 < whole.size() && whole[kept.size()] != "|" && whole[kept.size()] != "\u2014" &&
          whole[kept.size()] != "\u00b7") {
        // The text up to the end of the next word, its blanks as they were.
        std::size_t end = 0;
        for (std::size_t i = 0; i <= kept.size(); ++i) end = text.find(whole[i], end) + whole[i].size();
        EXPECT_GT(m(text.substr(0, end) + " \u2026"), max) << got;
      }
      const auto n = whole.size();
      EXPECT_LE(calls.calls, 5 + static_cast<int>(std::ceil(std::log2(static_cast<double>(n) + 1)))) << text;
    }
  }
}

// Lines break at blanks: never after the "." or "," of a number, never inside a word that fits a line; a
// word wider than the whole line breaks between its characters, after its "_" or "-" where one is near
// the line's end.
TEST(ElideWrapWords, BreaksAtBlanksAndALongWordWhereItRejoins) {
  struct Case {
    const char* text;
    float width;
    const char* lines;
  };
  const Case cases[] = {
      {"(+0.000, +0.000) px \u00b7 0.00% of half-diagonal", 60, "(+0.000, +0.000) px \u00b7 0.00% of half-diagonal"},
      {"(+0.000, +0.000) px \u00b7 0.00% of half-diagonal", 20, "(+0.000, +0.000) px\n\u00b7 0.00% of\nhalf-diagonal"},
      {"(+0.000, +0.000) px \u00b7 0.00% of half-diagonal", 9, "(+0.000,\n+0.000)\npx \u00b7\n0.00% of\nhalf-\ndiagonal"},
      {"1000.000, 1000.000 px", 12, "1000.000,\n1000.000 px"},
      // A word wider than the line is broken where it rejoins; the newlines of the text stay.
      {"a pt3d_337b20f9_29 b", 5, "a\npt3d_\n337b2\n0f9_\n29 b"},
      {"refused: pt3d_337b20f9_29: no patch", 12, "refused:\npt3d_337b20f\n9_29: no\npatch"},
      {"pt3d_337b20f9_2990", 10, "pt3d_\n337b20f9_\n2990"},
      {"one two\nthree four", 10, "one two\nthree four"},
      {"one two\nthree four", 5, "one\ntwo\nthree\nfour"},
      {"", 5, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrap_words(c.text, counted, c.width), c.lines) << c.text << " at " << c.width;
  }
}

}  // namespace
}  // namespace vyo_explorer::elide
