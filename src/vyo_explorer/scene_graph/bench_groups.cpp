/*
 * Draws the tree rows for a node's 3D points and for the items on its bench, again on every ImGui
 * frame. Each group draws its arrow and header first and returns there when it is closed, so the
 * header's toggles or menu work on a collapsed group too. The points group flips the node's
 * visibility flags directly, while the bench group takes a const node and only leaves requests in
 * `tree.actions`. Row rects are recorded under ids made from the node's id and a text key, so the
 * keys must differ within one node.
 */
#include "vyo_explorer/scene_graph/bench_groups.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "vyo_explorer/widgets/fitted.hpp"

namespace vyo_explorer::scene_graph {

namespace {

// Every stage other than Cluster reads as "track".
const char* bench_stage_word(orvane_core::bench::StageKind stage) {
  return stage == orvane_core::bench::StageKind::Cluster ? "cluster" : "track";
}

}  // namespace

// The node is mutable because the toggles write its two flags in place. The counts come from the
// edited state, and the selected and hovered rows appear only while the group is open.
void show_points_group(SceneNode& node, const NodeRowContext& context, TreeOutput& tree) {
  const auto& edited = node.edited();
  const std::size_t n = edited.point_count();
  const std::size_t m = edited.infinity_point_count();
  const std::string label = node.label;

  bool open = false;
  without_spacing([&] { open = collapse_arrow(row_id(node.id, "points"), false); });
  ImGui::SameLine(0.0f, 0.0f);
  const RowId eye = row_id(node.id, "points_eye");
  // The toggle flips the flag before the row is written with its new value.
  const RowResponse shown = glyph_toggle(eye, node.show_points, Lit::Follow, "\U0001F441", "Show this node's 3D points");
  logged(tree, eye, shown, [&](bool on) { return "Points of " + label + (on ? " shown" : " hidden"); },
         node.show_points);
  ImGui::SameLine(0.0f, 4.0f);
  ImGui::AlignTextToFramePadding();
  // With n = 12 and m = 0 this reads "(12)"; with m = 3 it reads "(12 · 3 at ∞)".
  const std::string counts = m == 0 ? fmt::format("({})", with_thousands(n))
                                    : fmt::format("({} \u00b7 {} at \u221e)", with_thousands(n), with_thousands(m));
  {
    // The label keeps clear of the toggle after it, which stays on the panel; where the label and its
    // counts do not fit beside it, they break between their words, none left out.
    // The toggle is a row high and at least its glyph and 4 points wide.
    const float toggle =
        m > 0 ? std::max(18.0f, ImGui::CalcTextSize("\u221e").x + 4.0f) + ImGui::GetStyle().ItemSpacing.x : 0.0f;
    // Measured from the window's left edge, as the cursor position and the text wrap position are,
    // so the three can be compared directly.
    const float wrap = ImGui::GetWindowContentRegionMax().x - toggle;
    const std::string text = "Points " + counts;
    // Where even its longest word would not fit beside the arrow and the eye, it starts on the line below,
    // so that a word or count is never broken between its characters.
    if (ImGui::GetCursorPosX() + vyo_explorer::widgets::widest_word(text) > wrap) ImGui::NewLine();
    // ImGui takes a wrap position of 0 as the window's edge and a negative one as no wrapping.
    // Staying a point past the cursor keeps a very narrow panel from reaching either.
    ImGui::PushTextWrapPos(std::max(wrap, ImGui::GetCursorPosX() + 1.0f));
    vyo_explorer::widgets::label(text);
    ImGui::PopTextWrapPos();
  }
  // The same condition reserved the toggle's room above; the two must change together or the label
  // runs under the toggle.
  if (m > 0) {
    ImGui::SameLine();
    const RowId inf = row_id(node.id, "points_infinity_eye");
    const RowResponse far = glyph_toggle(inf, node.show_points_at_infinity, Lit::Follow, "\u221e",
                                         "Draw this node's w = 0 points \u2014 directions with no parallax");
    logged(tree, inf, far,
           [&](bool on) { return "Points at infinity of " + label + (on ? " shown" : " hidden"); },
           node.show_points_at_infinity);
  }
  if (!open) return;

  ImGui::Indent();
  // The context's points may belong to another node, and this group lists only its own.
  const auto on_node = [&](const std::optional<PointRef>& p) { return p && p->first == node.id; };
  const std::optional<PointRef> s = on_node(context.selected_point) ? context.selected_point : std::nullopt;
  // A point both selected and hovered is listed once, as selected. With point 7 selected, hovering
  // 7 leaves one row and hovering 9 adds a second.
  const std::optional<PointRef> h =
      on_node(context.hovered_point) && context.hovered_point != s ? context.hovered_point : std::nullopt;
  if (s) {
    ImGui::PushID("point_selected");
    const RowId id = row_id(node.id, "point_selected");
    const RowResponse r = selectable_row(id, "selected: " + scene::point_id(node, s->second), {.selected = true, .enabled = true, .colour = std::nullopt, .hover = {}});
    record_rect(tree, id, r.rect);
    if (r.clicked) tree.actions.select_point = *s;
    ImGui::PopID();
  }
  if (h) {
    ImGui::PushID("point_hovered");
    const RowId id = row_id(node.id, "point_hovered");
    const RowResponse r =
        selectable_row(id, "hovered: " + scene::point_id(node, h->second), {.selected = false, .enabled = true, .colour = weak_text_colour(), .hover = {}});
    record_rect(tree, id, r.rect);
    if (r.clicked) tree.actions.select_point = *h;
    ImGui::PopID();
  }
  if (!s && !h) vyo_explorer::widgets::wrapped_label("No point selected", {.weak = true});
  ImGui::Unindent();
}

// Draws nothing at all, not even a header, when there is no bench or no item at this stage. `key`
// starts the ids of the arrow, the header and the menu, so each stage needs its own.
void show_bench_stage_group(const SceneNode& node, TreeOutput& tree, orvane_core::bench::StageKind stage,
                            std::string_view key) {
  const document::SharedBench& bench = node.history.current_version().bench;
  if (!bench) return;
  std::vector<std::size_t> kept;
  const auto& entries = bench->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Keeps positions in the whole bench, since the requests below send them. For stages track,
    // cluster, track the Track group keeps {0, 2}, and its second row sends 2. Entries without a
    // track are dropped, which lets the row loop use `entry.track` unchecked.
    if (entries[i].track && entries[i].track->stage_kind() == stage) kept.push_back(i);
  }
  if (kept.empty()) return;
  // Stays empty when the focused item belongs to another reconstruction; an empty optional equals
  // no id, so no row is marked.
  std::optional<orvane_core::bench::ItemId> focused;
  if (tree.focused_bench_item && tree.focused_bench_item->recon == node.id) focused = tree.focused_bench_item->item;

  const std::string k(key);
  bool open = false;
  without_spacing([&] { open = collapse_arrow(row_id(node.id, k), true); });
  ImGui::SameLine(0.0f, 0.0f);
  const char* title = stage == orvane_core::bench::StageKind::Track ? "Bench Points" : "Bench Clusters";
  // Used only to measure the full width; the row itself is given the title and the count
  // separately.
  const std::string header = fmt::format("{} ({})", title, kept.size());
  const std::string count = fmt::format("({})", kept.size());
  const RowId header_id = row_id(node.id, k + "_header");
  const ImVec2 text = ImGui::CalcTextSize(header.c_str());
  const RowResponse hr = selectable_row(header_id, title, {.kept = count}, text.x + 6.0f);
  record_rect(tree, header_id, hr.rect);
  const std::string header_menu = k + "_menu";
  if (hr.secondary) ImGui::OpenPopup(header_menu.c_str());
  // Runs before the early return for a closed group, so the menu also works on a collapsed header.
  // It must share the id level of the OpenPopup call, or ImGui looks for a different popup.
  if (ImGui::BeginPopup(header_menu.c_str())) {
    const vyo_explorer::widgets::Response clear = vyo_explorer::widgets::button("Clear the Bench");
    // ImGui reports the rect of the last item drawn, so it is read before anything else follows
    // the button.
    const ImVec2 mn = ImGui::GetItemRectMin(), sz = ImGui::GetItemRectSize();
    record_rect(tree, row_id(node.id, k + "_clear"), {mn.x, mn.y, sz.x, sz.y});
    if (clear.clicked) {
      // The request names the node and no stage, although the menu hangs from one stage's header.
      tree.actions.clear_bench = node.id;
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
  if (!open) return;

  ImGui::Indent();
  for (std::size_t index : kept) {
    const orvane_core::bench::BenchEntry& entry = entries[index];
    const auto [in, out] = entry.track->verdict_counts();
    ImGui::PushID("bench_item");
    // The entry's label scopes the ids, so the one name "bench_item_menu" gives each label its own
    // popup. Opening and drawing it must both stay inside this scope.
    ImGui::PushID(entry.label.c_str());
    const RowId id = row_id(node.id, "bench_item_" + entry.label);
    const std::string hover = fmt::format("{} \u00b7 the {} stage \u00b7 {} in, {} out", entry.label,
                                          bench_stage_word(entry.track->stage_kind()), in, out);
    const RowResponse r =
        selectable_row(id, entry.label + " ", {.selected = focused == entry.id, .enabled = true, .colour = std::nullopt,
                                              .hover = hover, .kept = fmt::format("{} in", in)});
    record_rect(tree, id, r.rect);
    // A double click sends both requests: select the reconstruction and edit the item.
    if (r.clicked) {
      tree.actions.select_recon = node.id;
      if (r.double_clicked) tree.actions.edit_bench_item = std::pair{node.id, std::uint32_t(index)};
    }
    if (r.secondary) ImGui::OpenPopup("bench_item_menu");
    if (ImGui::BeginPopup("bench_item_menu")) {
      const vyo_explorer::widgets::Response discard = vyo_explorer::widgets::button("Discard");
      const ImVec2 mn = ImGui::GetItemRectMin(), sz = ImGui::GetItemRectSize();
      record_rect(tree, row_id(node.id, "bench_discard_" + entry.label), {mn.x, mn.y, sz.x, sz.y});
      if (discard.clicked) {
        // Only a request: the bench is not changed while the loop runs over it, so the kept
        // positions stay valid.
        tree.actions.discard_bench_item = std::pair{node.id, std::uint32_t(index)};
        ImGui::CloseCurrentPopup();
      }
      ImGui::EndPopup();
    }
    ImGui::PopID();
    ImGui::PopID();
  }
  ImGui::Unindent();
}

}  // namespace vyo_explorer::scene_graph
