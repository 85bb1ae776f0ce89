#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_archive_io/json_value.hpp"
#include "orvane_archive_io/utf8.hpp"

namespace orvane_archive_io {

// The compact JSON text of every file: no whitespace between tokens, commas placed by the writer.
//   strings: \" \\ \b \t \n \f \r escaped, other controls as \u00XX (lower-case hex), the rest as is;
//   integers in plain decimal;
//   doubles in the shortest text that reads back the same: positional with at least one digit after
//   the point when the leading digit's exponent is in [-5, 15] (1.0, 0.00001, 1000000000000000.0),
//   else scientific with a signed exponent (1e+16, 2.5e-7); -0.0 keeps its sign; NaN and ±inf as null.
class JsonWriter {
public:
  explicit JsonWriter(std::string& out) : out_(&out) {}

  void null();
  void boolean(bool b);
  void integer(std::uint64_t u);
  void integer(std::int64_t i);
  void number(double d);
  void string(std::string_view s);

  void begin_object();
  void key(std::string_view k);  // the next value belongs to this key
  void end_object();
  void begin_array();
  void end_array();

  // A generic value; object keys come out in byte order.
  void value(const JsonValue& v);

private:
  void before_value();
  std::string* out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

// The number text of one double under the rules above ("null" for NaN and infinities).
std::string json_number_text(double d);
// Appends the quoted, escaped form of `s`.
void append_json_string(std::string& out, std::string_view s);
// The compact text of a generic value.
std::string json_value_text(const JsonValue& v);

// Why the reader would refuse the text of `v` (a string or key that is not UTF-8); nothing when fine.
// Non-finite doubles are accepted: they are written as null, which a generic value reads back.
std::optional<std::string> json_value_problem(const JsonValue& v);

}  // namespace orvane_archive_io
