/*
 * Builds and compares candidates for a 3D point near a queried pixel. candidate gathers the
 * sightings and derives the reprojection, ray angle, pixel distance and depth figures from them.
 * The first sighting must be the one in the queried image: the query pixel, the depth,
 * ray_distance and range all read views.front(). same_sightings decides whether two lists describe
 * the same set of image positions, whatever their order.
 */
#include "orvane_core/bench/nearby/candidate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench::nearby {

namespace g = orvane_core_base::geometry;

std::string_view name_of(NearbySource source) {
  switch (source) {
    case NearbySource::Points:
      return "points";
    case NearbySource::Clusters:
      return "clusters";
    case NearbySource::Guided:
      return "guided";
    case NearbySource::Constellation:
      return "constellation";
    case NearbySource::FarField:
      return "far_field";
  }
  // Reached just for a value outside the enumerators, which then reads as points.
  return "points";
}

// Returns the widest angle in degrees between any two camera directions seen from the position,
// comparing all pairs. Fewer than two images give 0.
double ray_angle(std::span<const ViewCamera> cameras, std::span<const std::uint32_t> images,
                 const Vec3& position) {
  std::vector<Vec3> to_centres;
  to_centres.reserve(images.size());
  for (const std::uint32_t i : images) {
    ORVANE_CHECK(i < cameras.size(), "a view's image index is below the camera count");
    const Vec3 d = g::vec_ops::operator-(cameras[i].centre, position);
    // A camera centred exactly on the position has norm 0 and a NaN direction. Its pairs then fail
    // the deg > widest comparison and do not count.
    const double n = g::norm(d);
    to_centres.push_back({d[0] / n, d[1] / n, d[2] / n});
  }
  double widest = 0.0;
  for (std::size_t i = 0; i < to_centres.size(); ++i)
    for (std::size_t j = i + 1; j < to_centres.size(); ++j) {
      // Rounding can push the dot product of two unit vectors slightly past 1, where acos would
      // return NaN.
      const double c = std::clamp(g::dot(to_centres[i], to_centres[j]), -1.0, 1.0);
      const double deg = std::acos(c) * (180.0 / std::numbers::pi);
      if (deg > widest) widest = deg;
    }
  return widest;
}

NearbyCandidate candidate(std::span<const ViewCamera> cameras, NearbySource source,
                          std::optional<std::uint32_t> id, const Vec3& position, std::vector<Sighting> views,
                          std::vector<double> reproj_px, const Vec2& pixel) {
  ORVANE_CHECK(!views.empty(), "a candidate has at least its sighting in the queried image");
  ORVANE_CHECK(views.front().image < cameras.size(), "the queried image is below the camera count");
  NearbyCandidate c;
  // Stays at minus infinity if reproj_px is empty; a NaN entry is passed over by the comparison.
  c.max_reproj_px = -std::numeric_limits<double>::infinity();
  for (const double r : reproj_px)
    if (r > c.max_reproj_px) c.max_reproj_px = r;
  std::vector<std::uint32_t> images;
  images.reserve(views.size());
  for (const Sighting& s : views) images.push_back(s.image);
  c.max_ray_angle_deg = ray_angle(cameras, images, position);
  c.query_pixel = views.front().pixel;
  const double dx = c.query_pixel[0] - pixel[0], dy = c.query_pixel[1] - pixel[1];
  // Distance from the queried pixel to the sighting: offsets of 3 and 4 px give 5.
  c.distance_px = std::sqrt(dx * dx + dy * dy);
  c.depth = cameras[views.front().image].depth_of(position);
  // The vectors are moved last, because the lines above still read views.
  c.views = std::move(views);
  c.reproj_px = std::move(reproj_px);
  c.id = id;
  c.position = position;
  c.source = source;
  return c;
}

// Signed length of the offset from the camera centre to the position, measured along the ray
// through query_pixel. A unit ray (0, 0, 1) and an offset (1, 0, 5) give 5; a position behind the
// centre gives a negative value.
double NearbyCandidate::ray_distance(std::span<const ProjectedImage> images) const {
  ORVANE_CHECK(!views.empty(), "a candidate has at least its sighting in the queried image");
  ORVANE_CHECK(views.front().image < images.size(), "the queried image is below the image count");
  const ViewCamera camera(images[views.front().image]);
  const Vec3 r = camera.ray(query_pixel);
  const double n = g::norm(r);
  const Vec3 d{r[0] / n, r[1] / n, r[2] / n};
  return g::dot(d, g::vec_ops::operator-(position, camera.centre));
}

std::expected<std::pair<double, double>, DistanceRangeError> NearbyCandidate::range(
    std::span<const ProjectedImage> images, double tolerance_px) const {
  ORVANE_CHECK(!views.empty(), "a candidate has at least its sighting in the queried image");
  const std::uint32_t image = views.front().image;
  // Must precede ray_distance, whose own check on the same index would fail instead of returning
  // this error.
  if (image >= images.size()) return std::unexpected(DistanceRangeError{images.size(), image});
  return distance_range(images, image, query_pixel, views, ray_distance(images), tolerance_px);
}

// Works on sorted copies, so the callers' order is left alone. Two empty lists count as the same.
bool same_sightings(std::span<const Sighting> a, std::span<const Sighting> b) {
  if (a.size() != b.size()) return false;
  std::vector<Sighting> sa(a.begin(), a.end()), sb(b.begin(), b.end());
  const auto by_image = [](const Sighting& x, const Sighting& y) { return x.image < y.image; };
  std::stable_sort(sa.begin(), sa.end(), by_image);
  std::stable_sort(sb.begin(), sb.end(), by_image);
  // A repeated image makes the pairing ambiguous, so the answer is false, even for a list compared
  // with itself. Testing one side is enough: {1, 2, 3} against {1, 2, 2} differs at the last
  // entry.
  for (std::size_t i = 1; i < sa.size(); ++i)
    if (sa[i].image == sa[i - 1].image) return false;
  for (std::size_t i = 0; i < sa.size(); ++i) {
    if (sa[i].image != sb[i].image) return false;
    const double dx = sa[i].pixel[0] - sb[i].pixel[0], dy = sa[i].pixel[1] - sb[i].pixel[1];
    // Written as a negated <= so that a NaN distance also counts as different.
    if (!(std::sqrt(dx * dx + dy * dy) <= kSameSightingPx)) return false;
  }
  return true;
}

std::string NearbySourceError::message() const {
  // Every alternative that kind can hold must offer message(), or this does not compile.
  return std::visit([](const auto& refusal) { return refusal.message(); }, kind);
}

}  // namespace orvane_core::bench::nearby
