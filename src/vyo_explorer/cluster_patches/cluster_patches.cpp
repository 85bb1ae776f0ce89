/*
 * Locates the cluster-patch file beside a saved reconstruction and judges whether it still fits
 * what is open. read_facts takes the image names, the counts and the recorded index hash from the
 * file, and staleness holds them against the reconstruction and the open SIFT index, returning the
 * first reason against the file or nothing. index_key condenses the index slot into its path,
 * content hash and whether it is current.
 */
#include "vyo_explorer/cluster_patches/cluster_patches.hpp"

#include <fmt/format.h>

#include "orvane_core/features/kdforest/lazy_kdforest.hpp"
#include "orvane_matches_format/matches_reader.hpp"
#include "vyo_explorer/sift_index/sift_index.hpp"

namespace vyo_explorer::cluster_patches {

std::optional<std::filesystem::path> cluster_patches_path(const scene::SceneNode& node) {
  return sift_index::beside_source(node, "-cluster-patches.matches");
}

std::expected<FileFacts, std::string> read_facts(const std::filesystem::path& path) {
  auto read = orvane_matches_format::read_matches_image_names(path);
  if (!read) return std::unexpected(fmt::format("Cannot open {}: {}", path.string(), read.error().message()));
  const auto& metadata = read->first;
  FileFacts facts;
  facts.image_names = std::move(read->second);
  // matches_data stores this hash when it builds the file. If the key is absent or not a string,
  // index_content stays unset and the read still succeeds; staleness then gives the reason.
  if (const auto found = metadata.matching_options.find("index_content_xxh128");
      found != metadata.matching_options.end() && found->second.is_string()) {
    facts.index_content = found->second.as_string();
  }
  facts.cluster_count = metadata.cluster_count.value_or(0);
  facts.member_count = metadata.cluster_member_count.value_or(0);
  // Clusters alone are not enough: a file with clusters but no patches still reads, and staleness
  // turns it down.
  facts.refined = metadata.has_clusters && metadata.has_cluster_patches;
  return facts;
}

std::optional<IndexKey> index_key(const std::optional<sift_index::SiftIndex>& slot) {
  if (!slot) return std::nullopt;
  IndexKey key;
  key.path = slot->path;
  if (slot->forest) key.content = slot->forest->file().content_hash().content_xxh128;
  key.current = !slot->stale_reason.has_value();
  return key;
}

std::optional<std::string> staleness(const std::filesystem::path& path, const FileFacts& facts,
                                     const scene::ZuvoReconstruction& reconstruction,
                                     const std::optional<sift_index::SiftIndex>& index) {
  const std::string where = path.string();
  if (!facts.refined) return where + " has no cluster patches section, so it holds clusters that were never refined.";
  const auto& images = reconstruction.image_table.images;
  if (facts.image_names.size() != images.size())
    return fmt::format("{} covers {} images and this reconstruction has {}.", where, facts.image_names.size(),
                       images.size());
  // The counts were found equal above, so one index serves both lists. Order matters because
  // cluster members name their image by position.
  for (std::size_t i = 0; i < images.size(); ++i)
    if (facts.image_names[i] != images[i].name)
      return fmt::format(
          "{} has {} as image {} and this reconstruction has {}; the file has to be over this reconstruction's own "
          "images, in its own order.",
          where, sift_index::quoted_literal(facts.image_names[i]), i, sift_index::quoted_literal(images[i].name));
  if (!facts.index_content)
    return where +
           " does not record the SIFT index it was made from, so nothing says its clusters are over this "
           "reconstruction's features.";
  if (!index)
    return "No SIFT index is open beside this reconstruction, so nothing says " + where + " was made from its features.";
  const std::string open_content = index->forest ? index->forest->file().content_hash().content_xxh128 : std::string();
  if (*facts.index_content != open_content)
    return where + " was made from a SIFT index other than " + index->path.string() + ".";
  // The hashes agree by now, so the file does belong to this index, and it is the index itself
  // that has fallen behind.
  if (index->stale_reason) return where + " was made from the SIFT index " + index->path.string() + ", which is out of date.";
  return std::nullopt;
}

}  // namespace vyo_explorer::cluster_patches
