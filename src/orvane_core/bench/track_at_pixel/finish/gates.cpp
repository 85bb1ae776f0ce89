/*
 * Decides whether a finished track may be returned, by five gates in turn: the query's verdict,
 * its distance from the pixel, the number of views, the median score and the worst projection
 * offset. The first gate that fails supplies the reason. Exactly one final record is appended on
 * every path, so a refused track's figures can still be inspected.
 */
#include "orvane_core/bench/track_at_pixel/finish/gates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "orvane_core/bench/track_at_pixel/median_zncc.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/readable.hpp"

namespace orvane_core::bench::track_at_pixel::finish {

namespace {

using orvane_core_base::readable::Readable;

// The largest finite projection offset of the ins; +∞ when none states one.
double max_projection_offset(const EditableTrack& track) {
  std::optional<double> best;
  for (const Observation& o : track.observations) {
    if (o.verdict != Verdict::In || !o.track || !o.track->projection_offset_px) continue;
    const double v = *o.track->projection_offset_px;
    // NaN and infinite offsets are passed over, so they neither raise the maximum nor count as a
    // stated one.
    if (std::isfinite(v)) best = best ? std::max(*best, v) : v;
  }
  // Infinity makes the last gate fail for any finite bar: a track with no measured offset is
  // refused, not waved through as zero.
  return best.value_or(std::numeric_limits<double>::infinity());
}

}  // namespace

std::expected<void, Refusal> judge(const EditableTrack& track, const neighbourhood::Vec2& pixel,
                                   const FinishOptions& options, std::vector<StageRecord>& records) {
  ORVANE_CHECK(!track.observations.empty(), "a judged track has its query observation");
  const Observation& query = track.observations[0];
  stage::Final final_record;
  // Without a keypoint the offset stays empty, which the second gate treats as a failure.
  if (query.track && query.track->keypoint) {
    const auto& k = *query.track->keypoint;
    // A keypoint at (33, 44) for a queried pixel of (30, 40) gives an offset of 5 px.
    final_record.query_offset_px =
        std::hypot(static_cast<double>(k[0]) - pixel[0], static_cast<double>(k[1]) - pixel[1]);
  }
  final_record.in = track.verdict_counts().first;
  final_record.zncc_median = median_zncc(track.observations);
  // Recorded for information; no gate below reads it.
  final_record.zncc_middle_median = median_zncc_middle(track.observations);
  const auto refuse = [&](std::string reason) -> std::expected<void, Refusal> {
    // Copies the record as it stands at the refusal, so the projection offset, worked out only
    // after four gates, is not filled in yet.
    records.push_back(final_record);
    return std::unexpected(Refusal{std::move(reason), RefusalStage::Gate});
  };
  const std::optional<double>& offset = final_record.query_offset_px;
  if (query.verdict != Verdict::In)
    return refuse("the queried sighting did not survive the final thresholds");
  // The negated comparison also refuses a NaN offset, while one equal to the bar passes. An empty
  // offset is printed as NaN.
  if (!offset || !(options.max_query_offset_px >= *offset))
    return refuse(fmt::format("the fitted sighting sits {:.1} px from the pixel asked about (bar {:.1} px)",
                              Readable{offset.value_or(std::numeric_limits<double>::quiet_NaN())},
                              Readable{options.max_query_offset_px}));
  if (final_record.in < options.min_in_views)
    return refuse(fmt::format("only {} views kept (bar {})", final_record.in, options.min_in_views));
  if (options.min_zncc_median > final_record.zncc_median)
    return refuse(fmt::format("median ZNCC {:.3} is under {}", Readable{final_record.zncc_median},
                              Readable{options.min_zncc_median}));
  const double max_offset = max_projection_offset(track);
  final_record.max_projection_offset_px = max_offset;
  // Pushed before the last comparison so that passing and failing tracks both carry the offset.
  // That is why the refusal below does not go through `refuse`, which would append a second
  // record.
  records.push_back(final_record);
  if (max_offset > options.max_projection_offset_px)
    return std::unexpected(
        Refusal{fmt::format("a kept view sits {:.1} px from the point's projection (bar {:.1} px)",
                            Readable{max_offset}, Readable{options.max_projection_offset_px}),
                RefusalStage::Gate});
  return {};
}

}  // namespace orvane_core::bench::track_at_pixel::finish
