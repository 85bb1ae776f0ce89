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


// The key of a viewed point's track: the node, the version it was built for and the point.
struct ViewedKey {
  scene::ReconId recon;
  std::uint64_t version = 0;
  std::uint32_t point = 0;
  bool operator==(const ViewedKey&) const = default;
};

struct ViewedTracks {
  // The track the panels showed this frame, and whether one was refreshed.
  std::optional<ViewedKey> current;
  bool refreshed = false;
  // Before each dock pass: the panels drawn in it say again which viewed track is current.
  void begin_pass() {
    current.reset();
    refreshed = false;
  }
  // Drops the cached viewed tracks of a node.
  void forget_node(scene::ReconId id) {
    if (current && current->recon == id) current.reset();
  }
};

struct SiftIndex {};
// The node's open cluster-patches file: where it is, and why it is out of date when it is.
struct ClusterPatches {
  std::filesystem::path path;
  std::optional<std::string> stale;
};

}  // namespace vyo_explorer::state
