#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "orvane_colmap/colmap_db/types.hpp"

namespace orvane_colmap::colmap_db {

// COLMAP's schema, executed as one batch.
std::string_view colmap_schema();

// Writes a new COLMAP database at `path` and returns the image ids in input order (1 to N). The whole
// record is checked first; the database is built in a temporary file beside `path` in one transaction
// and renamed over it, so a refused or failed write leaves an existing file untouched.
std::expected<std::vector<std::int64_t>, ColmapDbError> write_colmap_db(const std::filesystem::path& path,
                                                                        const ColmapDbData& data);

// COLMAP's pair id of two image rows (ids row + 1): min(id1, id2) · 2147483647 + max(id1, id2). Refused
// with InvalidPairIds when an id reaches 2147483647, which the encoding cannot tell apart.
std::expected<std::int64_t, ColmapDbError> pair_id_of_rows(std::uint32_t row1, std::uint32_t row2);

}  // namespace orvane_colmap::colmap_db
