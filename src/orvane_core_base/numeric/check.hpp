#pragma once

#include <stdexcept>

namespace orvane {

// A broken internal contract (a caller passed what the interface forbids). The bindings turn it into
// a Python exception instead of ending the process.
class ContractViolation : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

[[noreturn]] void contract_violation(const char* message);

}  // namespace orvane

// Checks an internal contract; throws orvane::ContractViolation with the fixed message when it fails.
#define ORVANE_CHECK(condition, message)                                                          \
  do {                                                                                            \
    if (!(condition)) [[unlikely]]                                                                \
      ::orvane::contract_violation(message);                                                      \
  } while (false)
