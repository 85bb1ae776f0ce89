/*
 * Checks the arrays of a reconstruction file and reports the first problem found, with its row and
 * values in the text. The validators return an empty optional for good data, while the two
 * functions that deal with the constraint legend return a result or an error text. Point
 * constraints go through three steps: the legend is read from the metadata, the stored codes are
 * resolved through it, and the resolved kinds are checked against distances, reference images and
 * positions. No state is kept between calls.
 */
#include "orvane_zuvo_format/zuvo_checks.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "orvane_archive_io/json_writer.hpp"
#include "orvane_zuvo_format/zuvo_text.hpp"

namespace orvane_zuvo_format {

// Follows each keypoint from its row to its image, from there to the camera, and compares it with
// that camera's image size. Rows are checked in order, so the lowest bad row is the one reported.
std::optional<std::string> validate_keypoints(std::span<const float> keypoints_xy,
                                              std::span<const std::uint32_t> image_indexes,
                                              std::span<const std::uint32_t> camera_indexes,
                                              std::span<const ZuvoCamera> cameras) {
  const std::size_t rows = keypoints_xy.size() / 2;
  // The loop reads image_indexes by keypoint row, so the two lengths must agree first.
  if (rows != image_indexes.size()) {
    return fmt::format("keypoints_xy rows {} != observation count {}", rows, image_indexes.size());
  }
  for (std::size_t i = 0; i < rows; ++i) {
    const float x = keypoints_xy[2 * i];
    const float y = keypoints_xy[2 * i + 1];
    // Tested before the bounds so that NaN and infinity get their own message instead of being
    // called out of bounds.
    if (!std::isfinite(x) || !std::isfinite(y)) {
      return fmt::format("keypoints_xy row {} is not finite: ({}, {})", i, format_f32(x), format_f32(y));
    }
    const std::uint32_t image = image_indexes[i];
    // Each index is tested before it is used for the next lookup; this one guards camera_indexes
    // and the next guards cameras.
    if (image >= camera_indexes.size())
      return fmt::format("keypoints_xy row {}: image index {} out of range", i, image);
    const std::uint32_t camera = camera_indexes[image];
    if (camera >= cameras.size())
      return fmt::format("keypoints_xy row {}: camera index {} out of range", i, camera);
    const float width = static_cast<float>(cameras[camera].width);
    const float height = static_cast<float>(cameras[camera].height);
    // The bounds are half open: with a width of 4000, x = 3999.5 passes and x = 4000 is refused.
    if (!(x >= 0.0f && x < width && y >= 0.0f && y < height)) {
      return fmt::format("keypoints_xy row {} = ({}, {}) is outside image bounds [0, {}) x [0, {})", i,
                         format_f32(x), format_f32(y), format_f32(width), format_f32(height));
    }
  }
  return std::nullopt;
}

// The result is indexed by stored code: the names ["held", "free"] make code 0 held and code 1
// free. A file may name fewer than the three known constraints, in any order.
std::expected<std::vector<PointConstraint>, std::string> read_point_constraint_legend(
    const orvane_archive_io::JsonValue& points_metadata) {
  const auto* names = points_metadata.find("point_constraint_names");
  if (!names) {
    return std::unexpected(
        std::string("points3d/metadata.json says has_point_constraints but carries no point_constraint_names "
                    "to read the codes "
                    "through"));
  }
  // as_array is reached only for an array and as_string further down only for strings, so a
  // malformed value becomes an error text here.
  bool all_strings = names->is_array();
  if (all_strings) {
    for (const auto& e : names->as_array()) all_strings = all_strings && e.is_string();
  }
  if (!all_strings) {
    return std::unexpected(
        fmt::format("points3d/metadata.json's point_constraint_names is {}, not a list of names",
                    orvane_archive_io::json_value_text(*names)));
  }
  const auto& list = names->as_array();
  if (list.empty())
    return std::unexpected(std::string("point_constraint_names is empty, so it names no constraint at all"));
  // The position found here also indexes kCanonicalLegend, so both must list the constraints in
  // the same order.
  static constexpr std::array<std::string_view, 3> kNames = {"free", "ranged", "held"};
  std::vector<PointConstraint> legend;
  std::array<bool, 3> taken{};
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string& name = list[i].as_string();
    // A `k` that runs to the end of the names means that the name is unknown.
    std::size_t k = 0;
    while (k < kNames.size() && kNames[k] != name) ++k;
    if (k == kNames.size()) {
      return std::unexpected(fmt::format("point_constraint_names[{}] is {}, not one of {}", i, quoted(name),
                                         quoted_list(kNames)));
    }
    // A repeated name would give one constraint two codes. Refusing it also limits the legend to
    // three entries.
    if (taken[k])
      return std::unexpected(
          fmt::format("point_constraint_names[{}] repeats {}, which already has a code", i, quoted(name)));
    taken[k] = true;
    legend.push_back(kCanonicalLegend[k]);
  }
  return legend;
}

std::expected<std::vector<PointConstraint>, std::string> resolve_point_constraints(
    std::span<const std::uint8_t> codes, std::span<const PointConstraint> legend) {
  std::vector<PointConstraint> out;
  out.reserve(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    // With two names in the legend, codes 0 and 1 resolve and code 2 is refused. An empty legend
    // refuses the first code.
    if (codes[i] >= legend.size()) {
      return std::unexpected(
          fmt::format("points3d/point_constraints row {} is {}, past the {} names its legend gives", i,
                      codes[i], legend.size()));
    }
    out.push_back(legend[codes[i]]);
  }
  return out;
}

// Checks the three constraint columns against each other, the point count `p` and the image count
// `n`. A ranged point needs a positive distance; other kinds must have NaN and no reference image.
std::optional<std::string> validate_point_constraints(
    std::optional<std::span<const PointConstraint>> constraints,
    std::optional<std::span<const double>> distances,
    std::optional<std::span<const std::uint32_t>> reference_images, PositionsView positions_xyzw,
    std::uint64_t p, std::uint64_t n) {
  const bool has_c = constraints.has_value(), has_d = distances.has_value(),
             has_r = reference_images.has_value();
  if (!(has_c == has_d && has_d == has_r)) {
    return fmt::format(
        "points3d/point_constraints, points3d/constraint_distances and points3d/constraint_reference_images "
        "are "
        "present together or absent together (point_constraints={}, constraint_distances={}, "
        "constraint_reference_images={})",
        has_c, has_d, has_r);
  }
  // All three columns absent is valid and means that there is nothing to check.
  if (!has_c) return std::nullopt;
  // The loop below indexes all three columns up to `p`, so each length has to match before it
  // starts.
  const auto length = [&](std::string_view name, std::size_t len) -> std::optional<std::string> {
    if (len != p) return fmt::format("points3d/{} len {} != point_count {}", name, len, p);
    return std::nullopt;
  };
  if (auto e = length("point_constraints", constraints->size())) return e;
  if (auto e = length("constraint_distances", distances->size())) return e;
  if (auto e = length("constraint_reference_images", reference_images->size())) return e;
  if (p == 0) return std::nullopt;
  // The comparison with w is made only when the positions are p rows of four values; otherwise it
  // is skipped and the other checks still run.
  const bool check_w =
      positions_xyzw.rows == p && positions_xyzw.cols == 4 && positions_xyzw.values.size() == p * 4;
  for (std::size_t i = 0; i < p; ++i) {
    const PointConstraint kind = (*constraints)[i];
    const double d = (*distances)[i];
    const std::uint32_t r = (*reference_images)[i];
    if (kind == PointConstraint::Ranged) {
      // Written as a negation so that NaN is refused along with zero and negative values; +inf
      // passes.
      if (!(d > 0.0)) {
        return fmt::format(
            "points3d/constraint_distances row {} is {} on a ranged point, which needs a strictly positive "
            "distance "
            "(+inf for a direction)",
            i, format_f64(d));
      }
      const bool infinite = std::isinf(d);
      if (infinite && r != kNoReferenceImage) {
        return fmt::format(
            "points3d/constraint_reference_images row {} names image {} on a point at an infinite distance, "
            "which is "
            "measured from nothing",
            i, r);
      }
      // A finite distance needs an existing image: with 5 images, index 4 passes and 5 is refused.
      if (!infinite && r >= n) {
        return fmt::format(
            "points3d/constraint_reference_images row {} = {} is past the {} images, and a finite distance "
            "is measured "
            "from one of them",
            i, r, n);
      }
      if (check_w) {
        const double w = positions_xyzw.values[4 * i + 3];
        // w must be zero exactly when the distance is infinite. Both w = 0 with distance 2.5 and w
        // = 1 with an infinite distance are refused.
        if ((w == 0.0) != infinite) {
          return fmt::format(
              "positions_xyzw row {} has w = {} but its distance is {}: a ranged point is a direction "
              "exactly at an "
              "infinite distance",
              i, format_f64(w), format_f64(d));
        }
      }
    } else {
      // NaN is the mark for no distance here, so even 0 is refused on such a point.
      if (!std::isnan(d)) {
        return fmt::format(
            "points3d/constraint_distances row {} is {} on a {} point, which carries no distance (expected "
            "NaN)",
            i, format_f64(d), legend_name(kind));
      }
      if (r != kNoReferenceImage) {
        return fmt::format(
            "points3d/constraint_reference_images row {} names image {} on a {} point, which is measured "
            "from nothing",
            i, r, legend_name(kind));
      }
    }
  }
  return std::nullopt;
}

// A row with w = 0 is a direction and needs a nonzero x, y or z: (0, 0, 1, 0) passes and (0, 0, 0,
// 0) is refused. The finite test runs first, so a NaN is reported as such.
std::optional<std::string> position_row_problem(std::size_t row, std::span<const double, 4> q) {
  if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2]) || !std::isfinite(q[3]))
    return fmt::format("positions_xyzw row {} contains a NaN or infinite value", row);
  if (q[3] == 0.0 && q[0] == 0.0 && q[1] == 0.0 && q[2] == 0.0)
    return fmt::format("positions_xyzw row {} has w=0 but a zero direction", row);
  return std::nullopt;
}

std::optional<std::string> validate_positions(std::span<const double> positions_xyzw) {
  // The row count is the size divided by four, so each subspan has the four values that first<4>
  // requires. An empty span has no rows and is valid.
  for (std::size_t row = 0; row < positions_xyzw.size() / 4; ++row)
    if (auto problem = position_row_problem(row, positions_xyzw.subspan(4 * row).first<4>())) return problem;
  return std::nullopt;
}

}  // namespace orvane_zuvo_format
