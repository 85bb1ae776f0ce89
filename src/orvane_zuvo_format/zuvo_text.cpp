/*
 * Formats numbers as plain decimals without an exponent, shapes and name lists in brackets, and
 * names in quotes. Both number formatters deal with NaN and infinities first, then reduce the
 * value to its shortest digits plus a decimal exponent and hand that to plain_decimal. Doubles get
 * their digits directly, floats by parsing the text fmt prints.
 */
#include "orvane_zuvo_format/zuvo_text.hpp"

#include "orvane_archive_io/debug_quote.hpp"

#include <fmt/format.h>

#include <cmath>

#include "orvane_core_base/numeric/shortest_digits.hpp"

namespace orvane_zuvo_format {
namespace {

// Expects a value that is not finite; a finite one would come out as an infinity. NaN is tested
// first because it also fails `value < 0`.
std::string non_finite(double value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

// Reads fmt's shortest text of a float ("-1.5e-07", "0.001", "1e+20") back into digits and exponent.
orvane_core_base::numeric::DecimalDigits digits_of_text(std::string_view text) {
  orvane_core_base::numeric::DecimalDigits d;
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  int exp10 = 0;
  if (auto e = text.find_first_of("eE"); e != std::string_view::npos) {
    exp10 = std::stoi(std::string(text.substr(e + 1)));
    text = text.substr(0, e);
  }
  std::string all;
  int int_len = 0;
  bool seen_point = false;
  for (char c : text) {
    if (c == '.') {
      seen_point = true;
      continue;
    }
    all.push_back(c);
    if (!seen_point) ++int_len;
  }
  // Power of ten of the first digit in `all`: "-1.5e-07" has one integer digit, giving 1 - 1 - 7 =
  // -7.
  int exponent = int_len - 1 + exp10;
  std::size_t lead = 0;
  while (lead < all.size() && all[lead] == '0') ++lead;
  // Zero has no leading significant digit, so it is stored as "0" with exponent 0, keeping any
  // minus sign.
  if (lead == all.size()) {
    d.digits.assign(1, '0');  // not `= "0"`: g++ 12 warns falsely (-Wrestrict) on that
    d.exponent = 0;
    return d;
  }
  // Each dropped zero lowers the first digit's power by one: "0.001" starts at 0, loses three
  // zeros and ends as "1" with exponent -3.
  exponent -= static_cast<int>(lead);
  all.erase(0, lead);
  while (all.size() > 1 && all.back() == '0') all.pop_back();
  d.digits = all;
  d.exponent = exponent;
  return d;
}

}  // namespace

std::string format_f64(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  return orvane_core_base::numeric::plain_decimal(orvane_core_base::numeric::shortest_digits(value));
}

std::string format_f32(float value) {
  if (!std::isfinite(value)) return non_finite(value);
  return orvane_core_base::numeric::plain_decimal(digits_of_text(fmt::format("{}", value)));
}

std::string format_shape(std::span<const std::size_t> dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(dims[i]);
  }
  out += "]";
  return out;
}

std::string quoted(std::string_view name) { return orvane_archive_io::debug_quoted(name); }

// Shared body of the two overloads below; an empty list gives "[]".
template <class S>
static std::string quoted_list_of(std::span<const S> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  out += "]";
  return out;
}

std::string quoted_list(std::span<const std::string> names) { return quoted_list_of(names); }
std::string quoted_list(std::span<const std::string_view> names) { return quoted_list_of(names); }

}  // namespace orvane_zuvo_format
