#pragma once

// Checks shared by the writer, the reader and the verifier. Each returns its first problem as one
// sentence (the caller wraps it, usually as InvalidFormat) and changes nothing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane_archive_io/json_value.hpp"
#include "orvane_zuvo_format/zuvo_camera.hpp"
#include "orvane_zuvo_format/zuvo_records.hpp"

namespace orvane_zuvo_format {

// Keypoints (two floats per row, x then y) against the observations' images, the images' cameras and
// the cameras' sizes: row count == image_indexes length, finite values, indexes in range, and
// 0 <= x < width, 0 <= y < height (sizes in single precision). A trailing odd value is ignored.
std::optional<std::string> validate_keypoints(std::span<const float> keypoints_xy,
                                              std::span<const std::uint32_t> image_indexes,
                                              std::span<const std::uint32_t> camera_indexes,
                                              std::span<const ZuvoCamera> cameras);

// The constraint legend of a points metadata document: its `point_constraint_names`, 1 to 3 distinct
// names out of "free", "ranged", "held"; position k is the kind that file code k stands for.
std::expected<std::vector<PointConstraint>, std::string> read_point_constraint_legend(
    const orvane_archive_io::JsonValue& points_metadata);

// Each file code looked up in the legend; a code not below the legend's length is refused.
std::expected<std::vector<PointConstraint>, std::string> resolve_point_constraints(
    std::span<const std::uint8_t> codes, std::span<const PointConstraint> legend);

// Row-major positions with their shape, as the constraint check reads them.
struct PositionsView {
  std::span<const double> values;
  std::size_t rows = 0;
  std::size_t cols = 0;
};

// The constraint triple: present together, P long each, and per row the distance and reference
// image its kind allows; the w check runs only when the positions are exactly (P, 4).
std::optional<std::string> validate_point_constraints(
    std::optional<std::span<const PointConstraint>> constraints,
    std::optional<std::span<const double>> distances,
    std::optional<std::span<const std::uint32_t>> reference_images, PositionsView positions_xyzw,
    std::uint64_t p, std::uint64_t n);

// One row of positions_xyzw (x, y, z, w): every value finite, and a point at infinity (w = 0) with a
// direction that is not zero. The writer refuses the first such row; the verifier reports each.
std::optional<std::string> position_row_problem(std::size_t row, std::span<const double, 4> xyzw);

// The first row of row-major (P, 4) positions that position_row_problem refuses.
std::optional<std::string> validate_positions(std::span<const double> positions_xyzw);

}  // namespace orvane_zuvo_format
