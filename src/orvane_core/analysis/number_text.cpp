/*
 * Names NaN and the infinities itself, then formats finite values by turning their shortest digits
 * into a plain decimal.
 */
#include "orvane_core/analysis/number_text.hpp"

#include <cmath>

#include "orvane_core_base/numeric/shortest_digits.hpp"

namespace orvane_core::analysis {

std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return orvane_core_base::numeric::plain_decimal(orvane_core_base::numeric::shortest_digits(v));
}

}  // namespace orvane_core::analysis
