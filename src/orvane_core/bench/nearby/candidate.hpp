#pragma once

// The record every nearby-track source reports a find in, and the measures taken around it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvane_core/bench/nearby/input_refusals.hpp"
#include "orvane_core/bench/nearby/range.hpp"
#include "orvane_core/bench/nearby/sighting.hpp"

namespace orvane_core::bench::nearby {

// The source a candidate came from, by code.
enum class NearbySource : std::uint8_t {
  Points = 0,
  Clusters = 1,
  Guided = 2,
  Constellation = 3,
  FarField = 4
};
// "points", "clusters", "guided", "constellation", "far_field".
std::string_view name_of(NearbySource source);

struct NearbyCandidate {
  std::vector<Sighting> views;         // the first is the sighting in the queried image
  std::vector<double> reproj_px;       // per view: its pixel against the projection of position
  std::optional<std::uint32_t> id;     // the point, cluster or keypoint row the source calls it
  std::optional<std::uint32_t> point;  // the reconstruction point the candidate is (points source)
  Vec3 position{};
  Vec2 query_pixel{};        // the first view's pixel
  double distance_px = 0.0;  // from query_pixel to the pixel the search was asked about
  double max_reproj_px = 0.0;
  double max_ray_angle_deg = 0.0;
  double depth = 0.0;  // −z of position in the queried camera
  NearbySource source = NearbySource::Points;

  // position's distance along the unit ray of query_pixel from the queried camera's centre. An empty
  // views list or a first image outside `images` is a contract break.
  double ray_distance(std::span<const ProjectedImage> images) const;
  // distance_range of the queried pixel at ray_distance, over the candidate's views.
  std::expected<std::pair<double, double>, DistanceRangeError> range(std::span<const ProjectedImage> images,
                                                                     double tolerance_px) const;
};

// The candidate of a position and its sightings; views must not be empty and its first image must be
// below the camera count (a contract break otherwise).
NearbyCandidate candidate(std::span<const ViewCamera> cameras, NearbySource source,
                          std::optional<std::uint32_t> id, const Vec3& position, std::vector<Sighting> views,
                          std::vector<double> reproj_px, const Vec2& pixel);

// The widest angle in degrees between the directions from position to two of the images' camera
// centres; 0 for fewer than two images.
double ray_angle(std::span<const ViewCamera> cameras, std::span<const std::uint32_t> images,
                 const Vec3& position);

// Two pixels of one sighting at most 1 px apart, with room for the rounding of decimal pixels: (10, 10)
// and (10.6, 10.8) lie 1 + 2.2e-16 px apart in doubles.
inline constexpr double kSameSightingPx = 1.0 + 1e-9;

// Whether two sighting lists describe one track: equal length, no image twice, and image by image
// (sorted stably by image) pixels at most 1 px apart. The order of the lists does not matter.
bool same_sightings(std::span<const Sighting> a, std::span<const Sighting> b);

// The refusal of a source.
struct NearbySourceError {
  using ImageOutOfRange = nearby::ImageOutOfRange;
  using PixelOffPhotograph = nearby::PixelOffPhotograph;
  using WrongEntryCount = nearby::WrongEntryCount;
  using KeypointDescriptorMismatch = nearby::KeypointDescriptorMismatch;
  std::variant<ImageOutOfRange, PixelOffPhotograph, WrongEntryCount, KeypointDescriptorMismatch> kind;

  std::string message() const;
};

}  // namespace orvane_core::bench::nearby
