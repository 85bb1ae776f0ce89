/*
 * Runs a descriptor search from one observation and returns a grown copy of the track with a
 * report, or a typed error. The position, the site, cancellation, the index's answer and an empty
 * constellation are checked in that order before a candidate is made. Each match is then classed
 * against the images of the track as given, and new images go through add_observation on a working
 * copy. Counts and sentences are worked out on request from the data stored in the report or the
 * error.
 */
#include "orvane_core/bench/search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "orvane_core/bench/steps.hpp"
#include "orvane_core/features/kdforest/lazy_kdforest.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench::search {

// Counted from the variants on each call, so the number follows `matches` and cannot drift from
// it.
std::size_t SearchReport::added() const {
  std::size_t n = 0;
  for (const SearchMatch& m : matches) n += std::holds_alternative<found::Added>(m.found) ? 1 : 0;
  return n;
}

std::size_t SearchReport::already_in_track() const {
  std::size_t n = 0;
  for (const SearchMatch& m : matches) n += std::holds_alternative<found::AlreadyInTrack>(m.found) ? 1 : 0;
  return n;
}

// A match on the searched image itself counts in `matches` but in neither other number, so the
// three need not add up. Zero takes the plural, as in "0 candidates added".
std::string matched_phrase(std::size_t matches, std::size_t added, std::size_t already) {
  std::string out = fmt::format("{} {} matched, {} {} added", matches, matches == 1 ? "image" : "images", added,
                                added == 1 ? "candidate" : "candidates");
  if (already > 0) out += fmt::format(", {} already in the track", already);
  return out;
}

// The observation is printed as its zero-based index, so the first of four reads "observation 0 of
// 4".
std::string SearchReport::sentence() const {
  std::string out = fmt::format("Searched from observation {} of {}: ", observation, observation_count);
  if (matches.empty()) return out + fmt::format("no image matched the {} keypoints of it", constellation);
  return out + matched_phrase(matches.size(), added(), already_in_track());
}

// The factories fill just the fields that message() reads for their kind and leave the rest at
// their defaults, which keeps the defaulted equality meaningful.
SearchError SearchError::no_such_observation(std::size_t index, std::size_t count) {
  SearchError e;
  e.kind = Kind::NoSuchObservation;
  e.index = index;
  e.count = count;
  return e;
}
SearchError SearchError::no_site(std::size_t index) {
  SearchError e;
  e.kind = Kind::NoSite;
  e.index = index;
  return e;
}
SearchError SearchError::no_keypoint_in_radius(double radius_px, std::size_t keypoints) {
  SearchError e;
  e.kind = Kind::NoKeypointInRadius;
  e.radius_px = radius_px;
  e.count = keypoints;
  return e;
}
// The index's sentence is taken now, so the SearchError does not depend on the KdfError
// afterwards.
SearchError SearchError::index_refused(const KdfError& error) {
  SearchError e;
  e.kind = Kind::Index;
  e.text = error.message();
  return e;
}
SearchError SearchError::cancelled() {
  SearchError e;
  e.kind = Kind::Cancelled;
  return e;
}

std::string SearchError::message() const {
  switch (kind) {
    case Kind::NoSuchObservation:
      return fmt::format("observation {} is past the {} observations of this track", index, count);
    case Kind::NoSite:
      return fmt::format("nothing says where observation {} sits in its photograph, so there is no patch to search from",
                         index);
    // The radius is rounded to whole pixels for display.
    case Kind::NoKeypointInRadius:
      return fmt::format("no indexed keypoint sits within {:.0f} px of the observation, out of {} in the image",
                         radius_px, count);
    case Kind::Index:
      return fmt::format("the descriptor index refused: {}", text);
    case Kind::Cancelled:
      return "the search was cancelled";
  }
  // Reached only if `kind` holds a value outside the enumerators, since each case returns.
  return {};
}

// `observation` must be in range, as it is used as an index unchecked; search_descriptors calls
// this after its own range test.
Shape2 searched_shape(const EditableTrack& track, std::size_t observation) {
  const Observation& o = track.observations[observation];
  if (o.cluster) return o.cluster->current_shape();
  if (const ClusterStage* cs = track.cluster_stage()) {
    // A reference past the end, or one without a cluster slot, falls through to the identity.
    if (cs->reference < track.observations.size() && track.observations[cs->reference].cluster)
      return track.observations[cs->reference].cluster->current_shape();
  }
  return kIdentityShape;
}

namespace {

// The matrix product l·s, which applies s first and l second. A quarter turn {{0, -1}, {1, 0}}
// times {{2, 0}, {0, 1}} gives {{0, -1}, {2, 0}}; the other order would give a different shape.
Shape2 times(const Shape2& l, const Shape2& s) {
  Shape2 out{};
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) out[r][c] = l[r][0] * s[0][c] + l[r][1] * s[1][c];
  return out;
}

}  // namespace

SearchResult search_descriptors(const EditableTrack& track, std::size_t observation, const ImageKeypoints& keypoints,
                                const features::kdforest::NeighborIndex& index,
                                const features::kdforest::FeatureSources& sources, const SearchParams& params,
                                const orvane_progress::Progress& progress) {
  const std::size_t count = track.observations.size();
  if (observation >= count) return std::unexpected(SearchError::no_such_observation(observation, count));
  // Refers into `track`, not `working`, so it stays valid while the working copy is replaced in
  // the loop.
  const Observation& searched = track.observations[observation];
  const std::optional<Vec2d> center = searched.site();
  if (!center) return std::unexpected(SearchError::no_site(observation));
  const Shape2 shape = searched_shape(track, observation);
  if (!progress.check_cancel()) return std::unexpected(SearchError::cancelled());

  ConstellationParams cparams = params.constellation;
  cparams.min_inliers = params.min_inliers;
  features::kdforest::PatchConstellation constellation;
  {
    // The braces end the lifetime of `phase` with the query; `constellation` is declared outside
    // them because the rest of the function needs it.
    auto phase = progress.phase("query index");
    auto answer = features::kdforest::constellation_from_keypoints(
        index, sources, keypoints, searched.image,
        {static_cast<float>((*center)[0]), static_cast<float>((*center)[1])}, params.radius_px, cparams);
    if (!answer) return std::unexpected(SearchError::index_refused(answer.error()));
    constellation = std::move(*answer);
  }
  // No feature at all is an error, while features that no image agrees on give a success with an
  // empty match list.
  if (constellation.feature_ids.empty())
    return std::unexpected(SearchError::no_keypoint_in_radius(params.radius_px, keypoints.positions.size()));

  // Holds the images of the track as given; candidates added in the loop are not entered.
  std::set<std::uint32_t> held;
  for (const Observation& o : track.observations) held.insert(o.image);

  SearchReport report;
  report.observation = observation;
  report.observation_count = count;
  report.center = *center;
  report.constellation = constellation.feature_ids.size();
  report.image = searched.image;
  EditableTrack working = track;
  for (const auto& match : constellation.matches) {
    // Cancelling here discards the working copy, so the caller gets an error and no partly grown
    // track.
    if (!progress.check_cancel()) return std::unexpected(SearchError::cancelled());
    const auto& a = match.affine;
    SearchMatch m;
    m.inliers = match.inliers;
    m.correspondences = match.correspondences;
    m.affine = a;
    // The 2×3 affine applied to the centre: {1, 0, 10, 0, 1, 10} takes (300, 250) to (310, 260).
    m.pixel = {a[0] * (*center)[0] + a[1] * (*center)[1] + a[2], a[3] * (*center)[0] + a[4] * (*center)[1] + a[5]};
    m.image = match.image_index;
    // Must be tested before `held`, which contains the searched image too and would report it as
    // already in the track.
    if (match.image_index == searched.image) {
      m.found = found::OwnImage{};
    } else if (held.contains(match.image_index)) {
      // Several observations may share an image, and the lowest index is reported: with images 0,
      // 2, 4, 2 a match on image 2 gives 1.
      std::optional<std::size_t> first;
      for (std::size_t i = 0; i < count && !first; ++i)
        if (track.observations[i].image == match.image_index) first = i;
      ORVANE_CHECK(first.has_value(), "the image is held, so some observation names it");
      m.found = found::AlreadyInTrack{*first};
    } else {
      NewObservation wanted;
      wanted.image = match.image_index;
      wanted.pixel = m.pixel;
      // A shape is a linear map, so it takes the warp's 2×2 part and leaves out the translation
      // a[2], a[5].
      wanted.shape = times(Shape2{{{a[0], a[1]}, {a[3], a[4]}}}, shape);
      // Clamped before the narrowing cast, so a huge count saturates and does not wrap to a small
      // one.
      wanted.provenance = provenance::Search{static_cast<std::uint32_t>(std::min<std::uint64_t>(match.inliers, std::numeric_limits<std::uint32_t>::max()))};
      auto added = add_observation(working, wanted);
      if (!added) continue;  // a warped pixel that is not finite
      // Each result becomes the input of the next addition, which is how the candidates
      // accumulate. A refused one skips the push_back below as well and is absent from the report.
      working = std::move(added->first);
      m.found = found::Added{added->second.observation};
    }
    report.matches.push_back(std::move(m));
  }
  // Cleared on every success, even when no candidate was added.
  working.repaint_mark.reset();
  return std::pair{std::move(working), std::move(report)};
}

// The forest is passed twice because it serves both as the neighbour index and as the feature
// sources.
SearchResult search_descriptors(const EditableTrack& track, std::size_t observation, const ImageKeypoints& keypoints,
                                const features::kdforest::LazyKdForest& forest, const SearchParams& params,
                                const orvane_progress::Progress& progress) {
  return search_descriptors(track, observation, keypoints, forest, forest, params, progress);
}

}  // namespace orvane_core::bench::search
