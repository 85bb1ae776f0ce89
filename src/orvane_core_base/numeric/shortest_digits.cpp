/*
 * Splits a finite double into sign, significant digits and decimal exponent, then lays those parts
 * out as text. fmt finds the shortest round-trip digits; the code here only normalises its output,
 * which may come in fixed or exponent form. Both writers rely on that normalised result and never
 * see the double itself.
 */
#include "orvane_core_base/numeric/shortest_digits.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace orvane_core_base::numeric {

DecimalDigits shortest_digits(double x) {
  DecimalDigits d;
  d.negative = std::signbit(x);
  // Zero returns early with exponent 0; its sign is already stored, so -0 keeps the minus.
  if (x == 0.0) {
    d.digits.assign(1, '0');
    return d;
  }
  // fmt's default presentation is the shortest round-trip text; read its digits and exponent back.
  const std::string s = fmt::format("{}", std::fabs(x));
  std::string mantissa = s;
  int exp10 = 0;
  if (auto e = s.find('e'); e != std::string::npos) {
    mantissa = s.substr(0, e);
    // atoi accepts the sign and leading zeros of the exponent, so "e-07" gives -7.
    exp10 = std::atoi(s.c_str() + e + 1);
  }
  std::string digits;
  int point = -1;  // number of digits before the decimal point in `mantissa`
  for (char c : mantissa) {
    if (c == '.') {
      point = static_cast<int>(digits.size());
    } else {
      digits.push_back(c);
    }
  }
  if (point < 0) point = static_cast<int>(digits.size());
  // Each leading zero removed moves the point one place left. For "0.1" the digits are "01" with
  // point 1; dropping the zero gives "1" with point 0, hence exponent -1.
  std::size_t lead = 0;
  while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
  digits.erase(0, lead);
  point -= static_cast<int>(lead);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  d.digits = digits;
  d.exponent = exp10 + point - 1;
  return d;
}

std::string plain_decimal(const DecimalDigits& d) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent < 0) {
    out += "0.";
    // Exponent -7 puts six zeros between the point and the first digit: 1.5e-7 becomes
    // "0.00000015".
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  } else if (d.exponent + 1 >= n) {
    out += d.digits;
    // The digits end before the units place, so zeros fill the gap: "25" with exponent 16 gets 15
    // of them.
    out.append(static_cast<std::size_t>(d.exponent + 1 - n), '0');
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.exponent + 1));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.exponent + 1));
  }
  return out;
}

std::string exponent_decimal(const DecimalDigits& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(d.exponent);
  return out;
}

}  // namespace orvane_core_base::numeric
