#pragma once

// A node's display thumbnails: one 128 × 128 RGB row per image, keyed by image name so that later
// versions, which may drop images and shift positions, still find each picture. Immutable once made and
// shared by reference count among the node, the renderer and the panels.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_progress/progress.hpp"

namespace vyo_explorer::display_thumbnails {

inline constexpr std::size_t EDGE = orvane_core::reconstruction::THUMBNAIL_SIZE;
inline constexpr std::size_t ROW_BYTES = EDGE * EDGE * 3;
inline constexpr const char* LOG_TARGET = "vyo_explorer::display_thumbnails";

using RowView = std::span<const std::uint8_t, ROW_BYTES>;
using NameRows = std::unordered_map<std::string, std::size_t>;

struct BuiltThumbnails;

struct DisplayThumbnails {
  // (row count, 128, 128, 3), never copied.
  orvane_core::reconstruction::SharedU8Array rows;
  // Names held by exactly one image; a name two images share is in `shared_names` instead, since it
  // cannot tell their pictures apart.
  NameRows row_by_name;
  std::unordered_set<std::string> shared_names;

  std::size_t row_count() const { return rows ? rows->rows() : 0; }
  // Row `p`, which must be below the row count.
  RowView row(std::size_t p) const { return RowView(rows->values.data() + p * ROW_BYTES, ROW_BYTES); }

  // The reconstruction's stored thumbnails wrapped without copying; null when it stores none.
  static std::shared_ptr<const DisplayThumbnails> embedded(const orvane_core::reconstruction::ZuvoReconstruction& recon);
  // One row per image from its `.sift` thumbnail, its photograph or mid grey, made on the process-wide
  // pool; only the cancellation error when the handle was cancelled at any point.
  static std::expected<BuiltThumbnails, orvane_progress::Cancelled> build(
      const orvane_core::reconstruction::ZuvoReconstruction& recon, const orvane_progress::Progress& progress);
};

struct BuiltThumbnails {
  // Null when there are no images and when none of their pictures could be read.
  std::shared_ptr<const DisplayThumbnails> thumbnails;
  std::size_t from_sift = 0;
  std::size_t from_photographs = 0;
  std::size_t placeholders = 0;
};

// Each image's name to its position; a name that occurs twice keeps the later position.
NameRows names_to_rows(std::span<const orvane_core::reconstruction::ZuvoImage> images);

// The row that shows image `image` of `recon`'s current table: the display set's row found by name (by
// position for a name two images share), else the stored row at the same position, else nothing.
// Borrowed from `thumbnails` or `recon`.
std::optional<RowView> row_for(const DisplayThumbnails* thumbnails,
                               const orvane_core::reconstruction::ZuvoReconstruction& recon, std::size_t image);

}  // namespace vyo_explorer::display_thumbnails
