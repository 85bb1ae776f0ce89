#pragma once

// Relating and merging reconstructions of one scene through the `.sift` features of the photographs
// they share: which points are one point, and one point set made of several.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvane_core/reconstruction/feature_map.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_core::reconstruction::point_correspondence {

// Per image index, the map from feature index to the point that observes it. Images are kept sorted,
// so that nothing here depends on a hash order.
class FeatureToPointMap {
 public:
  // The features of one image, or null when no row names it.
  const FeatureMap* find(std::uint32_t image) const;
  std::span<const std::uint32_t> images() const { return images_; }

 private:
  friend FeatureToPointMap build_feature_to_point_map(std::span<const std::uint32_t>,
                                                      std::span<const std::uint32_t>,
                                                      std::span<const std::uint32_t>);
  std::vector<std::uint32_t> images_;  // ascending, distinct
  std::vector<FeatureMap> maps_;       // parallel to images_
};

// Row i enters (image i, feature i) → point i; a later row with the same image and feature replaces an
// earlier one. Feature or point columns shorter than the image column are a contract break.
FeatureToPointMap build_feature_to_point_map(std::span<const std::uint32_t> image_indexes,
                                             std::span<const std::uint32_t> feature_indexes,
                                             std::span<const std::uint32_t> point_indexes);

// Each row: the source point is the target point.
struct PointCorrespondenceResult {
  std::vector<std::uint32_t> source_ids;
  std::vector<std::uint32_t> target_ids;
};

// The source and target points that observe the same feature index of a shared image. Shared pairs
// (entry k of both lists) are walked in list order up to the shorter list, and each source image's
// features in ascending order; a source point keeps its first pairing, so the lowest feature of the
// first shared image that pairs it wins. Rows come sorted by source id (each source id once).
PointCorrespondenceResult find_point_correspondences(std::span<const std::uint32_t> source_image_indexes,
                                                     std::span<const std::uint32_t> source_feature_indexes,
                                                     std::span<const std::uint32_t> source_point_indexes,
                                                     std::span<const std::uint32_t> target_image_indexes,
                                                     std::span<const std::uint32_t> target_feature_indexes,
                                                     std::span<const std::uint32_t> target_point_indexes,
                                                     std::span<const std::uint32_t> shared_images_source,
                                                     std::span<const std::uint32_t> shared_images_target);

// One scene point known under several (reconstruction index, point index) names.
using CorrespondenceGroup = std::vector<std::pair<std::size_t, std::uint32_t>>;
// One reconstruction's images in the merged image list: old image index → merged image index. An image
// without an entry takes no part in the merge.
using ImageMap = std::map<std::uint32_t, std::uint32_t>;

struct MergedPointsAndTracks {
  std::vector<std::array<double, 3>> positions;
  std::vector<std::array<std::uint8_t, 3>> colors;
  std::vector<float> errors;
  std::vector<std::uint32_t> track_image_indexes;
  std::vector<std::uint32_t> track_feature_indexes;
  std::vector<std::uint32_t> track_point_indexes;
};

// The points of several aligned reconstructions as one point set: each group, then each point no group
// names, is a candidate with the mean position, colour and error of its points and the union of their
// (merged image, feature) observations; candidates that claim one observation become one point, with
// the mean of the candidates' means (colour rounded half away from zero). Merged points are numbered in
// the order of their first candidate (groups in order, then the other points by reconstruction and
// index), and each point's track rows come sorted by (image, feature).
// Refuses with a sentence: a reconstruction of embedded patches (no feature indexes), a count of image
// maps other than of reconstructions, an empty group, a member naming a reconstruction or point that
// does not exist, and a point at infinity (its x, y, z is a direction, which a mean of positions would
// turn into a place).
std::expected<MergedPointsAndTracks, std::string> merge_points_and_tracks(
    std::span<const std::reference_wrapper<const ZuvoReconstruction>> reconstructions,
    std::span<const CorrespondenceGroup> groups, std::span<const ImageMap> image_maps);

}  // namespace orvane_core::reconstruction::point_correspondence
