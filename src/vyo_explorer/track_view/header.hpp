#pragma once

// The first line of Track View's body: the bench header or the viewed-point header, and the summary
// strip both end with.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "orvane_core/bench/track.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace vyo_explorer::track_view {

struct TrackSummary {
  std::optional<double> error;  // RMS reprojection error of the in observations, px
  std::size_t in_count = 0;
  float max_pair_angle = 0.0f;  // degrees; 0 with fewer than two rays
  float depth_z = 0.0f;         // NaN when it cannot be worked out
  float cond = 0.0f;            // NaN when it cannot be worked out
  bool at_infinity = false;
};

// The position diagnostics (the point metrics' own, or a test's): (image table, position, image indexes
// of the observations, pixel noise) → (condition number, depth z).
using PositionDiagnostics = std::function<std::pair<float, float>(
    const orvane_core::reconstruction::ImageTable&, const orvane_core_base::geometry::Vec3&,
    std::span<const std::uint32_t>, double)>;

// The summary of a track-stage track; none at the cluster stage.
std::optional<TrackSummary> track_summary(const orvane_core::bench::EditableTrack& track,
                                          const orvane_core::reconstruction::ImageTable& images,
                                          const PositionDiagnostics& diagnostics);

// What the viewed branch reads of the point from the current version.
struct ViewedPoint {
  std::array<double, 4> xyzw{0, 0, 0, 1};
  std::array<std::uint8_t, 3> rgb{0, 0, 0};
  float error = 0.0f;
  std::vector<std::uint32_t> images;  // of its observations, in track order
};
// (condition number, depth z) of the point's own diagnostics are handed in.
TrackSummary viewed_summary(const ViewedPoint& point, const orvane_core::reconstruction::ImageTable& images,
                            std::pair<float, float> cond_depth);

// The widest angle between two of the rays, degrees; 0 with fewer than two.
float max_pair_angle(std::span<const orvane_core_base::geometry::Vec3> rays);

struct HeaderCounts {
  std::size_t kept = 0;
  std::size_t out = 0;
  std::size_t pinned = 0;
};

void show_summary(const TrackSummary& summary);
void show_header(const orvane_core::bench::EditableTrack& track, const std::string& label,
                 const std::optional<std::string>& point_id, const HeaderCounts& counts,
                 const std::optional<TrackSummary>& summary, bool& go_to_point);
void show_viewed_header(const std::optional<ViewedPoint>& point, const std::string& point_id, bool& go_to_point,
                        const std::optional<TrackSummary>& summary);

// The coordinates as "Copy coordinates" puts them on the clipboard.
std::string coordinates_text(const std::array<double, 4>& xyzw);

}  // namespace vyo_explorer::track_view
