#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_matches_format/matches_types.hpp"

// Feature clusters of a cluster-patches `.matches` file as extra correspondences of a resection: a
// cluster with one kept member in a target and kept members in at least two posed non-target images
// with observation rows is triangulated from those members at their stored poses, and the target
// member's position is paired with that point. No points are created.
namespace orvane_core::geometry::resect_images::clusters {

using orvane_core_base::geometry::Vec3;
using Pixel = std::array<double, 2>;

struct TargetClusters {
  std::vector<std::pair<Pixel, Vec3>> pairs;  // member position, cluster point; in cluster order
  std::size_t considered = 0;
  std::size_t skipped = 0;
  std::size_t untracked = 0;
  std::size_t failed = 0;
  std::size_t inconsistent = 0;
};

// One record per target, in target order, or the sentence about a file that cannot serve. The per-image
// flags (image count each) mark targets, posed non-targets and images with observation rows.
// `max_cluster_residual_px` bounds the reprojection residual of every tracked member (+∞ keeps all).
std::expected<std::vector<TargetClusters>, std::string> cluster_support(
    const orvane_core::reconstruction::ZuvoReconstruction& r,
    const orvane_matches_format::MatchesData& matches, std::span<const std::uint32_t> targets,
    std::span<const std::uint8_t> is_target, std::span<const std::uint8_t> posed_other,
    std::span<const std::uint8_t> has_rows, double max_cluster_residual_px);

// The number of distinct images among (image, x, y) members.
std::size_t distinct_images(std::span<const std::tuple<std::uint32_t, double, double>> members);

}  // namespace orvane_core::geometry::resect_images::clusters
