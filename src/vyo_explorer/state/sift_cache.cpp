/*
 * Keeps SIFT keypoints in memory for each image of a reconstruction, and reads a file again when
 * more features are wanted than the entry covers or when the file's size or modification time has
 * changed. For a point's track, the number of features needed from each image is worked out first,
 * and the images are then loaded through the same cache. Files that cannot be read are logged as
 * warnings.
 */
#include "vyo_explorer/state/sift_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "orvane_sift_format/sift_reader.hpp"
#include "vyo_explorer/progress/log_target.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::state {

namespace {

constexpr std::string_view sift_cache_log_target = "vyo_explorer::state";

struct FileStamp {
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified{};
};

// Uses the error code overloads, so a missing file gives no stamp instead of an exception.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  std::error_code ec;
  FileStamp s;
  s.size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  s.modified = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return s;
}

void warn_unreadable(const std::string& where, const std::string& why) {
  log_lazily(sift_cache_log_target, spdlog::level::warn,
             [&] { return "Failed to read SIFT data from " + where + ": " + why; });
}

}  // namespace

// The returned pointer leads into the cache, and a later reload of the same image overwrites what
// it points to. A failed read returns null but leaves an older entry in place.
const CachedSiftFeatures* ensure_sift_cached(SiftCache& cache, const scene::ZuvoReconstruction& reconstruction,
                                             scene::ReconId recon, std::uint32_t image, std::size_t wanted,
                                             const orvane_progress::Progress& progress) {
  if (image >= reconstruction.image_count()) return nullptr;
  const scene::ImageRef key{recon, image};
  const auto path = reconstruction.sift_path_for_image(image);
  if (!path) {
    warn_unreadable(reconstruction.image_table.images[image].name, "the image name leads out of the workspace");
    return nullptr;
  }
  // Taken before the read: a file changed meanwhile is stored with its earlier stamp, so the next
  // call sees a difference and reads again.
  const auto stamp = stamp_of(*path);
  const auto found = cache.find(key);
  if (found != cache.end() && found->second.count >= wanted && stamp && stamp->size == found->second.file_size &&
      stamp->modified == found->second.modified)
    return &found->second;

  auto phase = progress.phase("sift cache");
  auto read = orvane_sift_format::read_sift_keypoints(*path, wanted);
  if (!read) {
    warn_unreadable(path->string(), read.error().message());
    std::move(phase).cancel();
    return nullptr;
  }
  const std::size_t n = read->positions_xy.size();
  if (progress.detail) phase.note("{} features", n);
  CachedSiftFeatures entry;
  entry.positions_xy = std::move(read->positions_xy);
  entry.affine_shapes = std::move(read->affine_shapes);
  // Remembers what was asked for, not just what was found. If 500 are wanted from a file of 300,
  // the count is 500, and asking for 500 again needs no read. The count can thus exceed the number
  // of positions.
  entry.count = std::max(wanted, n);
  if (stamp) {
    entry.file_size = stamp->size;
    entry.modified = stamp->modified;
  }
  auto& slot = cache[key];
  slot = std::move(entry);
  return &slot;
}

void warm_track_features(SiftCache& cache, const scene::SceneNode& node, std::uint32_t point,
                         const orvane_progress::Progress& progress) {
  const scene::ZuvoReconstruction& base = node.recon();
  if (!std::holds_alternative<orvane_core::reconstruction::SiftFiles>(base.point_set.observation_source)) return;
  const auto view = node.edited().point(point);
  if (!view) return;
  const auto features = view->feature_indexes();
  const auto observations = view->observations();
  for (const std::size_t image : node.edited().track_image_indices(point)) {
    if (image >= base.image_count()) continue;
    // The table holds the highest index used, so a highest index of 41 needs 42 features.
    std::size_t wanted = image < base.point_set.max_feature_index.size()
                             ? std::size_t(base.point_set.max_feature_index[image]) + 1
                             : 0;
    // A point added by an edit may use features past the base's own.
    if (features) {
      // Goes through the whole track without stopping at a match, since the highest feature index
      // for this image decides.
      for (std::size_t k = 0; k < observations.size() && k < features->size(); ++k)
        if (observations[k].image_index == image) wanted = std::max(wanted, std::size_t((*features)[k]) + 1);
    }
    (void)ensure_sift_cached(cache, base, node.id, static_cast<std::uint32_t>(image), wanted, progress);
  }
}

}  // namespace vyo_explorer::state
