/*
 * Looks up labels, indices and point ids from tool calls in the current AppState and returns plain
 * 32-bit numbers, or a ToolError whose sentence says what was wrong. A call is first tied to a
 * node by resolve_reconstruction, and the camera and point_in resolvers then take that node number
 * and look it up afresh. Point queries are translated and handed to goto_point, so both point
 * resolvers share one search and differ in which node they give as the selection.
 */
#include "vyo_explorer/mcp/resolve.hpp"

#include <fmt/format.h>

#include "vyo_explorer/document/point_ids.hpp"
#include "vyo_explorer/mcp/tools/args.hpp"
#include "vyo_explorer/document/point_query.hpp"

namespace vyo_explorer::mcp {

namespace {

// A node number can outlive its node, so the resolvers that take one answer with this when the
// lookup finds nothing.
constexpr std::string_view GONE = "That reconstruction is no longer loaded.";

const scene::SceneNode* loaded(const state::AppState& app, std::uint32_t node) {
  return app.node(scene::ReconId{node});
}

}  // namespace

std::string loaded_list(const state::AppState& app) {
  std::string out;
  for (const scene::SceneNode& n : app.nodes) {
    // The separator goes in front of each label but the first. The quotes around a label keep out
    // non-empty even after an empty label, and an empty scene gives an empty string.
    if (!out.empty()) out += ", ";
    out += tools::literal(n.label);
  }
  return out;
}

std::expected<std::uint32_t, ToolError> resolve_reconstruction(const state::AppState& app,
                                                               const std::optional<std::string>& label) {
  if (label) {
    for (const scene::SceneNode& n : app.nodes) {
      // When two nodes carry the same label, the first in scene order wins.
      if (n.label == *label) return n.id.value;
    }
    // Both branches bring their own full stop, so the format string below has none. With only "a"
    // loaded, asking for "b" ends in: labelled "b" — loaded: "a".
    const std::string list =
        app.nodes.empty() ? std::string(" — nothing is loaded.") : " — loaded: " + loaded_list(app) + ".";
    return std::unexpected(
        ToolError(fmt::format("No loaded reconstruction is labelled {}{}", tools::literal(*label), list)));
  }
  // The selection may name a node that is no longer loaded; the lookup makes that count as no
  // selection.
  if (app.selected_recon && app.node(*app.selected_recon) != nullptr) return app.selected_recon->value;
  return std::unexpected(
      ToolError("No reconstruction is selected — name one with reconstruction_label, or open a file first."));
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, ToolError> resolve_camera_image(const state::AppState& app,
                                                                                       std::uint32_t node,
                                                                                       const CameraImageSel& sel) {
  const scene::SceneNode* n = loaded(app, node);
  if (n == nullptr) return std::unexpected(ToolError(GONE));
  const auto& images = n->recon().image_table.images;
  if (const auto* by_index = std::get_if<camera_image_sel::Index>(&sel)) {
    // With 3 images, index 2 is the last one accepted; an empty table refuses index 0 too.
    if (by_index->index < images.size()) return std::pair{node, static_cast<std::uint32_t>(by_index->index)};
    return std::unexpected(ToolError(fmt::format("{} has {} camera images — index {} is out of range.", n->label,
                                                 images.size(), by_index->index)));
  }
  const std::string& name = std::get<camera_image_sel::Name>(sel).name;
  for (std::size_t i = 0; i < images.size(); ++i) {
    // The first image with exactly this name wins, and its position in the table is the number
    // returned.
    if (images[i].name == name) return std::pair{node, static_cast<std::uint32_t>(i)};
  }
  return std::unexpected(ToolError(fmt::format(
      "{} has no camera image named {} — names are .zuvo relative paths, as in \"images/IMG_0042.jpg\"; "
      "list_camera_images reports them.",
      n->label, tools::literal(name))));
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, ToolError> resolve_camera_intrinsics(
    const state::AppState& app, std::uint32_t node, std::size_t camera) {
  const scene::SceneNode* n = loaded(app, node);
  if (n == nullptr) return std::unexpected(ToolError(GONE));
  const std::size_t count = n->recon().image_table.cameras.size();
  // Compared as size_t before narrowing, so an index of 4294967296 is refused where the cast alone
  // would turn it into 0.
  if (camera < count) return std::pair{node, static_cast<std::uint32_t>(camera)};
  return std::unexpected(ToolError(
      fmt::format("{} has {} camera intrinsics records — index {} is out of range.", n->label, count, camera)));
}

goto_point::PointQuery as_goto_query(const PointQuery& query) {
  // A bare index names no reconstruction, so the one passed as the selection decides whose point
  // it is; a qualified query carries a hash to search by.
  if (const auto* bare = std::get_if<point_query::Index>(&query)) return goto_point::IndexQuery{bare->index};
  const auto& q = std::get<point_query::Qualified>(query);
  return goto_point::IdQuery{q.hash, q.index};
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, ToolError> resolve_point(const state::AppState& app,
                                                                                const PointQuery& query) {
  const auto found = goto_point::resolve_point_query(app.nodes, app.selected_recon, as_goto_query(query));
  // The search words its own refusal, which is passed on unchanged.
  if (!found) return std::unexpected(ToolError(found.error()));
  return std::pair{found->first.value, found->second};
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, ToolError> resolve_point_in(const state::AppState& app,
                                                                                   std::uint32_t node,
                                                                                   const PointQuery& query) {
  const scene::SceneNode* n = loaded(app, node);
  if (n == nullptr) return std::unexpected(ToolError(GONE));
  // The named node stands in for the selection: a bare index is its own, and it wins a shared hash.
  const auto found = goto_point::resolve_point_query(app.nodes, n->id, as_goto_query(query));
  if (!found) return std::unexpected(ToolError(found.error()));
  // The search covers the whole scene, so a qualified id can match another node. Returning its
  // index paired with this node would point at an unrelated point.
  if (found->first != n->id) {
    return std::unexpected(
        ToolError(fmt::format("That point id belongs to {}, not to {}.", app.node(found->first)->label, n->label)));
  }
  return std::pair{node, found->second};
}

}  // namespace vyo_explorer::mcp
