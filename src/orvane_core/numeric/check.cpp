/*
 * Reports a broken contract by throwing ContractViolation with the given message.
 */
#include "orvane_core/numeric/check.hpp"

namespace orvane {

void contract_violation(const char* message) { throw ContractViolation(message); }

}  // namespace orvane
