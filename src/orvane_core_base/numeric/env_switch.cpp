/*
 * Looks the variable up on the first get(); call_once makes concurrent callers wait until value_
 * is set.
 */
#include "orvane_core_base/numeric/env_switch.hpp"

#include <cstdlib>

namespace orvane_core_base::numeric {

bool EnvSwitch::get() const {
  std::call_once(once_, [this] { value_ = std::getenv(variable_) != nullptr; });
  return value_;
}

}  // namespace orvane_core_base::numeric
