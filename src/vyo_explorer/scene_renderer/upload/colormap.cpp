/*
 * Turns a number into a packed opaque colour by scaling it to 0..1 over the given range, finding
 * the first pair of neighbouring stops around it and blending their channels linearly.
 */
#include "vyo_explorer/scene_renderer/upload/colormap.hpp"

#include <algorithm>
#include <cmath>

namespace vyo_explorer::colormap {

std::uint32_t ramp(std::span<const Stop> stops, float value, float low, float high) {
  const auto pack = [](float r, float g, float b) {
    // Clamped before the cast, which is undefined for floats out of range; fractions are cut, so
    // 127.5 gives 127.
    const auto channel = [](float c) { return static_cast<std::uint32_t>(std::clamp(c, 0.0f, 255.0f)); };
    return channel(r) | channel(g) << 8 | channel(b) << 16 | 0xFFu << 24;
  };
  if (stops.empty()) return 0xFF000000u;
  // An empty range lands mid-ramp instead of dividing by zero.
  float t = std::fabs(high - low) < 1e-9f ? 0.5f : (value - low) / (high - low);
  t = std::clamp(t, 0.0f, 1.0f);  // NaN stays NaN and fits no pair below
  for (std::size_t k = 0; k + 1 < stops.size(); ++k) {
    const Stop& a = stops[k];
    const Stop& b = stops[k + 1];
    if (!(a.position <= t && t <= b.position)) continue;
    const float span = b.position - a.position;
    // Two stops at one position give the first one's colour.
    const float s = std::fabs(span) < 1e-9f ? 0.0f : (t - a.position) / span;
    const auto mix = [&](int c) {
      return static_cast<float>(a.rgb[c]) + (static_cast<float>(b.rgb[c]) - static_cast<float>(a.rgb[c])) * s;
    };
    return pack(mix(0), mix(1), mix(2));
  }
  const auto& last = stops.back().rgb;
  return pack(last[0], last[1], last[2]);
}

}  // namespace vyo_explorer::colormap
