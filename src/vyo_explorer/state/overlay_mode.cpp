#include "vyo_explorer/state/overlay_mode.hpp"

namespace vyo_explorer::state {

namespace {

struct Names {
  std::string_view wire, display;
};

constexpr std::array<Names, 7> NAMES{{
    {"none", "None"},
    {"features", "Features"},
    {"reproj_error", "Reproj Error"},
    {"track_length", "Track Length"},
    {"max_track_angle", "Max Track Angle"},
    {"depth_reliability", "Depth Reliability"},
    {"condition_number", "Condition Number"},
}};

}  // namespace

std::string_view OverlayMode::wire_name() const { return NAMES[value_].wire; }
std::string_view OverlayMode::display_name() const { return NAMES[value_].display; }

std::string OverlayMode::all_wire_names() {
  std::string s;
  for (const auto& n : NAMES) {
    if (!s.empty()) s += ", ";
    s += n.wire;
  }
  return s;
}

std::optional<OverlayMode> OverlayMode::from_wire_name(std::string_view name) {
  for (const auto v : ALL)
    if (NAMES[v].wire == name) return OverlayMode(v);
  return std::nullopt;
}

}  // namespace vyo_explorer::state
