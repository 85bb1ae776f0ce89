/*
 * Translates overlay modes to and from text through one table with a row per mode.
 */
#include "vyo_explorer/state/overlay_mode.hpp"

namespace vyo_explorer::state {

namespace {

struct Names {
  std::string_view wire, display, variant;
};

// Rows must follow the order of the enumerators, because the value itself is the index:
// TrackLength is 3 and finds "track_length".
constexpr std::array<Names, 7> NAMES{{
    {"none", "None", "None"},
    {"features", "Features", "Features"},
    {"reproj_error", "Reproj Error", "ReprojError"},
    {"track_length", "Track Length", "TrackLength"},
    {"max_track_angle", "Max Track Angle", "MaxTrackAngle"},
    {"depth_reliability", "Depth Reliability", "DepthReliability"},
    {"condition_number", "Condition Number", "ConditionNumber"},
}};

}  // namespace

std::string_view OverlayMode::wire_name() const { return NAMES[value_].wire; }
std::string_view OverlayMode::display_name() const { return NAMES[value_].display; }
std::string_view OverlayMode::variant_name() const { return NAMES[value_].variant; }

std::string OverlayMode::all_wire_names() {
  std::string s;
  for (const auto& n : NAMES) {
    if (!s.empty()) s += ", ";
    s += n.wire;
  }
  return s;
}

// A linear search over the modes; an unknown name or different capitals give nothing.
std::optional<OverlayMode> OverlayMode::from_wire_name(std::string_view name) {
  for (const auto v : ALL)
    if (NAMES[v].wire == name) return OverlayMode(v);
  return std::nullopt;
}

}  // namespace vyo_explorer::state
