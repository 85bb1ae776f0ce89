/*
 * Draws the tree's group for a node's two index files: a header that sums up both and, while the
 * group is open, one row for each. The state comes ready-made from the node's entry in
 * tree.index_files, and without an entry nothing is drawn. Menu choices are left as requests in
 * tree.actions instead of being carried out here. The header's menu and the row menus share their
 * build and close entries, and the rows add one for opening a file.
 */
#include "vyo_explorer/scene_graph/index_files.hpp"

#include "vyo_explorer/widgets/fitted.hpp"
#include <fmt/format.h>
#include <imgui.h>

#include "vyo_explorer/cluster_patches/cluster_patches.hpp"
#include "vyo_explorer/scene_graph/node_menu.hpp"
#include "vyo_explorer/sift_index/sift_index.hpp"

namespace vyo_explorer::scene_graph {

namespace {

constexpr float INDEX_ROW_H = 18.0f;

// The return after the switch answers for a value outside the three enumerators.
const char* state_word(IndexFileState s) {
  switch (s) {
    case IndexFileState::None: return "none";
    case IndexFileState::Current: return "current";
    case IndexFileState::Stale: return "stale";
  }
  return "none";
}

}  // namespace

// An empty result passes through transform untouched, so a node without a path gives nothing
// rather than an empty string.
std::optional<std::string> default_sift_index_path(const SceneNode& node) {
  return sift_index::index_path(node).transform([](const std::filesystem::path& p) { return p.string(); });
}

std::optional<std::string> default_cluster_patches_path(const SceneNode& node) {
  return cluster_patches::cluster_patches_path(node).transform([](const std::filesystem::path& p) { return p.string(); });
}

// The row id keys the recorded rectangle, the popup and the labels, so it must differ between
// rows. `menu` runs only in frames where this row's popup is open, and has finished by the time
// the function returns.
void index_files_row(RowId id, std::string_view title, std::string_view status, IndexFileState level,
                     const std::function<std::string()>& hover, TreeOutput& tree,
                     const std::function<void()>& menu) {
  const RowResponse r = interaction_strip(id, INDEX_ROW_H, hover, title);
  record_rect(tree, id, r.rect);
  fmt::memory_buffer popup_name;
  fmt::format_to(std::back_inserter(popup_name), "index_row_menu##{}", id);
  // format_to writes no terminator, and ImGui reads the name as a C string.
  popup_name.push_back('\0');
  if (r.secondary) ImGui::OpenPopup(popup_name.data());
  if (ImGui::BeginPopup(popup_name.data())) {
    menu();
    ImGui::EndPopup();
  }
  // Two rows may read the same status ("none"): each row's labels are listed under ids of its own.
  ImGui::PushID(int(id));
  ImGui::AlignTextToFramePadding();
  vyo_explorer::widgets::wrapped_label(title);
  ImGui::SameLine();
  status_text(status, level);
  ImGui::PopID();
}

void show_index_files_group(const SceneNode& node, TreeOutput& tree) {
  const auto found = tree.index_files.find(node.id);
  if (found == tree.index_files.end()) return;
  const IndexFilesRows& rows = found->second;
  const ReconId recon = node.id;

  bool open = false;
  without_spacing([&] { open = collapse_arrow(row_id(recon, "index_files"), true); });
  ImGui::SameLine(0.0f, 0.0f);
  // Counts 0, 1 or 2. While a build runs the text says so instead of giving the count, but the
  // level below is still taken from the two states.
  const int current = int(rows.sift_row.state == IndexFileState::Current) +
                      int(rows.cluster_row.state == IndexFileState::Current);
  fmt::memory_buffer status_buffer;
  if (rows.building) fmt::format_to(std::back_inserter(status_buffer), "building...");
  else fmt::format_to(std::back_inserter(status_buffer), "{} of 2 current", current);
  // A view into status_buffer, which therefore has to live until the status is drawn.
  const std::string_view status(status_buffer.data(), status_buffer.size());
  // One stale file outweighs a current one: current plus stale reads "1 of 2 current" at the Stale
  // level, while current plus none reads the same at the Current level.
  const IndexFileState level =
      (rows.sift_row.state == IndexFileState::Stale || rows.cluster_row.state == IndexFileState::Stale)
          ? IndexFileState::Stale
      : current > 0 ? IndexFileState::Current
                    : IndexFileState::None;
  // Hover texts are made only when someone can read them.
  const auto hover = [&] {
    return fmt::format("The files a bench search reads, beside the .zuvo.\nSIFT index: {}\nCluster patches: {}",
                       state_word(rows.sift_row.state), state_word(rows.cluster_row.state));
  };
  // An 18 by 18 square between the arrow and the strip; it is a separate item, so it needs the
  // tooltip set for itself.
  ImGui::Dummy(ImVec2(INDEX_ROW_H, INDEX_ROW_H));
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", hover().c_str());
  ImGui::SameLine(0.0f, 0.0f);
  const RowId strip = row_id(recon, "index_files_header");
  const RowResponse hr = interaction_strip(strip, INDEX_ROW_H, hover, "Index Files");
  record_rect(tree, strip, hr.rect);
  if (hr.secondary) ImGui::OpenPopup("index_files_menu");
  if (ImGui::BeginPopup("index_files_menu")) {
    show_build_index_files_entry(recon, rows, tree);
    show_close_index_files_entry(recon, rows, tree);
    ImGui::EndPopup();
  }
  ImGui::AlignTextToFramePadding();
  // A narrow tree breaks the title between its words rather than cutting one at the edge.
  vyo_explorer::widgets::wrapped_label("Index Files");
  ImGui::SameLine();
  status_text(status, level);
  // The header, its menu and its status come before this return, so they stay usable while the
  // group is closed.
  if (!open) return;

  ImGui::Indent();
  // Draws one file's row. `role` names the row and `open_role` its Open entry, so both need to be
  // distinct for each file; `sift` picks which of the two open requests a click fills. Capturing
  // locals by reference works for the menu because it is called within index_files_row.
  const auto row = [&](const IndexFileRow& file, const char* role, const char* open_role, const char* open_hover,
                       bool sift) {
    index_files_row(row_id(recon, role), file.title, file.status(rows.building), file.state, [&] { return file.hover(); }, tree, [&] {
      show_build_index_files_entry(recon, rows, tree);
      if (show_open_entry(recon, open_role, open_hover, tree)) {
        if (sift) tree.actions.open_sift_index = recon;
        else tree.actions.open_cluster_patches = recon;
      }
      show_close_index_files_entry(recon, rows, tree);
    });
  };
  row(rows.sift_row, "sift_index", "open_sift_index",
      "Search a .kdf of your own choosing. One that is not over this reconstruction's images opens all the same, "
      "and the row says why it will not do.",
      true);
  row(rows.cluster_row, "cluster_patches", "open_cluster_patches",
      "Open a cluster-patches .matches of your own choosing. One that is not over this reconstruction's images, or "
      "not made from its SIFT index, opens all the same, and the row says why it will not do.",
      false);
  ImGui::Unindent();
}

}  // namespace vyo_explorer::scene_graph
