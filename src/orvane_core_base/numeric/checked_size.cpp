/*
 * Prefixes the message with the caller's label and throws; the temporary string lives until the
 * exception has copied it.
 */
#include "orvane_core_base/numeric/checked_size.hpp"

#include <string>

namespace orvane_core_base::numeric {

void size_overflow(const char* what) {
  ::orvane::contract_violation((std::string(what) + ": the size overflows 64 bits").c_str());
}

}  // namespace orvane_core_base::numeric
