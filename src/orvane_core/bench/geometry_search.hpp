#pragma once

// Growing a track-stage track from its geometry: the patch is projected into every view, vetted against a
// reference fused from the track's own sightings, and each admitted image the track does not name yet gains
// a candidate observation.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvane_core/bench/search.hpp"
#include "orvane_core/bench/track.hpp"
#include "orvane_core/patch/normal_refine/params.hpp"
#include "orvane_core/patch/view_selection/params.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::bench::geometry_search {

using patch::view_selection::ViewSelectionParams;

using GeometryFound = std::variant<search::found::Added, search::found::AlreadyInTrack>;

struct GeometrySearchMatch {
  GeometryFound found = search::found::Added{};
  double zncc = 0.0;
  Vec2d pixel{0.0, 0.0};
  std::uint32_t image = 0;
  bool operator==(const GeometrySearchMatch&) const = default;
};

struct GeometrySearchReport {
  std::vector<GeometrySearchMatch> matches;
  std::size_t observation = 0;
  std::size_t observation_count = 0;
  std::size_t reference_views = 0;
  double self_agreement = 0.0;  // NaN without a reference
  std::uint32_t image = 0;

  std::size_t added() const;
  std::size_t already_in_track() const;
  std::string sentence() const;
};

struct GeometrySearchError {
  enum class Kind { NoSuchObservation = 0, WrongStage = 1, NoPatchYet = 2, NoSite = 3, ImagePastViews = 4, Cancelled = 5 };
  Kind kind = Kind::NoSuchObservation;
  std::size_t index = 0;  // the observation, or the image
  std::size_t count = 0;  // the observation count, or the number of views
  StageKind stage = StageKind::Cluster;

  static GeometrySearchError no_such_observation(std::size_t index, std::size_t count);
  static GeometrySearchError wrong_stage(StageKind found);
  static GeometrySearchError no_patch_yet();
  static GeometrySearchError no_site(std::size_t observation);
  static GeometrySearchError image_past_views(std::uint32_t image, std::size_t views);
  static GeometrySearchError cancelled();

  std::string message() const;
  bool operator==(const GeometrySearchError&) const = default;
};

using GeometrySearchResult = std::expected<std::pair<EditableTrack, GeometrySearchReport>, GeometrySearchError>;

// The views are one per reconstruction image, in image order. The track's own
// geometry_search_min_relative_zncc replaces the options' bar. The track given is not changed.
GeometrySearchResult search_geometry(const EditableTrack& track, std::size_t observation,
                                     std::span<const patch::normal_refine::ProjectedImage> views,
                                     const ViewSelectionParams& options, const orvane_progress::Progress& progress);

// A candidate's keypoint frame from the patch's projected frame: each entry over the six keypoint-frame units
// of the patch radius, the second column negated so the frame's second axis runs against v.
Shape2 candidate_shape(const std::array<std::array<double, 2>, 2>& projected);

}  // namespace orvane_core::bench::geometry_search
