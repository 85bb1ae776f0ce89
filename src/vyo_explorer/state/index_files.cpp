// The two index files beside each node: opening the default ones, opening chosen ones, closing, the
// build's refusals and start, and judging open files again as the node changes.

#include <fmt/format.h>

#include "orvane_core/features/kdforest/lazy_kdforest.hpp"
#include "vyo_explorer/background/operation.hpp"
#include "vyo_explorer/cluster_patches/build.hpp"
#include "vyo_explorer/cluster_patches/cluster_patches.hpp"
#include "vyo_explorer/sift_index/build.hpp"
#include "vyo_explorer/sift_index/sift_index.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::state {

namespace {

constexpr const char* GONE = "That reconstruction is no longer loaded.";

std::string unsaved_sentence(const SceneNode& n) {
  return "Save " + n.label + " first: the index files are written beside the .zuvo file.";
}

// The default file when it is there now.
std::optional<std::filesystem::path> existing(std::optional<std::filesystem::path> path) {
  // With the error code, a path that cannot be examined counts as absent instead of throwing.
  std::error_code ec;
  if (path && std::filesystem::exists(*path, ec)) return path;
  return std::nullopt;
}

}  // namespace

// A slot has three states: no entry means the default file has not been looked for, an empty entry
// means nothing is open, and a value is an open file. One open file of the two is enough for
// "Rebuild".
std::string AppState::index_files_build_label(ReconId id) const {
  const auto sift = sift_indexes.find(id);
  const auto clusters = cluster_patch_files.find(id);
  const bool open = (sift != sift_indexes.end() && sift->second) || (clusters != cluster_patch_files.end() && clusters->second);
  return open ? "Rebuild Index Files" : "Build Index Files";
}

// Checks run in order: busy, then unsaved, then the .sift sources. An unknown id passes the path
// check here and is caught again in start_build_index_files.
std::optional<std::string> AppState::build_index_files_refusal(ReconId id) const {
  if (auto busy = busy_refusal(id)) return busy;
  const SceneNode* n = node(id);
  if (n != nullptr && !n->path) return unsaved_sentence(*n);
  return sift_sources_refusal(id);
}

std::optional<std::string> AppState::start_build_index_files(ReconId id) {
  // Each refusal goes through here, so the sentence returned is also logged as a failure. Callers
  // need not log it themselves.
  const auto refuse = [&](std::string sentence) {
    action_log.fail(action_log::Kind::Bench, sentence);
    return std::optional<std::string>(std::move(sentence));
  };
  if (auto refusal = build_index_files_refusal(id)) return refuse(*refusal);
  const SceneNode* n = node(id);
  if (n == nullptr) return refuse(GONE);

  // The open index is reused only while it is current at the default path and the cluster-patch file is
  // not; it is judged again first, since .sift files may have been extracted anew since it was opened.
  std::shared_ptr<const SiftIndex> current;
  const auto default_index = sift_index::index_path(*n);
  const auto sift = sift_indexes.find(id);
  const auto clusters = cluster_patch_files.find(id);
  // True when the cluster-patch file has no entry, is not open, or is out of date. If it is open
  // and current, the request is taken as a full rebuild and the index is not reused.
  const bool clusters_wanted =
      clusters == cluster_patch_files.end() || !clusters->second || clusters->second->stale_reason.has_value();
  if (sift != sift_indexes.end() && sift->second && !sift->second->stale_reason && sift->second->forest &&
      clusters_wanted && default_index && sift->second->path == *default_index) {
    // The new verdict is written into the open slot itself, so the slot shows it even if the build
    // is refused further down.
    SiftIndex& open = *sift->second;
    open.stale_reason = sift_index::staleness(open.forest->file(), n->recon(), open.path);
    open.seen_fingerprint = sift_index::image_fingerprint(n->recon());
    open.seen_serial = n->history.current_version().serial.value;
    if (open.stale_reason) {
      // The cluster patches are judged against this index, so its new verdict has to reach them
      // too. `current` stays null and a new index is planned.
      recheck_cluster_patches(id);
    } else {
      // The job gets its own copy, so closing or reopening the slot while it runs does not take
      // the index away.
      current = std::make_shared<const SiftIndex>(open);
    }
  }
  bench_jobs::IndexPlan plan;
  // Exactly one case holds: an open index is reused by its path, or a BuildPlan says how to make a
  // new one.
  plan.new_sift_index = current == nullptr;
  if (current) {
    plan.sift_path = current->path;
  } else {
    auto sift_plan = sift_index::BuildPlan::of(*n);
    if (!sift_plan) return refuse(sift_plan.error());
    plan.sift_path = sift_plan->output;
    plan.sift_plan = std::make_shared<const sift_index::BuildPlan>(std::move(*sift_plan));
  }
  // Planned in both cases, since the cluster-patch file is written anew even when the index is
  // reused.
  auto cluster_plan = cluster_patches::ClusterPlan::of(*n);
  if (!cluster_plan) return refuse(cluster_plan.error());
  plan.cluster_path = cluster_plan->output;
  plan.cluster_plan = std::make_shared<const cluster_patches::ClusterPlan>(std::move(*cluster_plan));
  auto started = start_background_task(background::operations::BUILD_INDEX_FILES, id,
                                       build_index_files_job(n->label, std::move(plan), std::move(current)));
  // A value here is the sentence refusing to start, not a sign of success.
  if (started) return refuse(*started);
  return std::nullopt;
}

// A path left out means the default file. If a chosen file fails, its error is returned at once;
// if a default one fails, the error is logged, its slot is emptied and the call goes on. A failing
// chosen cluster-patch file leaves the index opened just before it in place.
std::optional<std::string> AppState::open_index_files(ReconId id, std::optional<std::filesystem::path> sift_index_path,
                                                      std::optional<std::filesystem::path> cluster_patches_path) {
  const SceneNode* n = node(id);
  if (n == nullptr) return std::string(GONE);
  // Noted before the defaults are filled in, because afterwards a chosen path and a default one
  // look the same.
  const bool sift_given = sift_index_path.has_value(), clusters_given = cluster_patches_path.has_value();
  if (!sift_given) sift_index_path = existing(sift_index::index_path(*n));
  if (!clusters_given) cluster_patches_path = existing(cluster_patches::cluster_patches_path(*n));
  if (!sift_index_path && !cluster_patches_path) {
    if (!n->path) return unsaved_sentence(*n);
    return "No index file of " + n->label + " is there to open.";
  }
  // With no index file to open, the slot is emptied, so an index opened earlier does not stay
  // beside the newly opened cluster patches.
  if (!sift_index_path) {
    sift_indexes[id] = std::nullopt;
  } else if (auto opened = open_sift_index(id, *sift_index_path); !opened) {
    if (sift_given) return opened.error();
    sift_indexes[id] = std::nullopt;
    action_log.fail(action_log::Kind::Bench, opened.error());
  }
  // The cluster patches come second because load_cluster_patches judges them against the index now
  // in the slot.
  if (!cluster_patches_path) {
    cluster_patch_files[id] = std::nullopt;
  } else if (auto opened = open_cluster_patches(id, *cluster_patches_path); !opened) {
    if (clusters_given) return opened.error();
    cluster_patch_files[id] = std::nullopt;
    action_log.fail(action_log::Kind::Bench, opened.error());
  }
  return std::nullopt;
}

std::optional<std::string> AppState::close_index_files(ReconId id) {
  const SceneNode* n = node(id);
  if (n == nullptr) return std::string(GONE);
  // The paths are gathered before the slots are emptied, as the log row lists them.
  std::vector<std::string> paths;
  if (const auto s = sift_indexes.find(id); s != sift_indexes.end() && s->second) paths.push_back(s->second->path.string());
  if (const auto c = cluster_patch_files.find(id); c != cluster_patch_files.end() && c->second)
    paths.push_back(c->second->path.string());
  if (paths.empty()) return "No index file is open beside " + n->label + ".";
  // The entries stay, holding nothing, so that refreshing does not open the default files again.
  sift_indexes[id] = std::nullopt;
  cluster_patch_files[id] = std::nullopt;
  action_log.record(action_log::Kind::Bench, fmt::format("Closed the index files of {}: {}", n->label, fmt::join(paths, ", ")));
  return std::nullopt;
}

// The first call for a node looks for the default files; later calls judge the open ones again.
// The test is whether an entry exists, not whether it holds a file, so files that were closed or
// not found are not looked for again.
void AppState::refresh_index_files(ReconId id) {
  const SceneNode* n = node(id);
  if (!sift_indexes.contains(id)) {
    const auto path = n != nullptr ? existing(sift_index::index_path(*n)) : std::nullopt;
    if (!path) {
      sift_indexes[id] = std::nullopt;
    } else {
      // A default file is opened, and its failure written, by the viewer itself.
      action_log::ActingAs viewer(action_log, action_log::Actor::Viewer);
      if (auto opened = open_sift_index(id, *path); !opened) {
        sift_indexes[id] = std::nullopt;
        action_log.fail(action_log::Kind::Bench, opened.error());
      }
    }
  } else if (auto& slot = sift_indexes[id]; slot && n != nullptr) {
    SiftIndex& index = *slot;
    const auto& r = n->recon();
    const std::uint64_t serial = n->history.current_version().serial.value;
    // An unchanged serial means the same version, so no fingerprint is computed. If the serial is
    // new but the fingerprint is equal, the images match what was judged before: the old verdict
    // stands and the new serial is noted.
    if (serial != index.seen_serial) {
      const std::uint64_t fingerprint = sift_index::image_fingerprint(r);
      if (fingerprint == index.seen_fingerprint) {
        index.seen_serial = serial;
      } else {
        // Without a loaded forest there is nothing to compare, so the index gets no stale reason
        // and a count of 0.
        index.stale_reason = index.forest ? sift_index::staleness(index.forest->file(), r, index.path) : std::nullopt;
        index.corpus_image_count = index.forest ? sift_index::corpus_images(index.forest->file()) : 0;
        index.seen_fingerprint = fingerprint;
        index.seen_serial = serial;
        recheck_cluster_patches(id);
      }
    }
  }
  // Comes after the index part, so the cluster patches are judged against the index as it now
  // stands.
  if (cluster_patch_files.contains(id)) {
    recheck_cluster_patches(id);
    return;
  }
  const auto path = n != nullptr ? existing(cluster_patches::cluster_patches_path(*n)) : std::nullopt;
  if (!path) {
    cluster_patch_files[id] = std::nullopt;
  } else {
    action_log::ActingAs viewer(action_log, action_log::Actor::Viewer);
    if (auto opened = open_cluster_patches(id, *path); !opened) {
      cluster_patch_files[id] = std::nullopt;
      action_log.fail(action_log::Kind::Bench, opened.error());
    }
  }
}

// Reads and judges the file without touching the slot, so a file already open survives a failed
// load.
std::expected<ClusterPatches, std::string> AppState::load_cluster_patches(ReconId id,
                                                                          const std::filesystem::path& path) const {
  const SceneNode* n = node(id);
  if (n == nullptr) return std::unexpected(std::string(GONE));
  auto facts = cluster_patches::read_facts(path);
  if (!facts) return std::unexpected(facts.error());
  const auto slot = sift_indexes.find(id);
  // A named empty optional lets the reference below bind to either branch without copying the
  // SiftIndex.
  const std::optional<SiftIndex> none;
  const std::optional<SiftIndex>& index = slot != sift_indexes.end() ? slot->second : none;
  ClusterPatches out;
  out.path = path;
  out.facts = std::move(*facts);
  out.stale_reason = cluster_patches::staleness(path, out.facts, n->recon(), index);
  // The key, serial and fingerprint record what this verdict was based on; recheck_cluster_patches
  // compares them to decide whether to judge again.
  out.seen_index_key = cluster_patches::index_key(index);
  out.seen_serial = n->history.current_version().serial.value;
  out.seen_fingerprint = sift_index::image_fingerprint(n->recon());
  return out;
}

std::expected<std::filesystem::path, std::string> AppState::open_cluster_patches(ReconId id,
                                                                                 const std::filesystem::path& path) {
  auto loaded = load_cluster_patches(id, path);
  if (!loaded) return std::unexpected(loaded.error());
  // The load has succeeded, so the node is known to exist here.
  const std::string label = node(id)->label;
  // A stale file is opened all the same, and the row gives the reason in place of the cluster
  // count. The text is built before the slot takes over the loaded value.
  const std::string text =
      loaded->stale_reason
          ? fmt::format("Opened the cluster patches of {}: {} -- it is out of date. {}", label, path.string(), *loaded->stale_reason)
          : fmt::format("Opened the cluster patches of {}: {} with {} clusters", label, path.string(), loaded->facts.cluster_count);
  action_log.record(action_log::Kind::Bench, text);
  cluster_patch_files[id] = std::move(*loaded);
  return path;
}

// The verdict depends on the node's images and on the open index, so a change in either one calls
// for a new one. Does nothing when no cluster-patch file is open.
void AppState::recheck_cluster_patches(ReconId id) {
  const SceneNode* n = node(id);
  const auto entry = cluster_patch_files.find(id);
  if (n == nullptr || entry == cluster_patch_files.end() || !entry->second) return;
  ClusterPatches& file = *entry->second;
  const auto slot = sift_indexes.find(id);
  const std::optional<SiftIndex> none;
  const std::optional<SiftIndex>& index = slot != sift_indexes.end() ? slot->second : none;
  const auto key = cluster_patches::index_key(index);
  const std::uint64_t serial = n->history.current_version().serial.value;
  // Same version and same index: nothing the verdict rests on has moved, so the fingerprint is not
  // computed.
  if (serial == file.seen_serial && key == file.seen_index_key) return;
  const std::uint64_t fingerprint = sift_index::image_fingerprint(n->recon());
  // A new serial alone is not enough. An edit that leaves the fingerprint and the index key equal
  // keeps the old verdict, and the lines below note the serial so the next call returns early.
  if (fingerprint != file.seen_fingerprint || key != file.seen_index_key)
    file.stale_reason = cluster_patches::staleness(file.path, file.facts, n->recon(), index);
  file.seen_index_key = key;
  file.seen_serial = serial;
  file.seen_fingerprint = fingerprint;
}

}  // namespace vyo_explorer::state
