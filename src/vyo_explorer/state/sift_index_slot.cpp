// Opening a node's SIFT index into its slot.

#include <fmt/format.h>

#include "orvane_core/features/kdforest/lazy_kdforest.hpp"
#include "orvane_kdf_format/kdf_file.hpp"
#include "vyo_explorer/sift_index/build.hpp"
#include "vyo_explorer/sift_index/sift_index.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::state {

// The node lookup and the opening of the file come before any change, so an error leaves the
// earlier slot and the log as they were. An out-of-date index is still installed: its reason stays
// in the slot and changes the logged sentence.
std::expected<std::filesystem::path, std::string> AppState::open_sift_index(ReconId id, const std::filesystem::path& path) {
  const SceneNode* n = node(id);
  if (n == nullptr) return std::unexpected(std::string("That reconstruction is no longer loaded."));
  auto forest = orvane_core::features::kdforest::LazyKdForest::open(path, sift_index::viewer_limits());
  if (!forest) return std::unexpected(fmt::format("Cannot open {}: {}", path.string(), forest.error().message()));
  const orvane_kdf_format::KdfFile& file = forest->file();
  SiftIndex index;
  index.path = path;
  index.stale_reason = sift_index::staleness(file, n->recon(), path);
  index.corpus_image_count = sift_index::corpus_images(file);
  index.seen_fingerprint = sift_index::image_fingerprint(n->recon());
  index.seen_serial = n->history.current_version().serial.value;
  // `file` refers into `forest`, so everything read from either has to be taken before the forest
  // is moved into the shared pointer below.
  const std::uint64_t descriptors = forest->feature_count();
  index.forest = std::make_shared<const orvane_core::features::kdforest::LazyKdForest>(std::move(*forest));
  // The text reads `index.stale_reason`, so it is built before `index` is moved into the map,
  // where it replaces any index this node had.
  const std::string text =
      index.stale_reason
          ? fmt::format("Opened the SIFT index of {}: {} -- it is out of date. {}", n->label, path.string(), *index.stale_reason)
          : fmt::format("Opened the SIFT index of {}: {} with {} descriptors", n->label, path.string(), descriptors);
  sift_indexes[id] = std::move(index);
  action_log.record(action_log::Kind::Bench, text);
  recheck_cluster_patches(id);
  return path;
}

// An unknown id gives nullopt, the same result as a node whose check returns no sentence, so a
// caller that must tell them apart looks the id up itself.
std::optional<std::string> AppState::sift_sources_refusal(ReconId id) const {
  const SceneNode* n = node(id);
  if (n == nullptr) return std::nullopt;
  return sift_index::sift_sources_refusal(*n);
}

}  // namespace vyo_explorer::state
