/*
 * Reads a COLMAP database into the matches record. Images are numbered by name order, and that map
 * from id to index drives all the rest: match rows are decoded, turned to run from the lower index
 * to the higher, sorted and checked for duplicates. The geometries are then lined up with the
 * sorted pairs, so they must be read after them. Rows that name an unknown image are skipped,
 * while malformed data in the rows that are used ends the read with an error.
 */
#include "orvane_colmap/colmap_db/read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>

#include "orvane_archive_io/utf8.hpp"
#include "orvane_colmap/colmap_db/orientation.hpp"
#include "orvane_colmap/colmap_db/sqlite.hpp"

namespace orvane_colmap::colmap_db {

namespace {

namespace mf = orvane_matches_format;

template <class T>
using DbResult = std::expected<T, ColmapDbError>;

// Unwraps a result into a new variable, or returns its error text from the enclosing function as
// an SQLite error. It expands to several statements that declare two names, so it needs a braced
// scope and cannot be the body of an if without braces.
#define RD_TRY(var, expr)                                                                      \
  auto var##_result = (expr);                                                                  \
  if (!var##_result) return std::unexpected(ColmapDbError::sqlite(var##_result.error().text)); \
  auto var = std::move(*var##_result)

using IdMap = std::unordered_map<std::int64_t, std::uint32_t>;

// The byte index of the first ill-formed UTF-8 sequence of `s`, or nothing.
std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  // A length of 0 marks an ill-formed sequence. It has to end the loop, as adding 0 would never
  // move on.
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = orvane_archive_io::utf8_sequence_length(s.substr(i));
    if (len == 0) return i;
    i += len;
  }
  return std::nullopt;
}

// One geometry, already turned to run from the lower image index to the higher but still in the
// stored camera convention. The initial values double as the entry for a pair without a geometry:
// configuration 0, zero matrices, no rotation and no translation.
struct TvgRow {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> inliers;
  std::int32_t config = 0;
  std::array<double, 9> f{}, e{}, h{};
  std::array<double, 4> q{1, 0, 0, 0};
  std::array<double, 3> t{0, 0, 0};
};

// Copies the bytes because the offset need not be aligned for a 32-bit read; the value is taken in
// host byte order. The caller must have checked that offset + 4 lies within the blob.
std::uint32_t u32_at(const std::vector<std::uint8_t>& blob, std::size_t offset) {
  std::uint32_t v = 0;
  std::memcpy(&v, blob.data() + offset, 4);
  return v;
}

// A NULL blob and one of the wrong size both give nothing, and the caller then puts in its
// default. A 3×3 matrix must have exactly 72 bytes; a one-byte blob is treated as absent, not as
// an error.
template <std::size_t K>
std::optional<std::array<double, K>> doubles_of(const std::optional<std::vector<std::uint8_t>>& blob) {
  if (!blob || blob->size() != K * sizeof(double)) return std::nullopt;
  std::array<double, K> out{};
  std::memcpy(out.data(), blob->data(), K * sizeof(double));
  return out;
}

// Works in two passes: the first collects the table's rows by image pair, the second walks `pairs`
// and adds one entry for each, so entry n of each per-pair array belongs to pairs[n]. pair_count
// must equal pairs.size(), as it sets the shapes. The optional is empty when the table has no
// rows.
DbResult<std::optional<mf::TwoViewGeometryData>> read_tvg_from_db(Connection& db,
                                                                  const std::vector<PairMatches>& pairs,
                                                                  const IdMap& id_to_index,
                                                                  std::size_t pair_count) {
  {
    RD_TRY(count, db.prepare("SELECT COUNT(*) FROM two_view_geometries"));
    RD_TRY(has_row, count.step());
    if (!has_row) return std::unexpected(ColmapDbError::sqlite("COUNT(*) returned no row"));
    RD_TRY(rows, count.column_i32(0));
    // Only an empty table means no geometries. If there are rows but none fits a pair, the result
    // is still filled, with defaults.
    if (rows == 0) return std::optional<mf::TwoViewGeometryData>{};
  }
  std::map<std::pair<std::uint32_t, std::uint32_t>, TvgRow> by_pair;
  {
    RD_TRY(select,
           db.prepare("SELECT pair_id, rows, data, config, F, E, H, qvec, tvec FROM two_view_geometries"));
    while (true) {
      RD_TRY(has_row, select.step());
      if (!has_row) break;
      RD_TRY(pair_id, select.column_i64(0));
      RD_TRY(rows, select.column_i32(1));
      RD_TRY(data, select.column_optional_blob(2));
      RD_TRY(config, select.column_i32(3));
      RD_TRY(f, select.column_optional_blob(4));
      RD_TRY(e, select.column_optional_blob(5));
      RD_TRY(h, select.column_optional_blob(6));
      RD_TRY(q, select.column_optional_blob(7));
      RD_TRY(t, select.column_optional_blob(8));
      // Both ids are below the factor, so division and remainder undo the encoding: 2147483649
      // gives ids 1 and 2.
      const auto a_it = id_to_index.find(pair_id / kPairIdFactor);
      const auto b_it = id_to_index.find(pair_id % kPairIdFactor);
      // Comes before the checks on the row's contents, so bad data for an unknown image is not an
      // error.
      if (a_it == id_to_index.end() || b_it == id_to_index.end()) continue;
      const std::uint32_t a = a_it->second, b = b_it->second;
      // Ids and indexes can be ordered differently: ids 1 and 2 may be b.jpg and a.jpg, with
      // indexes 1 and 0.
      const bool swap = !(a < b);
      TvgRow row;
      // Must come before the cast to size_t, which would turn -1 into a huge count.
      if (rows < 0)
        return std::unexpected(ColmapDbError::invalid_data(
            fmt::format("Two-view geometry for pair_id {} has a negative row count {}", pair_id, rows)));
      // A NULL blob leaves the inlier list empty, whatever the row count says.
      if (data && rows != 0) {
        const std::size_t need = static_cast<std::size_t>(rows) * 8;
        // Each inlier is two 32-bit indexes, 8 bytes. A longer blob is accepted and the rest of it
        // ignored, unlike match blobs, which must fit exactly.
        if (data->size() < need)
          return std::unexpected(ColmapDbError::invalid_data(
              fmt::format("Inlier blob for pair_id {}: expected at least {} bytes, got {}", pair_id, need,
                          data->size())));
        row.inliers.reserve(static_cast<std::size_t>(rows));
        for (std::size_t k = 0; k < static_cast<std::size_t>(rows); ++k) {
          const std::uint32_t x = u32_at(*data, k * 8), y = u32_at(*data, k * 8 + 4);
          // The two columns change places along with the images, so the first index belongs to the
          // lower image index.
          row.inliers.emplace_back(swap ? y : x, swap ? x : y);
        }
      }
      // Not checked yet: a bad code matters only if the pair turns out to have matches.
      row.config = config;
      row.f = doubles_of<9>(f).value_or(std::array<double, 9>{});
      row.e = doubles_of<9>(e).value_or(std::array<double, 9>{});
      row.h = doubles_of<9>(h).value_or(std::array<double, 9>{});
      row.q = doubles_of<4>(q).value_or(std::array<double, 4>{1, 0, 0, 0});
      row.t = doubles_of<3>(t).value_or(std::array<double, 3>{0, 0, 0});
      if (swap) {
        // Stored from the lower id to the higher; the pair runs from the lower index.
        row.f = transposed(row.f);
        row.e = transposed(row.e);
        // A matrix without an inverse stays as stored. That includes the zeros put in for an
        // absent H.
        if (const auto inv = inverted(row.h)) row.h = *inv;
        invert_pose(row.q, row.t);
      }
      // Lower index first, the same form as i and j in PairMatches, so the lookup below finds it.
      by_pair[{std::min(a, b), std::max(a, b)}] = std::move(row);
    }
  }

  mf::TwoViewGeometryData out;
  const std::size_t k = pair_count;
  out.config_indexes.reserve(k);
  out.inlier_counts.reserve(k);
  out.f_matrices.shape = {k, 3, 3};
  out.e_matrices.shape = {k, 3, 3};
  out.h_matrices.shape = {k, 3, 3};
  out.quaternions_wxyz.shape = {k, 4};
  out.translations_xyz.shape = {k, 3};
  // Flat list of x, y, x, y over all pairs; inlier_counts tells where each pair's part ends.
  std::vector<std::uint32_t> inliers;
  const TvgRow defaults;
  for (const PairMatches& pair : pairs) {
    const auto it = by_pair.find({pair.i, pair.j});
    const TvgRow* row = &defaults;
    if (it != by_pair.end()) {
      // The check belongs here, after the lookup, so that codes of pairs without matches are never
      // refused.
      if (it->second.config < 0 || it->second.config > 9)
        return std::unexpected(ColmapDbError::invalid_data(
            fmt::format("Unknown TwoViewGeometryConfig integer: {}", it->second.config)));
      row = &it->second;
    }
    const auto config = static_cast<mf::TwoViewGeometryConfig>(row->config);
    // Lists each configuration once, in order of first use: codes 0, 2, 2 give types {0, 2} and
    // indexes 0, 1, 1. With codes limited to 0 to 9 there are at most ten entries, so a position
    // fits 8 bits.
    auto pos = std::find(out.config_types.begin(), out.config_types.end(), config);
    // Inserting may move the vector's storage, so pos is taken afresh from insert.
    if (pos == out.config_types.end()) pos = out.config_types.insert(out.config_types.end(), config);
    out.config_indexes.push_back(static_cast<std::uint8_t>(pos - out.config_types.begin()));
    out.inlier_counts.push_back(static_cast<std::uint32_t>(row->inliers.size()));
    for (const auto& [x, y] : row->inliers) {
      inliers.push_back(x);
      inliers.push_back(y);
    }
    // Rows are appended one after another, which matches the shapes set above: 9 numbers per
    // matrix, 4 per quaternion and 3 per translation.
    out.f_matrices.values.insert(out.f_matrices.values.end(), row->f.begin(), row->f.end());
    out.e_matrices.values.insert(out.e_matrices.values.end(), row->e.begin(), row->e.end());
    out.h_matrices.values.insert(out.h_matrices.values.end(), row->h.begin(), row->h.end());
    // S·R·S and S·t with S = diag(1, -1, -1).
    out.quaternions_wxyz.values.insert(out.quaternions_wxyz.values.end(),
                                       {row->q[0], row->q[1], -row->q[2], -row->q[3]});
    out.translations_xyz.values.insert(out.translations_xyz.values.end(),
                                       {row->t[0], -row->t[1], -row->t[2]});
  }
  // Two values per inlier; taken before the list is moved away.
  const std::size_t inlier_total = inliers.size() / 2;
  out.inlier_feature_indexes.shape = {inlier_total, 2};
  out.inlier_feature_indexes.values = std::move(inliers);
  out.tvg_metadata.verification_tool = "colmap";
  out.tvg_metadata.image_pair_count = static_cast<std::uint32_t>(k);
  out.tvg_metadata.inlier_count = static_cast<std::uint32_t>(inlier_total);
  return std::optional<mf::TwoViewGeometryData>(std::move(out));
}

}  // namespace

std::expected<mf::MatchesData, ColmapDbError> read_colmap_db_matches(const std::filesystem::path& path,
                                                                     bool include_tvg) {
  // Read-only mode, so a missing file is an error and is not created.
  RD_TRY(db, Connection::open(path, Connection::Mode::ReadOnly));
  mf::MatchesData out;
  IdMap id_to_index;
  {
    // The name order defines the image indexes used everywhere below.
    RD_TRY(select, db.prepare("SELECT image_id, name FROM images ORDER BY name"));
    while (true) {
      RD_TRY(has_row, select.step());
      if (!has_row) break;
      RD_TRY(id, select.column_i64(0));
      RD_TRY(name, select.column_text(1));
      // Names reach Python as str, which only well-formed UTF-8 can become.
      if (const auto bad = first_invalid_utf8(name))
        return std::unexpected(ColmapDbError::invalid_data(fmt::format(
            "Image name of image_id {} is not valid UTF-8 (invalid UTF-8 sequence at byte {})", id, *bad)));
      // The index is the list's size before the name is added, so this line must stay ahead of the
      // push_back.
      id_to_index[id] = static_cast<std::uint32_t>(out.image_names.size());
      out.image_names.push_back(std::move(name));
    }
  }
  const std::size_t n = out.image_names.size();
  // Images without a keypoint row keep the count 0.
  out.feature_counts.assign(n, 0);
  {
    RD_TRY(select, db.prepare("SELECT image_id, rows FROM keypoints"));
    while (true) {
      RD_TRY(has_row, select.step());
      if (!has_row) break;
      RD_TRY(id, select.column_i64(0));
      RD_TRY(rows, select.column_i32(1));
      // Keypoint rows whose id names no image are ignored.
      if (const auto it = id_to_index.find(id); it != id_to_index.end())
        out.feature_counts[it->second] = static_cast<std::uint32_t>(rows);
    }
  }
  std::vector<PairMatches> pairs;
  {
    RD_TRY(select, db.prepare("SELECT pair_id, rows, data FROM matches"));
    while (true) {
      RD_TRY(has_row, select.step());
      if (!has_row) break;
      RD_TRY(pair_id, select.column_i64(0));
      RD_TRY(rows, select.column_i32(1));
      RD_TRY(data, select.column_optional_blob(2));
      // A pair without matches gets no entry at all, so a geometry stored for it is not used
      // either.
      if (rows == 0 || !data) continue;
      const auto a_it = id_to_index.find(pair_id / kPairIdFactor);
      const auto b_it = id_to_index.find(pair_id % kPairIdFactor);
      // Unknown images are skipped before the sign and length checks, so a damaged blob for such a
      // pair does not stop the read.
      if (a_it == id_to_index.end() || b_it == id_to_index.end()) continue;
      if (rows < 0)
        return std::unexpected(ColmapDbError::invalid_data(
            fmt::format("Match blob for pair_id {}: negative row count {}", pair_id, rows)));
      const std::size_t need = static_cast<std::size_t>(rows) * 8;
      // 2 rows need exactly 16 bytes; both 12 and 20 are refused.
      if (data->size() != need)
        return std::unexpected(ColmapDbError::invalid_data(fmt::format(
            "Match blob for pair_id {}: expected {} bytes, got {}", pair_id, need, data->size())));
      const std::uint32_t a = a_it->second, b = b_it->second;
      // Both ids can name the same image, as in 1 × factor + 1. Past this check a and b differ, so
      // i < j holds for each pair.
      if (a == b)
        return std::unexpected(ColmapDbError::invalid_data(
            fmt::format("Match blob for pair_id {}: image pair ({}, {}) ('{}', '{}'): idx_i must be < idx_j",
                        pair_id, a, b, out.image_names[a], out.image_names[b])));
      PairMatches pair;
      pair.pair_id = pair_id;
      pair.i = std::min(a, b);
      pair.j = std::max(a, b);
      pair.matches.reserve(static_cast<std::size_t>(rows));
      for (std::size_t k = 0; k < static_cast<std::size_t>(rows); ++k) {
        const std::uint32_t x = u32_at(*data, k * 8), y = u32_at(*data, k * 8 + 4);
        // The first stored column belongs to a, so it stays first only when a is the lower index.
        // With a = 1 and b = 0, the match (5, 7) becomes (7, 5).
        if (a < b) {
          pair.matches.emplace_back(x, y);
        } else {
          pair.matches.emplace_back(y, x);
        }
      }
      pairs.push_back(std::move(pair));
    }
  }
  // Sorting puts rows for the same pair side by side, so the next loop needs to compare neighbours
  // only. Being stable, it keeps such rows in the order they were read, which is the order the
  // error names them in.
  std::stable_sort(pairs.begin(), pairs.end(), [](const PairMatches& x, const PairMatches& y) {
    return std::pair(x.i, x.j) < std::pair(y.i, y.j);
  });
  // Two rows can name one pair (its ids encoded in both orders); a matches record holds each pair once.
  for (std::size_t k = 1; k < pairs.size(); ++k) {
    const PairMatches& x = pairs[k - 1];
    const PairMatches& y = pairs[k];
    if (x.i == y.i && x.j == y.j)
      return std::unexpected(ColmapDbError::invalid_data(fmt::format(
          "Match blobs for pair_id {} and pair_id {} hold the same image pair ({}, {}) ('{}', '{}')",
          x.pair_id, y.pair_id, x.i, x.j, out.image_names[x.i], out.image_names[x.j])));
  }

  // Matches of all pairs go into one flat list in pair order; match_counts says how many belong to
  // each pair.
  mf::PairsData backbone;
  const std::size_t k = pairs.size();
  backbone.image_index_pairs.shape = {k, 2};
  std::size_t total = 0;
  for (const PairMatches& p : pairs) {
    backbone.image_index_pairs.values.push_back(p.i);
    backbone.image_index_pairs.values.push_back(p.j);
    backbone.match_counts.push_back(static_cast<std::uint32_t>(p.matches.size()));
    for (const auto& [x, y] : p.matches) {
      backbone.match_feature_indexes.values.push_back(x);
      backbone.match_feature_indexes.values.push_back(y);
    }
    total += p.matches.size();
  }
  backbone.match_feature_indexes.shape = {total, 2};
  // The matches query has no distance to offer, so each match gets 0, which keeps this list as
  // long as the match list.
  backbone.match_descriptor_distances.assign(total, 0.0f);

  if (include_tvg) {
    // Needs the sorted pairs, since the geometries are written in their order.
    auto tvg = read_tvg_from_db(db, pairs, id_to_index, k);
    if (!tvg) return std::unexpected(tvg.error());
    // May still be empty, when the table has no rows.
    out.two_view_geometries = std::move(*tvg);
  }
  out.pairs = std::move(backbone);
  // No hashes are read from the database; one default digest per image keeps both lists as long as
  // image_names.
  out.feature_tool_hashes.assign(n, orvane_archive_io::DigestBytes{});
  out.sift_content_hashes.assign(n, orvane_archive_io::DigestBytes{});

  mf::MatchesMetadata& m = out.metadata;
  m.version = 6;
  m.matching_method = "unknown";
  m.matching_tool = "colmap";
  m.image_count = static_cast<std::uint32_t>(n);
  m.image_pair_count = static_cast<std::uint32_t>(k);
  m.match_count = static_cast<std::uint32_t>(total);
  m.workspace.contents.feature_options = orvane_archive_io::JsonValue::object();
  // Set from the data and not from include_tvg, so it is also false when geometries were asked for
  // but the table is empty. It must come after the assignment above.
  m.has_two_view_geometries = out.two_view_geometries.has_value();
  return out;
}

}  // namespace orvane_colmap::colmap_db

#undef RD_TRY
