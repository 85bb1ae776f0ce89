#pragma once

// The record of one open SIFT index of a node, kept in the node's slot. Light on purpose: the model's
// header holds it, and the forest stays an incomplete type here.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace orvane_core::features::kdforest {
class LazyKdForest;
}

namespace vyo_explorer::sift_index {

// Its file, why it is out of date when it is, and the forest that background jobs share.
struct SiftIndex {
  std::filesystem::path path;
  std::optional<std::string> stale_reason;
  std::shared_ptr<const orvane_core::features::kdforest::LazyKdForest> forest;
  std::size_t corpus_image_count = 0;
  std::uint64_t seen_fingerprint = 0;
  std::uint64_t seen_serial = 0;
};

}  // namespace vyo_explorer::sift_index
