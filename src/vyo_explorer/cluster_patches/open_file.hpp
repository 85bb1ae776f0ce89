#pragma once

// What the viewer holds of one open cluster-patch file: the facts read from it, why it is out of date
// when it is, and what it was last judged against. Light on purpose: the model's header holds it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vyo_explorer::cluster_patches {

struct FileFacts {
  std::vector<std::string> image_names;
  // The SIFT index content hash the file was made from, when it records one as text.
  std::optional<std::string> index_content;
  std::uint64_t cluster_count = 0;
  std::uint64_t member_count = 0;
  // Whether the file carries both clusters and their refined patches.
  bool refined = false;
  bool operator==(const FileFacts&) const = default;
};

// Ties a cluster-patch file to the SIFT index open beside it.
struct IndexKey {
  std::filesystem::path path;
  std::string content;
  bool current = false;
  bool operator==(const IndexKey&) const = default;
};

struct ClusterPatches {
  std::filesystem::path path{};
  FileFacts facts{};
  std::optional<std::string> stale_reason{};
  std::optional<IndexKey> seen_index_key{};
  std::uint64_t seen_serial = 0;
  std::uint64_t seen_fingerprint = 0;
};

}  // namespace vyo_explorer::cluster_patches
