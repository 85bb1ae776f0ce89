#pragma once

// The sweep's surface guesses: a plane per depth mode of the neighbours, met by the queried pixel's ray,
// and the photographs that see the meeting point from the front, unhidden.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane_core/bench/nearby/sighting.hpp"
#include "orvane_core/bench/track_at_pixel/neighbourhood/observation_index.hpp"
#include "orvane_core/bench/track_at_pixel/options.hpp"
#include "orvane_core/bench/track_at_pixel/report.hpp"

namespace orvane_core::bench::track_at_pixel::members {

using neighbourhood::Vec3;

struct Hypothesis {
  Vec3 point{};     // where the pixel's ray meets the plane
  Vec3 normal{};    // unit, facing the queried camera
  double radius_px = 0.0;
  double half_size = 0.0;  // world half-size spanning radius_px at the point's depth in the queried view
  std::size_t support = 0;
  double half_px = 0.0;  // equal to radius_px
  double nearest_px = 0.0;

  HypothesisRecord record() const { return {support, half_px, nearest_px}; }
};

// One hypothesis per depth mode (in the given order) with at least min_mode_size neighbours, or the only
// one; none for a mode whose weighted normal vanishes or whose plane lies behind the camera.
std::vector<Hypothesis> surface_hypotheses(const neighbourhood::ObservationIndex& index,
                                           const neighbourhood::ViewCamera& view, const neighbourhood::Vec2& pixel,
                                           std::span<const std::vector<neighbourhood::NearbyObservation>> modes,
                                           const SweepOptions& options);

struct VisibleView {
  std::uint32_t image = 0;
  neighbourhood::Vec2 pixel{};
  double angle_deg = 0.0;
};

// The other images whose projection lies 2 px inside, that see the point within the angle bar
// (cos_max_angle) and where the median stated depth within 12 px is not below 0.93 × the point's;
// smallest angle first.
std::vector<VisibleView> visible_views(const neighbourhood::ObservationIndex& index,
                                       std::span<const neighbourhood::ViewCamera> views, std::uint32_t image,
                                       const Hypothesis& hypothesis, double cos_max_angle);

}  // namespace orvane_core::bench::track_at_pixel::members
