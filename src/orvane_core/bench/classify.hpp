#pragma once

// A track's sightings as weighted world rays, and the decision between a finite point and a bearing at
// infinity with the numbers it rests on and the reason, in one sentence.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_core/camera/camera_types.hpp"
#include "orvane_core/patch/normal_refine/params.hpp"
#include "orvane_core/bench/track.hpp"

namespace orvane_core::bench {

using ProjectedImage = patch::normal_refine::ProjectedImage;

// A pixel of one image.
struct Sighting {
  Vec2d pixel{0.0, 0.0};
  std::uint32_t image = 0;
};

struct TrackRays {
  std::vector<Vec3> directions;  // unit, world frame
  std::vector<Vec3> centres;     // each ray's camera centre
  std::vector<camera::Mat2x3> weights;
  double noise = 0.0;  // the per-axis pixel noise the weights were built with

  // One ray per usable sighting, in order: skipped when its image is past the views, its pixel is not
  // finite, or the camera model gives no ray for it.
  static TrackRays of_sightings(std::span<const Sighting> sightings, std::span<const ProjectedImage> views,
                                double sigma_px);
};

// The coordinate a track already holds: a finite point, or a unit bearing when at infinity.
struct TrackPrior {
  Vec3 position{0.0, 0.0, 0.0};
  bool at_infinity = false;
};

enum class ClassificationReason {
  ScoreCleared,
  MidpointBoundCleared,
  BearingCostBelowThreshold,
  ScoreBelowThreshold,
  HeldPointKept,
  NoUsablePoint,
  BearingBehindCamera,
  LeftUnusable,
};
// "score_cleared", "midpoint_bound_cleared", ...
std::string_view reason_word(ClassificationReason reason);

struct TrackClassification {
  bool at_infinity = false;
  Vec3 position{0.0, 0.0, 0.0};  // the point, or the unit bearing
  double sigma_px = 0.0;
  double threshold = 0.0;
  double bearing_cost = 0.0;
  double depth_score = 0.0;
  double midpoint_bound = 0.0;
  double depth_likelihood_ratio = 0.0;  // NaN when no point fit ran or it gave nothing
  double distance = 0.0;                // from the centroid of the camera centres; NaN for a bearing
  double min_depth = 0.0;
  std::size_t num_views = 0;
  double max_pair_angle_deg = 0.0;
  ClassificationReason reason = ClassificationReason::LeftUnusable;

  // The reason's sentence with its numbers.
  std::string reason_sentence() const;
  // "finite at (…): {reason}, {distance} from the observing cameras, at … px noise over … rays up to … deg apart".
  std::string to_string() const;
};

// Point or bearing by the depth evidence at threshold T (fits pass 25), falling back to the prior; none
// when the rays cannot be scored.
std::optional<TrackClassification> classify_track_rays(const TrackRays& rays, const std::optional<TrackPrior>& prior,
                                                       double min_depth, double threshold);

}  // namespace orvane_core::bench
