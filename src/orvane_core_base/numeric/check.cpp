/*
 * Throws out of line, so ORVANE_CHECK expands to a test and a call.
 */
#include "orvane_core_base/numeric/check.hpp"

namespace orvane {

void contract_violation(const char* message) { throw ContractViolation(message); }

}  // namespace orvane
