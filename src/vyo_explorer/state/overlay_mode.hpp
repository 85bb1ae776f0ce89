#pragma once

// The Image Detail feature overlay, with the wire names the MCP tools use and the names the toolbar shows.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyo_explorer::state {

class OverlayMode {
 public:
  enum Value : std::uint8_t {
    None,
    Features,
    ReprojError,
    TrackLength,
    MaxTrackAngle,
    DepthReliability,
    ConditionNumber
  };
  static constexpr std::array<Value, 7> ALL{None,          Features,         ReprojError,    TrackLength,
                                            MaxTrackAngle, DepthReliability, ConditionNumber};

  constexpr OverlayMode(Value v) : value_(v) {}  // NOLINT: used like the enumeration it wraps
  constexpr operator Value() const { return value_; }

  // "none", "features", "reproj_error", ...
  std::string_view wire_name() const;
  // "None", "Features", "Reproj Error", ...
  std::string_view display_name() const;
  // "None", "Features", "ReprojError", ...: the enumerator's own name, as log lines print it.
  std::string_view variant_name() const;
  // The wire names in order, joined by ", ".
  static std::string all_wire_names();
  // Exactly one of the wire names, case-sensitive.
  static std::optional<OverlayMode> from_wire_name(std::string_view name);

 private:
  Value value_;
};

}  // namespace vyo_explorer::state
