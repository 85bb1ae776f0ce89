#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <utility>
#include <vector>

#include "orvane_colmap/colmap_db/types.hpp"
#include "orvane_matches_format/matches_types.hpp"

namespace orvane_colmap::colmap_db {

// One image pair with matches: (i, j) with i < j, each match (feature in i, feature in j).
struct PairMatches {
  std::int64_t pair_id = 0;  // the row it was read from
  std::uint32_t i = 0;
  std::uint32_t j = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> matches;
};

// Reads a COLMAP database's images (by name), keypoint counts, raw matches and, when `include_tvg`, its
// two-view geometries (relative poses turned into the canonical camera convention) as a matches record
// with placeholder metadata. The file is opened read-only and never changed.
std::expected<orvane_matches_format::MatchesData, ColmapDbError> read_colmap_db_matches(
    const std::filesystem::path& path, bool include_tvg);

}  // namespace orvane_colmap::colmap_db
