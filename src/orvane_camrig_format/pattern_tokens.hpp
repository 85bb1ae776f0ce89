#pragma once

// Image-path patterns: a relative path with one frame field ("%d", "%04d") standing for the frame
// number, "*" for any bytes within a segment and "**" for whole segments. Patterns and paths are
// bytes; "/" is the only separator.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orvane_camrig_format {

// One token of a pattern.
struct Tok {
  enum class Kind : std::uint8_t {
    Literal,      // exactly `byte` (either case of an ASCII letter when folding case)
    Frame,        // one or more ASCII digits
    Star,         // zero or more bytes, none of them "/"
    AnySegments,  // zero or more whole segments, each non-empty and followed by "/"
    AnyRest,      // one or more bytes of any kind, "/" included
  };

  Kind kind = Kind::Literal;
  char byte = 0;  // Literal only

  static constexpr Tok literal(char b) { return Tok{Kind::Literal, b}; }
  static constexpr Tok frame() { return Tok{Kind::Frame, 0}; }
  static constexpr Tok star() { return Tok{Kind::Star, 0}; }
  static constexpr Tok any_segments() { return Tok{Kind::AnySegments, 0}; }
  static constexpr Tok any_rest() { return Tok{Kind::AnyRest, 0}; }

  friend constexpr bool operator==(const Tok&, const Tok&) = default;
};

// The bytes of the frame field starting at `pos` ("%", an optional "0", digits, "d"), or 0 when no
// frame field starts there.
std::size_t frame_field_length(std::string_view pattern, std::size_t pos);

// The tokens of `pattern`, left to right: "%%" is a literal "%"; a frame field is Frame; any other
// "%" is a literal; "**" at the start or after "/" is AnySegments when "/" follows (taking the "/")
// and AnyRest when it ends the pattern; every other "*" is one Star. Never fails.
std::vector<Tok> tokenize(std::string_view pattern);

// The number of Frame tokens of `pattern` ("%%" does not count).
std::size_t count_frame_fields(std::string_view pattern);

}  // namespace orvane_camrig_format
