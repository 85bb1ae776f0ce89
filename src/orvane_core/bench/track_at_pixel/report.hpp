#pragma once

// What a track-at-pixel query reports: where a member gave up, the records its steps made, and the
// dictionary the report is published as.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvane_core/bench/track_at_pixel/options.hpp"

namespace orvane_core::bench::track_at_pixel {

enum class RefusalStage {
  Clusters,
  Neighbourhood,
  Transfer,
  Prior,
  Hypothesis,
  Constellation,
  ClusterEvaluate,
  Upgrade,
  Anchor,
  Gate,
};

std::string_view name_of(RefusalStage stage);

// What a member or the finishing steps return instead of a track.
struct Refusal {
  std::string reason;
  RefusalStage stage = RefusalStage::Clusters;
};

struct HypothesisRecord {
  std::size_t support = 0;
  double half_px = 0.0;
  double nearest_px = 0.0;
};

struct ClusterCandidate {
  std::uint32_t cluster = 0;
  double distance_px = 0.0;
};
struct NeighboursCandidate {
  std::size_t support = 0;
  std::vector<std::uint32_t> images;  // ascending
};
struct ViewsCandidate {
  std::vector<std::uint32_t> views;  // smallest viewing angle first
};
using CandidateKind = std::variant<ClusterCandidate, NeighboursCandidate, ViewsCandidate>;

struct CandidateRecord {
  CandidateKind kind;
  std::size_t sightings = 0;
  std::optional<double> score;
  std::optional<std::string> error;
};

struct LateralRecord {
  std::uint32_t from = 0;
  std::variant<std::size_t, std::string> outcome;  // observations added, or the search's refusal
};

struct TiltCompared {
  double before = 0.0;
  double after = 0.0;
  bool kept = false;
};
struct TiltTilted {
  double degrees = 0.0;
  bool stopped = false;
  double before = 0.0;
  double after = 0.0;
  bool kept = false;
};
struct TiltFailed {
  std::string error;
};
using TiltRecord = std::variant<TiltCompared, TiltTilted, TiltFailed>;

namespace stage {

struct ClustersNear {
  std::size_t count = 0;
};
struct Modes {
  std::vector<std::size_t> sizes;
};
struct Hypotheses {
  std::vector<HypothesisRecord> hypotheses;
};
struct Tried {
  std::vector<CandidateRecord> candidates;
};
struct Prior {
  std::optional<double> depth;
  std::optional<double> half_px;
  std::optional<std::array<double, 3>> normal;  // not published
  std::optional<double> normal_spread_deg;      // present exactly when normal is
  std::vector<std::pair<double, std::size_t>> depth_modes;  // (median depth, count), smallest first
  std::size_t neighbours = 0;
  bool edge = false;
  double radius_px = 0.0;
};
struct Constellation {
  std::vector<std::pair<std::uint32_t, std::size_t>> images;  // (image, inliers) in search order
  float search_radius_px = 0.0F;
  std::size_t keypoints = 0;
};
struct Lateral {
  std::vector<LateralRecord> searches;
};
struct ClusterEvaluate {
  std::size_t observations = 0;
  std::size_t in = 0;
};
struct Upgrade {
  bool at_infinity = false;
  std::optional<std::string> reason;
  double zncc_median = 0.0;
};
struct PriorTilt {
  TiltRecord tilt;
};
struct Anchor {
  std::size_t in = 0;
  double zncc = 0.0;
};
struct NormalPrior {
  TiltRecord tilt;
};
struct GeometrySearchFound {
  std::size_t added = 0;
  double self_agreement = 0.0;
};
struct GeometrySearch {
  std::variant<GeometrySearchFound, std::string> outcome;
};
struct Clean {
  std::vector<std::uint32_t> removed_images;
};
struct Final {
  std::size_t in = 0;
  double zncc_median = 0.0;
  double zncc_middle_median = 0.0;
  std::optional<double> query_offset_px;
  std::optional<double> max_projection_offset_px;
};

}  // namespace stage

using StageRecord =
    std::variant<stage::ClustersNear, stage::Modes, stage::Hypotheses, stage::Tried, stage::Prior,
                 stage::Constellation, stage::Lateral, stage::ClusterEvaluate, stage::Upgrade,
                 stage::PriorTilt, stage::Anchor, stage::NormalPrior, stage::GeometrySearch, stage::Clean,
                 stage::Final>;

struct MemberRefusal {
  CascadeMember member = CascadeMember::Clusters;
  RefusalStage stage = RefusalStage::Clusters;
  std::string reason;
  std::vector<StageRecord> stages;  // published as "diagnostics"
};

struct TrackAtPixelReport {
  CascadeMember member = CascadeMember::Clusters;
  std::size_t query_observation = 0;
  std::vector<StageRecord> stages;
  std::vector<MemberRefusal> refusals;
};

// A published value: None, a switch, a count, a number, a text, a list or a dictionary in key order.
struct Published;
struct PublishedEntry;
using PublishedList = std::vector<Published>;
using PublishedDict = std::vector<PublishedEntry>;
struct Published {
  std::variant<std::monostate, bool, std::uint64_t, double, std::string, PublishedList, PublishedDict> value;
};
struct PublishedEntry {
  std::string key;
  Published value;
};

// Assigns a key the way a dictionary does: an existing key keeps its place and takes the new value.
void assign(PublishedDict& dict, std::string_view key, Published value);
// The value of a key, or null.
const Published* find(const PublishedDict& dict, std::string_view key);

PublishedDict publish(const CandidateRecord& record);
// The record's one or two keys added to `dict`; a later record of a key overwrites.
void publish_into(PublishedDict& dict, const StageRecord& record);
PublishedDict publish(const std::vector<StageRecord>& stages);
// "member", "stage", "reason", "diagnostics".
PublishedDict publish(const MemberRefusal& refusal);
// "member", "query_observation", "refusals", then the stage records' keys.
PublishedDict publish(const TrackAtPixelReport& report);

}  // namespace orvane_core::bench::track_at_pixel
