#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

// The point adjacency graph of a reconstruction, from how close two points' keypoints sit, in units of
// their pair radius (the smaller of their pixel radii), in the images that see both.
namespace orvane_core::analysis::observation_adjacency {

using orvane_core_base::geometry::Vec3;

struct AdjacencyParams {
  double a_lo = 1.0;   // inner edge of the annulus, in pair radii; 0 admits coincident keypoints
  double b_max = 0.0;  // outer edge of the annulus, in pair radii
  std::uint32_t min_shared_images = 2;
  double majority = 0.5;    // share of the shared images whose separation must land in the annulus
  double range_tol = 0.05;  // largest median relative range difference; infinity switches the test off
};

// A symmetric graph in compressed rows: point v's directed edges are offsets[v] .. offsets[v + 1] − 1,
// ordered by separation_med, then neighbour; both directions of a pair carry the same statistics.
struct ObservationAdjacency {
  std::vector<std::uint32_t> offsets;  // P + 1
  std::vector<std::uint32_t> neighbours;
  std::vector<float> separation_med;  // over the shared images whose separation landed in the annulus
  std::vector<float> separation_min;
  std::vector<float> separation_max;
  std::vector<std::uint32_t> shared_images;
  std::vector<std::uint32_t> annulus_hits;
  std::vector<float> range_mismatch;  // median relative range difference over all shared images
};

// An accepted pair p < q with its statistics (64-bit medians rounded to 32 bits).
struct VettedPair {
  std::uint32_t p = 0;
  std::uint32_t q = 0;
  float separation_med = 0.0f;
  float separation_min = 0.0f;
  float separation_max = 0.0f;
  std::uint32_t shared_images = 0;
  std::uint32_t annulus_hits = 0;
  float range_mismatch = 0.0f;
};

// The usable observations of each point, ordered by image (lowest observation index first within an
// image), as compressed rows.
struct PointObservations {
  std::vector<std::size_t> offsets;  // P + 1
  std::vector<std::uint32_t> rows;   // observation indexes
};

// The acceptance test of one candidate pair p < q: at least one annulus hit, at least
// `min_shared_images` shared images, hits ≥ shared·majority, and a median relative range difference
// that is not NaN and at most `range_tol`. Within an image, a point's first usable observation stands for
// it. `ranges` holds one camera-to-point distance per observation.
std::optional<VettedPair> vet_pair(std::uint32_t p, std::uint32_t q, const PointObservations& lists,
                                   std::span<const std::array<double, 2>> keypoints_xy,
                                   std::span<const std::uint32_t> track_image_indexes,
                                   std::span<const float> radii_px, std::span<const double> ranges,
                                   const AdjacencyParams& params);

// The accepted pairs (in any order) as the symmetric graph over `n_points` points. Refuses a graph of
// more directed edges than its 32-bit offsets can index.
std::expected<ObservationAdjacency, std::string> to_csr(std::span<const VettedPair> pairs,
                                                        std::size_t n_points);

// The edge-count limit of to_csr, exposed so that it can be tested without billions of edges.
std::optional<std::string> check_edge_count(std::uint64_t directed_edges);

// Observations take part when their point and image indexes are in range, their point is not at
// infinity and has a radius above 0, and their keypoint is finite; nothing else is refused. Candidate
// pairs come from a 2-D point index per image; each is vetted once, by the query that meets its first
// (image, observation, observation) combination, on the process-wide pool, and the layout does not
// depend on the order they come in. Columns of unequal length stop with a fixed contract message (the
// bindings check first); the only refusal is an edge count past the offsets' range.
std::expected<ObservationAdjacency, std::string> build_observation_adjacency(
    std::span<const std::array<double, 2>> keypoints_xy, std::span<const std::uint32_t> track_point_indexes,
    std::span<const std::uint32_t> track_image_indexes, std::span<const float> radii_px,
    std::span<const bool> point_is_at_infinity, std::span<const Vec3> positions,
    std::span<const Vec3> camera_centers, const AdjacencyParams& params);

}  // namespace orvane_core::analysis::observation_adjacency
