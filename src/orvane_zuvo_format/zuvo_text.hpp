#pragma once

// Number, shape and name forms used inside the refusal sentences of the reconstruction file.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace orvane_zuvo_format {

// Shortest text that reads back as the same value, never with an exponent; "NaN", "inf", "-inf".
// 1.0 gives "1", 0.1 gives "0.1", 1e20 gives "100000000000000000000".
std::string format_f64(double value);
// The same for single precision: 0.1f gives "0.1".
std::string format_f32(float value);

// Dimensions in square brackets, ", " between them: {5, 3} gives "[5, 3]".
std::string format_shape(std::span<const std::size_t> dims);

// A name in double quotes with backslash escapes (\" \\ \n \r \t \0, other controls as \u{..}).
std::string quoted(std::string_view name);
// Exact-match overloads, so that std::quoted (found by argument-dependent lookup) never wins.
inline std::string quoted(const std::string& name) { return quoted(std::string_view(name)); }
inline std::string quoted(const char* name) { return quoted(std::string_view(name)); }
// Quoted names in square brackets: ["free", "ranged", "held"].
std::string quoted_list(std::span<const std::string> names);
std::string quoted_list(std::span<const std::string_view> names);

}  // namespace orvane_zuvo_format
