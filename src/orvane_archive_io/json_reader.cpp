/*
 * A pull parser over a JSON text in memory: the caller asks for the value it expects, and one
 * cursor, pos_, moves forward through the text. next_key() leaves the colon pending and the value
 * readers take it first, so a key must be followed by reading or skipping its value. first_ holds
 * a flag for each open container, telling whether a comma is due, and depth_ bounds the nesting.
 * Failures are returned with line and column, and the cursor is not put back after one.
 */
#include "orvane_archive_io/json_reader.hpp"

#include "orvane_archive_io/debug_quote.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "orvane_archive_io/json_writer.hpp"
#include "orvane_archive_io/utf8.hpp"

namespace orvane_archive_io {

namespace {

bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A string as a debugging display shows it: quoted, with quotes, backslashes and controls escaped.
// A double as the error texts show it: the JSON number text without the exponent's plus sign.
std::string float_display(double d) {
  // 1e+20 becomes 1e20; a negative exponent has no plus sign and stays as it is.
  std::string s = json_number_text(d);
  const auto plus = s.find("e+");
  if (plus != std::string::npos) s.erase(plus + 1, 1);
  return s;
}

}  // namespace

JsonError JsonReader::error_at(std::size_t index, std::string text) const {
  // peek_error() passes pos_ + 1, which lies past the end when the input has run out.
  index = std::min(index, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::move(text), line, index - line_start};
}

// For a byte that was looked at but not consumed: adding one gives it the same column as if it had
// been.
JsonError JsonReader::peek_error(std::string text) const { return error_at(pos_ + 1, std::move(text)); }

// For use once the offending text has been consumed, when pos_ is already past it.
JsonError JsonReader::error_here(std::string text) const { return error_at(pos_, std::move(text)); }

JsonError JsonReader::error_after_whitespace(std::string text) {
  (void)peek_ws();
  return error_at(pos_, std::move(text));
}

// Skips whitespace but leaves the returned byte unconsumed, so repeated calls give the same
// answer. Empty means the end of the text.
std::optional<unsigned char> JsonReader::peek_ws() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  if (pos_ >= text_.size()) return std::nullopt;
  return static_cast<unsigned char>(text_[pos_]);
}

// Does nothing unless next_key() has just returned a key, so value readers can call it for array
// elements and top-level values too. The flag is cleared only once the colon is consumed.
JsonStatus JsonReader::take_colon() {
  if (!pending_colon_) return {};
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*c != ':') return std::unexpected(peek_error("expected `:`"));
  ++pos_;
  pending_colon_ = false;
  return {};
}

// The caller has consumed the first letter and passes the rest, `ull` for null. The byte after the
// word is not examined: in `nullx` the x is left for the next separator check or finish() to
// reject.
JsonStatus JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, "EOF while parsing a value"));
    const char c = text_[pos_++];
    if (c != expected) return std::unexpected(error_at(pos_, "expected ident"));
  }
  return {};
}

// The cursor must be on a minus sign or a digit. The text is checked against the JSON grammar
// before conversion, because from_chars accepts forms JSON forbids, such as leading zeros.
// Non-negative integers give U64, negative ones down to -2^63 give I64, and the rest, including
// integers too large for those, give F64.
std::expected<JsonReader::Number, JsonError> JsonReader::parse_number() {
  const std::size_t start = pos_;
  const std::size_t len = text_.size();
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= len) return std::unexpected(error_at(pos_, "EOF while parsing a value"));
  const auto first = static_cast<unsigned char>(text_[pos_++]);
  if (first == '0') {
    // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
    if (pos_ < len && is_digit(static_cast<unsigned char>(text_[pos_]))) return std::unexpected(peek_error("invalid number"));
  } else if (is_digit(first)) {
    while (pos_ < len && is_digit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  } else {
    return std::unexpected(error_at(pos_, "invalid number"));
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  std::int64_t explicit_exponent = 0;
  if (pos_ < len && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= len) return std::unexpected(peek_error("EOF while parsing a value"));
    // The point needs a digit after it, so `1.x` is refused.
    if (!is_digit(static_cast<unsigned char>(text_[pos_]))) return std::unexpected(peek_error("invalid number"));
    while (pos_ < len && is_digit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    is_float = true;
  }
  if (pos_ < len && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    bool exp_negative = false;
    if (pos_ < len && (text_[pos_] == '+' || text_[pos_] == '-')) exp_negative = text_[pos_++] == '-';
    if (pos_ >= len) return std::unexpected(error_at(pos_, "EOF while parsing a value"));
    const auto c = static_cast<unsigned char>(text_[pos_++]);
    if (!is_digit(c)) return std::unexpected(error_at(pos_, "invalid number"));
    explicit_exponent = c - '0';
    while (pos_ < len && is_digit(static_cast<unsigned char>(text_[pos_]))) {
      // Once the value reaches 10^9 further digits are consumed but not added, so it stays below
      // 10^10 and cannot overflow. It serves only to tell overflow from underflow below.
      if (explicit_exponent < 1'000'000'000) explicit_exponent = explicit_exponent * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (exp_negative) explicit_exponent = -explicit_exponent;
    is_float = true;
  }

  Number n;
  if (!is_float) {
    std::uint64_t value = 0;
    // The magnitude is parsed without its sign, so that -2^63 can be told from values beyond the
    // signed range.
    const std::size_t digits_start = negative ? start + 1 : start;
    auto [p, ec] = std::from_chars(text_.data() + digits_start, text_.data() + int_end, value);
    if (ec == std::errc{}) {
      if (!negative) {
        n.kind = Number::Kind::U64;
        n.u = value;
        return n;
      }
      if (value == 0) {
        n.kind = Number::Kind::F64;  // "-0" is the double negative zero
        n.f = -0.0;
        return n;
      }
      // The negation is done unsigned: 0 - 2^63 is again 2^63, which converts to -2^63 without
      // signed overflow.
      if (value <= (std::uint64_t{1} << 63)) {
        n.kind = Number::Kind::I64;
        n.i = static_cast<std::int64_t>(0 - value);
        return n;
      }
    }
    // Too large for 64 bits: the nearest double.
  }
  n.kind = Number::Kind::F64;
  double value = 0;
  // Here the sign is part of the range, as from_chars reads a leading minus itself.
  auto [p, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, value);
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: decide from the leading digit's decimal exponent.
    std::int64_t lead = 0;
    std::size_t i = negative ? start + 1 : start;
    std::size_t k = i;
    while (k < int_end && text_[k] == '0') ++k;
    // `lead` is the power of ten of the first non-zero digit. In 123e400 it is 2, and 2 + 400 is
    // positive, so the number is too large. In 0.001e-400 two zeros follow the point, so it is -3,
    // and -403 means the number is too small.
    if (k < int_end) {
      lead = static_cast<std::int64_t>(int_end - k) - 1;
    } else {
      std::size_t f = int_end + 1;
      std::int64_t zeros = 0;
      while (f < pos_ && text_[f] == '0') ++f, ++zeros;
      lead = -zeros - 1;
    }
    // The value is already known to be out of range, so the sign of the sum decides: too large is
    // an error, too small becomes a zero that keeps its sign.
    if (lead + explicit_exponent > 0) return std::unexpected(error_at(pos_, "number out of range"));
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{}) {
    return std::unexpected(error_at(pos_, "invalid number"));
  }
  n.f = value;
  return n;
}

// Starts just after the opening quote and consumes the closing one. With a null `out` the text is
// checked in the same way but not stored, which skip_value() relies on. Decoded text is appended,
// so the caller clears `out` first, and a failure can leave part of the string in it.
JsonStatus JsonReader::parse_string_body(std::string* out) {
  const std::size_t len = text_.size();
  for (;;) {
    if (pos_ >= len) return std::unexpected(error_at(len, "EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c == '\\') {
      ++pos_;
      if (pos_ >= len) return std::unexpected(error_at(pos_, "EOF while parsing a string"));
      const char e = text_[pos_++];
      char simple = 0;
      switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        // This escape needs more input and is decoded after the switch.
        case 'u': break;
        default: return std::unexpected(error_at(pos_, "invalid escape"));
      }
      if (e != 'u') {
        if (out) *out += simple;
        continue;
      }
      // Reads the four hex digits of one escape. It is called a second time for the other half of
      // a surrogate pair.
      auto hex4 = [&]() -> std::expected<std::uint32_t, JsonError> {
        if (pos_ + 4 > len) {
          // With fewer than four bytes left the error belongs to the end of the text.
          pos_ = len;
          return std::unexpected(error_at(pos_, "EOF while parsing a string"));
        }
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
          const int h = hex_value(static_cast<unsigned char>(text_[pos_++]));
          if (h < 0) return std::unexpected(error_at(pos_, "invalid escape"));
          v = (v << 4) | static_cast<std::uint32_t>(h);
        }
        return v;
      };
      auto n1 = hex4();
      if (!n1) return std::unexpected(n1.error());
      std::uint32_t cp = *n1;
      // DC00 to DFFF can only be the second half of a pair, so it may not come first.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error_at(pos_, "lone leading surrogate in hex escape"));
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        for (char want : {'\\', 'u'}) {
          if (pos_ >= len) return std::unexpected(error_at(pos_, "EOF while parsing a string"));
          if (text_[pos_] != want) {
            ++pos_;
            return std::unexpected(error_at(pos_, "unexpected end of hex escape"));
          }
          ++pos_;
        }
        auto n2 = hex4();
        if (!n2) return std::unexpected(n2.error());
        if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error_at(pos_, "lone leading surrogate in hex escape"));
        // Each half gives ten bits: D83D and DE00 become 0x3D << 10 | 0x200 = 0xF600, and adding
        // 0x10000 gives U+1F600.
        cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
      }
      if (out) append_utf8(*out, cp);
      continue;
    }
    // JSON allows control characters in strings only as escapes, so a raw tab or newline is
    // refused.
    if (c < 0x20) {
      ++pos_;
      return std::unexpected(error_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c < 0x80) {
      if (out) *out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    // A character beyond ASCII is copied as one whole UTF-8 sequence; length 0 marks bytes that do
    // not form one.
    const std::size_t n = utf8_sequence_length(text_.substr(pos_));
    if (n == 0) return std::unexpected(error_at(pos_ + 1, "invalid unicode code point"));
    if (out) out->append(text_.data() + pos_, n);
    pos_ += n;
  }
}

// Consumes the opening bracket and records that no element has been seen. The depth test comes
// first, which also bounds the recursion of parse_any() and so its use of the call stack.
JsonStatus JsonReader::enter_container() {
  if (depth_ >= kJsonMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
  ++depth_;
  ++pos_;
  first_.push_back(true);
  return {};
}

JsonError JsonReader::invalid_number_type(const Number& n, std::string_view expected) const {
  std::string found;
  switch (n.kind) {
    case Number::Kind::U64: found = fmt::format("integer `{}`", n.u); break;
    case Number::Kind::I64: found = fmt::format("integer `{}`", n.i); break;
    case Number::Kind::F64: found = fmt::format("floating point `{}`", float_display(n.f)); break;
  }
  return error_at(pos_, fmt::format("invalid type: {}, expected {}", found, expected));
}

// Called when the next value is not of the wanted type. It parses a scalar to name it in the
// message, so a malformed literal, string or number yields its own syntax error instead. An array
// or object is named from its bracket without being entered.
JsonError JsonReader::invalid_type(std::string_view expected) {
  // Has no effect when the value reader that failed has already taken the colon.
  if (auto s = take_colon(); !s) return s.error();
  auto c = peek_ws();
  if (!c) return peek_error("EOF while parsing a value");
  std::string found;
  switch (*c) {
    case 'n':
      ++pos_;
      if (auto s = parse_ident("ull"); !s) return s.error();
      found = "null";
      break;
    case 't':
      ++pos_;
      if (auto s = parse_ident("rue"); !s) return s.error();
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (auto s = parse_ident("alse"); !s) return s.error();
      found = "boolean `false`";
      break;
    case '"': {
      ++pos_;
      std::string s;
      if (auto st = parse_string_body(&s); !st) return st.error();
      found = "string " + debug_quoted(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (*c == '-' || is_digit(*c)) {
        auto n = parse_number();
        if (!n) return n.error();
        return invalid_number_type(*n, expected);
      }
      return peek_error("expected value");
  }
  return error_at(pos_, fmt::format("invalid type: {}, expected {}", found, expected));
}

// `expected` only serves the error text; the caller decides which kinds of number it accepts.
std::expected<JsonReader::Number, JsonError> JsonReader::read_number(std::string_view expected) {
  if (auto s = take_colon(); !s) return std::unexpected(s.error());
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c == '-' || is_digit(*c)) return parse_number();
  return std::unexpected(invalid_type(expected));
}

JsonStatus JsonReader::read_bool(bool& out) {
  if (auto s = take_colon(); !s) return s;
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c == 't') {
    ++pos_;
    // Set before the rest of the word is checked, so `out` counts only when the status is success.
    out = true;
    return parse_ident("rue");
  }
  if (*c == 'f') {
    ++pos_;
    out = false;
    return parse_ident("alse");
  }
  return std::unexpected(invalid_type("a boolean"));
}

// A negative integer has the right type and a wrong value, while 1.0 or 1e2 has the wrong type: a
// fraction or an exponent makes a number floating even when it is whole. Integers above 2^64 - 1
// arrive as F64 and are refused with those.
JsonStatus JsonReader::read_u64(std::uint64_t& out, std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::U64: out = n->u; return {};
    case Number::Kind::I64:
      return std::unexpected(error_at(pos_, fmt::format("invalid value: integer `{}`, expected {}", n->i, expected)));
    case Number::Kind::F64: break;
  }
  return std::unexpected(invalid_number_type(*n, expected));
}

namespace {
// Takes the outcome of read_u64() and looks at `wide` only if that succeeded. 300 read as u8
// exceeds 255 and is an invalid value; `out` is then left unchanged. The number has been consumed
// by now, so error_here() points at its end.
template <class T>
JsonStatus narrow_unsigned(JsonReader& r, T& out, std::string_view name, std::uint64_t wide, JsonStatus status) {
  if (!status) return status;
  if (wide > std::numeric_limits<T>::max()) {
    return std::unexpected(r.error_here(fmt::format("invalid value: integer `{}`, expected {}", wide, name)));
  }
  out = static_cast<T>(wide);
  return {};
}
}  // namespace

JsonStatus JsonReader::read_u32(std::uint32_t& out) {
  std::uint64_t w = 0;
  // The narrow type's name is passed down, so errors from the 64-bit read also speak of the type
  // that was asked for.
  auto s = read_u64(w, "u32");
  return narrow_unsigned(*this, out, "u32", w, s);
}

JsonStatus JsonReader::read_u16(std::uint16_t& out) {
  std::uint64_t w = 0;
  auto s = read_u64(w, "u16");
  return narrow_unsigned(*this, out, "u16", w, s);
}

JsonStatus JsonReader::read_u8(std::uint8_t& out) {
  std::uint64_t w = 0;
  auto s = read_u64(w, "u8");
  return narrow_unsigned(*this, out, "u8", w, s);
}

JsonStatus JsonReader::read_i64(std::int64_t& out, std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::U64:
      // Non-negative integers arrive as U64 and may exceed 2^63 - 1; those of kind I64 fit as they
      // are.
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(error_at(pos_, fmt::format("invalid value: integer `{}`, expected {}", n->u, expected)));
      }
      out = static_cast<std::int64_t>(n->u);
      return {};
    case Number::Kind::I64: out = n->i; return {};
    case Number::Kind::F64: break;
  }
  return std::unexpected(invalid_number_type(*n, expected));
}

JsonStatus JsonReader::read_i32(std::int32_t& out) {
  auto n = read_number("i32");
  if (!n) return std::unexpected(n.error());
  if (n->kind == Number::Kind::F64) return std::unexpected(invalid_number_type(*n, "i32"));
  // One bound per kind is enough: a U64 cannot be too small, and an I64 is negative and cannot be
  // too large.
  const bool fits = n->kind == Number::Kind::U64 ? n->u <= static_cast<std::uint64_t>(INT32_MAX) : n->i >= INT32_MIN;
  if (!fits) {
    const std::string shown = n->kind == Number::Kind::U64 ? std::to_string(n->u) : std::to_string(n->i);
    return std::unexpected(error_at(pos_, fmt::format("invalid value: integer `{}`, expected i32", shown)));
  }
  out = n->kind == Number::Kind::U64 ? static_cast<std::int32_t>(n->u) : static_cast<std::int32_t>(n->i);
  return {};
}

// Integers are accepted as well; beyond 2^53 the conversion may round to a neighbouring double.
JsonStatus JsonReader::read_f64(double& out, std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::U64: out = static_cast<double>(n->u); break;
    case Number::Kind::I64: out = static_cast<double>(n->i); break;
    case Number::Kind::F64: out = n->f; break;
  }
  return {};
}

JsonStatus JsonReader::read_f32(float& out) {
  double d = 0;
  if (auto s = read_f64(d, "f32"); !s) return s;
  out = static_cast<float>(d);
  return {};
}

JsonStatus JsonReader::read_string(std::string& out) {
  if (auto s = take_colon(); !s) return s;
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c != '"') return std::unexpected(invalid_type("a string"));
  ++pos_;
  // parse_string_body() appends, so text from an earlier use must go first.
  out.clear();
  return parse_string_body(&out);
}

// False means that the value is still unread, with the cursor on its first byte, so another reader
// can follow for an optional value. The end of the text gives false too and is left for that
// reader to report.
std::expected<bool, JsonError> JsonReader::take_null() {
  if (auto s = take_colon(); !s) return std::unexpected(s.error());
  auto c = peek_ws();
  if (!c || *c != 'n') return false;
  ++pos_;
  if (auto s = parse_ident("ull"); !s) return std::unexpected(s.error());
  return true;
}

// Serves both read_value() and skip_value(): with a null `out` the same grammar is checked and no
// value is built. It calls itself once per nesting level, within the limit kept by
// enter_container().
JsonStatus JsonReader::parse_any(JsonValue* out) {
  if (auto s = take_colon(); !s) return s;
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  switch (*c) {
    case 'n':
      ++pos_;
      if (out) *out = JsonValue(nullptr);
      return parse_ident("ull");
    case 't':
      ++pos_;
      if (out) *out = JsonValue(true);
      return parse_ident("rue");
    case 'f':
      ++pos_;
      if (out) *out = JsonValue(false);
      return parse_ident("alse");
    case '"': {
      ++pos_;
      if (!out) return parse_string_body(nullptr);
      std::string s;
      if (auto st = parse_string_body(&s); !st) return st;
      *out = JsonValue(std::move(s));
      return {};
    }
    case '[': {
      if (auto s = enter_container(); !s) return s;
      JsonValue::Array items;
      for (;;) {
        auto more = has_next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        JsonValue item;
        // Passing null down keeps the whole skipped subtree from being built.
        if (auto s = parse_any(out ? &item : nullptr); !s) return s;
        if (out) items.push_back(std::move(item));
      }
      if (auto s = end_array(); !s) return s;
      if (out) *out = JsonValue(std::move(items));
      return {};
    }
    case '{': {
      if (auto s = enter_container(); !s) return s;
      JsonValue::Object members;
      std::string key;
      for (;;) {
        auto more = next_key(key);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        JsonValue item;
        if (auto s = parse_any(out ? &item : nullptr); !s) return s;
        // When a key occurs twice the later value replaces the earlier one.
        if (out) members.insert_or_assign(key, std::move(item));
      }
      if (auto s = end_object(); !s) return s;
      if (out) *out = JsonValue(std::move(members));
      return {};
    }
    default:
      if (*c == '-' || is_digit(*c)) {
        auto n = parse_number();
        if (!n) return std::unexpected(n.error());
        if (out) {
          switch (n->kind) {
            case Number::Kind::U64: *out = JsonValue(n->u); break;
            case Number::Kind::I64: *out = JsonValue(n->i); break;
            case Number::Kind::F64: *out = JsonValue(n->f); break;
          }
        }
        return {};
      }
      return std::unexpected(peek_error("expected value"));
  }
}

JsonStatus JsonReader::read_value(JsonValue& out) { return parse_any(&out); }

JsonStatus JsonReader::skip_value() { return parse_any(nullptr); }

// A wrong opening byte is handed to invalid_type(), which names what stands there; nothing is
// pushed in that case.
JsonStatus JsonReader::open_container(char open, std::string_view expected) {
  if (auto s = take_colon(); !s) return s;
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c != open) return std::unexpected(invalid_type(expected));
  return enter_container();
}

JsonStatus JsonReader::begin_object(std::string_view expected) { return open_container('{', expected); }

// Steps to the next element and returns false at the closing bracket without consuming it, so
// end_array() or end_object() must still follow. For `[1,2]` the first call only clears the flag,
// the second consumes the comma, and the third sees the bracket.
std::expected<bool, JsonError> JsonReader::next_member(char close, std::string_view eof_text,
                                                      std::string_view separator_text) {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(std::string(eof_text)));
  if (*c == close) return false;
  if (*c == ',' && !first_.back()) {
    ++pos_;
    c = peek_ws();
  } else if (first_.back()) {
    first_.back() = false;
  } else {
    return std::unexpected(peek_error(std::string(separator_text)));
  }
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  // An empty container has already returned false, so a closing bracket here can only follow a
  // comma.
  if (*c == close) return std::unexpected(peek_error("trailing comma"));
  return true;
}

// Also guards callers that stop before the end: after two reads of `[1,2,3]` the next byte is a
// comma, and the call fails.
JsonStatus JsonReader::close_container(char close, std::string_view eof_text) {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(std::string(eof_text)));
  if (*c == ',') return std::unexpected(peek_error("trailing comma"));
  if (*c != close) return std::unexpected(peek_error("trailing characters"));
  ++pos_;
  // Undoes the two changes made by enter_container(), which must stay paired.
  --depth_;
  first_.pop_back();
  return {};
}

// If the value of the previous key was not read, its colon is taken here and next_member() then
// fails, as it finds the value instead of a separator.
std::expected<bool, JsonError> JsonReader::next_key(std::string& key) {
  if (auto s = take_colon(); !s) return std::unexpected(s.error());
  auto more = next_member('}', "EOF while parsing an object", "expected `,` or `}`");
  if (!more || !*more) return more;
  // next_member() returns true only with a byte under the cursor, so the result can be
  // dereferenced.
  if (*peek_ws() != '"') return std::unexpected(peek_error("key must be a string"));
  ++pos_;
  key.clear();
  if (auto s = parse_string_body(&key); !s) return std::unexpected(s.error());
  pending_colon_ = true;
  return true;
}

JsonStatus JsonReader::end_object() { return close_container('}', "EOF while parsing an object"); }

JsonStatus JsonReader::begin_array(std::string_view expected) { return open_container('[', expected); }

std::expected<bool, JsonError> JsonReader::has_next_element() {
  return next_member(']', "EOF while parsing a list", "expected `,` or `]`");
}

JsonStatus JsonReader::end_array() { return close_container(']', "EOF while parsing a list"); }

// Only whitespace may follow the last value. Without this call, text left after it goes unnoticed.
JsonStatus JsonReader::finish() {
  if (peek_ws()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// The whole text must be one value: `1 2` reads the 1 and then fails in finish().
std::expected<JsonValue, JsonError> parse_json_value(std::string_view text) {
  JsonReader r(text);
  JsonValue v;
  if (auto s = r.read_value(v); !s) return std::unexpected(s.error());
  if (auto s = r.finish(); !s) return std::unexpected(s.error());
  return v;
}

}  // namespace orvane_archive_io
