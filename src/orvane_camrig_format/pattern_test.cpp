/*
 * Tests the tokenizer, the matcher, the glob conversion and the validator. Tables of patterns with
 * expected results pin the rules down case by case, while a random test compares the matcher with
 * reference_walk, a plain recursive backtracker. The two share the token type and the tokenizer
 * but no matching code, so a disagreement there points at the matching itself. Further tests use
 * ambiguous or very long inputs, on which such a backtracker would take too long or recurse too
 * deeply, and state the expected result directly.
 */
#include "orvane_camrig_format/pattern.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace orvane_camrig_format {
namespace {

using Kind = Tok::Kind;

TEST(PatternTokens, FollowTheTokenizingRules) {
  struct Case {
    std::string pattern;
    std::vector<Tok> tokens;
  };
  const Tok L_a = Tok::literal('a');
  const Tok L_b = Tok::literal('b');
  const Tok L_pct = Tok::literal('%');
  const Tok L_slash = Tok::literal('/');
  const std::vector<Case> cases = {
      {"a%%b", {L_a, L_pct, L_b}},
      {"%d%04d%0d%4d", {Tok::frame(), Tok::frame(), Tok::frame(), Tok::frame()}},
      {"%x", {L_pct, Tok::literal('x')}},
      {"a%5", {L_a, L_pct, Tok::literal('5')}},
      {"%%d", {L_pct, Tok::literal('d')}},
      {"a**b", {L_a, Tok::star(), Tok::star(), L_b}},
      {"**/a", {Tok::any_segments(), L_a}},
      {"a/**/**/b", {L_a, L_slash, Tok::any_segments(), Tok::any_segments(), L_b}},
      {"a/**", {L_a, L_slash, Tok::any_rest()}},
      {"**", {Tok::any_rest()}},
      {"***/a", {Tok::star(), Tok::star(), Tok::star(), L_slash, L_a}},
      {"a**/b", {L_a, Tok::star(), Tok::star(), L_slash, L_b}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize(c.pattern), c.tokens) << c.pattern;
}

// The walk exactly as described: backtracking, fewest bytes first except for the capturing
// frame search, which tries the most digits first.
bool reference_walk(const std::vector<Tok>& tokens, std::size_t ti, std::string_view path, std::size_t pi,
                    bool fold, bool capture, std::size_t first_frame, std::optional<std::string_view>& cap) {
  // Running out of tokens is a match only if the path is used up too; leftover bytes make the
  // caller try its next choice.
  if (ti == tokens.size()) return pi == path.size();
  const Tok& t = tokens[ti];
  // Matches the remaining tokens from path position p. Each case below tries its choices in order
  // through this call and stops at the first that succeeds.
  const auto rest = [&](std::size_t p) {
    return reference_walk(tokens, ti + 1, path, p, fold, capture, first_frame, cap);
  };
  switch (t.kind) {
    case Kind::Literal: {
      if (pi >= path.size()) return false;
      char a = t.byte;
      char b = path[pi];
      if (fold) {
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      }
      return a == b && rest(pi + 1);
    }
    case Kind::Star: {
      // k is the distance to the next slash or the end of the path. The loop below includes both 0
      // and k, so a Star may take nothing or the whole remainder of the segment, but never a
      // slash.
      std::size_t k = 0;
      while (pi + k < path.size() && path[pi + k] != '/') ++k;
      for (std::size_t c = 0; c <= k; ++c) {
        if (rest(pi + c)) return true;
      }
      return false;
    }
    case Kind::AnySegments: {
      std::size_t p = pi;
      for (;;) {
        if (rest(p)) return true;
        const std::size_t slash = path.find('/', p);
        if (slash == std::string_view::npos || slash == p) return false;
        p = slash + 1;
      }
    }
    case Kind::AnyRest:
      return pi < path.size();
    case Kind::Frame: {
      std::size_t j = 0;
      while (pi + j < path.size() && path[pi + j] >= '0' && path[pi + j] <= '9') ++j;
      for (std::size_t n = 1; n <= j; ++n) {
        // With three digits available, the capturing search tries lengths 3, 2, 1 and the plain
        // one 1, 2, 3. The order cannot change whether a match exists, only which digits are
        // captured.
        const std::size_t c = capture ? j + 1 - n : n;
        if (rest(pi + c)) {
          // Set only once the remaining tokens have matched, so a failed attempt leaves no capture
          // behind.
          if (ti == first_frame) cap = path.substr(pi, c);
          return true;
        }
      }
      return false;
    }
  }
  return false;
}

PatternCapture reference_capture(const std::vector<Tok>& tokens, std::string_view path, bool fold) {
  // The list size serves as "no frame field": the walk never handles a token at that index, so
  // nothing is captured.
  std::size_t first_frame = tokens.size();
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind == Kind::Frame) {
      first_frame = i;
      break;
    }
  }
  std::optional<std::string_view> cap;
  if (!reference_walk(tokens, 0, path, 0, fold, true, first_frame, cap)) return {};
  // A match can lack a capture even when the list holds a Frame: an AnyRest placed before it ends
  // the walk before the Frame is reached.
  if (!cap) return {PatternCapture::Outcome::Matched, {}};
  return {PatternCapture::Outcome::MatchedWithFrame, *cap};
}

TEST(PatternMatch, AgreesWithTheBacktrackingWalkOnRandomInputs) {
  // The fixed seed repeats the same sequence on every run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(20261216);
  // "%d" is listed twice to make frame fields more frequent, and the few distinct path bytes below
  // are nearly all ones the pieces can match, which keeps matches common.
  const std::vector<std::string> pieces = {"a",  "0",  "7",    "/",  "*", "**", "**/",
                                           "%d", "%d", "%02d", "%%", "A", "."};
  const std::string path_bytes = "a0071/A";
  // Gives 0 to n - 1. n must not be 0, since n - 1 would wrap around; the insertion below
  // therefore checks for an empty token list first.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::size_t matched = 0;
  std::size_t with_frame = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string pattern;
    for (std::size_t n = pick(6); n > 0; --n) pattern += pieces[pick(pieces.size())];
    std::string path;
    for (std::size_t n = pick(9); n > 0; --n) path += path_bytes[pick(path_bytes.size())];
    const bool fold = pick(2) == 1;
    std::vector<Tok> tokens = tokenize(pattern);
    // Also lists no pattern tokenizes to: AnyRest in the middle, AnySegments anywhere.
    if (pick(4) == 0 && !tokens.empty()) {
      const Tok extra = pick(2) ? Tok::any_rest() : Tok::any_segments();
      // The position is below the current size, so the extra token always lands in front of an
      // existing one.
      tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(pick(tokens.size())), extra);
    }
    std::optional<std::string_view> unused;
    // Passing tokens.size() as the first frame switches the capture off, and capture = false gives
    // the fewest-digits order that matches_tokens uses.
    const bool expect_match = reference_walk(tokens, 0, path, 0, fold, false, tokens.size(), unused);
    ASSERT_EQ(matches_tokens(tokens, path, fold), expect_match) << pattern << " ~ " << path;
    const PatternCapture want = reference_capture(tokens, path, fold);
    const PatternCapture got = capture_tokens(tokens, path, fold);
    ASSERT_EQ(got.outcome, want.outcome) << pattern << " ~ " << path;
    if (want.outcome == PatternCapture::Outcome::MatchedWithFrame) {
      // Same bytes and same place in the path.
      ASSERT_EQ(got.digits.data(), want.digits.data()) << pattern << " ~ " << path;
      ASSERT_EQ(got.digits.size(), want.digits.size()) << pattern << " ~ " << path;
      ++with_frame;
    }
    matched += expect_match ? 1 : 0;
  }
  // The generator must reach both outcomes often enough to mean something.
  EXPECT_GT(matched, 1000u);
  EXPECT_GT(with_frame, 200u);
}

TEST(PatternMatch, EdgeCases) {
  struct Case {
    std::string pattern;
    std::string path;
    bool fold;
    bool matches;
    std::optional<std::uint64_t> frame;
  };
  // The first value that no longer fits into 64 bits, next to the largest one that does. Both
  // paths match, but only the second yields a frame index.
  const std::string two_pow_64 = "18446744073709551616";
  const std::string max_u64 = "18446744073709551615";
  // Crafted to make a plain backtracking walk take exponential time.
  std::string stars;
  // Gives "*a" thirty times. With "b" appended, nothing in a path of 200 "a" bytes can match the
  // end, and a backtracking walk would try every way of spreading the thirty literals before
  // failing.
  for (int i = 0; i < 30; ++i) stars += "*a";
  const std::string many_a(200, 'a');
  std::string frames;
  for (int i = 0; i < 30; ++i) frames += "%d";
  const std::string many_digits(200, '1');
  std::string segments;
  std::string deep_path;
  for (int i = 0; i < 40; ++i) {
    segments += "**/";
    deep_path += "d/";
  }
  const std::vector<Case> cases = {
      {"cam0/frame_%05d.jpg", "cam0/frame_00042.jpg", false, true, 42},
      {"cam0/frame_%05d.jpg", "cam0/frame_42.jpg", false, true, 42},
      {"cam0/frame_%05d.jpg", "cam0/frame_1234567.jpg", false, true, 1234567},
      {"cam0/frame_%05d.jpg", "cam0/frame_.jpg", false, false, std::nullopt},
      {"cam0/frame_%05d.jpg", "cam0/frame_4a.jpg", false, false, std::nullopt},
      {"*.jpg", ".jpg", false, true, std::nullopt},
      {"*.jpg", "a.jpg", false, true, std::nullopt},
      {"*.jpg", "d/a.jpg", false, false, std::nullopt},
      {"**/x.jpg", "x.jpg", false, true, std::nullopt},
      {"**/x.jpg", "d/x.jpg", false, true, std::nullopt},
      {"**/x.jpg", "d/e/x.jpg", false, true, std::nullopt},
      {"**/x.jpg", "d//x.jpg", false, false, std::nullopt},
      {"a/**", "a/b", false, true, std::nullopt},
      {"a/**", "a/b/c", false, true, std::nullopt},
      {"a/**", "a/", false, false, std::nullopt},
      {"a/**", "a", false, false, std::nullopt},
      {"IMG_%d.JPG", "img_7.jpg", true, true, 7},
      {"IMG_%d.JPG", "img_7.jpg", false, false, std::nullopt},
      {"100%%_%d.png", "100%_3.png", false, true, 3},
      {"f_%d", "f_" + two_pow_64, false, true, std::nullopt},
      {"f_%d", "f_" + max_u64, false, true, 18446744073709551615ull},
      {"f_%d", "f_000", false, true, 0},
      // The capture is the longest run that still lets the rest match.
      {"%d1.png", "12341.png", false, true, 1234},
      {"%d%d", "12345", false, true, 1234},
      {"x_%d*", "x_123", false, true, 123},
      {stars + "b", many_a, false, false, std::nullopt},
      {stars, many_a, false, true, std::nullopt},
      {frames + "x", many_digits, false, false, std::nullopt},
      {segments + "x", deep_path + "y", false, false, std::nullopt},
      {segments + "y", deep_path + "y", false, true, std::nullopt},
  };
  // Matching and frame index are checked separately because an absent index has several causes: no
  // match, no frame field, or too many digits.
  for (const Case& c : cases) {
    EXPECT_EQ(pattern_matches(c.pattern, c.path, c.fold), c.matches) << c.pattern << " ~ " << c.path;
    EXPECT_EQ(pattern_frame_index(c.pattern, c.path, c.fold), c.frame) << c.pattern << " ~ " << c.path;
  }
  // Thirty frame fields over 200 digits: the first takes all but the 29 the others need, which is
  // too many digits for a frame index.
  EXPECT_TRUE(pattern_matches(frames, many_digits, false));
  EXPECT_EQ(capture_tokens(tokenize(frames), many_digits, false).digits.size(), 171u);
  EXPECT_EQ(pattern_frame_index(frames, many_digits, false), std::nullopt);
}

TEST(PatternMatch, LongInputsNeedNoDeepRecursion) {
  // A walk that recursed once per token would exhaust the stack on 300,000 tokens.
  std::string pattern;
  std::string path;
  for (int i = 0; i < 100000; ++i) {
    // Each piece gives three tokens, 300,000 in all. One piece in a thousand has a Star in place
    // of "b", so 100 choices are spread along the path.
    pattern += i % 1000 == 0 ? "a*/" : "ab/";
    path += "ab/";
  }
  pattern += "%d";
  path += "9";
  EXPECT_TRUE(pattern_matches(pattern, path, false));
  EXPECT_EQ(pattern_frame_index(pattern, path, false), 9u);
  // The extra slash is the last byte, so the mismatch shows only after the whole path has been
  // walked.
  EXPECT_FALSE(pattern_matches(pattern, path + "/", false));
}

TEST(PatternMatch, CaptureOutcomes) {
  // A named string, because the captured digits are a view into it and must not outlive it.
  const std::string path = "cam/7.png";
  const PatternCapture none = capture_tokens(tokenize("cam/*.jpg"), path, false);
  EXPECT_EQ(none.outcome, PatternCapture::Outcome::NoMatch);
  const PatternCapture plain = capture_tokens(tokenize("cam/*.png"), path, false);
  EXPECT_EQ(plain.outcome, PatternCapture::Outcome::Matched);
  EXPECT_EQ(pattern_frame_index("cam/*.png", path, false), std::nullopt);
  const PatternCapture framed = capture_tokens(tokenize("cam/%d.png"), path, false);
  ASSERT_EQ(framed.outcome, PatternCapture::Outcome::MatchedWithFrame);
  EXPECT_EQ(framed.digits, "7");
  EXPECT_EQ(framed.digits.data(), path.data() + 4);  // a view into the path
}

TEST(PatternGlob, ReplacesFrameFieldsAndEscapesLiteralGlobSyntax) {
  // "[" becomes "[[]" and "]" becomes "[]]", so "[1]" turns into "[[]1[]]". In "a%x/%5" neither
  // percent sign starts a frame field, and both stay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cam%02d/**/img_%d.png", "cam*/**/img_*.png"},
      {"100%%_%d.png", "100%_*.png"},
      {"a%x/%5", "a%x/%5"},
      {"*.jpg", "*.jpg"},
      {"img[1]_%d.jpg", "img[[]1[]]_*.jpg"},
      {"what?/{a,b}_%d", "what[?]/[{]a,b[}]_*"},
  };
  for (const auto& [pattern, glob] : cases) EXPECT_EQ(pattern_to_glob(pattern), glob) << pattern;
}

TEST(PatternValidate, FirstFaultWins) {
  // Some patterns break two rules, and the expected sentence shows which is reported: "/%d_%d" is
  // both absolute and has two frame fields, but is refused as absolute.
  const std::vector<std::pair<std::string, std::string>> failing = {
      {"", "image pattern is empty"},
      {"/abs/%d.png", "image pattern '/abs/%d.png' must be relative, not absolute"},
      {"C:/x/%d.png", "image pattern 'C:/x/%d.png' must be relative, not absolute"},
      {"a/../b", "image pattern 'a/../b' must not contain a '..' component"},
      {"a**/b",
       "image pattern 'a**/b' has a '**' that is not a whole path segment; '**' must stand alone between '/' "
       "separators"},
      {"a/x**",
       "image pattern 'a/x**' has a '**' that is not a whole path segment; '**' must stand alone between "
       "'/' separators"},
      // Segments are examined in order.
      {"a**/../b",
       "image pattern 'a**/../b' has a '**' that is not a whole path segment; '**' must stand alone "
       "between '/' separators"},
      {"../a**", "image pattern '../a**' must not contain a '..' component"},
      {"%d_%d.png",
       "image pattern '%d_%d.png' has 2 frame fields (%d / %0Nd); a pattern may contain at most one"},
      {"/%d_%d", "image pattern '/%d_%d' must be relative, not absolute"},
  };
  for (const auto& [pattern, sentence] : failing) {
    const auto r = validate_pattern(pattern);
    // Has to stop the test on failure, because reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(r.has_value()) << pattern;
    EXPECT_EQ(r.error(), sentence);
  }
  // Near misses that must pass. "%%d_%d" counts as one frame field, since its "%%" is an escaped
  // percent sign followed by a plain "d".
  for (const std::string pattern :
       {"a//b", "./a/%d.png", "a\\b", "still.jpg", "100%%_%d.png", "**/x", "a/**", "%%d_%d"}) {
    EXPECT_TRUE(validate_pattern(pattern).has_value()) << pattern;
  }
}

}  // namespace
}  // namespace orvane_camrig_format
