#include "orvane_core_base/numeric/readable.hpp"

#include <cmath>

#include "orvane_core_base/numeric/shortest_digits.hpp"

namespace orvane_core_base::readable {

namespace {

// fmt writes "1.50e-07"; the readable form has no "+" and no leading zeros in the exponent.
std::string exponent_with_precision(double x, int precision) {
  const std::string s = fmt::format("{:.{}e}", x, precision);
  const auto e = s.find('e');
  std::string out = s.substr(0, e + 1);
  std::size_t i = e + 1;
  if (s[i] == '-') out += '-';
  if (s[i] == '-' || s[i] == '+') ++i;
  while (i + 1 < s.size() && s[i] == '0') ++i;
  out += s.substr(i);
  return out;
}

}  // namespace

std::string Readable::to_string(std::optional<int> precision) const {
  const double x = value;
  const int p = precision.value_or(-1);  // a negative precision counts as none
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  const double a = std::fabs(x);
  if (a >= 1e15) {
    if (p >= 0) return exponent_with_precision(x, p);
    return numeric::exponent_decimal(numeric::shortest_digits(x));
  }
  if (p >= 0) return fmt::format("{:.{}f}", x, p);
  if (a != 0.0 && a < 1e-5) return numeric::exponent_decimal(numeric::shortest_digits(x));
  return numeric::plain_decimal(numeric::shortest_digits(x));
}

}  // namespace orvane_core_base::readable
