/*
 * Resolves corpus feature IDs to their image, file row and keypoint geometry, and finds an image's
 * keypoints near a point. The image scan in the base class reaches the data through the virtual
 * `resolve_origins`, so a derived source gets it without code of its own. The in-memory source
 * keeps two parallel tables that share one bounds-checked lookup. Failures come back as KdfError
 * values, and a failed origin lookup ends the scan.
 */
#include "orvane_core/features/kdforest/feature_sources.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "orvane_sift_format/sift_reader.hpp"

namespace orvane_core::features::kdforest {

KdfResult<ImageFeatureMap> FeatureSources::image_feature_ids(std::uint32_t image) const {
  constexpr std::uint64_t CHUNK = 65536;
  ImageFeatureMap map;
  const std::uint64_t n = feature_count();
  std::vector<std::uint32_t> ids;
  // The last chunk may be short: 65,537 features give lookups of 65,536 and 1 IDs, and an empty
  // corpus gives none. IDs are 32-bit, so the cast needs every `begin` to fit in that width.
  for (std::uint64_t begin = 0; begin < n; begin += CHUNK) {
    ids.resize(static_cast<std::size_t>(std::min(CHUNK, n - begin)));
    std::iota(ids.begin(), ids.end(), static_cast<std::uint32_t>(begin));
    auto origins = resolve_origins(ids);
    if (!origins) return std::unexpected(std::move(origins.error()));
    // IDs ascend, so if two features share an image and a row, the higher ID overwrites the lower.
    for (std::size_t i = 0; i < origins->size(); ++i)
      if ((*origins)[i].image_index == image) map[(*origins)[i].image_feature_index] = ids[i];
  }
  return map;
}

KdfResult<ResidentSources> ResidentSources::create(std::vector<FeatureOrigin> origins,
                                                   std::vector<GeometryRow> geometry) {
  // `feature_count` reads the origins alone, so equal lengths are what make it hold for the
  // geometry too.
  if (origins.size() != geometry.size())
    return std::unexpected(KdfError::shape_mismatch(
        fmt::format("{} origins against {} geometry rows", origins.size(), geometry.size())));
  ResidentSources s;
  s.origins_ = std::move(origins);
  s.geometry_ = std::move(geometry);
  return s;
}

namespace {
template <class T>
KdfResult<std::vector<T>> lookup(const std::vector<T>& table, std::span<const std::uint32_t> ids) {
  std::vector<T> out;
  out.reserve(ids.size());
  for (const std::uint32_t id : ids) {
    // The first bad ID ends the lookup without a partial result; repeated IDs are allowed.
    if (id >= table.size()) return std::unexpected(KdfError::invalid_query(fmt::format("feature ID {} is out of range", id)));
    out.push_back(table[id]);
  }
  return out;
}
}  // namespace

KdfResult<std::vector<FeatureOrigin>> ResidentSources::resolve_origins(std::span<const std::uint32_t> ids) const {
  return lookup(origins_, ids);
}

KdfResult<std::vector<GeometryRow>> ResidentSources::resolve_feature_geometry(
    std::span<const std::uint32_t> ids) const {
  return lookup(geometry_, ids);
}

KdfError no_sources() {
  return KdfError::invalid_query("the corpus carries no SIFT sources, so its features have no image or geometry");
}

KdfError sift_error(const std::filesystem::path& path, const orvane_sift_format::SiftError& error) {
  using Kind = orvane_sift_format::SiftError::Kind;
  if (error.kind == Kind::Io || error.kind == Kind::IoWithPath) return KdfError::from_io(error.io);
  return KdfError::invalid_format(path.string() + ": " + error.message());
}

KdfResult<ImageKeypoints> ImageKeypoints::read(const std::filesystem::path& path) {
  auto keypoints = orvane_sift_format::read_sift_keypoints(path, std::numeric_limits<std::size_t>::max());
  if (!keypoints) return std::unexpected(sift_error(path, keypoints.error()));
  ImageKeypoints out;
  out.positions = std::move(keypoints->positions_xy);
  out.affine_shapes = std::move(keypoints->affine_shapes);
  return out;
}

std::vector<std::uint32_t> ImageKeypoints::within(std::array<float, 2> centre, float radius) const {
  const double r = static_cast<double>(radius);
  // Squaring drops the sign, so a radius of -5 selects the same rows as 5.
  const double r2 = r * r;
  std::vector<std::uint32_t> rows;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const double dx = static_cast<double>(positions[i][0]) - static_cast<double>(centre[0]);
    const double dy = static_cast<double>(positions[i][1]) - static_cast<double>(centre[1]);
    if (dx * dx + dy * dy <= r2) rows.push_back(static_cast<std::uint32_t>(i));
  }
  return rows;
}

}  // namespace orvane_core::features::kdforest
