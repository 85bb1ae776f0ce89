#pragma once

// Colour ramps of the image panel's value overlays.

#include <array>
#include <cstdint>
#include <span>

namespace vyo_explorer::colormap {

struct Stop {
  float position = 0.0f;
  std::array<std::uint8_t, 3> rgb{};
};

// Low values green, high values red.
inline constexpr std::array<Stop, 3> GREEN_YELLOW_RED{{{0.0f, {0, 200, 0}}, {0.5f, {255, 255, 0}}, {1.0f, {255, 0, 0}}}};
// Low values red, high values green.
inline constexpr std::array<Stop, 3> RED_YELLOW_GREEN{{{0.0f, {255, 0, 0}}, {0.5f, {255, 255, 0}}, {1.0f, {0, 200, 0}}}};

// The ramp's colour at `value` over [low, high], packed R | G << 8 | B << 16 | 0xFF << 24. A value no
// pair of stops contains (NaN) takes the last stop.
std::uint32_t ramp(std::span<const Stop> stops, float value, float low, float high);

}  // namespace vyo_explorer::colormap
