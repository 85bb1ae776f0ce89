#pragma once

// The two jobs that start from one pixel of a posed photograph: a track built there by the core's
// cascade, and the search for the tracks near it. What each start captures, the worker bodies, and the
// records their landings leave for the agent's late reply.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvane_core/bench/nearby/find.hpp"
#include "orvane_core/bench/track.hpp"
#include "orvane_core/bench/track_at_pixel/report.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_progress/progress.hpp"
#include "vyo_explorer/document/history.hpp"

namespace orvane_core::features::kdforest {
class LazyKdForest;
}

namespace vyo_explorer::bench::track_at_pixel {

struct Input {
  std::string image_name;
  std::string stem;
  std::vector<std::filesystem::path> sift_paths;  // empty unless the SIFT index is current
  std::vector<std::string> image_names;
  std::optional<std::string> label;
  std::optional<std::string> index_note;
  std::optional<std::filesystem::path> cluster_patches;  // only when current
  std::array<double, 2> pixel{0.0, 0.0};
  std::uint32_t image = 0;
  std::shared_ptr<const orvane_core::features::kdforest::LazyKdForest> index;  // only when current
};

struct Built {
  orvane_core::bench::EditableTrack track;
  orvane_core::bench::track_at_pixel::TrackAtPixelReport report;
};

// A run that ended with a track or with every member's refusal; the rest of the input rides along.
struct TrackAtPixelRun {
  std::optional<Built> built;
  std::vector<orvane_core::bench::track_at_pixel::MemberRefusal> refusals;
  std::string image_name;
  std::string stem;
  std::optional<std::string> label;
  std::optional<std::string> index_note;
  std::array<double, 2> pixel{0.0, 0.0};
  std::uint32_t image = 0;
};

// What the landing keeps for the agent's reply.
struct CreatedTrack {
  struct Created {
    std::string item;
    std::uint32_t point = 0;
    std::optional<std::uint32_t> replaced;
    std::string member;
  };
  struct CommitRefused {
    std::string sentence;
  };
  struct Refused {
    std::vector<std::string> lines;
  };
  std::variant<Created, CommitRefused, Refused> value;
};

// member + " refused at " + stage + ": " + reason.
std::string refusal_line(const orvane_core::bench::track_at_pixel::MemberRefusal& refusal);

// The sentences naming the index files that are not current; none when both are.
struct IndexState {
  bool open = false;
  bool stale = false;
};
std::optional<std::string> index_note(IndexState sift, IndexState clusters, bool saved, std::string_view node_label);

// The worker body after decoding; a run, or a cancelled or failed end as the slot takes it.
struct RunEnd {
  bool cancelled = false;
  std::string failure;
};
std::variant<TrackAtPixelRun, RunEnd> run(std::span<const orvane_core::patch::normal_refine::ProjectedImage> views,
                                          const orvane_core::reconstruction::EditedReconstruction& edited,
                                          const Input& input, const orvane_progress::Progress& progress);

}  // namespace vyo_explorer::bench::track_at_pixel

namespace vyo_explorer::bench::nearby_tracks {

struct Plan {
  std::string label;  // the queried image's
  orvane_core::bench::nearby::NearbyTrackOptions options;
  std::vector<std::filesystem::path> sift_paths;
  std::vector<std::string> image_names;
  std::optional<std::filesystem::path> cluster_patches;
  std::array<double, 2> pixel{0.0, 0.0};
  std::shared_ptr<const orvane_core::features::kdforest::LazyKdForest> index;
  std::uint32_t image = 0;
  bool commit = true;
};

struct NearbyTracksRun {
  std::string label;
  orvane_core::bench::nearby::NearbyTracks tracks;
  std::array<double, 2> pixel{0.0, 0.0};
  bool commit = true;
};

namespace landing {
struct Existing {
  std::string label;
  std::uint32_t point = 0;
  bool already = false;
};
struct Committed {
  std::string label;
  std::uint32_t point = 0;
};
struct Put {
  std::string label;
  std::optional<std::string> commit_refusal;
};
struct OffBench {
  std::string reason;
};
}  // namespace landing
using Landing = std::variant<landing::Existing, landing::Committed, landing::Put, landing::OffBench>;

struct FoundNearby {
  orvane_core::bench::nearby::NearbyTracks tracks;
  std::vector<std::pair<std::size_t, Landing>> landings;  // bench order
  bool changed = false;
};

std::variant<NearbyTracksRun, track_at_pixel::RunEnd> run(
    const Plan& plan, const orvane_core::reconstruction::EditedReconstruction& edited,
    std::span<const orvane_core::patch::normal_refine::ProjectedImage> views, const orvane_progress::Progress& progress);

// The created-points record of the version a landing pushes; none without appended points.
std::optional<document::CreatedPoints> created_points(const orvane_core::reconstruction::EditedReconstruction& edited,
                                                      std::span<const std::uint32_t> points);

// The counts of the landing's row and its parts, joined by ", ".
std::string landing_parts(std::span<const std::pair<std::size_t, Landing>> landings);
// "Found 2 nearby tracks in 1 layer at <place>", with the first ranked layer's confidence.
std::string head_sentence(const orvane_core::bench::nearby::NearbyTracks& tracks, std::string_view place);

}  // namespace vyo_explorer::bench::nearby_tracks
