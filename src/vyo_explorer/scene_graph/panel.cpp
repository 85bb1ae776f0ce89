#include "vyo_explorer/scene_graph/panel.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "vyo_explorer/widgets/fitted.hpp"
#include "vyo_explorer/scene_graph/bench_groups.hpp"
#include "vyo_explorer/scene_graph/cameras.hpp"
#include "vyo_explorer/scene_graph/index_files.hpp"
#include "vyo_explorer/scene_graph/node_menu.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::scene_graph {

namespace rc = orvane_core::reconstruction;

namespace {

constexpr float ROW_H = 18.0f;

bool carries_patches(const rc::ZuvoReconstruction& recon) {
  const auto& set = recon.point_set;
  return set.patch_u_halfvec_xyz.has_value() && set.patch_v_halfvec_xyz.has_value() &&
         set.patch_bitmaps_y_x_rgba != nullptr;
}

const document::Version& shown_version(const SceneNode& node) {
  const document::Version& version = node.history.current_version();
  ORVANE_CHECK(!version.released(), "the cursor never rests on a released version");
  return version;
}

void centred_label(const char* text) {
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 size = ImGui::CalcTextSize(text);
  const ImVec2 at = ImGui::GetCursorPos();
  ImGui::SetCursorPos(ImVec2(at.x + std::max(0.0f, (avail.x - size.x) / 2), at.y + std::max(0.0f, (avail.y - size.y) / 2)));
  vyo_explorer::widgets::label(text);
}

void show_patches_row(SceneNode& node, TreeOutput& tree) {
  const RowId id = row_id(node.id, "patches_eye");
  const RowResponse r = glyph_toggle(id, node.show_patches, Lit::Follow, "\U0001F441", "Show this node's patches");
  const std::string label = node.label;
  logged(tree, id, r, [&](bool on) { return "Patches of " + label + (on ? " shown" : " hidden"); }, node.show_patches);
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  vyo_explorer::widgets::label("Patches");
}

}  // namespace

IndexFilesRows index_files_rows(const state::AppState& app, const SceneNode& node) {
  IndexFilesRows rows;
  std::optional<std::string> unsaved;
  if (!node.path) unsaved = "Save " + node.label + " first: the index files are written beside the .zuvo file.";

  rows.sift_row.title = "SIFT Index";
  rows.sift_row.noun = "SIFT index";
  rows.sift_row.unsaved_note = unsaved;
  const auto sift = app.sift_indexes.find(node.id);
  const bool sift_open = sift != app.sift_indexes.end() && sift->second.has_value();
  if (sift_open) {
    rows.sift_row.state = sift->second->stale_reason ? IndexFileState::Stale : IndexFileState::Current;
    rows.sift_row.path = sift->second->path.string();
    rows.sift_row.stale_reason = sift->second->stale_reason;
  } else {
    rows.sift_row.path = default_sift_index_path(node);
  }

  rows.cluster_row.title = "Cluster Patches";
  rows.cluster_row.noun = "cluster-patches";
  rows.cluster_row.unsaved_note = unsaved;
  const auto patches = app.cluster_patch_files.find(node.id);
  const state::ClusterPatches* open =
      patches != app.cluster_patch_files.end() && patches->second ? &*patches->second : nullptr;
  if (open != nullptr) {
    rows.cluster_row.state = open->stale_reason ? IndexFileState::Stale : IndexFileState::Current;
    rows.cluster_row.path = open->path.string();
    rows.cluster_row.stale_reason = open->stale_reason;
  } else {
    rows.cluster_row.path = default_cluster_patches_path(node);
  }

  if (auto busy = app.busy_refusal(node.id)) {
    rows.build_refusal = std::move(busy);
  } else if (unsaved) {
    rows.build_refusal = unsaved;
  }
  if (!sift_open && open == nullptr) rows.close_refusal = "No index file is open beside this reconstruction.";
  rows.build_label = app.index_files_build_label(node.id);
  rows.building = app.background_task && app.background_task->target == node.id &&
                  app.background_task->operation.name == "Build index files";
  return rows;
}

void show_mcp_header(std::uint16_t port, std::uint64_t calls) {
  ImGui::BeginGroup();
  ImGui::AlignTextToFramePadding();
  vyo_explorer::widgets::label("MCP");
  ImGui::SameLine();
  const std::string address = fmt::format("http://127.0.0.1:{}/mcp", port);
  const std::string count = calls == 1 ? std::string("\u00b7 1 call") : fmt::format("\u00b7 {} calls", calls);
  // The address gives way to the call count: it moves below rather than being cut, which would leave a
  // wrong port.
  constexpr std::string_view why = "An agent can drive this window through this endpoint. Started with --mcp.";
  // Room kept for a five-digit count, so that the address does not shorten anew at every call.
  const float count_width = std::max(ImGui::CalcTextSize(count.c_str()).x, ImGui::CalcTextSize("\u00b7 00000 calls").x);
  const float room = ImGui::GetContentRegionAvail().x - count_width - ImGui::GetStyle().ItemSpacing.x;
  if (ImGui::CalcTextSize(address.c_str()).x <= room) {
    vyo_explorer::widgets::label(address, {}, {.hover = why});
    ImGui::SameLine();
    vyo_explorer::widgets::label(count, {.weak = true});
  } else {
    // Too narrow for both: the count beside the name and the address on lines of its own, broken between
    // its characters where it is wider than the panel, so that all of it stays in view.
    vyo_explorer::widgets::label(count, {.weak = true});
    // Narrower than the whole address, it breaks after its scheme, never inside the host or the port.
    const std::string scheme = "http://";
    const bool whole = ImGui::CalcTextSize(address.c_str()).x <= ImGui::GetContentRegionAvail().x;
    ImGui::PushTextWrapPos(0.0f);
    vyo_explorer::widgets::label(whole ? address : scheme + "\n" + address.substr(scheme.size()), {}, {.hover = why});
    ImGui::PopTextWrapPos();
  }
  ImGui::EndGroup();
}

void show_node_header(state::AppState& app, SceneNode& node, const NodeRowContext& context, TreeOutput& tree) {
  const ReconId id = node.id;
  const std::string label = node.label;
  const float row_left = ImGui::GetCursorScreenPos().x;

  const RowId eye = row_id(id, "node_eye");
  const RowResponse eye_r =
      glyph_toggle(eye, node.visible, context.drawn ? Lit::On : Lit::Off, "\U0001F441", "Show this reconstruction");
  logged(tree, eye, eye_r, [&](bool on) { return label + (on ? " shown" : " hidden"); }, node.visible);
  ImGui::SameLine(0.0f, 0.0f);

  bool solo = context.soloed;
  const RowId solo_id = row_id(id, "node_solo");
  const RowResponse solo_r = glyph_toggle(
      solo_id, solo, context.soloed ? Lit::On : Lit::Off, "S",
      "Solo: draw only this reconstruction. Click again to show them all \u2014 the other nodes' eyes are left "
      "exactly as you set them.");
  record_rect(tree, solo_id, solo_r.rect);
  if (solo_r.clicked) tree.actions.toggle_solo = id;
  ImGui::SameLine(0.0f, 0.0f);

  const RowId mouse = row_id(id, "node_interactive");
  const RowResponse mouse_r = glyph_toggle(mouse, node.interactive, Lit::Follow, "\U0001F5B1",
                                           "Let hover and clicks in the 3D viewport reach this reconstruction");
  logged(tree, mouse, mouse_r, [&](bool on) { return label + (on ? " made interactive" : " made non-interactive"); },
         node.interactive);
  ImGui::SameLine(0.0f, 0.0f);

  // The row area lies under the marker, swatch, label and counts.
  const RowId area = row_id(id, "node_row");
  const auto from = [&] {
    return node.path ? node.path->string() : std::string("This reconstruction came from no file.");
  };
  const bool dirty = app.is_dirty(node);
  const std::string shown_label = (dirty ? "*" : "") + label;
  const RowResponse row = interaction_strip(area, ROW_H, from, shown_label);
  record_rect(tree, area, row.rect);
  // Formatted on the stack: the header is drawn every frame.
  fmt::memory_buffer popup_name;
  fmt::format_to(std::back_inserter(popup_name), "node_menu##{}", id.value);
  popup_name.push_back('\0');
  const char* popup = popup_name.data();
  if (row.clicked) {
    tree.actions.select_recon = id;
    if (row.double_clicked) tree.actions.zoom_to_fit = id;
  }
  if (row.secondary) ImGui::OpenPopup(popup);

  ImDrawList* draw = ImGui::GetWindowDrawList();
  ImVec2 at = ImGui::GetCursorScreenPos();
  if (context.selected) {
    const ImVec2 max(at.x + 3.0f, at.y + ROW_H);
    draw->AddRectFilled(at, max, ImGui::GetColorU32(ImGuiCol_Header), 1.0f);
    record_rect(tree, row_id(id, "node_marker"), {at.x, at.y, 3.0f, ROW_H});
  }
  at.x += 3.0f;
  if (node.tint != nullptr) {
    const ImVec2 min(at.x, at.y + (ROW_H - 8.0f) / 2);
    const auto& rgb = node.tint->rgb;
    draw->AddRectFilled(min, ImVec2(min.x + 8.0f, min.y + 8.0f), IM_COL32(rgb[0], rgb[1], rgb[2], 255), 2.0f);
    record_rect(tree, row_id(id, "node_swatch"), {min.x, min.y, 8.0f, 8.0f});
  }
  // An untinted node's name takes the swatch's place where it would not fit beside it.
  const float right = ImGui::GetWindowContentRegionMax().x + ImGui::GetWindowPos().x;
  const float swatch = 8.0f + 4.0f;
  if (node.tint != nullptr || ImGui::CalcTextSize(shown_label.c_str()).x <= right - at.x - swatch - 5.0f) at.x += swatch;
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy(ImVec2(0.0f, ROW_H));
  ImGui::SameLine(0.0f, 0.0f);
  const float text_y = at.y + (ROW_H - ImGui::GetFontSize()) / 2;
  ImGui::SetCursorScreenPos(ImVec2(at.x, text_y));
  const document::Version& version = shown_version(node);
  const rc::EditedReconstruction& edited = *version.edited;
  const float scale = 0.87f;
  // The three texts and their widths change only with the content; the choice among them follows the
  // width of every frame.
  CountsLine local;
  CountsLine& line = tree.counts_lines != nullptr ? (*tree.counts_lines)[node.id] : local;
  if (line.texts[2].empty() || line.content_serial != version.recon_serial.value ||
      line.font_size != ImGui::GetFontSize()) {
    line = counts_line(edited.point_count(), edited.base().image_count(), edited.base().image_table.cameras.size(),
                       [&](std::string_view t) { return ImGui::CalcTextSize(t.data(), t.data() + t.size()).x * scale; });
    line.content_serial = version.recon_serial.value;
    line.font_size = ImGui::GetFontSize();
  }
  // The counts take the room the whole label leaves. Where the label and "{P} pts" do not both fit, the
  // label gives way by whole words; where not a word of it would be left, the counts give way instead:
  // the row keeps the name of its node, and no count is cut.
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float label_w = ImGui::CalcTextSize(shown_label.c_str()).x;
  const float row_room = right - at.x - 4.0f;
  const std::string& counts = counts_text(line, row_room - label_w - spacing);
  float width = line.widths[static_cast<std::size_t>(&counts - line.texts.data())];
  float label_room = row_room - width - spacing;
  if (label_w > label_room) {
    const std::string head = vyo_explorer::widgets::fit_words(shown_label, std::max(label_room - 1.0f, 0.0f));
    if (head.empty() || vyo_explorer::widgets::only_ellipsis(head)) {
      width = 0.0f;
      label_room = row_room;
    }
  }
  // The selected node's label is strong; the others read a shade weaker.
  const ImVec4 text = ImGui::GetStyleColorVec4(ImGuiCol_Text);
  const vyo_explorer::widgets::LabelStyle label_style{
      .colour = context.selected ? text : ImVec4(text.x * 0.85f, text.y * 0.85f, text.z * 0.85f, text.w),
      .weak = false};
  if (width > 0.0f) {
    vyo_explorer::widgets::fitted_label(shown_label, label_style, label_room);
  } else {
    // The name is never shortened: it breaks between its words beside the toggles, or, where a word of it
    // would not fit there, goes below them with the whole width of the tree.
    if (vyo_explorer::widgets::widest_word(shown_label) > row_room) {
      ImGui::NewLine();
      ImGui::SetCursorScreenPos(ImVec2(row_left, ImGui::GetCursorScreenPos().y));
    }
    vyo_explorer::widgets::wrapped_label(shown_label, label_style);
    if (ImGui::BeginPopup(popup)) {
      node_context_menu(node, tree);
      ImGui::EndPopup();
    }
    return;
  }
  ImGui::SameLine();
  const float left = ImGui::GetCursorScreenPos().x;
  ImGui::SetWindowFontScale(scale);
  // Placed by its width in the scaled font itself, which rounds its size.
  const float drawn = ImGui::CalcTextSize(counts.c_str()).x;
  ImGui::SetCursorScreenPos(ImVec2(std::max(left, right - std::max(width, drawn) - 2.0f), text_y + 1.0f));
  vyo_explorer::widgets::label(counts, {.weak = true});
  ImGui::SetWindowFontScale(1.0f);

  if (ImGui::BeginPopup(popup)) {
    node_context_menu(node, tree);
    ImGui::EndPopup();
  }
}

void show_node(state::AppState& app, SceneNode& node, const NodeRowContext& context, TreeOutput& tree) {
  const RowId open_id = row_id(node.id, "node_open");
  const float top = ImGui::GetCursorScreenPos().y;
  bool open = false;
  without_spacing([&] { open = collapse_arrow(open_id, true); });
  ImGui::SameLine(0.0f, 0.0f);
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top));
  show_node_header(app, node, context, tree);
  if (!open) return;
  ImGui::Indent();
  show_camera_intrinsics_group(node, context, tree);
  show_camera_images_group(node, context, tree);
  show_points_group(node, context, tree);
  show_bench_stage_group(node, tree, orvane_core::bench::StageKind::Track, "bench_points");
  show_bench_stage_group(node, tree, orvane_core::bench::StageKind::Cluster, "bench_clusters");
  if (carries_patches(node.recon())) show_patches_row(node, tree);
  show_index_files_group(node, tree);
  ImGui::Unindent();
}

TreeActions SceneGraphPanel::show(state::AppState& app) {
  // 1. The free rectangle before anything is drawn.
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 max(min.x + avail.x, min.y + avail.y);

  TreeOutput tree;
  tree.rects = &rects;
  tree.camera_counts = &camera_counts;
  tree.counts_lines = &counts_lines;
  tree.align_source = &align_source;
  tree.align_fit = &align_fit;
  tree.action_log = &app.action_log;
  tree.focused_bench_item = app.focused_item;
  tree.image_menu_of = [&app](ReconId id) { return app.image_menu(id); };
  // 2. The busy pair, only while an operation runs.
  if (app.background_task) {
    tree.busy_recon = app.background_task->target;
    tree.busy_text = app.background_task->busy_sentence();
  }
  // 3. Index files re-checked for every node, in node order.
  std::vector<ReconId> ids;
  ids.reserve(app.nodes.size());
  for (const SceneNode& node : app.nodes) ids.push_back(node.id);
  for (ReconId id : ids) app.refresh_index_files(id);
  // 4. The frame's per-node records.
  for (const SceneNode& node : app.nodes) {
    tree.index_files.emplace(node.id, index_files_rows(app, node));
    tree.align_targets.push_back(
        AlignTarget{node.label, node.id,
                    std::holds_alternative<rc::SiftFiles>(node.recon().point_set.observation_source)});
  }
  // 5. A fresh frame; counts of nodes no longer loaded go.
  rects.clear();
  std::erase_if(camera_counts, [&](const auto& entry) { return app.node(entry.first) == nullptr; });
  std::erase_if(counts_lines, [&](const auto& entry) { return app.node(entry.first) == nullptr; });
  // 6. Whether the pointer is over the panel.
  const ImVec2 pointer = ImGui::GetIO().MousePos;
  if (ImGui::IsMousePosValid(&pointer)) {
    tree.actions.pointer_over_panel =
        pointer.x >= min.x && pointer.x <= max.x && pointer.y >= min.y && pointer.y <= max.y;
  }
  // 7. The MCP row.
  if (app.mcp_port) {
    show_mcp_header(*app.mcp_port, app.mcp_calls);
    ImGui::Separator();
  }
  // 8. Nothing loaded.
  if (app.nodes.empty()) {
    centred_label("No reconstruction loaded");
    last_selected_image.reset();
    TreeActions none;
    none.pointer_over_panel = tree.actions.pointer_over_panel;
    return none;
  }
  // 9. The selection moved since the last frame.
  const bool selection_changed = app.selected_image != last_selected_image;
  last_selected_image = app.selected_image;
  // 10. The nodes.
  if (ImGui::BeginChild("scene_graph_tree", ImVec2(0.0f, 0.0f), false)) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 1.0f));
    // A narrow tree indents its levels less, so that its rows keep room for their names.
    const float indent = ImGui::GetStyle().IndentSpacing;
    ImGui::PushStyleVar(ImGuiStyleVar_IndentSpacing, ImGui::GetContentRegionAvail().x < 200.0f ? indent / 2 : indent);
    for (SceneNode& node : app.nodes) {
      NodeRowContext context;
      context.selected_image = app.selected_image;
      context.selected_camera = app.selected_camera;
      context.selected_point = app.selected_point;
      context.hovered_image = app.hovered_image;
      context.hovered_point = app.hovered_point;
      context.selected = app.selected_recon == node.id;
      context.soloed = app.solo == node.id;
      context.drawn = node.visible && (!app.solo || *app.solo == node.id);
      context.selection_changed = selection_changed;
      ImGui::PushID(int(node.id.value));
      show_node(app, node, context, tree);
      ImGui::PopID();
    }
    ImGui::PopStyleVar(2);
  }
  ImGui::EndChild();
  // 11. The bench item to edit stays until the shell takes it.
  if (tree.actions.edit_bench_item) edit_bench_item = tree.actions.edit_bench_item;
  return tree.actions;
}

}  // namespace vyo_explorer::scene_graph
