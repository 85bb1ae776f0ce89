#include "vyo_explorer/mcp/resolve.hpp"

#include <fmt/format.h>

#include "vyo_explorer/document/point_ids.hpp"
#include "vyo_explorer/mcp/tools/args.hpp"

namespace vyo_explorer::mcp {

namespace {

constexpr std::string_view GONE = "That reconstruction is no longer loaded.";

const scene::SceneNode* loaded(const state::AppState& app, std::uint32_t node) {
  return app.node(scene::ReconId{node});
}

// Whether point ids with this hash were minted for the node: by its base or by one of its edits.
bool holds(const scene::SceneNode& n, std::string_view hash) {
  if (point_ids::holds_hash(n.history, hash)) return true;
  const auto base = point_ids::full_base_hash(n.edited());
  return base && base->starts_with(hash);
}

}  // namespace

std::string loaded_list(const state::AppState& app) {
  std::string out;
  for (const scene::SceneNode& n : app.nodes) {
    if (!out.empty()) out += ", ";
    out += tools::literal(n.label);
  }
  return out;
}

std::expected<std::uint32_t, ToolError> resolve_reconstruction(const state::AppState& app,
                                                               const std::optional<std::string>& label) {
  if (label) {
    for (const scene::SceneNode& n : app.nodes) {
      if (n.label == *label) return n.id.value;
    }
    const std::string list =
        app.nodes.empty() ? std::string(" — nothing is loaded.") : " — loaded: " + loaded_list(app) + ".";
    return std::unexpected(
        ToolError(fmt::format("No loaded reconstruction is labelled {}{}", tools::literal(*label), list)));
  }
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
    if (by_index->index < images.size()) return std::pair{node, static_cast<std::uint32_t>(by_index->index)};
    return std::unexpected(ToolError(fmt::format("{} has {} camera images — index {} is out of range.", n->label,
                                                 images.size(), by_index->index)));
  }
  const std::string& name = std::get<camera_image_sel::Name>(sel).name;
  for (std::size_t i = 0; i < images.size(); ++i) {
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
  if (camera < count) return std::pair{node, static_cast<std::uint32_t>(camera)};
  return std::unexpected(ToolError(
      fmt::format("{} has {} camera intrinsics records — index {} is out of range.", n->label, count, camera)));
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, ToolError> resolve_point_in(const state::AppState& app,
                                                                                   std::uint32_t node,
                                                                                   const PointQuery& query) {
  const scene::SceneNode* n = loaded(app, node);
  if (n == nullptr) return std::unexpected(ToolError(GONE));
  std::size_t index = 0;
  const scene::SceneNode* owner = n;
  if (const auto* bare = std::get_if<point_query::Index>(&query)) {
    index = bare->index;
  } else {
    const auto& q = std::get<point_query::Qualified>(query);
    index = q.index;
    owner = nullptr;
    // The node asked for wins when several histories hold the hash.
    if (holds(*n, q.hash)) {
      owner = n;
    } else {
      for (const scene::SceneNode& other : app.nodes) {
        if (holds(other, q.hash)) {
          owner = &other;
          break;
        }
      }
    }
    if (owner == nullptr) {
      return std::unexpected(ToolError(fmt::format(
          "No loaded reconstruction holds point pt3d_{}_{} — get_point and the Scene panel give current ids.",
          q.hash, q.index)));
    }
  }
  const std::size_t count = owner->recon().point_count();
  if (index >= count) {
    return std::unexpected(
        ToolError(fmt::format("{} has {} points — index {} is out of range.", owner->label, count, index)));
  }
  if (owner != n) {
    return std::unexpected(
        ToolError(fmt::format("That point id belongs to {}, not to {}.", owner->label, n->label)));
  }
  return std::pair{node, static_cast<std::uint32_t>(index)};
}

}  // namespace vyo_explorer::mcp
