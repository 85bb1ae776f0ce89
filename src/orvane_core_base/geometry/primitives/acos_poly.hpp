#pragma once

#include "orvane_core_base/numeric/env_switch.hpp"

namespace orvane_core_base::geometry {

// On when ORVANE_FOCAL_VOTE_LIBM_ACOS is present: the focal vote's rotation residuals then use the
// library arc cosine instead of their polynomial one.
inline constinit numeric::EnvSwitch LIBM_ACOS{"ORVANE_FOCAL_VOTE_LIBM_ACOS"};

}  // namespace orvane_core_base::geometry
