#pragma once

// Building the SIFT index of a saved reconstruction: the plan taken on the window thread, and the build
// that runs on the background worker and never touches the model.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvane_core/features/kdforest/lazy_kdforest.hpp"
#include "orvane_kdf_format/kdf_records.hpp"
#include "orvane_progress/progress.hpp"
#include "vyo_explorer/document/scene_node.hpp"

namespace vyo_explorer::sift_index {

struct BuildPlan {
  std::filesystem::path output;
  std::vector<std::pair<std::uint32_t, std::filesystem::path>> sources;
  std::vector<std::string> image_names;
  orvane_kdf_format::KdfWorkspaceMetadata workspace;

  // Refused with "Save <label> first: ..." for a node never saved.
  static std::expected<BuildPlan, std::string> of(const scene::SceneNode& node);
};

// One source file's share of the corpus: disjoint consecutive slices, so files are read in parallel.
struct Slot {
  std::filesystem::path path;
  std::span<std::uint8_t> descriptors;
  std::span<std::array<float, 6>> geometry;
};

struct Identities {
  std::optional<std::array<std::uint8_t, 16>> feature_tool;
  std::optional<std::array<std::uint8_t, 16>> content;
};

struct BuiltSiftIndex {
  std::shared_ptr<const orvane_core::features::kdforest::LazyKdForest> forest;
  std::filesystem::path path;
  std::uint64_t descriptors = 0;
  std::uint64_t images = 0;
};

struct BuildCancelled {};
// A build that did not succeed: cancelled, or a failure sentence.
using BuildStop = std::variant<BuildCancelled, std::string>;

// The limits every SIFT index is opened with.
orvane_kdf_format::KdfReadLimits viewer_limits();

std::expected<BuiltSiftIndex, BuildStop> build_index(BuildPlan plan, const orvane_progress::Progress& progress);

}  // namespace vyo_explorer::sift_index
