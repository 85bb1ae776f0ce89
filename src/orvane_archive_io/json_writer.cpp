/*
 * Builds compact JSON by appending tokens to a string the caller owns. Each value method first
 * runs before_value, which reads the stack of open containers to decide whether a comma is due;
 * begin calls push onto that stack and end calls pop it. key places its own comma and sets a flag
 * so that the value after it adds none. The generic value method walks a tree by driving these
 * same calls, and json_value_problem is the separate check of a tree's strings and keys.
 */
#include "orvane_archive_io/json_writer.hpp"

#include <cmath>

#include <fmt/format.h>

#include "orvane_core_base/numeric/shortest_digits.hpp"

namespace orvane_archive_io {

std::string json_number_text(double d) {
  if (!std::isfinite(d)) return "null";
  namespace num = orvane_core_base::numeric;
  const num::DecimalDigits digits = num::shortest_digits(d);
  if (digits.exponent >= -5 && digits.exponent <= 15) {
    std::string s = num::plain_decimal(digits);
    // A whole number may come back without a point; adding ".0" turns 100 into "100.0", so the
    // text still shows a double.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  std::string s = num::exponent_decimal(digits);
  const auto e = s.find('e');
  // Gives a positive exponent its sign: "1e16" becomes "1e+16", while "1e-6" already has one and
  // stays.
  if (e != std::string::npos && e + 1 < s.size() && s[e + 1] != '-') s.insert(e + 1, 1, '+');
  return s;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so UTF-8 bytes from 0x80 up compare above 0x20 and pass through; as negative chars
    // they would be escaped like controls.
    const auto c = static_cast<unsigned char>(s[i]);
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\b': escape = "\\b"; break;
      case '\t': escape = "\\t"; break;
      case '\n': escape = "\\n"; break;
      case '\f': escape = "\\f"; break;
      case '\r': escape = "\\r"; break;
      default: break;
    }
    // Plain bytes are only stepped over here; the whole run is copied at once at the next escape
    // or after the loop.
    if (escape == nullptr && c >= 0x20) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (escape != nullptr) {
      out += escape;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void JsonWriter::before_value() {
  // key() has already settled the comma and the container's first mark, so only the flag is
  // cleared.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // With no container open this is a top-level value, which gets no separator.
  if (!first_.empty()) {
    if (!first_.back()) *out_ += ',';
    first_.back() = false;
  }
}

void JsonWriter::null() {
  before_value();
  *out_ += "null";
}

void JsonWriter::boolean(bool b) {
  before_value();
  *out_ += b ? "true" : "false";
}

void JsonWriter::integer(std::uint64_t u) {
  before_value();
  fmt::format_to(std::back_inserter(*out_), "{}", u);
}

void JsonWriter::integer(std::int64_t i) {
  before_value();
  fmt::format_to(std::back_inserter(*out_), "{}", i);
}

void JsonWriter::number(double d) {
  before_value();
  *out_ += json_number_text(d);
}

void JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(*out_, s);
}

void JsonWriter::begin_object() {
  before_value();
  *out_ += '{';
  // Pushed only after before_value, which must act on the parent's entry and not on the new one.
  first_.push_back(true);
}

void JsonWriter::key(std::string_view k) {
  if (!first_.empty()) {
    if (!first_.back()) *out_ += ',';
    first_.back() = false;
  }
  append_json_string(*out_, k);
  *out_ += ':';
  after_key_ = true;
}

void JsonWriter::end_object() {
  // Needs a matching begin call: pop_back on an empty vector is undefined.
  first_.pop_back();
  *out_ += '}';
}

void JsonWriter::begin_array() {
  before_value();
  *out_ += '[';
  first_.push_back(true);
}

void JsonWriter::end_array() {
  first_.pop_back();
  *out_ += ']';
}

void JsonWriter::value(const JsonValue& v) {
  std::visit(
      [this](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          null();
        } else if constexpr (std::is_same_v<X, bool>) {
          boolean(x);
        } else if constexpr (std::is_same_v<X, std::uint64_t> || std::is_same_v<X, std::int64_t>) {
          integer(x);
        } else if constexpr (std::is_same_v<X, double>) {
          number(x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          string(x);
        } else if constexpr (std::is_same_v<X, JsonValue::Array>) {
          begin_array();
          for (const auto& e : x) value(e);
          end_array();
        } else {
          begin_object();
          for (const auto& [k, e] : x) {
            key(k);
            value(e);
          }
          end_object();
        }
      },
      v.storage());
}

std::optional<std::string> json_value_problem(const JsonValue& v) {
  if (v.is_string()) {
    if (!is_valid_utf8(v.as_string())) return std::string("string is not valid UTF-8");
  } else if (v.is_array()) {
    const auto& a = v.as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (auto p = json_value_problem(a[i])) return "element " + std::to_string(i) + ": " + *p;
    }
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.as_object()) {
      // Tested before the value, so a key quoted in a message is itself valid UTF-8.
      if (!is_valid_utf8(k)) return std::string("key is not valid UTF-8");
      // The path grows outward as the recursion returns, as in "field `k`: element 0: ...", and
      // the first problem found ends the walk.
      if (auto p = json_value_problem(e)) return "field `" + k + "`: " + *p;
    }
  }
  return std::nullopt;
}

std::string json_value_text(const JsonValue& v) {
  std::string out;
  JsonWriter w(out);
  w.value(v);
  return out;
}

}  // namespace orvane_archive_io
