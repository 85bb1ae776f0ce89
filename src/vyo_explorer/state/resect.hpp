#pragma once

// Re-estimating one image's pose against the rest of its reconstruction, and the per-image menu record
// whose refusals the resection and the menu share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane_core/geometry/resect_images/resect_images.hpp"
#include "vyo_explorer/state/camera_edits.hpp"

namespace vyo_explorer::resect {

// The one-line summary of a resection report.
std::string outcome_summary(const orvane_core::geometry::resect_images::ResectImageReport& report);

}  // namespace vyo_explorer::resect

namespace vyo_explorer::image_menu {

struct Cached {
  friend bool operator==(const Cached&, const Cached&) = default;
};
// A photograph is either decoded in the cache or a file that would have to be read.
using Photograph = std::variant<Cached, std::filesystem::path>;

struct ImageMenu {
  std::vector<bool> posed;
  std::vector<Photograph> photographs;
  std::optional<std::string> resect_refusal;
  std::optional<std::string> add_refusal;
  std::size_t posed_count = 0;
};

// What the person chose in the menu, in the menu's order.
enum class Action : std::uint8_t { Resect = 0, AddToTracks = 1, MoveCamera = 2, Delete = 3 };

}  // namespace vyo_explorer::image_menu
