#pragma once

// The rotation side of the far-field initialisation: per-image observation lists, the table of clusters
// shared by each image pair, pairwise rotations from conjugate homographies H ~ K·R·K⁻¹, and their
// spread over the largest connected image graph by a spanning tree and chordal-mean sweeps.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

namespace orvane_core::geometry::rotation_init {

using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::Vec3;
using Pixel = std::array<double, 2>;

// One image's observation of one cluster.
struct ImageEntry {
  std::uint32_t cluster = 0;
  Pixel pixel{};
};

// Shared-cluster count and the sum of raw pixel displacements of one image pair.
struct PairAccum {
  double count = 0.0;
  double displacement = 0.0;
};

struct PairTables {
  std::vector<std::vector<ImageEntry>> image_lists;    // per image id, increasing cluster
  std::unordered_map<std::uint64_t, PairAccum> pairs;  // key (a << 32) | b, a < b
};

struct RotationEdge {
  std::vector<std::uint32_t> clusters;  // shared clusters, increasing
  std::vector<Pixel> points_i;
  std::vector<Pixel> points_j;
  std::vector<std::uint8_t> inliers;  // far-field (homography inlier) flags
  std::uint32_t image_i = 0;          // lower id
  std::uint32_t image_j = 0;          // higher id
  Mat3 rotation{};                    // canonical frame: R_j = rotation · R_i
};

// The shared camera of one call: SIMPLE_PINHOLE (f0, width/2, height/2).
struct SharedView {
  double f0 = 0.0;
  double cx = 0.0, cy = 0.0;
  double diagonal = 0.0;  // hypot(width, height)
};

// Image lists and pair table from the observation runs (equal consecutive cluster ids); a later
// observation of an image within a run replaces the earlier one. Ids must be below `n_images`.
PairTables build_pair_tables(std::span<const std::uint32_t> cluster_indexes,
                             std::span<const std::uint32_t> image_indexes,
                             std::span<const Pixel> positions_xy, std::size_t n_images);

// Per image, (mean displacement, partner) of pairs sharing at least 25 clusters whose mean displacement is
// at least 5 % of the diagonal, largest displacement first, then smaller partner id.
std::vector<std::vector<std::pair<double, std::uint32_t>>> candidate_lists(const PairTables& tables,
                                                                           double diagonal);

// Up to three looks per image at its best candidates, each unordered pair estimated once: a homography
// (3 px, 12 inliers, `seed`) whose conjugate K⁻¹·H·K is close to a rotation (ortho_cost < 0.12) becomes an
// edge. Edges come in the order they were validated.
std::vector<RotationEdge> build_edges(const PairTables& tables, const SharedView& view, std::uint64_t seed);

struct RotationGraph {
  std::vector<std::uint32_t> component;        // kept image ids, increasing
  std::vector<std::optional<Mat3>> rotations;  // per image id, set exactly on the component
  std::size_t sweeps = 0;                      // chordal-mean sweeps run
};

// Adjacency per image: (neighbour, edge index), sorted.
std::vector<std::vector<std::pair<std::uint32_t, std::size_t>>> edge_adjacency(
    std::span<const RotationEdge> edges, std::size_t n_images);

// Gauss–Seidel chordal-mean sweeps over `component` (increasing ids) until the largest change is below
// 0.1° or 20 sweeps have run; rotations outside the component are not read. Returns the sweeps run.
std::size_t chordal_mean_sweeps(std::span<const RotationEdge> edges,
                                std::span<const std::vector<std::pair<std::uint32_t, std::size_t>>> adjacency,
                                std::span<const std::uint32_t> component,
                                std::span<std::optional<Mat3>> rotations);

// The largest connected component (ties: found first), spanning-tree rotations from the best-connected
// image, then the chordal mean. Nothing without edges or when the component has fewer than
// max(min_images, 2) images. Edge image ids must be below `n_images`.
std::optional<RotationGraph> rotation_graph(std::span<const RotationEdge> edges, std::size_t n_images,
                                            std::size_t min_images);

}  // namespace orvane_core::geometry::rotation_init
