/*
 * Builds a reconstruction's context menu and the index file entries that the tree's index rows
 * share. Most entries go through standard_entry, where a refusal text both disables the entry and
 * explains why. A click usually leaves a request in tree.actions for other code to carry out. The
 * exceptions are the align radios, which write their choice through pointers held by the tree, and
 * the tint, which is set on the node at once.
 */
#include "vyo_explorer/scene_graph/node_menu.hpp"

#include <imgui.h>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "vyo_explorer/state/bundle_adjust_prompt.hpp"
#include "vyo_explorer/state/edits.hpp"

namespace vyo_explorer::scene_graph {

namespace {

constexpr const char* POINTS_NEED_SIFT =
    "Point correspondences are matched by feature index, so both reconstructions need `sift_files` observations. "
    "One of these carries embedded patches instead.";

// A menu button enabled when `refusal` is empty; disabled, the refusal is its hover. True on a click,
// which also closes the menu.
bool standard_entry(ReconId recon, const char* label, const std::optional<std::string>& refusal,
                    std::string_view hover, std::string_view role, TreeOutput& tree) {
  // A refusal replaces the usual hover text instead of being added to it.
  const std::string shown = refusal ? *refusal : std::string(hover);
  const vyo_explorer::widgets::Response r =
      vyo_explorer::widgets::menu_item(label, {}, false, {.hover = shown, .enabled = !refusal.has_value()});
  // An empty role means the entry's rectangle is not recorded. Otherwise it has to be read here,
  // directly after the item, because ImGui answers for the last item submitted.
  if (!role.empty()) {
    const ImVec2 mn = ImGui::GetItemRectMin(), sz = ImGui::GetItemRectSize();
    record_rect(tree, row_id(recon, role), {mn.x, mn.y, sz.x, sz.y});
  }
  if (r.clicked) ImGui::CloseCurrentPopup();
  return r.clicked;
}

// Call it straight after the widget it is meant for; any item drawn in between would have its
// rectangle recorded under this role instead.
void record_last(TreeOutput& tree, ReconId recon, std::string_view role) {
  const ImVec2 mn = ImGui::GetItemRectMin(), sz = ImGui::GetItemRectSize();
  record_rect(tree, row_id(recon, role), {mn.x, mn.y, sz.x, sz.y});
}

// A radio button that can be disabled and still explain itself. ImGui reports no hover on a
// disabled item unless AllowWhenDisabled is passed, and the disabled state is the very case where
// the reason is wanted.
bool radio(const char* label, bool active, bool enabled, std::string_view hover) {
  if (!enabled) ImGui::BeginDisabled(true);
  const bool clicked = ImGui::RadioButton(label, active);
  if (!enabled) ImGui::EndDisabled();
  if (!hover.empty() && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::BeginTooltip();
    // The wrap width follows the font: a size of 13 gives lines of at most 390.
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
    // The end pointer is passed because a string_view need not be terminated.
    ImGui::TextUnformatted(hover.data(), hover.data() + hover.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
  return clicked && enabled;
}

// Looks at which alternative the observation source holds, not at whether any .sift file can be
// read.
bool sift_files(const SceneNode& node) {
  return std::holds_alternative<orvane_core::reconstruction::SiftFiles>(node.recon().point_set.observation_source);
}

}  // namespace

// Being busy comes first, so a busy node that also has no transform reports the work in progress.
// Reset and Bake share this answer.
std::optional<std::string> transform_refusal(const SceneNode& node, const std::optional<std::string>& busy) {
  if (busy) return busy;
  if (!node.has_transform()) return std::string("This reconstruction is already in its own frame");
  return std::nullopt;
}

// Only reports the click; the caller decides which open request it stands for, as the same entry
// serves both index files.
bool show_open_entry(ReconId recon, std::string_view role, std::string_view hover, TreeOutput& tree) {
  return standard_entry(recon, "Open...", tree.busy_for(recon), hover, role, tree);
}

// Label and refusal both come from `rows`; unlike the open and close entries, this one does not
// ask tree.busy_for itself.
void show_build_index_files_entry(ReconId recon, const IndexFilesRows& rows, TreeOutput& tree) {
  if (standard_entry(recon, rows.build_label.c_str(), rows.build_refusal,
                     "Index every .sift file of this reconstruction into a SIFT index, cluster its features and refine "
                     "the clusters into patches, and write both files beside its .zuvo. What a bench search reads. A "
                     "current SIFT index is kept when only the cluster patches are missing or out of date. Runs on a "
                     "worker thread.",
                     "build_index_files", tree)) {
    tree.actions.build_index_files = recon;
  }
}

void show_close_index_files_entry(ReconId recon, const IndexFilesRows& rows, TreeOutput& tree) {
  // The rows' own reason wins over the busy text when both are present.
  const std::optional<std::string> refusal = rows.close_refusal ? rows.close_refusal : tree.busy_for(recon);
  if (standard_entry(recon, "Close Index Files", refusal,
                     "Let go of the open index files, leaving the files where they are.", "close_index_files", tree)) {
    tree.actions.close_index_files = recon;
  }
}

// Offers the other reconstructions as targets. The radios only set the source and the fit;
// clicking a target is what sends the request. Both settings lie behind tree.align_source and
// tree.align_fit, which must point at something whenever there is a target, and they outlast the
// menu being closed.
void show_align_menu(const SceneNode& node, TreeOutput& tree) {
  // Holds pointers into tree.align_targets, so that list must not change while the menu is drawn.
  std::vector<const AlignTarget*> targets;
  for (const AlignTarget& t : tree.align_targets) {
    if (t.id != node.id) targets.push_back(&t);
  }
  if (targets.empty()) {
    (void)vyo_explorer::widgets::menu_item("Align to", {}, false,
                                  {.hover = "Load a second reconstruction to align this one to it", .enabled = false});
    return;
  }
  const bool node_sift = sift_files(node);
  bool any_target_sift = false;
  for (const AlignTarget* t : targets) any_target_sift = any_target_sift || t->sift_files;
  // One suitable target is enough to offer Points; targets that do not suit are disabled one by
  // one further down.
  const bool points_possible = node_sift && any_target_sift;
  std::uint8_t& source = *tree.align_source;
  std::uint8_t& fit = *tree.align_fit;

  const bool open = ImGui::BeginMenu("Align to");
  record_last(tree, node.id, "align_menu");
  // EndMenu may only follow a BeginMenu that returned true. The entry itself has been recorded by
  // now, so its rectangle is known while the submenu is closed.
  if (!open) return;
  ImGui::SetWindowFontScale(0.87f);
  ImGui::TextDisabled("Correspondences");
  ImGui::SetWindowFontScale(1.0f);
  if (radio("Camera Poses", source == 0, true, {})) source = 0;
  record_last(tree, node.id, "align_source_poses");
  if (radio("Points", source == 1, points_possible, points_possible ? "" : POINTS_NEED_SIFT)) source = 1;
  record_last(tree, node.id, "align_source_points");
  ImGui::Separator();
  ImGui::SetWindowFontScale(0.87f);
  ImGui::TextDisabled("Fit");
  ImGui::SetWindowFontScale(1.0f);
  // The numbers run against the order on screen here: the upper button is 1 and the lower 0, while
  // in the source pair the upper one is 0.
  if (radio("Similarity", fit == 1, true, {})) fit = 1;
  record_last(tree, node.id, "align_fit_similarity");
  if (radio("Rigid", fit == 0, true, {})) fit = 0;
  record_last(tree, node.id, "align_fit_rigid");
  ImGui::Separator();
  for (const AlignTarget* t : targets) {
    // With Points chosen, both sides need sift_files: for a node that has them, a target with them
    // is enabled and one with embedded patches is not. The choice belongs to the tree, not the
    // node, so Points may still be set when a node without them opens the menu; its targets then
    // stay disabled until Camera Poses is picked.
    const bool enabled = source == 0 || (node_sift && t->sift_files);
    // Keeps the buttons apart for ImGui when two targets have the same label.
    ImGui::PushID(int(t->id.value));
    const vyo_explorer::widgets::Response r = vyo_explorer::widgets::button(
        t->label, {.hover = enabled ? "" : POINTS_NEED_SIFT, .enabled = enabled});
    record_last(tree, node.id, "align_to_" + t->label);
    if (r.clicked) {
      // The source byte 2 would mean no choice; the radios only ever hold 0 or 1.
      if (source != 2) tree.actions.align = TreeActions::Align{node.id, t->id, source, fit};
      ImGui::CloseCurrentPopup();
    }
    ImGui::PopID();
  }
  ImGui::EndMenu();
}

// Changes the node directly, which is why it is not const here, and logs the change. A null tint
// stands for the original colours.
void show_tint_menu(SceneNode& node, TreeOutput& tree) {
  const bool open = ImGui::BeginMenu("Tint");
  record_last(tree, node.id, "tint_menu");
  if (!open) return;
  const auto choose = [&](const scene::TintColor* tint) {
    // Picking the tint already in use leaves no line in the log.
    if (node.tint == tint) return;
    node.tint = tint;
    // The log is optional; without one the tint still changes.
    if (tree.action_log != nullptr) {
      action_log::ActionLog& log = *tree.action_log;
      log.write(log.clock().wall(), action_log::Kind::Scene, std::nullopt, false,
                "Tint of " + node.label + ": " + std::string(tint ? tint->name : "None"),
                action_log::Work::just_now(log.clock().now()));
    }
  };
  if (ImGui::RadioButton("Original", node.tint == nullptr)) choose(nullptr);
  record_last(tree, node.id, "tint_original");
  ImGui::Separator();
  // The reference matters: node.tint keeps the address of the palette entry, and the active button
  // is found by comparing addresses. A copy would never match and would leave the node with a
  // dangling pointer.
  for (const scene::TintColor& entry : scene::TINT_PALETTE) {
    const std::string name(entry.name);
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(entry.rgb[0], entry.rgb[1], entry.rgb[2], 255));
    const bool clicked = ImGui::RadioButton(name.c_str(), node.tint == &entry);
    ImGui::PopStyleColor();
    record_last(tree, node.id, "tint_" + name);
    if (clicked) choose(&entry);
  }
  ImGui::EndMenu();
}

// Expects an open popup around it, since a chosen entry closes the current one. The busy text is
// fetched once and handed to the refusals that depend on it, so they agree within a frame.
void node_context_menu(SceneNode& node, TreeOutput& tree) {
  const ReconId id = node.id;
  const std::optional<std::string> busy = tree.busy_for(id);
  if (standard_entry(id, "Select", std::nullopt, {}, {}, tree)) tree.actions.select_recon = id;
  if (standard_entry(id, "Zoom to Fit", std::nullopt, {}, {}, tree)) tree.actions.zoom_to_fit = id;
  ImGui::Separator();
  show_align_menu(node, tree);
  const std::optional<std::string> transform = transform_refusal(node, busy);
  if (standard_entry(id, "Reset Transform", transform,
                     "Draw this reconstruction in its own frame again. Undo (Ctrl+Z) puts the transform back.",
                     "reset_transform", tree)) {
    tree.actions.reset_transform = id;
  }
  if (standard_entry(id, "Bake Transform", transform,
                     "Write the transform this reconstruction is drawn under into its points and poses, and return it "
                     "to its own frame, as one version. The picture does not move; a save then carries the new frame. "
                     "Undo (Ctrl+Z) puts both back.",
                     "bake_transform", tree)) {
    tree.actions.bake_transform = id;
  }
  ImGui::Separator();
  show_tint_menu(node, tree);
  ImGui::Separator();
  // The prompt's own refusal, judged on the edited reconstruction, is asked for only when the node
  // is not busy.
  const std::optional<std::string> adjust = busy ? busy : state::bundle_adjust_prompt::refusal(node.edited());
  if (standard_entry(id, "Bundle Adjust...", adjust,
                     "Refine every pose and point of this reconstruction against its observations, as one version. "
                     "Asks first whether the focal lengths are released. Runs on a worker thread and can be cancelled; "
                     "Undo (Ctrl+Z) puts the geometry back.",
                     "bundle_adjust", tree)) {
    tree.actions.open_bundle_adjust = id;
  }
  // Here and in the two entries built the same way below, the busy text goes into the refusal
  // function instead of being tested first.
  if (standard_entry(id, "Retriangulate All Points", state::edits::retriangulate_refusal(node, busy),
                     "Re-solve every point from its own observations at these poses and these lenses, as one version. "
                     "Moves no camera. Runs on a worker thread and can be cancelled; Undo (Ctrl+Z) puts the geometry "
                     "back.",
                     "retriangulate_all_points", tree)) {
    tree.actions.retriangulate_all_points = id;
  }
  if (standard_entry(id, "Prune Covered Observations", state::edits::prune_covered_refusal(node, busy),
                     "Retire every observation a finer tracked one covers in the same image, and drop the points left "
                     "with fewer than two, as one version. Moves nothing and re-solves nothing. Pinned points are "
                     "spared. Runs on a worker thread and can be cancelled; Undo (Ctrl+Z) puts the observations back.",
                     "prune_covered_observations", tree)) {
    tree.actions.prune_covered_observations = id;
  }
  // The build entry appears only for a node that has index rows, the same condition under which
  // its Index Files group is drawn.
  if (const auto rows = tree.index_files.find(id); rows != tree.index_files.end()) {
    show_build_index_files_entry(id, rows->second, tree);
  }
  if (standard_entry(id, "Convert to Embedded Patches", state::edits::convert_refusal(node, busy),
                     "Give every point a patch frame from its mean viewing direction and carry each observation's .sift "
                     "keypoint inline, as one version. Runs on a worker thread, and reads the workspace's .sift files. "
                     "Undo (Ctrl+Z) puts the sift_files version back.",
                     "to_embedded_patches", tree)) {
    tree.actions.convert_to_embedded_patches = id;
  }
  ImGui::Separator();
  // Like Select and Zoom to Fit, it has no refusal and no role: it stays enabled while the node is
  // busy, and its rectangle is not recorded.
  if (standard_entry(id, "Close", std::nullopt, {}, {}, tree)) tree.actions.close_recon = id;
}

}  // namespace vyo_explorer::scene_graph
