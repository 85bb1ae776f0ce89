/*
 * Turns the app's recently focused items into a row of clickable chips and looks after the
 * textures they show. On a frame, RecentStrip::show takes the resolvable items from entries, draws
 * them left to right until one does not fit, and then releases the pictures of items it did not
 * draw. The picture map lives on between frames, keyed by node and item id, while the chip list is
 * rebuilt on each call. The hover card reads its text from the app state when it is shown and
 * borrows the chip's texture.
 */
#include "vyo_explorer/track_view/recent.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/widgets/fitted.hpp"
#include "vyo_explorer/bench/viewed.hpp"
#include "vyo_explorer/document/point_ids.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/track_view/readings.hpp"
#include "vyo_explorer/track_view/tile.hpp"

namespace vyo_explorer::track_view::recent {

namespace cb = orvane_core::bench;
namespace w = vyo_explorer::widgets;

namespace {

constexpr float CHIP_PICTURE = 24.0f;
// The chip's numbers depend on each other: 4 of margin and 24 of picture end at 28, and 4 more put
// the text at 32. CHIP_EXTRA_WIDTH is that 32 plus 4 after the text, so a change to one of them
// means changing the rest.
constexpr float CHIP_PICTURE_LEFT = 4.0f;
constexpr float CHIP_TEXT_LEFT = 32.0f;
constexpr float CHIP_EXTRA_WIDTH = 36.0f;
constexpr float CARD_PICTURE = 64.0f;

// Passes the end pointer as well, because a string_view need not be null-terminated.
float chip_text_width(std::string_view text) { return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x; }

}  // namespace

// Keeps the order of recent_items. An item that is focused, or whose node, bench, label or track
// cannot be found, is skipped without using up a place, so nine items with one focused still give
// eight entries.
std::vector<Entry> entries(const state::AppState& app) {
  std::vector<Entry> out;
  for (const state::RecentItem& recent : app.recent_items) {
    if (out.size() == MAX_CHIPS) break;
    if (app.focused_item && *app.focused_item == state::FocusedItem{recent.recon, recent.item}) continue;
    const scene::SceneNode* node = app.node(recent.recon);
    if (node == nullptr) continue;
    const auto& bench = node->history.current_version().bench;
    if (!bench) continue;
    // The recent list holds item ids, so the label is read from the current bench; a renamed item
    // therefore appears under its new name.
    auto label = bench->label_of(recent.item);
    if (!label) continue;
    auto track = bench->track(*label);
    if (!track) continue;
    out.push_back(Entry{std::move(*label), std::move(track), recent.item, recent.recon});
  }
  return out;
}

std::string texture_name(scene::ReconId recon, const std::string& label) {
  return fmt::format("recent_item_patch_{}_{}", recon.debug(), label);
}

void draw_patch(ImVec2 min, ImVec2 max, const TextureHandle* texture) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (texture != nullptr) {
    draw->AddImage(texture->id, min, max);
    return;
  }
  draw->AddRectFilled(min, max, ImGui::GetColorU32(ImGuiCol_FrameBg), 2.0f);
  draw->AddRect(min, max, ImGui::GetColorU32(ImGuiCol_TextDisabled), 2.0f, 0, 1.0f);
}

// Needs a non-null entry.track, which entries ensures. The node is looked up again and may be
// null, in which case the lines that depend on it fall back.
std::vector<std::string> hover_lines(const state::AppState& app, const Entry& entry) {
  std::vector<std::string> lines{entry.label};
  const scene::SceneNode* node = app.node(entry.recon);
  if (node != nullptr && app.nodes.size() > 1) lines.push_back("On " + node->label);
  const cb::EditableTrack& track = *entry.track;
  lines.push_back(fmt::format("The {} stage", cb::stage_word(track.stage_kind())));
  // An observation adds to exactly one of in and out, and separately to pinned. Three
  // observations, two of them In with one pinned and one Out, give "2 kept · 1 out · 1 pinned".
  std::size_t in = 0, out = 0, pinned = 0;
  for (const cb::Observation& obs : track.observations) {
    (obs.verdict == cb::Verdict::In ? in : out) += 1;
    pinned += obs.pinned ? 1 : 0;
  }
  lines.push_back(fmt::format("{} kept · {} out · {} pinned", in, out, pinned));
  const std::optional<std::uint32_t> resolved =
      node != nullptr ? state::AppState::resolved_origin(*node, track) : std::nullopt;
  if (resolved) {
    // A node read without its content hash has no identifiers; its live point is named by its index.
    lines.push_back("Point " + point_ids::mint(*node, *resolved).value_or(std::to_string(*resolved)));
  } else if (!track.origin) {
    lines.push_back("New: read from no point");
  } else {
    // The track names an origin point that could not be resolved; a missing node ends up here too.
    lines.push_back(fmt::format("From point {}, which is gone", track.origin->point));
  }
  if (track.stage_kind() == cb::StageKind::Track) lines.push_back(body::position_text(track));
  const auto evaluation = app.bench_evaluation(entry.recon, entry.label);
  using State = vyo_explorer::bench::live::Evaluation::State;
  // Having no evaluation at all falls through to "Evaluating…", the same as one that has not
  // reached any of the three states tested here.
  if (evaluation && evaluation->state == State::Settled) {
    lines.push_back("Evaluated");
  } else if (evaluation && (evaluation->state == State::Unevaluable || evaluation->state == State::Failed)) {
    lines.push_back(evaluation->sentence);
  } else {
    lines.push_back("Evaluating…");
  }
  return lines;
}

// Needs an open ImGui window, here the tooltip. The Dummy reserves the square in the layout, and
// the picture is then painted over that item's rectangle.
void show_hover(const state::AppState& app, const Entry& entry, const TextureHandle* texture) {
  ImGui::Dummy(ImVec2(CARD_PICTURE, CARD_PICTURE));
  draw_patch(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), texture);
  for (const std::string& line : hover_lines(app, entry)) w::label(line);
  w::label("Click to edit", {.weak = true});
}

std::optional<std::pair<scene::ReconId, std::string>> RecentStrip::show(const state::AppState& app,
                                                                       TextureStore& textures) {
  chips.clear();
  std::optional<std::pair<scene::ReconId, std::string>> clicked;
  const ImU32 text_colour = ImGui::GetColorU32(ImGuiCol_Text);
  // Measured once, then reduced by hand per chip, so that the fit is decided before a chip is
  // submitted.
  float remaining = ImGui::GetContentRegionAvail().x;
  std::set<std::pair<scene::ReconId, cb::ItemId>> drawn;
  bool first = true;
  for (const Entry& entry : entries(app)) {
    // A long name loses whole words from its middle; a word is cut only where no whole one fits.
    const std::string shown = w::elide_between_words(entry.label, MAX_LABEL_WIDTH);
    const float width = chip_text_width(shown) + CHIP_EXTRA_WIDTH;
    // Stops instead of trying the next item, so a short label further on cannot jump ahead of a
    // more recent long one. With the text held to 72, a chip takes at most 108.
    if (width > remaining) break;
    // The picture is made once per shared track value.
    const auto key = std::pair(entry.recon, entry.item);
    auto at = pictures.find(key);
    // Tracks are compared by address. Picture.keep holds the shared track alive, so a new track
    // cannot be given the remembered address and pass for the old one.
    if (at == pictures.end() || at->second.track != entry.track.get()) {
      Picture picture{entry.track.get(), entry.track, std::nullopt};
      const std::string name = texture_name(entry.recon, entry.label);
      if (const auto image = body::patch::track_patch_image(*entry.track)) {
        picture.texture = textures.load(name, *image, TextureFilter{Filter::Nearest, Filter::Nearest});
      }
      // A renamed item's picture, or one its track no longer has, is given back.
      if (at != pictures.end() && at->second.texture && (!picture.texture || at->second.texture->name != name)) {
        textures.release(at->second.texture->name);
      }
      at = pictures.insert_or_assign(key, std::move(picture)).first;
    }
    drawn.insert(key);
    if (!first) ImGui::SameLine();
    first = false;
    // ImGui takes the widget's identity from "###" onwards, so the chip stays the same widget when
    // its shown text changes.
    const std::string id = fmt::format("{}###recent_item_{}_{}", shown, entry.recon.value, entry.item);
    const w::Response chip = w::hit_area(id, ImVec2(width, CHIP_HEIGHT), shown);
    const ImVec2 min = ImGui::GetItemRectMin();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    if (chip.hovered) draw->AddRectFilled(min, ImVec2(min.x + width, min.y + CHIP_HEIGHT),
                                          ImGui::GetColorU32(ImGuiCol_HeaderHovered), 3.0f);
    const TextureHandle* texture = at->second.texture ? &*at->second.texture : nullptr;
    const float picture_top = min.y + (CHIP_HEIGHT - CHIP_PICTURE) / 2;
    draw_patch(ImVec2(min.x + CHIP_PICTURE_LEFT, picture_top),
               ImVec2(min.x + CHIP_PICTURE_LEFT + CHIP_PICTURE, picture_top + CHIP_PICTURE), texture);
    if (!shown.empty()) {
      const float text_top = min.y + (CHIP_HEIGHT - ImGui::GetTextLineHeight()) / 2;
      draw->AddText(ImVec2(min.x + CHIP_TEXT_LEFT, text_top), text_colour, shown.data(), shown.data() + shown.size());
    }
    if (chip.hovered) {
      ImGui::BeginTooltip();
      show_hover(app, entry, texture);
      ImGui::EndTooltip();
    }
    if (chip.clicked) clicked = std::pair(entry.recon, entry.label);
    chips.push_back(DrawnChip{entry.recon, entry.label, shown, at->second.texture});
    remaining -= width + ImGui::GetStyle().ItemSpacing.x;
  }
  // Items that left the strip give their pictures back.
  for (auto it = pictures.begin(); it != pictures.end();) {
    if (drawn.contains(it->first)) {
      ++it;
      continue;
    }
    if (it->second.texture) textures.release(it->second.texture->name);
    it = pictures.erase(it);
  }
  return clicked;
}

}  // namespace vyo_explorer::track_view::recent
