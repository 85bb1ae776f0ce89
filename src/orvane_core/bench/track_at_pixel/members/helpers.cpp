/*
 * Groups neighbouring observations by depth, collects and clamps their radii, and picks the best
 * of several candidate tracks. Best::offer repaints a track's verdicts and ranks it by
 * track_score, so candidates offered to one Best compete on the same scale.
 */
#include "orvane_core/bench/track_at_pixel/members/helpers.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "orvane_core/bench/steps.hpp"
#include "orvane_core/bench/track_at_pixel/median_zncc.hpp"

namespace orvane_core::bench::track_at_pixel::members {

std::vector<std::vector<NearbyObservation>> depth_modes(std::span<const NearbyObservation> observations,
                                                        double gap) {
  std::vector<NearbyObservation> kept;
  for (const NearbyObservation& o : observations) {
    // Written so that a NaN depth is left out.
    if (o.depth && *o.depth > 0.0 && !o.at_infinity) kept.push_back(o);
  }
  // The comparison dereferences depth and needs ordered values; the filter above guarantees both.
  std::stable_sort(kept.begin(), kept.end(), [](const NearbyObservation& a, const NearbyObservation& b) {
    return *a.depth < *b.depth;
  });
  std::vector<std::vector<NearbyObservation>> modes;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Each depth is compared with its predecessor, not with the start of the mode, so a mode may
    // span more than the gap. With gap 1.15, 10 and 11 join (1.1) and 13 opens a new mode (1.18).
    if (i == 0 || *kept[i].depth / *kept[i - 1].depth > gap) modes.emplace_back();
    modes.back().push_back(kept[i]);
  }
  return modes;
}

std::vector<double> half_px_of(std::span<const NearbyObservation> observations) {
  std::vector<double> out;
  for (const NearbyObservation& o : observations) {
    if (std::isfinite(o.half_px)) out.push_back(o.half_px);
  }
  return out;
}

// If lo exceeds hi, hi wins because it is applied last.
double clamp_radius(double value, double lo, double hi) { return std::fmin(std::fmax(value, lo), hi); }

double track_score(const EditableTrack& track) {
  const double m = median_zncc(track.observations);
  const auto n = static_cast<double>(std::count_if(track.observations.begin(), track.observations.end(),
                                                   [](const Observation& o) { return o.verdict == Verdict::In; }));
  // With no measured in observation the median is minus infinity, which would otherwise slip
  // through as a comparison value.
  if (!std::isfinite(m)) return 0.0;
  return std::max(m, 0.0) * n;
}

void Best::offer(std::expected<EditableTrack, std::string> result, CandidateRecord& record) {
  if (!result) {
    record.error = std::move(result.error());
    return;
  }
  // Repainted first, because the score reads the verdicts.
  EditableTrack painted = apply_thresholds(*result).first;
  const double s = track_score(painted);
  record.score = s;
  if (s > score) {
    track = std::move(painted);
    score = s;
  }
}

}  // namespace orvane_core::bench::track_at_pixel::members
