#pragma once

// Maps between edited indexes and materialised rows, and between the point indexes of two versions.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"

namespace orvane_core::reconstruction {

struct DenseRowTables {
  std::vector<std::optional<std::uint32_t>> forward;  // one per old index
  std::vector<std::optional<std::uint32_t>> inverse;  // one per new row
  bool operator==(const DenseRowTables&) const = default;
};

struct RowMap {
  std::vector<std::uint32_t> removed;  // sorted, distinct; later old indexes move down past each
  std::vector<std::uint32_t> vacated;  // sorted; no new row, but the slot is taken by another point
  std::vector<std::pair<std::uint32_t, std::uint32_t>> moved;         // (old ≥ old_len, new), by old
  std::vector<std::pair<std::uint32_t, std::uint32_t>> moved_by_new;  // the same, by new
  std::optional<DenseRowTables> dense;
  std::uint32_t old_len = 0;

  // Sparse: the entries below old_len, sorted and distinct, become `removed`.
  static RowMap by_removal(std::uint32_t old_len, std::span<const std::uint32_t> indexes);
  // Dense: each new point takes the first old point from a moving cursor whose mapped track holds the
  // new point's track as an ordered subsequence.
  static std::expected<RowMap, EditError> by_scan(
      const ZuvoReconstruction& old_r, const ZuvoReconstruction& new_r,
      const std::optional<std::vector<std::optional<std::uint32_t>>>& image_map);

  std::optional<std::uint32_t> forward(std::uint32_t old_index) const;
  std::optional<std::uint32_t> inverse(std::uint32_t new_row) const;
  std::vector<std::optional<std::uint32_t>> forward_dense(std::uint32_t n) const;
  // Every row must have a source.
  std::vector<std::uint32_t> inverse_dense(std::uint32_t n) const;
  bool operator==(const RowMap&) const = default;
};

// The index map one edit of a version history made.
struct PointMap {
  struct Removed {
    std::vector<std::uint32_t> indexes;  // sorted
  };
  struct Replaced {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // (old, new)
  };
  struct Created {
    std::vector<std::uint32_t> indexes;
  };
  struct Rows {
    RowMap map;
  };
  struct Chain {
    std::vector<PointMap> maps;
  };
  std::variant<Removed, Replaced, Created, Rows, Chain> value;

  // "removed", "replaced", "created", "rows" or "chain".
  std::string_view kind() const;
  std::optional<std::uint32_t> forward(std::uint32_t i) const;
  std::optional<std::uint32_t> inverse(std::uint32_t i) const;
};

// A plain reconstruction of the live points (base order, deletions closed up, replacements in their base
// point's place, then the added points in push order) and the map from edited indexes to its rows.
std::pair<ZuvoReconstruction, RowMap> materialize(const EditedReconstruction& edited);

}  // namespace orvane_core::reconstruction
