/*
 * Writes a double as text, taking NaN and the infinities first because only finite values have
 * digits to lay out.
 */
#include "orvane_matches_format/matches_number_text.hpp"

#include <cmath>

#include "orvane_core_base/numeric/shortest_digits.hpp"

namespace orvane_matches_format {

std::string shortest_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  namespace n = orvane_core_base::numeric;
  return n::plain_decimal(n::shortest_digits(value));
}

}  // namespace orvane_matches_format
