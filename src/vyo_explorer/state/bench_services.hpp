#pragma once

// What AppState holds of the bench tools and index builders: the focused item, the live evaluations,
// the viewed-track cache and the per-node index files. Empty until the bench tools fill them in.

#include <cstdint>
#include <filesystem>
#include <string>
#include <optional>
#include <vector>

#include "orvane_core/bench/bench.hpp"
#include "vyo_explorer/document/scene_node.hpp"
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

struct BenchObservationSelection {
  std::vector<std::size_t> observations;
  orvane_core::bench::ItemId item = 0;
  scene::ReconId recon;
};


struct ViewedTracks {
  // Drops the cached viewed tracks of a node.
  void forget_node(scene::ReconId) {}
};

struct SiftIndex {};
// The node's open cluster-patches file: where it is, and why it is out of date when it is.
struct ClusterPatches {
  std::filesystem::path path;
  std::optional<std::string> stale;
};

}  // namespace vyo_explorer::state
