/*
 * Turns the keypoints of one image into a list of display features, filters them by size, count
 * and tracking, adds per-point measurements for the overlay, and finds the feature under a pixel.
 * Features come either from a cached SIFT set or from keypoints stored inline in the
 * reconstruction, and each path has its own filter. The tree refers to features by their place in
 * the list, so it has to be built after the last filtering and used with that same list.
 */
#include "vyo_explorer/image_detail/features.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

#include "vyo_explorer/metrics/metrics.hpp"

namespace vyo_explorer::image_detail {

// Mean length of the two columns of a row-major 2×2 shape: {3, 0, 4, 2} has columns of length 5
// and 2, so its size is 3.5.
float feature_size(const std::array<float, 4>& s) {
  return (std::sqrt(s[0] * s[0] + s[2] * s[2]) + std::sqrt(s[1] * s[1] + s[3] * s[3])) * 0.5f;
}

// The count limit applies first, to the leading features; the maximum size and the tracked test
// then thin out what is left, so fewer than max_features may come back.
std::vector<DisplayFeature> filtered_sift_features(
    const state::CachedSiftFeatures& cached, const FeatureSettings& settings,
    const std::function<std::optional<std::uint32_t>(std::uint32_t)>& point_of) {
  const std::size_t n = std::min(cached.positions_xy.size(), cached.affine_shapes.size());
  std::size_t m = settings.max_features ? std::min<std::size_t>(n, *settings.max_features) : n;
  const auto shape_of = [&](std::size_t i) {
    const auto& a = cached.affine_shapes[i];
    return std::array<float, 4>{a[0][0], a[0][1], a[1][0], a[1][1]};
  };
  if (settings.size_min) {
    std::size_t keep = 0;
    // Scans from the end and cuts after the last feature that reaches the minimum: sizes 9, 6, 4,
    // 1 with a minimum of 5 keep two. A smaller feature ahead of that one stays.
    for (std::size_t i = m; i-- > 0;) {
      if (feature_size(shape_of(i)) >= *settings.size_min) {
        keep = i + 1;
        break;
      }
    }
    m = keep;
  }
  std::vector<DisplayFeature> out;
  for (std::size_t i = 0; i < m; ++i) {
    const auto shape = shape_of(i);
    if (settings.size_max && feature_size(shape) > *settings.size_max) continue;
    // The lookup takes the index in the cached set, not the place in the output, which shifts once
    // a feature is skipped.
    const std::optional<std::uint32_t> point = point_of(std::uint32_t(i));
    if (!point && settings.tracked_only) continue;
    DisplayFeature f;
    f.shape = shape;
    f.position = cached.positions_xy[i];
    f.point = point.value_or(UNTRACKED);
    out.push_back(f);
  }
  return out;
}

std::vector<DisplayFeature> embedded_image_features(const orvane_core::reconstruction::EditedReconstruction& reconstruction,
                                                    std::uint32_t image) {
  std::vector<DisplayFeature> out;
  if (orvane_core::reconstruction::inline_keypoints(reconstruction.base().point_set.observation_source) == nullptr) {
    return out;
  }
  // Indexes run past the base into added points; deleted ones are skipped until every live one is seen.
  const std::size_t live = reconstruction.point_count();
  std::size_t seen = 0;
  // Stopping before UNTRACKED keeps that value from being stored as a real point index.
  for (std::uint32_t p = 0; seen < live && p != UNTRACKED; ++p) {
    const auto view = reconstruction.point(p);
    if (!view) continue;
    ++seen;
    const auto observations = view->observations();
    for (std::size_t k = 0; k < observations.size(); ++k) {
      if (observations[k].image_index != image) continue;
      const auto xy = view->keypoint_xy(k);
      if (!xy) continue;
      DisplayFeature f;
      f.position = *xy;
      f.point = p;
      out.push_back(f);
    }
  }
  return out;
}

std::vector<DisplayFeature> filtered_embedded_features(std::vector<DisplayFeature> features,
                                                       const FeatureSettings& settings) {
  // The negated comparisons also drop a NaN size whenever either bound is set.
  std::erase_if(features, [&](const DisplayFeature& f) {
    const float size = feature_size(f.shape);
    return (settings.size_min && !(size >= *settings.size_min)) || (settings.size_max && !(size <= *settings.size_max));
  });
  if (settings.max_features && features.size() > *settings.max_features) {
    // Largest first, ties in their former order. The total order keeps the comparison valid for
    // NaN sizes too. A list within the limit is not reordered.
    std::stable_sort(features.begin(), features.end(), [](const DisplayFeature& a, const DisplayFeature& b) {
      return std::strong_order(feature_size(a.shape), feature_size(b.shape)) > 0;
    });
    features.resize(*settings.max_features);
  }
  return features;
}

void populate_feature_diagnostics(std::vector<DisplayFeature>& features,
                                  const orvane_core::reconstruction::EditedReconstruction& reconstruction,
                                  state::OverlayMode mode) {
  const auto& table = reconstruction.base().image_table;
  for (DisplayFeature& f : features) {
    if (!f.tracked()) continue;
    const auto view = reconstruction.point(f.point);
    if (!view) continue;  // a point gone since: NaN
    if (mode == state::OverlayMode::MaxTrackAngle) {
      const auto& xyzw = view->point().position_xyzw;
      // A homogeneous point with w = 0 lies at infinity: its rays are parallel, and the division
      // below would fail.
      if (xyzw[3] == 0.0) {
        f.max_angle = 0.0f;
        continue;
      }
      const std::array<double, 3> x{xyzw[0] / xyzw[3], xyzw[1] / xyzw[3], xyzw[2] / xyzw[3]};
      std::vector<std::array<double, 3>> rays;
      for (const auto& o : view->observations()) {
        if (o.image_index >= table.images.size()) continue;
        const auto c = table.images[o.image_index].camera_center();
        std::array<double, 3> d{x[0] - c[0], x[1] - c[1], x[2] - c[2]};
        const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        // A camera centre on the point gives no direction to normalise; the negated test rejects
        // NaN as well.
        if (!(len >= 1e-12)) continue;
        rays.push_back({d[0] / len, d[1] / len, d[2] / len});
      }
      if (rays.size() < 2) {
        f.max_angle = 0.0f;
        continue;
      }
      // The smallest cosine belongs to the widest pair: perpendicular rays give 0, hence 90
      // degrees.
      double t = 1.0;
      for (std::size_t i = 0; i < rays.size(); ++i) {
        for (std::size_t j = i + 1; j < rays.size(); ++j) {
          t = std::min(t, rays[i][0] * rays[j][0] + rays[i][1] * rays[j][1] + rays[i][2] * rays[j][2]);
        }
      }
      // Rounding can push the dot product of unit vectors just past ±1, where acos returns NaN.
      f.max_angle = float(std::acos(std::clamp(t, -1.0, 1.0)) * 180.0 / 3.14159265358979323846);
    } else if (mode == state::OverlayMode::DepthReliability || mode == state::OverlayMode::ConditionNumber) {
      const auto [condition, depth_z] = metrics::compute_point_diagnostics(table, *view);
      f.condition = condition;
      f.depth_z = depth_z;
    }
  }
}

// Packs x, y pairs in list order, so entry i of the tree is features[i].
FeatureTree build_feature_tree(const std::vector<DisplayFeature>& features) {
  std::vector<float> flat;
  flat.reserve(features.size() * 2);
  for (const DisplayFeature& f : features) {
    flat.push_back(f.position[0]);
    flat.push_back(f.position[1]);
  }
  return FeatureTree(flat, features.size());
}

namespace overlay {

Hit feature_at(const std::vector<DisplayFeature>& features, const FeatureTree& index, std::array<float, 2> pixel,
               float radius) {
  if (features.empty() || index.size() == 0) return std::monostate{};
  const std::vector<std::uint32_t> near = index.nearest_k_within_radius(pixel, 1, 5, radius);
  constexpr std::uint32_t missing = std::numeric_limits<std::uint32_t>::max();
  if (near.empty() || near.front() == missing) return std::monostate{};
  // A tracked feature among the five candidates wins over a nearer untracked one. An index beyond
  // the list ends the search.
  for (const std::uint32_t i : near) {
    if (i == missing || i >= features.size()) break;
    if (features[i].tracked()) return Tracked{features[i].point};
  }
  return Untracked{};
}

}  // namespace overlay

}  // namespace vyo_explorer::image_detail
