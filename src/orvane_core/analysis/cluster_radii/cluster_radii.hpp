#pragma once

// The radius in pixels of every cluster of a cluster backbone, read off its members' absolute affine
// shapes and the refine radius they are expressed against, and the coarsest clusters by that radius.
// The whole reading runs in single precision.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace orvane_matches_format {
struct MatchesData;
}

namespace orvane_core::analysis::cluster_radii {

struct ClusterRadiiError {
  enum class Kind { NoClusters, NoMemberShapes, NoClusterPatches, NoRefineRadius };
  Kind kind = Kind::NoClusters;
  std::string message() const;
  bool operator==(const ClusterRadiiError&) const = default;
};

// What the file form hands the array form: the file's own arrays, borrowed, and the narrowed radius.
struct RadiiInput {
  std::span<const std::uint32_t> cluster_starts;
  std::span<const float> member_affine_shapes;
  float refine_radius = 0.0f;
};

// One radius per whole group of four shape values (s0 s1 / s2 s3): 0.5·refine_radius times the sum of
// the two column norms √(s0² + s2²) and √(s1² + s3²). A trailing partial group is ignored.
std::vector<float> member_radii(std::span<const float> member_affine_shapes, float refine_radius);

// Per cluster, its widest member's radius (NaN members never count), 0.0 for a cluster without members;
// a cluster's range is cut at the last member. No clusters for fewer than two starts.
std::vector<float> cluster_radii(std::span<const std::uint32_t> cluster_starts,
                                 std::span<const float> member_affine_shapes, float refine_radius);

// The input of the file form, checked in the order of the error kinds.
std::expected<RadiiInput, ClusterRadiiError> radii_input(const orvane_matches_format::MatchesData& matches);
// cluster_radii of a parsed `.matches` file's clusters and its cluster-patches refine radius.
std::expected<std::vector<float>, ClusterRadiiError> cluster_radii_from_matches(
    const orvane_matches_format::MatchesData& matches);

// Up to n ids, ascending, of the widest clusters: chosen by radius descending, NaN after every number,
// lower id first among equals.
std::vector<std::uint32_t> coarsest_by_radius(std::span<const float> radii, std::size_t n);

std::vector<std::uint32_t> coarsest_cluster_ids(std::span<const std::uint32_t> cluster_starts,
                                                std::span<const float> member_affine_shapes,
                                                float refine_radius, std::size_t n);
std::expected<std::vector<std::uint32_t>, ClusterRadiiError> coarsest_cluster_ids_from_matches(
    const orvane_matches_format::MatchesData& matches, std::size_t n);

}  // namespace orvane_core::analysis::cluster_radii
