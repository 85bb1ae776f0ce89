#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/features/kdforest/constellation.hpp"
#include "orvane_core/features/kdforest/feature_sources.hpp"
#include "orvane_core/features/kdforest/neighbor_index.hpp"

namespace orvane_py::spatial::constellation_query {

namespace kdf_core = orvane_core::features::kdforest;

// The radius of the disc that a uniform keypoint density fills with `target` keypoints, in single
// precision; 0 without keypoints.
float radius_for_feature_count(std::uint32_t image_width, std::uint32_t image_height,
                               std::uint64_t keypoint_count, std::uint64_t target);

// The module function radius_for_feature_count.
void add_radius_for_feature_count(pybind11::module_& m);

// sources[key] by item lookup; any failure becomes KeyError "sources is missing \"<key>\"".
pybind11::object source_item(pybind11::handle sources, const char* key);

// The per-feature tables of a source mapping ("image_indexes", "image_feature_indexes", "positions",
// "affine_shapes", read in that order), in feature-ID order.
struct FeatureTables {
  std::vector<kdf_core::FeatureOrigin> origins;
  std::vector<kdf_core::GeometryRow> geometry;
};
FeatureTables parse_feature_tables(pybind11::handle sources);

// The source mapping as resident sources for a constellation query.
kdf_core::ResidentSources parse_resident_sources(pybind11::handle sources);

// "center_weighted" (sigma finite and positive), "least_squares" or "none"; ValueError otherwise.
kdf_core::ConstellationRefit parse_refit(const std::string& refit, double refit_sigma);

// The twelve search settings of both constellation methods, as Python gave them.
struct Tunables {
  std::uint64_t k = 32;
  std::uint64_t max_leaf_checks = 512;
  double threshold_px = 8.0;
  std::uint64_t iterations = 200;
  std::uint64_t min_correspondences = 3;
  bool one_hit_per_image = true;
  float same_image_ratio = 1.0f;
  std::uint64_t min_inliers = 8;
  double max_scale = 4.0;
  std::string refit = "center_weighted";
  double refit_sigma = 0.5;
  std::uint64_t seed = 0;
};

// The corpus a constellation runs over: the descriptor index, its feature count and the provenance.
struct Corpus {
  const kdf_core::NeighborIndex& index;
  std::size_t len;
  const kdf_core::FeatureSources& sources;
};

// The ranked matches of a constellation given by `descriptors` or `feature_ids` (exactly one) at
// `positions`, as a list of match dictionaries. Checks every argument first, then searches without
// the interpreter lock.
pybind11::list query(const Corpus& corpus, pybind11::handle positions, pybind11::handle descriptors,
                     const std::optional<std::vector<std::uint32_t>>& feature_ids,
                     std::optional<std::uint32_t> image_index, std::optional<kdf_core::Point2f> center,
                     const Tunables& tunables);

// The constellation of the `.sift` keypoints within `radius` of `center` and its matches, as
// {"feature_rows", "feature_ids", "matches"}.
pybind11::dict at_pixel(const Corpus& corpus, const std::filesystem::path& sift_path,
                        kdf_core::Point2f center, float radius, std::optional<std::uint32_t> image_index,
                        const Tunables& tunables);

// One dictionary per match, in the given order.
pybind11::list matches_list(std::vector<kdf_core::ConstellationMatch>&& matches);

// The bodies of the `constellation_query` and `constellation_at_pixel` methods: bind and convert the
// arguments, then run `query` or `at_pixel`. Without `file_sources` the method takes a `sources`
// mapping after its positional arguments and parses it into resident sources.
pybind11::object query_method(const char* display, const kdf_core::NeighborIndex& index, std::size_t len,
                              const kdf_core::FeatureSources* file_sources, pybind11::args args,
                              pybind11::kwargs kwargs);
pybind11::object at_pixel_method(const char* display, const kdf_core::NeighborIndex& index, std::size_t len,
                                 const kdf_core::FeatureSources* file_sources, pybind11::args args,
                                 pybind11::kwargs kwargs);

}  // namespace orvane_py::spatial::constellation_query
