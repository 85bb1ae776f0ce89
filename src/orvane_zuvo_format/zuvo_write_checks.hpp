#pragma once

// Checks the writer runs on a ZuvoData before and while it writes a file. Each refuses with one
// sentence inside a ZuvoError; ensure_tracks_sorted reorders instead of refusing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "orvane_zuvo_format/zuvo_error.hpp"
#include "orvane_zuvo_format/zuvo_records.hpp"

namespace orvane_zuvo_format {

// The columns against `feature_source`: the required columns of "sift_files" or "embedded_patches"
// in order, then the forbidden ones; any other value is unknown. InvalidFormat.
std::expected<void, ZuvoError> validate_feature_source(const ZuvoData& data);

// Sorts the observation columns by (point index, image index), stably, moving the optional
// observation columns along. Leaves already sorted columns untouched, and leaves every column
// untouched when the observation columns disagree in length (validate_dimensions_with refuses them).
void ensure_tracks_sorted(ZuvoData& data);

// Every column against N, P, M (metadata counts) and B, plus the normals and histogram counts about
// to be written and the number of per-image depth records. Also refuses an array whose value count
// disagrees with its shape. ShapeMismatch.
std::expected<void, ZuvoError> validate_dimensions_with(const ZuvoData& data, const NdArray<float>* normals,
                                                        const NdArray<std::uint32_t>& histogram_counts,
                                                        std::size_t depth_image_count, std::uint64_t n,
                                                        std::uint64_t p, std::uint64_t m, std::uint64_t b);

// validate_dimensions_with without the normals, histogram and depth-record arguments: the data's own
// columns only, so the writer can check them before it computes anything from them. ShapeMismatch.
std::expected<void, ZuvoError> validate_column_dimensions(const ZuvoData& data, std::uint64_t n,
                                                          std::uint64_t p, std::uint64_t m);

// Every index the data carries against what it points into: observations' images (< N) and points
// (< P), images' and sensors' cameras (< C), images' sensors (< S) and frames (< F), frames' rigs,
// rigs' sensor ranges, and each point's run of observations against its observation count. Run
// after validate_dimensions_with. InvalidFormat.
std::expected<void, ZuvoError> validate_index_ranges(const ZuvoData& data);

// What the reader or the loader would refuse in the JSON records and cameras: non-finite required
// numbers, a spline camera whose coefficient count is not a whole number other than 1 or whose
// coefficients are missing. InvalidFormat (Json for records that have no JSON form).
std::expected<void, ZuvoError> validate_records_readable(const ZuvoData& data);

// The patch frame (both halves or neither, (P, 3)) and bitmaps ((P, R, R, 4), need the frame). ShapeMismatch.
std::expected<void, ZuvoError> validate_patch_dimensions(const ZuvoData& data, std::uint64_t p);

// The constraint triple to write, borrowed from the data.
struct ConstraintTriple {
  std::span<const std::uint8_t> point_constraints;
  std::span<const double> constraint_distances;
  std::span<const std::uint32_t> constraint_reference_images;
};

// Resolves the codes against the canonical legend, validates the triple, and returns it when all
// three columns are present and some point is not free; nothing otherwise. InvalidFormat.
std::expected<std::optional<ConstraintTriple>, ZuvoError> point_constraints_to_write(const ZuvoData& data,
                                                                                     std::uint64_t p,
                                                                                     std::uint64_t n);

}  // namespace orvane_zuvo_format
