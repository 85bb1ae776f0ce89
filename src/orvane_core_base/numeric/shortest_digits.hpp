#pragma once

#include <string>

namespace orvane_core_base::numeric {

// The shortest decimal digits that read back as the same double: |x| = d1.d2d3... × 10^exponent.
// `digits` has no leading or trailing zeros ("0" with exponent 0 for a zero). Finite x only.
struct DecimalDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

DecimalDigits shortest_digits(double x);

// The shortest digits written without an exponent: 1 -> "1", 0.1 -> "0.1", 1e20 -> "100000000000000000000".
std::string plain_decimal(const DecimalDigits& d);

// The shortest digits in exponent form: 1e15 -> "1e15", 2.5e16 -> "2.5e16", 1.5e-7 -> "1.5e-7".
std::string exponent_decimal(const DecimalDigits& d);

}  // namespace orvane_core_base::numeric
