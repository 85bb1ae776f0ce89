#pragma once

#include <string_view>

namespace orvane_core::camera {

// `s` (valid UTF-8) without the Unicode white space at either end.
std::string_view trim_unicode_whitespace(std::string_view s);

}  // namespace orvane_core::camera
