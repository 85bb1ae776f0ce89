#pragma once

// Everything about image-path patterns: tokens, exact matching with frame capture, the loose glob
// and validation.
#include "orvane_camrig_format/pattern_glob.hpp"
#include "orvane_camrig_format/pattern_match.hpp"
#include "orvane_camrig_format/pattern_tokens.hpp"
#include "orvane_camrig_format/pattern_validate.hpp"
