#pragma once

// The keypoints Image Detail draws for one image: filtered by the display settings, with the diagnostics
// the overlay needs, and indexed for hit tests.

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core/spatial/point_cloud.hpp"
#include "vyo_explorer/state/overlay_mode.hpp"
#include "vyo_explorer/state/sift_cache.hpp"

namespace vyo_explorer::image_detail {

inline constexpr std::uint32_t UNTRACKED = std::numeric_limits<std::uint32_t>::max();

struct DisplayFeature {
  std::array<float, 4> shape{};  // a, b, c, d, row-major
  std::array<float, 2> position{};
  std::uint32_t point = UNTRACKED;
  float max_angle = std::numeric_limits<float>::quiet_NaN();
  float depth_z = std::numeric_limits<float>::quiet_NaN();
  float condition = std::numeric_limits<float>::quiet_NaN();
  bool tracked() const { return point != UNTRACKED; }
};

// The mean length of the shape's two columns, in pixels.
float feature_size(const std::array<float, 4>& shape);

struct FeatureSettings {
  std::optional<std::uint32_t> max_features;
  std::optional<float> size_min, size_max;
  bool tracked_only = true;
};

// The `.sift` features of an image as the filters keep them: the first min(n, max_features), cut back past
// those smaller than size_min (the file holds them largest first), then those above size_max and, with
// tracked_only, those no live point observes. `point_of` gives a feature's live point.
std::vector<DisplayFeature> filtered_sift_features(const state::CachedSiftFeatures& cached,
                                                   const FeatureSettings& settings,
                                                   const std::function<std::optional<std::uint32_t>(std::uint32_t)>& point_of);

// The tracked keypoints the reconstruction carries itself for the image, in point order then observation
// order; empty when it keeps them in .sift files alone. They have no shapes of their own here (zeros).
std::vector<DisplayFeature> embedded_image_features(const orvane_core::reconstruction::EditedReconstruction& reconstruction,
                                                    std::uint32_t image);
// Embedded features as the filters keep them: the size bounds first, then the largest max_features.
std::vector<DisplayFeature> filtered_embedded_features(std::vector<DisplayFeature> features,
                                                       const FeatureSettings& settings);

// Fills the diagnostics the mode colours by, for the tracked features.
void populate_feature_diagnostics(std::vector<DisplayFeature>& features,
                                  const orvane_core::reconstruction::EditedReconstruction& reconstruction,
                                  state::OverlayMode mode);

using FeatureTree = orvane_core::spatial::PointCloud<float, 2>;
FeatureTree build_feature_tree(const std::vector<DisplayFeature>& features);

namespace overlay {
struct Tracked {
  std::uint32_t point = 0;
  bool operator==(const Tracked&) const = default;
};
struct Untracked {
  bool operator==(const Untracked&) const = default;
};
using Hit = std::variant<std::monostate, Tracked, Untracked>;

// Of the 5 nearest features within `radius` pixels, the first tracked one; untracked when only untracked
// ones are near; nothing when none is.
Hit feature_at(const std::vector<DisplayFeature>& features, const FeatureTree& index, std::array<float, 2> pixel,
               float radius);
}  // namespace overlay

}  // namespace vyo_explorer::image_detail
