#pragma once

// Per-image depth statistics and histograms, and a viewing direction per point.

#include <cstdint>
#include <expected>
#include <span>

#include "orvane_zuvo_format/zuvo_error.hpp"
#include "orvane_zuvo_format/zuvo_records.hpp"

namespace orvane_zuvo_format {

struct DepthStatsResult {
  DepthStatistics statistics;               // 128 buckets, one record per image
  NdArray<std::uint32_t> histogram_counts;  // (N, 128)
  NdArray<float> normals;                   // (P, 3): unit direction from the point towards its cameras, or 0
};

// From world-to-camera poses (N, 4) W X Y Z (any length) and (N, 3), positions (P, 4) and the
// observations' image and point indexes. N and P are the row counts of the quaternions and positions.
// InvalidFormat for a wrong shape, and for an observation whose image or point index is out of range
// or that has no point index.
std::expected<DepthStatsResult, ZuvoError> compute_depth_statistics(
    const NdArray<double>& quaternions_wxyz, const NdArray<double>& translations_xyz,
    const NdArray<double>& positions_xyzw, std::span<const std::uint32_t> image_indexes,
    std::span<const std::uint32_t> point_indexes);

}  // namespace orvane_zuvo_format
