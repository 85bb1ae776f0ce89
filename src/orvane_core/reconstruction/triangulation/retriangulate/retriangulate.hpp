#pragma once

// Re-solving the points of an edited reconstruction from their observed pixels at the current poses.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core/reconstruction/edited/row_map.hpp"
#include "orvane_core/reconstruction/triangulation/points/point_triangulation.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::reconstruction::triangulation::retriangulate {

enum class ChangeKind : std::uint8_t { Redirected, Moved, Unchanged, Crossed };

struct Change {
  ChangeKind kind = ChangeKind::Unchanged;
  double shift = 0.0;  // Moved
};

struct RetriangulateOutcome {
  enum class Kind : std::uint8_t { Solved, Held, Unplaced };
  Kind kind = Kind::Solved;
  Change change;             // Solved
  std::uint8_t verdict = 0;  // Solved
  std::uint32_t behind = 0;  // Solved

  // The verdict's phrase, the behind clause and ", unchanged"; or the held or unplaced sentence.
  std::string text() const;
};

struct RetriangulatedPoint {
  RetriangulateOutcome outcome;
  std::uint32_t index = 0;      // in the input's numbering
  std::uint32_t new_index = 0;  // in the returned value
};

struct RetriangulateReport {
  points::TriangulatedPoints census;  // counts only; the per-track columns are dropped
  std::vector<RetriangulatedPoint> points;  // sorted by index
  std::size_t observations = 0;

  std::size_t held() const;
  std::size_t kept() const;
  std::size_t read() const;
  std::size_t moved() const;
  std::size_t crossed() const;
  std::size_t with_verdict(std::uint8_t code) const;
  std::optional<RetriangulatedPoint> point(std::uint32_t index) const;
  double median_shift() const;
};

struct RetriangulateError {
  enum class Kind { PixelsMissing, NoPosedImage, NotLive, AllHeld, Cancelled, Edit, UnusableCamera };
  Kind kind = Kind::Cancelled;
  std::uint32_t index = 0;  // NotLive
  EditError edit;           // Edit
  std::string text;         // UnusableCamera: the camera rule's sentence
  std::string message() const;
};

struct Retriangulated {
  EditedReconstruction reconstruction;
  PointMap point_map;
  RetriangulateReport report;
};

// Re-solves the named live points (every live point when absent) and writes the decided ones back into a
// new value; the input is never changed. A camera an image is taken through that cannot be computed with
// is refused before any work.
std::expected<Retriangulated, RetriangulateError> retriangulate_points(
    const EditedReconstruction& edited, const std::optional<std::vector<std::uint32_t>>& indexes,
    const points::PointRules& rules, const orvane_progress::Progress& progress);

}  // namespace orvane_core::reconstruction::triangulation::retriangulate
