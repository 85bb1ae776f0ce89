#pragma once

// What a background job hands back to the window thread, and the record of the last landed operation.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvane_core/bench/track.hpp"
#include "orvane_core/reconstruction/edited/row_map.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "vyo_explorer/background/operation.hpp"
#include "vyo_explorer/bench/pixel_jobs.hpp"
#include "vyo_explorer/document/display_thumbnails.hpp"
#include "vyo_explorer/document/scene_node.hpp"
#include "vyo_explorer/progress/detail.hpp"

namespace orvane_core::features::kdforest {
class LazyKdForest;
}

namespace vyo_explorer::state::open {

// One requested file as the open job hands it back.
struct OpenedFile {
  std::filesystem::path path;
  std::variant<orvane_core::reconstruction::ZuvoReconstruction, std::string> result;  // or the failure
  std::shared_ptr<const display_thumbnails::DisplayThumbnails> thumbnails;
};

}  // namespace vyo_explorer::state::open

namespace vyo_explorer::background {

struct IndexFilesEnd {
  enum class Kind { Done, Cancelled, Failed };
  Kind kind = Kind::Done;
  std::string sentence;  // Done and Failed
};

// The SIFT index a build wrote; the opened index itself is the index builders'.
struct WrittenSiftIndex {
  std::filesystem::path path;
  std::shared_ptr<const orvane_core::features::kdforest::LazyKdForest> forest{};  // null when the builder opened no index
};
// The cluster-patch file a build wrote.
struct ClusterPatchResult {
  std::filesystem::path path;
};

struct Edited {
  orvane_core::reconstruction::ZuvoReconstruction reconstruction;
  std::string version_label;
  std::string sentence;
  orvane_core::reconstruction::PointMap map;
};
struct BenchTrack {
  std::string track_label;
  std::string version_label;
  std::string sentence;
  std::unique_ptr<orvane_core::bench::EditableTrack> track;
};
struct IndexFiles {
  IndexFilesEnd end;
  std::optional<WrittenSiftIndex> sift_index;
  std::optional<ClusterPatchResult> cluster_patches;
};
struct TrackAtPixel {
  std::unique_ptr<bench::track_at_pixel::TrackAtPixelRun> run;
};
struct NearbyTracks {
  std::unique_ptr<bench::nearby_tracks::NearbyTracksRun> run;
};
struct Opened {
  std::vector<state::open::OpenedFile> files;
};
struct Unchanged {
  std::string sentence;
};
struct Cancelled {};
struct Failed {
  std::string sentence;
};

using Finished =
    std::variant<Edited, BenchTrack, IndexFiles, TrackAtPixel, NearbyTracks, Opened, Unchanged, Cancelled, Failed>;

struct Outcome {
  bool success = true;
  std::string sentence;
  bool cancelled = false;  // stopped on request: not a success, and no failure either
};

// The last landed operation, for the background panel and the agent.
struct FinishedTask {
  Outcome outcome;
  Operation operation;
  std::string label;
  std::vector<progress::Detail> stages;
  std::optional<bench::track_at_pixel::CreatedTrack> created;
  std::optional<scene::ReconId> opened;
  std::chrono::nanoseconds elapsed{0};
  std::uint64_t serial = 0;
  std::shared_ptr<const bench::nearby_tracks::FoundNearby> nearby;
};

}  // namespace vyo_explorer::background
