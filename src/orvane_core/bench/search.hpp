#pragma once

// Growing a track through the descriptor index: the searched image's keypoints around one observation
// are looked up as a constellation, and every image whose hits agree on one affine warp gains a candidate
// observation at the warped pixel and shape.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvane_core/bench/track.hpp"
#include "orvane_core/features/kdforest/constellation.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::features::kdforest {
class LazyKdForest;
}

namespace orvane_core::bench::search {

using features::kdforest::ConstellationParams;
using features::kdforest::ImageKeypoints;
using features::kdforest::KdfError;

struct SearchParams {
  float radius_px = 40.0f;
  std::size_t min_inliers = 8;  // replaces the constellation's own for this query
  ConstellationParams constellation{};
};

namespace found {
struct Added {
  std::size_t observation = 0;
  bool operator==(const Added&) const = default;
};
struct AlreadyInTrack {
  std::size_t observation = 0;
  bool operator==(const AlreadyInTrack&) const = default;
};
struct OwnImage {
  bool operator==(const OwnImage&) const = default;
};
}  // namespace found

using Found = std::variant<found::Added, found::AlreadyInTrack, found::OwnImage>;

struct SearchMatch {
  Found found = found::OwnImage{};
  std::size_t inliers = 0;
  std::size_t correspondences = 0;
  std::array<double, 6> affine{};  // row-major 2×3, searched image → matched image
  Vec2d pixel{0.0, 0.0};
  std::uint32_t image = 0;
  bool operator==(const SearchMatch&) const = default;
};

struct SearchReport {
  std::vector<SearchMatch> matches;
  std::size_t observation = 0;
  std::size_t observation_count = 0;
  Vec2d center{0.0, 0.0};
  std::size_t constellation = 0;
  std::uint32_t image = 0;

  std::size_t added() const;
  std::size_t already_in_track() const;
  std::string sentence() const;
};

struct SearchError {
  enum class Kind { NoSuchObservation = 0, NoSite = 1, NoKeypointInRadius = 2, Index = 3, Cancelled = 4 };
  Kind kind = Kind::NoSuchObservation;
  std::size_t index = 0;   // the observation position
  std::size_t count = 0;   // the observation count, or the image's keypoint count
  double radius_px = 0.0;
  std::string text;        // the index's sentence

  static SearchError no_such_observation(std::size_t index, std::size_t count);
  static SearchError no_site(std::size_t index);
  static SearchError no_keypoint_in_radius(double radius_px, std::size_t keypoints);
  static SearchError index_refused(const KdfError& error);
  static SearchError cancelled();

  std::string message() const;
  bool operator==(const SearchError&) const = default;
};

using SearchResult = std::expected<std::pair<EditableTrack, SearchReport>, SearchError>;

// The caller vouches that `keypoints` are those of the observation's image and that the index numbers its
// images as the reconstruction does. The track given is not changed.
SearchResult search_descriptors(const EditableTrack& track, std::size_t observation, const ImageKeypoints& keypoints,
                                const features::kdforest::NeighborIndex& index,
                                const features::kdforest::FeatureSources& sources, const SearchParams& params,
                                const orvane_progress::Progress& progress);
SearchResult search_descriptors(const EditableTrack& track, std::size_t observation, const ImageKeypoints& keypoints,
                                const features::kdforest::LazyKdForest& forest, const SearchParams& params,
                                const orvane_progress::Progress& progress);

// The shape a search carries into a candidate: the refined cluster shape, else the seed shape; without a
// cluster slot, at the cluster stage, the reference's; otherwise the identity.
Shape2 searched_shape(const EditableTrack& track, std::size_t observation);

// "{n} image(s) matched, {m} candidate(s) added[, {k} already in the track]"; shared with the geometry search.
std::string matched_phrase(std::size_t matches, std::size_t added, std::size_t already);

}  // namespace orvane_core::bench::search
