#pragma once

// What AppState holds of the bench tools and index builders: the focused item, the live evaluations,
// the viewed-track cache and the per-node index files. Empty until the bench tools fill them in.

#include <array>
#include <cstdint>
#include <memory>
#include <variant>
#include <filesystem>
#include <string>
#include <optional>
#include <vector>

#include "orvane_core/bench/bench.hpp"
#include "vyo_explorer/bench/viewed.hpp"
#include "vyo_explorer/cluster_patches/open_file.hpp"
#include "vyo_explorer/document/scene_node.hpp"
#include "vyo_explorer/sift_index/open_index.hpp"
#include "vyo_explorer/state/bench_evaluation.hpp"

namespace vyo_explorer::state {

struct FocusedItem {
  scene::ReconId recon;
  orvane_core::bench::ItemId item = 0;
  bool operator==(const FocusedItem&) const = default;
};

struct RecentItem {
  orvane_core::bench::ItemId item = 0;
  scene::ReconId recon;
  bool operator==(const RecentItem&) const = default;
};

// Where a new observation or cluster is seeded in one photograph.
namespace seed {
struct Pixel {
  std::array<double, 2> pixel{};
  std::optional<double> radius_px;  // with a radius the seed gets a round shape of it
};
struct Affine {
  std::array<double, 2> pixel{};
  orvane_core::bench::Shape2 shape{};
};
struct Feature {
  std::uint32_t feature = 0;  // an index into the image's .sift file
};
}  // namespace seed
using Seed = std::variant<seed::Pixel, seed::Affine, seed::Feature>;

// A seed resolved in its photograph: the pixel after clamping, and what clamping and the feature were.
struct Seeded {
  std::array<double, 2> pixel{};
  std::optional<orvane_core::bench::Shape2> shape;
  std::optional<std::array<double, 2>> clamped_from;
  std::optional<std::uint32_t> feature;
};

// One .sift feature's keypoint and affine shape, widened to double.
struct SiftFeature {
  std::array<double, 2> position{};
  orvane_core::bench::Shape2 shape{};
};

// What a bench edit works on: the node's current bench, the node's place in the node list, the item's track.
struct BenchStepTarget {
  std::shared_ptr<const orvane_core::bench::Bench> bench;
  std::size_t node_index = 0;
  orvane_core::bench::SharedTrack track;
};

// The view-only sentence of a node whose observations come from .sift files; none otherwise.
std::optional<std::string> view_only_sentence(const scene::SceneNode& node);

struct BenchObservationSelection {
  std::vector<std::size_t> observations;
  orvane_core::bench::ItemId item = 0;
  scene::ReconId recon;
};


using bench::viewed::ViewedKey;
using bench::viewed::ViewedTracks;

// The open index files of a node, one slot each.
using SiftIndex = sift_index::SiftIndex;
using ClusterPatches = cluster_patches::ClusterPatches;

}  // namespace vyo_explorer::state
