#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_archive_io/archive_io_error.hpp"
#include "orvane_archive_io/json_value.hpp"

namespace orvane_archive_io {

using JsonStatus = std::expected<void, JsonError>;

// Most levels of nested arrays and objects the reader accepts; one more is "recursion limit exceeded".
inline constexpr int kJsonMaxDepth = 128;

// The strict pull reader under every record reader: standard JSON only (no NaN/Infinity tokens),
// UTF-8 checked, unpaired surrogates refused, decimals rounded correctly, at most kJsonMaxDepth levels.
// Its texts, each followed by " at line L column C":
//   syntax: "EOF while parsing a value|a list|an object|a string", "expected value", "expected `:`",
//     "expected `,` or `]`", "expected `,` or `}`", "expected ident", "key must be a string",
//     "trailing comma", "trailing characters", "invalid number", "number out of range",
//     "invalid escape", "invalid unicode code point", "lone leading surrogate in hex escape",
//     "unexpected end of hex escape", "control character (\u0000-\u001F) found while parsing a
//     string", "recursion limit exceeded";
//   types: "invalid type: <found>, expected <what>" with <found> one of "null", "boolean `true`",
//     "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence", "map", and <what> such as
//     "u32", "f64", "a string", "a boolean", "a sequence", "a map", "struct WorkspaceMetadata";
//   values: "invalid value: integer `-1`, expected u32";
//   records: "missing field `key`", "duplicate field `key`", "unknown variant `x`, expected one of
//     `a`, `b`".
// Every read consumes exactly one value (or fails); the reader is not usable after a failure.
class JsonReader {
public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Scalars. `expected` names the wanted kind in "invalid type" texts.
  JsonStatus read_bool(bool& out);
  JsonStatus read_u64(std::uint64_t& out, std::string_view expected = "u64");
  JsonStatus read_u32(std::uint32_t& out);
  JsonStatus read_u16(std::uint16_t& out);
  JsonStatus read_u8(std::uint8_t& out);
  JsonStatus read_i64(std::int64_t& out, std::string_view expected = "i64");
  JsonStatus read_i32(std::int32_t& out);
  JsonStatus read_f64(double& out, std::string_view expected = "f64");  // any JSON number
  JsonStatus read_f32(float& out);
  JsonStatus read_string(std::string& out);
  // Consumes a null and gives true, or leaves the next value unread and gives false.
  std::expected<bool, JsonError> take_null();
  // Any value, as a generic value (later duplicate keys replace earlier ones).
  JsonStatus read_value(JsonValue& out);
  // Checks and discards one value of any kind (for keys a record does not declare).
  JsonStatus skip_value();

  // Objects: begin_object, then next_key until it gives false, then end_object. `expected` names the
  // wanted kind ("struct Foo", "a map") when the value is not an object.
  JsonStatus begin_object(std::string_view expected);
  std::expected<bool, JsonError> next_key(std::string& key);
  JsonStatus end_object();

  // Arrays: begin_array, then has_next_element before each element, then end_array.
  JsonStatus begin_array(std::string_view expected);
  std::expected<bool, JsonError> has_next_element();
  JsonStatus end_array();

  // Only whitespace may follow the value ("trailing characters" otherwise).
  JsonStatus finish();

  // An error with the given text at the current position (for texts a record reader raises itself,
  // e.g. after end_object for a missing field).
  JsonError error_here(std::string text) const;
  // The same after skipping whitespace (where a repeated key is reported).
  JsonError error_after_whitespace(std::string text);
  // An "invalid type" error for the next value, which is consumed when it is a scalar.
  JsonError invalid_type(std::string_view expected);

  std::size_t offset() const { return pos_; }

private:
  struct Number {
    enum class Kind { U64, I64, F64 } kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  std::optional<unsigned char> peek_ws();
  JsonError error_at(std::size_t index, std::string text) const;
  JsonError peek_error(std::string text) const;
  JsonStatus take_colon();
  JsonStatus parse_ident(std::string_view rest);
  std::expected<Number, JsonError> parse_number();
  JsonStatus parse_string_body(std::string* out);
  JsonStatus parse_any(JsonValue* out);
  JsonStatus enter_container();
  // Past the `open` of a container where a value of type `expected` is due.
  JsonStatus open_container(char open, std::string_view expected);
  // Before the next member of the open container: false at `close`; else past the `,` that separates
  // it from the one before (refused as `separator_text` when missing), refusing a trailing comma.
  std::expected<bool, JsonError> next_member(char close, std::string_view eof_text, std::string_view separator_text);
  // The `close` that ends the open container.
  JsonStatus close_container(char close, std::string_view eof_text);
  std::expected<Number, JsonError> read_number(std::string_view expected);
  JsonError invalid_number_type(const Number& n, std::string_view expected) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::vector<bool> first_;     // per open container: nothing read in it yet
  bool pending_colon_ = false;  // next_key gave a key whose ':' is still unread
};

// Parses `text` as exactly one generic value (whitespace around it allowed).
std::expected<JsonValue, JsonError> parse_json_value(std::string_view text);

}  // namespace orvane_archive_io
