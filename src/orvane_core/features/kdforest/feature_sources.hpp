#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <unordered_map>
#include <vector>

#include "orvane_kdf_format/kdf_error.hpp"
#include "orvane_kdf_format/kdf_input.hpp"
#include "orvane_sift_format/sift_error.hpp"

namespace orvane_core::features::kdforest {

using orvane_kdf_format::FeatureOrigin;
using orvane_kdf_format::KdfError;
using orvane_kdf_format::KdfResult;

// Position (x, y), then the two rows of the 2×2 affine shape.
using GeometryRow = std::array<float, 6>;

// The image feature index → corpus feature ID map of one image; used for lookups only.
using ImageFeatureMap = std::unordered_map<std::uint32_t, std::uint32_t>;

// Where corpus features come from: their image, their `.sift` row and their keypoint geometry.
// Read-only and shared across threads.
class FeatureSources {
public:
  virtual ~FeatureSources() = default;
  virtual std::uint64_t feature_count() const = 0;
  // One origin per ID, in ID-list order.
  virtual KdfResult<std::vector<FeatureOrigin>> resolve_origins(std::span<const std::uint32_t> ids) const = 0;
  // One geometry row per ID, in ID-list order.
  virtual KdfResult<std::vector<GeometryRow>> resolve_feature_geometry(std::span<const std::uint32_t> ids) const = 0;
  // Every corpus feature of `image`, scanned 65,536 IDs per origin lookup.
  virtual KdfResult<ImageFeatureMap> image_feature_ids(std::uint32_t image) const;
};

// Provenance tables handed in by the caller, indexed by corpus feature ID.
class ResidentSources final : public FeatureSources {
public:
  // Fails with a shape mismatch when the two tables differ in length.
  static KdfResult<ResidentSources> create(std::vector<FeatureOrigin> origins, std::vector<GeometryRow> geometry);

  std::uint64_t feature_count() const override { return origins_.size(); }
  KdfResult<std::vector<FeatureOrigin>> resolve_origins(std::span<const std::uint32_t> ids) const override;
  KdfResult<std::vector<GeometryRow>> resolve_feature_geometry(std::span<const std::uint32_t> ids) const override;

private:
  std::vector<FeatureOrigin> origins_;
  std::vector<GeometryRow> geometry_;
};

// "invalid query: the corpus carries no SIFT sources, so its features have no image or geometry".
KdfError no_sources();

// A `.sift` reader failure as a KdfError: I/O failures keep only the system error (not the path);
// everything else is invalid format "<path>: <sentence>".
KdfError sift_error(const std::filesystem::path& path, const orvane_sift_format::SiftError& error);

// One image's keypoints from its `.sift` file, in file order (descriptors are not read).
struct ImageKeypoints {
  std::vector<std::array<float, 2>> positions;
  std::vector<std::array<std::array<float, 2>, 2>> affine_shapes;

  static KdfResult<ImageKeypoints> read(const std::filesystem::path& path);
  // Rows, ascending, whose position lies within `radius` of `centre` (inclusive, in double precision).
  std::vector<std::uint32_t> within(std::array<float, 2> centre, float radius) const;
};

}  // namespace orvane_core::features::kdforest
