/*
 * Converts a panel's body from the dock's points to whole window pixels as left, top, width and
 * height, or gives nothing when there is no usable area.
 */
#include "vyo_explorer/mcp/panel_rect.hpp"

#include <cmath>

namespace vyo_explorer::mcp::panel_rect {

namespace {

// Half away from zero, clamped to the unsigned 32-bit range; NaN becomes 0.
std::uint32_t to_pixel(double v) {
  // Also catches NaN, for which every comparison is false.
  if (!(v > 0.0)) return 0;
  const double r = std::round(v);
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

}  // namespace

std::optional<Rect> panel_body_pixels(const dock::DockState& dock, dock::Tab tab, float scale) {
  const std::optional<dock::Rect> body = dock::panel_body_points(dock, tab);
  if (!body) return std::nullopt;
  const auto& lo = body->min;
  const auto& hi = body->max;
  for (const float v : {lo[0], lo[1], hi[0], hi[1]}) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  if (!(hi[0] > lo[0]) || !(hi[1] > lo[1])) return std::nullopt;
  const double s = scale > 0.0f ? double(scale) : 1.0;
  // Edges are rounded, not the width, so panels that share an edge meet without gap or overlap. At
  // scale 1.25, edges 10 and 21 become 13 and 26, a width of 13, where rounding 13.75 itself would
  // give 14.
  const std::uint32_t left = to_pixel(double(lo[0]) * s), top = to_pixel(double(lo[1]) * s);
  const std::uint32_t right = to_pixel(double(hi[0]) * s), bottom = to_pixel(double(hi[1]) * s);
  // A very thin panel can round to equal edges and is then returned with a side of 0, not as
  // nothing.
  return Rect{left, top, right > left ? right - left : 0u, bottom > top ? bottom - top : 0u};
}

}  // namespace vyo_explorer::mcp::panel_rect
