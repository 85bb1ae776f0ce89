/*
 * Opens, closes and builds the two index files of a reconstruction, the SIFT index and the cluster
 * patches, and renders both as one status block. Each tool resolves its label to a node, lets the
 * app state do the work, and then answers from the slots as they stand, so a reply shows the
 * result and not the request. Opening and closing answer at once. A build may instead return a
 * pending reply that completes later.
 */
#include "vyo_explorer/mcp/bench/index_files.hpp"

#include "vyo_explorer/cluster_patches/cluster_patches.hpp"
#include "vyo_explorer/mcp/edit_reply.hpp"
#include "vyo_explorer/mcp/resolve.hpp"
#include "vyo_explorer/sift_index/sift_index.hpp"
#include "orvane_core/features/kdforest/lazy_kdforest.hpp"

namespace vyo_explorer::mcp::bench {

namespace {

Json path_or_null(const std::optional<std::filesystem::path>& path) {
  return path ? Json(path->string()) : Json(nullptr);
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Staleness counts only for an open file: (false, true) still gives "none", while (true, true)
// gives "stale" and (true, false) "current".
const char* state_word(bool open, bool stale) { return !open ? "none" : stale ? "stale" : "current"; }

// The status block and the node's label; an empty label once the node is gone.
Json answer(const state::AppState& app, scene::ReconId recon) {
  Json out = Json::object();
  insert(out, "index_files", index_files(app, recon));
  const scene::SceneNode* n = app.node(recon);
  insert(out, "reconstruction_label", Json(n != nullptr ? n->label : std::string()));
  return out;
}

// An absent argument stays nullopt while an empty string becomes an empty path, so the app can
// tell the two apart.
std::optional<std::filesystem::path> given(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

}  // namespace

Json index_files(const state::AppState& app, scene::ReconId recon) {
  const scene::SceneNode* n = app.node(recon);
  Json sift = Json::object();
  {
    // A slot can be absent from the map or present but empty. Both leave the pointer null, which
    // the fields below read as not open.
    const auto slot = app.sift_indexes.find(recon);
    const state::SiftIndex* open = slot != app.sift_indexes.end() && slot->second ? &*slot->second : nullptr;
    const bool stale = open != nullptr && open->stale_reason.has_value();
    // An index can be open without a forest. Its descriptor count is then null, though images,
    // path and state are still given.
    insert(sift, "descriptors",
           open != nullptr && open->forest ? Json(std::uint64_t{open->forest->feature_count()}) : Json(nullptr));
    insert(sift, "images", open != nullptr ? Json(std::uint64_t{open->corpus_image_count}) : Json(nullptr));
    // With nothing open this is the node's default path, so a path beside the state "none" does
    // not mean that the file is loaded.
    insert(sift, "path",
           open != nullptr ? Json(open->path.string())
                           : path_or_null(n != nullptr ? sift_index::index_path(*n) : std::nullopt));
    insert(sift, "stale_reason", open != nullptr ? text_or_null(open->stale_reason) : Json(nullptr));
    insert(sift, "state", Json(state_word(open != nullptr, stale)));
  }
  Json clusters = Json::object();
  {
    const auto slot = app.cluster_patch_files.find(recon);
    const state::ClusterPatches* open =
        slot != app.cluster_patch_files.end() && slot->second ? &*slot->second : nullptr;
    const bool stale = open != nullptr && open->stale_reason.has_value();
    // The counts come from the facts held with the open file, so a stale file still reports them;
    // check "state" before relying on the numbers.
    insert(clusters, "clusters", open != nullptr ? Json(open->facts.cluster_count) : Json(nullptr));
    insert(clusters, "images", open != nullptr ? Json(std::uint64_t{open->facts.image_names.size()}) : Json(nullptr));
    insert(clusters, "members", open != nullptr ? Json(open->facts.member_count) : Json(nullptr));
    insert(clusters, "path",
           open != nullptr ? Json(open->path.string())
                           : path_or_null(n != nullptr ? cluster_patches::cluster_patches_path(*n) : std::nullopt));
    insert(clusters, "stale_reason", open != nullptr ? text_or_null(open->stale_reason) : Json(nullptr));
    insert(clusters, "state", Json(state_word(open != nullptr, stale)));
  }
  Json out = Json::object();
  insert(out, "cluster_patches", std::move(clusters));
  insert(out, "sift_index", std::move(sift));
  return out;
}

Reply open_index_files(state::AppState& app, const commands::OpenIndexFiles& c) {
  const auto node = resolve_reconstruction(app, c.reconstruction_label);
  if (!node) return std::unexpected(node.error());
  const scene::ReconId recon{*node};
  // The app returns a sentence when it refuses and nothing when it succeeds, so a value here is
  // the error case, unlike the expected above.
  if (auto refused = app.open_index_files(recon, given(c.sift_index_path), given(c.cluster_patches_path)))
    return std::unexpected(ToolError(*refused));
  return answer(app, recon);
}

Reply close_index_files(state::AppState& app, const commands::CloseIndexFiles& c) {
  const auto node = resolve_reconstruction(app, c.reconstruction_label);
  if (!node) return std::unexpected(node.error());
  const scene::ReconId recon{*node};
  if (auto refused = app.close_index_files(recon)) return std::unexpected(ToolError(*refused));
  return answer(app, recon);
}

Outcome build_index_files(state::AppState& app, const commands::BuildIndexFiles& c) {
  const auto node = resolve_reconstruction(app, c.reconstruction_label);
  if (!node) return ToolResult(std::unexpected(node.error()));
  const scene::ReconId recon{*node};
  if (auto refused = app.start_build_index_files(recon)) return refusal(*refused);
  // Asked only after the start was accepted. With no pending reply there is nothing to wait for,
  // and the status block is answered at once.
  auto pending = edit::pending_background(app, deferred::LateReply::Edit, *node);
  if (!pending) return reply(answer(app, recon));
  // The build pushes no version; once it lands it answers as a change.
  pending->cursor_at_start.reset();
  return Deferred(std::move(*pending));
}

}  // namespace vyo_explorer::mcp::bench
