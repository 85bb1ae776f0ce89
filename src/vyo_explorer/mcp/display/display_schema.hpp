#pragma once

// The argument schemas of Image Detail's display controls, as the viewer tools advertise them.

#include <array>
#include <cstdint>

#include "orvane_archive_io/json_value.hpp"

namespace vyo_explorer::mcp::display {

using Json = orvane_archive_io::JsonValue;

// The gear popup's ladder of distortion exaggerations.
inline constexpr std::array<float, 7> DISTORTION_SCALE_LADDER{1.0f, 2.0f, 3.0f, 5.0f, 10.0f, 20.0f, 50.0f};
// The popup's ladder of arrow columns across the image.
inline constexpr std::array<std::uint32_t, 5> GRID_COLS_LADDER{8, 12, 16, 24, 32};

// The distortion ladder as JSON numbers, then null (fit the scale to the lens).
Json scale_ladder_with_null();
// The grid-column ladder as JSON integers.
Json grid_cols_ladder();
// {"min", "max"} in pixels, or null to turn the size filter off.
Json feature_size_schema();
// The intrinsics layer's controls; every key optional.
Json intrinsics_schema();

}  // namespace vyo_explorer::mcp::display
