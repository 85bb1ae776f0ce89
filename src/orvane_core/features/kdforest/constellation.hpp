#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane_core/features/kdforest/feature_sources.hpp"
#include "orvane_core/features/kdforest/neighbor_index.hpp"
#include "orvane_core_base/numeric/chacha12.hpp"

namespace orvane_core::features::kdforest {

using Point2f = std::array<float, 2>;
using Point2d = std::array<double, 2>;
// Row-major [a, b, tx, c, d, ty]: (x, y) ↦ (a·x + b·y + tx, c·x + d·y + ty).
using Affine2x3 = std::array<double, 6>;

// The constellation's descriptors: n rows of dim bytes, or n corpus IDs the index supplies.
struct QueryDescriptors {
  struct Descriptors {
    std::span<const std::uint8_t> bytes;
  };
  struct FeatureIds {
    std::span<const std::uint32_t> ids;
  };
  std::variant<Descriptors, FeatureIds> value;
};

struct ConstellationQuery {
  QueryDescriptors descriptors;
  std::optional<std::uint32_t> image_index;  // hits in this image are dropped
  std::span<const Point2f> positions;        // one per constellation feature, query-image pixels
  std::optional<Point2f> center;
};

// How the reported affine is fitted over the RANSAC inliers.
struct ConstellationRefit {
  enum class Kind { None, LeastSquares, CenterWeighted };
  Kind kind = Kind::CenterWeighted;
  double sigma = 0.5;  // Gaussian weight's deviation as a fraction of the constellation radius

  // "none", "least_squares", "center_weighted" (with the default sigma); nullopt otherwise.
  static std::optional<ConstellationRefit> from_name(std::string_view name);
  std::string_view name() const;
};

struct ConstellationParams {
  std::uint64_t k = 32;
  std::uint64_t max_leaf_checks = 512;
  double threshold_px = 8.0;
  std::uint64_t iterations = 200;
  std::uint64_t min_correspondences = 3;  // below 3 acts as 3
  bool one_hit_per_image = true;
  float same_image_ratio = 1.0f;  // ratio test inside a cell, active below 1
  std::uint64_t min_inliers = 8;
  double max_scale = 4.0;
  ConstellationRefit refit{};
  std::uint64_t seed = 0;  // candidate image i draws from seed + i
};

struct ConstellationCorrespondence {
  std::uint32_t query_index = 0;
  std::uint32_t feature_id = 0;
  Point2f position{};
  std::array<float, 4> affine_shape{};  // first row, then second row
  friend bool operator==(const ConstellationCorrespondence&, const ConstellationCorrespondence&) = default;
};

struct ConstellationMatch {
  std::uint32_t image_index = 0;
  Affine2x3 affine{};
  std::uint64_t inliers = 0;
  std::uint64_t correspondences = 0;
  std::vector<ConstellationCorrespondence> inlier_correspondences;
  friend bool operator==(const ConstellationMatch&, const ConstellationMatch&) = default;
};

struct AffineFit {
  Affine2x3 affine{};
  std::vector<std::size_t> inliers;  // ascending
};

// The images of `index` holding the constellation's features in the same affine arrangement, most
// inliers first (ties by ascending image index). Deterministic for a given seed.
KdfResult<std::vector<ConstellationMatch>> constellation_query(const NeighborIndex& index, const FeatureSources& sources,
                                                              const ConstellationQuery& query,
                                                              const ConstellationParams& params);

// One flag per hit (true = survives) collapsing each (image, row) cell to its nearest hit, with the
// ratio test when active; nullopt when every hit survives.
std::optional<std::vector<bool>> collapse_cells(std::span<const std::pair<std::uint32_t, std::uint32_t>> cells,
                                                std::span<const float> distances, const ConstellationParams& params);

// Three-point affine RANSAC; the best model (first wins ties) and its inliers, or nullopt.
std::optional<AffineFit> fit_affine_ransac(std::span<const Point2d> query_points, std::span<const Point2d> target_points,
                                           const ConstellationParams& params,
                                           orvane_core_base::numeric::ChaCha12Rng& generator);

// The refitted affine over `inliers`, or nullopt to keep the RANSAC model.
std::optional<Affine2x3> refit_affine(std::span<const Point2d> query_points, std::span<const Point2d> target_points,
                                      std::span<const std::size_t> inliers, double radius,
                                      std::optional<Point2d> center, const ConstellationParams& params);

// The `.sift` rows a constellation was built from, their corpus IDs (empty for an image the index
// does not hold), and the query's answer. Correspondence query indexes index `feature_rows`.
struct PatchConstellation {
  std::vector<std::uint32_t> feature_rows;
  std::vector<std::uint32_t> feature_ids;
  std::vector<ConstellationMatch> matches;
};

struct QueryImage {
  std::optional<std::uint32_t> image_index;  // present when the index holds the image
  std::filesystem::path sift_path;
  std::shared_ptr<const ImageKeypoints> keypoints;  // read from sift_path when null
};

// The constellation of an indexed image's keypoints within `radius` of `centre`, queried by ID.
KdfResult<PatchConstellation> constellation_from_keypoints(const NeighborIndex& index, const FeatureSources& sources,
                                                           const ImageKeypoints& keypoints, std::uint32_t image_index,
                                                           Point2f centre, float radius,
                                                           const ConstellationParams& params);

// As above for an indexed image; an unindexed one is queried with its own `.sift` descriptors.
KdfResult<PatchConstellation> constellation_at_pixel(const NeighborIndex& index, const FeatureSources& sources,
                                                     const QueryImage& image, float radius, Point2f centre,
                                                     const ConstellationParams& params);

// The descriptors of `rows` (repeats allowed) of the `.sift` file, concatenated in that order; reads
// only up to the largest row, and nothing for no rows.
KdfResult<std::vector<std::uint8_t>> read_sift_rows(const std::filesystem::path& path,
                                                    std::span<const std::uint32_t> rows);

}  // namespace orvane_core::features::kdforest
