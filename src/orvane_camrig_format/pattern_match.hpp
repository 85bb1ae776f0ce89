#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "orvane_camrig_format/pattern_tokens.hpp"

namespace orvane_camrig_format {

// The outcome of capture_tokens: no match, a match without a frame capture, or a match with the
// digits of the first frame field (a view into the path).
struct PatternCapture {
  enum class Outcome { NoMatch, Matched, MatchedWithFrame };
  Outcome outcome = Outcome::NoMatch;
  std::string_view digits;  // MatchedWithFrame only

  bool matched() const { return outcome != Outcome::NoMatch; }
};

// Whether `tokens` consume the whole `path`. With `fold_case`, ASCII letters match either case.
// Runs in time proportional to tokens × path bytes, without recursion.
bool matches_tokens(std::span<const Tok> tokens, std::string_view path, bool fold_case);

// As matches_tokens, and on a match the digits taken by the first frame field: its longest digit run
// that still lets the rest of the tokens match (earlier tokens taking as few bytes as they can).
PatternCapture capture_tokens(std::span<const Tok> tokens, std::string_view path, bool fold_case);

// matches_tokens over tokenize(pattern); the pattern is not validated.
bool pattern_matches(std::string_view pattern, std::string_view path, bool fold_case);

// The frame number `path` carries under `pattern` (leading zeros allowed); nothing when the pattern
// has no frame field, the path does not match, or the digits exceed 2^64 - 1.
std::optional<std::uint64_t> pattern_frame_index(std::string_view pattern, std::string_view path,
                                                 bool fold_case);

}  // namespace orvane_camrig_format
