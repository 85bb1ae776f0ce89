#pragma once

// The strip of recently focused bench items beside Track View's Edit box: a chip per item with its
// patch picture and label, a card on hover, and a click that asks to edit the item again.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "orvane_core/bench/bench.hpp"
#include "orvane_core/bench/track.hpp"
#include "vyo_explorer/document/scene_node.hpp"
#include "vyo_explorer/track_view/textures.hpp"

namespace vyo_explorer::state {
class AppState;
}

namespace vyo_explorer::track_view::recent {

inline constexpr std::size_t MAX_CHIPS = 8;
inline constexpr float CHIP_HEIGHT = 24.0f;
inline constexpr float MAX_LABEL_WIDTH = 72.0f;

// One chip to draw.
struct Entry {
  std::string label;
  orvane_core::bench::SharedTrack track;
  orvane_core::bench::ItemId item = 0;
  scene::ReconId recon;
};

// The recently focused items that still resolve, most recent first, without the focused one; at most 8.
std::vector<Entry> entries(const state::AppState& app);

// The texture name of a chip's picture: "recent_item_patch_ReconId(3)_pt".
std::string texture_name(scene::ReconId recon, const std::string& label);

// The picture over the rectangle, or a placeholder square.
void draw_patch(ImVec2 min, ImVec2 max, const TextureHandle* texture);
// The hover card's lines below its picture, top to bottom.
std::vector<std::string> hover_lines(const state::AppState& app, const Entry& entry);
void show_hover(const state::AppState& app, const Entry& entry, const TextureHandle* texture);

struct DrawnChip {
  scene::ReconId recon;
  std::string label;
  std::string shown;
  std::optional<TextureHandle> picture;
};

class RecentStrip {
 public:
  // Draws the chips that fit the remaining width; the chip clicked this frame, with its full label.
  std::optional<std::pair<scene::ReconId, std::string>> show(const state::AppState& app, TextureStore& textures);

  std::vector<DrawnChip> chips;
  struct Picture {
    const orvane_core::bench::EditableTrack* track = nullptr;
    orvane_core::bench::SharedTrack keep;  // holds the value the identity above names
    std::optional<TextureHandle> texture;
  };
  std::map<std::pair<scene::ReconId, orvane_core::bench::ItemId>, Picture> pictures;
};

}  // namespace vyo_explorer::track_view::recent
