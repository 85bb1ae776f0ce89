#pragma once

// What a nearby-track search returns: every track found with its range, layer, bench track and label,
// the depth layers, and per-source reports; and the steps that ready it for the bench (duplicates,
// labels, bench order).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orvane_core/bench/nearby/candidate.hpp"
#include "orvane_core/bench/nearby/far_field.hpp"
#include "orvane_core/bench/nearby/layers.hpp"
#include "orvane_core/bench/nearby/rules.hpp"
#include "orvane_core/bench/track.hpp"

namespace orvane_core::bench::nearby {

// What was found: a source's candidate or a far-field reading.
using NearbyAnchor = std::variant<NearbyCandidate, FarFieldReading>;

struct NearbyTrack {
  std::optional<std::size_t> layer;         // into the result's layers; none when not usable
  std::optional<std::size_t> letter;        // among the layer's non-duplicates, nearest first
  std::optional<std::size_t> duplicate_of;  // into found
  std::optional<std::expected<EditableTrack, std::string>> track;  // built, or why not
  NearbyAnchor anchor;
  std::optional<std::string> label;
  std::optional<std::uint32_t> point;  // the existing reconstruction point it is
  double distance = 0.0;               // along the queried pixel's unit ray; +∞ at infinity
  std::array<double, 2> range{};       // near, far
  std::size_t support = 0;
  bool bounded = false;
  bool far = false;

  bool usable() const { return bounded || far; }
  const std::vector<Sighting>& views() const;
  const Vec2& query_pixel() const;
  double distance_px() const;
  double max_ray_angle_deg() const;
  // A far-field reading counts as far_field.
  NearbySource source() const;
  // The track as the depth layers take it; borrows its views.
  LayerCandidate layer_candidate() const;
};

struct SourceReport {
  std::size_t found = 0;
  std::optional<std::string> skipped;  // the missing input's name
  double seconds = 0.0;
  double range_seconds = 0.0;
  NearbySource source = NearbySource::Points;
};

struct FarFieldReport {
  SourceReport report;  // source far_field
  std::size_t dropped = 0;
  FarFieldTrigger trigger = FarFieldTrigger::Always;
};

struct NearbyTracks {
  std::string group_label;
  std::vector<NearbyTrack> found;  // the sources' candidates in source order, then the far-field readings
  std::vector<DepthLayer> layers;
  std::vector<SourceReport> sources;
  std::optional<FarFieldReport> far_field;
  double layers_seconds = 0.0;
  double tracks_seconds = 0.0;
  std::size_t duplicates = 0;
  std::optional<NearbySource> stopped_after;

  // The tracks with a layer and no duplicate_of, stably by (rank number of the layer, letter), a missing
  // letter first.
  std::vector<std::size_t> bench_order() const;
  // The first layer whose ranking says rank 1; none without one.
  std::optional<std::size_t> first_layer() const;
};

// The layer's ranking's rank, else its index plus one. An index past the layers is a contract break.
std::size_t rank_number(std::span<const DepthLayer> layers, std::size_t layer);

// The layer's anchors stably sorted by their anchor's distance_px (ties keep the anchor order).
std::vector<std::size_t> layer_members(std::span<const NearbyTrack> found, const DepthLayer& layer);

// The members of every layer, the layers stably by rank number: the order duplicates are marked in.
std::vector<std::size_t> ranked_members(const NearbyTracks& result);

// Marks the built tracks of `order` that repeat an existing point's sightings (first in order) or an
// earlier built track's in-sightings; returns how many it marked.
std::size_t mark_duplicates(std::vector<NearbyTrack>& found, std::span<const std::size_t> order);

// For a search that did not run the points source: each built track of `found` whose in-sightings are an
// existing live, finite point's observations becomes that point (its `point` set, its built track dropped),
// so that it is labelled and kept as the point rather than committed again. Returns how many it turned.
std::size_t recognise_existing_points(std::vector<NearbyTrack>& found,
                                      const reconstruction::EditedReconstruction& edited,
                                      std::span<const ProjectedImage> images);

// Gives each layer member that is not a duplicate its letter and its label under `group_label`.
void label_tracks(NearbyTracks& result);

}  // namespace orvane_core::bench::nearby
