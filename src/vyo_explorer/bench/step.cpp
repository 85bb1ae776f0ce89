/*
 * Builds the values a bench step hands on: a bench with one track exchanged, the clamping part of
 * a sentence and the record of a created point. Failure or absence comes back in the result type.
 */
#include "vyo_explorer/bench/step.hpp"

#include <fmt/format.h>

#include <memory>
#include <vector>

namespace vyo_explorer::bench {

std::expected<orvane_core::bench::Bench, std::string> install(const orvane_core::bench::Bench& bench,
                                                              std::string_view label,
                                                              orvane_core::bench::EditableTrack track) {
  // The given bench stays as it was; the new track is held as shared const, so it cannot be
  // altered through the bench.
  auto next = bench.replace(label, std::make_shared<const orvane_core::bench::EditableTrack>(std::move(track)));
  if (!next) return std::unexpected("Cannot install that step: " + next.error().message());
  return std::move(*next);
}

std::string clamp_note(const std::optional<Pixel>& clamped_from, const Pixel& pixel) {
  // Starts with a comma because it continues a sentence: (-3.5, 10) moved to (0, 10) gives ",
  // clamped to the photograph from (-3.5, 10.0) to (0.0, 10.0)".
  if (!clamped_from) return {};
  return fmt::format(", clamped to the photograph from ({:.1f}, {:.1f}) to ({:.1f}, {:.1f})", (*clamped_from)[0],
                     (*clamped_from)[1], pixel[0], pixel[1]);
}

std::optional<document::CreatedPoints> created_points(const orvane_core::reconstruction::EditedReconstruction& edited,
                                                      const orvane_core::bench::CommitReport& report) {
  if (report.replaced) return std::nullopt;
  // The point is looked up after the edit, so `edited` must already contain the commit.
  const auto view = edited.point(report.point);
  if (!view) return std::nullopt;
  const std::vector<orvane_core::reconstruction::PointRecord> records{view->to_record()};
  auto hash = edited.point_edit_hash(records);
  if (!hash) return std::nullopt;
  return document::CreatedPoints{std::move(*hash), {report.point}};
}

}  // namespace vyo_explorer::bench
