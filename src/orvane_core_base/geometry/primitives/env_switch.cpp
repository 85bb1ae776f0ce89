/*
 * Reads the variable once under call_once, so concurrent first callers share one answer; only
 * presence counts.
 */
#include "orvane_core_base/geometry/primitives/env_switch.hpp"

#include <cstdlib>

namespace orvane_core_base::geometry {

bool EnvSwitch::get() const {
  std::call_once(once_, [this] { value_ = std::getenv(variable_) != nullptr; });
  return value_;
}

}  // namespace orvane_core_base::geometry
