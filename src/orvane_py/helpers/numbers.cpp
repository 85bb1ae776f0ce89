/*
 * Formats numbers as text, with non_finite answering for NaN and the infinities before either
 * double formatter reaches its digits.
 */
#include "orvane_py/helpers/numbers.hpp"

#include <cmath>

#include <fmt/format.h>

#include "orvane_core_base/numeric/shortest_digits.hpp"

namespace orvane_py::helpers {

namespace {

// Null means the value is finite and the caller must format it; a NaN's sign is not shown.
const char* non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return nullptr;
}

}  // namespace

std::string fixed6(double v) {
  if (const char* s = non_finite(v)) return s;
  return fmt::format("{:.6f}", v);
}

std::string plain_number(double v) {
  if (const char* s = non_finite(v)) return s;
  return orvane_core_base::numeric::plain_decimal(orvane_core_base::numeric::shortest_digits(v));
}

std::string plain_number(std::int64_t v) { return fmt::format("{}", v); }
std::string plain_number(std::uint64_t v) { return fmt::format("{}", v); }

}  // namespace orvane_py::helpers
