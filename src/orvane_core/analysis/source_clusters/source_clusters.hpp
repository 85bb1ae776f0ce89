#pragma once

// The clusters of a selection that a member's placed frames see but its admission never held, each with
// its radius and its radius band, the bands measured in units of the finest admitted cluster's radius.
// A member observation is a selection row by the key (image, feature); no geometry is involved.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane_core::analysis::source_clusters {

// The selection's backbone spelled out: cluster c owns rows starts[c] up to starts[c + 1].
struct Selection {
  std::span<const std::uint32_t> cluster_starts;        // C + 1
  std::span<const std::uint32_t> member_images;         // M
  std::span<const std::uint32_t> member_features;       // M
  std::span<const double> member_positions;             // 2 per row
  std::span<const double> member_affine_shapes;         // 4 per row, row by row
  double refine_radius = 0.0;
  std::size_t image_count = 0;
};

// The member: its observations and its placed frames.
struct Member {
  std::span<const std::uint32_t> obs_image;    // N
  std::span<const std::uint32_t> obs_feature;  // N
  std::span<const std::uint32_t> frames;
};

struct SourceClusters {
  std::size_t n_file_clusters = 0;
  std::size_t n_rows_matched = 0;
  std::vector<double> admission_radius;
  double admission_floor_px = 0.0;  // NaN when nothing was admitted
  std::vector<std::uint32_t> candidates;
  std::vector<double> candidate_radius;
  std::vector<std::int64_t> candidate_band;
  std::vector<std::uint32_t> obs_cluster;
  std::vector<std::uint32_t> obs_image;
  std::vector<std::uint32_t> obs_feature;
  std::vector<double> obs_uv;     // 2 per selected row
  std::vector<double> obs_shape;  // 4 per selected row
};

// Band k holds r / floor when edges[k + 1] <= it < edges[k]; -1 when no band does (NaN included) and
// for every radius when fewer than two edges are given. Runs on the pool, in input order.
std::vector<std::int64_t> assign_bands(std::span<const double> radii, double floor, std::span<const double> edges);

// One flag per cluster: some observation's key names a row of it (the first row of its key), and the
// number of observations that named a row.
struct Admission {
  std::vector<bool> admitted;
  std::size_t rows_matched = 0;
};
Admission admission_mask(const Selection& selection, std::span<const std::uint32_t> row_cluster,
                         const Member& member);

// The join. Arrays of disagreeing lengths are contract breaks ("member_images/member_features mismatch",
// "member_positions must be n_member * 2", "member_affine_shapes must be n_member * 4",
// "obs_image/obs_feature mismatch").
SourceClusters source_clusters(const Selection& selection, const Member& member, std::span<const double> band_edges);

}  // namespace orvane_core::analysis::source_clusters
