/*
 * Lists the selected reconstruction's versions and turns a click into a jump request. The request
 * is only returned: the app state is const here, so moving the history is left to the caller.
 * show() looks up the node, writes the heading, works out whether the table must scroll sideways,
 * then calls show_version_row once for each version in history order. size_text and marker_text
 * make the text for two of the four cells of a row.
 */
#include "vyo_explorer/scene_graph/edit_history_panel.hpp"

#include "vyo_explorer/widgets/fitted.hpp"
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <array>

#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::edit_history_panel {

namespace {

// Half of the space left over on each axis becomes the offset. The clamp at zero makes text larger
// than the panel start at the cursor instead of left of it or above it.
void centred(const char* text) {
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 size = ImGui::CalcTextSize(text);
  const ImVec2 at = ImGui::GetCursorPos();
  ImGui::SetCursorPos(ImVec2(at.x + std::max(0.0f, (avail.x - size.x) / 2), at.y + std::max(0.0f, (avail.y - size.y) / 2)));
  vyo_explorer::widgets::label(text);
}

}  // namespace

// Below 1024 the count is exact. Above that the number of decimals falls as the value grows, which
// keeps about three digits: 1536 gives "1.50 KiB" and 51200 gives "50.0 KiB".
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::array<const char*, 4> units{"KiB", "MiB", "GiB", "TiB"};
  double x = double(bytes) / 1024.0;
  std::size_t unit = 0;
  // The second condition stops at the last unit so the index stays inside the array; 5000 TiB is
  // printed as "5000 TiB".
  while (x >= 1024.0 && unit + 1 < units.size()) {
    x /= 1024.0;
    ++unit;
  }
  if (x < 10.0) return fmt::format("{:.2f} {}", x, units[unit]);
  if (x < 100.0) return fmt::format("{:.1f} {}", x, units[unit]);
  return fmt::format("{:.0f} {}", x, units[unit]);
}

std::string marker_text(bool current, bool saved) {
  return std::string(current ? "\u25b6" : " ") + (saved ? "\u25cf" : " ");
}

// Fills four cells of a table row the caller has already begun with TableNextRow. Every cell is a
// selectable of its own, so a click on any of them counts for the row.
bool show_version_row(const state::AppState& app, const document::Version& version, bool current, bool saved) {
  const bool enabled = !version.released() && !current;
  const std::string serial = version.serial.text();
  const std::string time =
      app.action_log.format(std::chrono::time_point_cast<std::chrono::nanoseconds>(version.created_at), "%H:%M:%S");
  std::string hover;
  // Released is tested before current, so a version that is both explains the release.
  if (version.released()) {
    hover = serial + " at " + time +
            ". Its value was released to keep the history inside its memory budget, so there is nothing to go back to.";
  } else if (current) {
    hover = serial + " at " + time + ". This is what the node shows.";
  } else {
    hover = serial + " at " + time + ". Click to go here.";
  }
  const std::array<std::string, 4> cells{marker_text(current, saved), serial,
                                         version.label + (version.released() ? "  (released)" : ""),
                                         size_text(version.bytes)};
  bool clicked = false;
  // Ids are scoped by serial and then by column, because cells often share their text: the marker
  // cell is two spaces on every row that is neither shown nor saved.
  ImGui::PushID(fmt::format("{}", version.serial.value).c_str());
  for (std::size_t c = 0; c < cells.size(); ++c) {
    ImGui::TableNextColumn();
    ImGui::PushID(int(c));
    // A description wider than its column drops whole words; the whole of it leads the hover text.
    const std::string shown =
        c == 2 ? vyo_explorer::widgets::fit_words(cells[c], ImGui::GetContentRegionAvail().x - 1.0f) : cells[c];
    const std::string cell_hover = shown == cells[c] ? hover : cells[c] + "\n" + hover;
    const vyo_explorer::widgets::Response r =
        vyo_explorer::widgets::selectable(shown + "##cell", current, {.hover = cell_hover, .enabled = enabled});
    ImGui::PopID();
    // Accumulated with "or", so a later cell of the row cannot wipe out a click on an earlier one.
    clicked = clicked || r.clicked;
  }
  ImGui::PopID();
  return enabled && clicked;
}

std::optional<JumpRequest> show(const state::AppState& app) {
  // No selection and a selected id that yields no node both end in the empty state.
  const scene::SceneNode* node = app.selected_recon ? app.node(*app.selected_recon) : nullptr;
  if (node == nullptr) {
    centred("No reconstruction loaded");
    return std::nullopt;
  }
  const document::History& history = node->history;
  const std::size_t n = history.versions.size();
  vyo_explorer::widgets::fitted_label(node->label, {}, ImGui::GetContentRegionAvail().x);
  const std::string versions = n == 1 ? std::string("1 version") : fmt::format("{} versions", n);
  vyo_explorer::widgets::same_line_if_fits(ImGui::CalcTextSize(versions.c_str()).x);
  vyo_explorer::widgets::label(versions, {.weak = true});
  ImGui::Separator();
  // The note comes in addition to the table, which is still drawn with its single row.
  if (n == 1) {
    vyo_explorer::widgets::wrapped_label(
        node->label + " has not been edited; its one version is the file as it was opened.", {.weak = true});
  }
  std::optional<JumpRequest> jump;
  if (ImGui::BeginChild("edit_history_versions", ImVec2(0.0f, 0.0f), false)) {
    // Narrower than its headings and a row's version and size, the table scrolls sideways with its bar in
    // view rather than cutting them; the description keeps room for its heading.
    const ImGuiStyle& style = ImGui::GetStyle();
    float version_width = ImGui::CalcTextSize("Version").x;
    for (const document::Version& version : history.versions)
      version_width = std::max(version_width, ImGui::CalcTextSize(version.serial.text().c_str()).x);
    // Each of the four columns adds its padding on both sides and one item spacing to the text
    // widths: with a padding of 4 and a spacing of 8 that is 4 * (8 + 8) = 64.
    float wanted = version_width + 4 * (2 * style.CellPadding.x + style.ItemSpacing.x);
    for (const char* head : {"\u25b6\u25cf", "Description", "1023 KiB"}) wanted += ImGui::CalcTextSize(head).x;
    const bool sideways = wanted > ImGui::GetContentRegionAvail().x;
    const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit |
                                  (sideways ? ImGuiTableFlags_ScrollX | ImGuiTableFlags_ScrollY : ImGuiTableFlags_None);
    // When scrolling sideways, `wanted` is the inner width, which gives the stretched description
    // column a definite width to fill. Zero leaves the table at the width available.
    if (ImGui::BeginTable("edit_history_version_table", 4, flags, ImVec2(0.0f, 0.0f), sideways ? wanted : 0.0f)) {
      ImGui::TableSetupColumn("##mark", ImGuiTableColumnFlags_WidthFixed);
      ImGui::TableSetupColumn("Version", ImGuiTableColumnFlags_WidthFixed);
      ImGui::TableSetupColumn("Description", ImGuiTableColumnFlags_WidthStretch);
      ImGui::TableSetupColumn("Size", ImGuiTableColumnFlags_WidthFixed);
      // The headings are labels in an ordinary row, so the marker column can have a blank one; its
      // setup name "##mark" is not displayed.
      ImGui::TableNextRow();
      for (const char* head : {"", "Version", "Description", "Size"}) {
        ImGui::TableNextColumn();
        vyo_explorer::widgets::label(head);
      }
      for (std::size_t i = 0; i < n; ++i) {
        const document::Version& version = history.versions[i];
        ImGui::TableNextRow();
        // The shown version is matched by position and the saved one by serial, so no row carries
        // ● when the saved serial is not in the list.
        if (show_version_row(app, version, i == history.cursor, version.serial == history.saved)) {
          // Only noted here; the loop goes on, so the remaining rows are still drawn in this
          // frame.
          jump = JumpRequest{node->id, version.serial};
        }
      }
      ImGui::EndTable();
    }
  }
  // EndChild is due even when BeginChild returned false, whereas EndTable belongs only to a
  // BeginTable that returned true.
  ImGui::EndChild();
  return jump;
}

}  // namespace vyo_explorer::edit_history_panel
