/*
 * Finds 3D points near a pixel by comparing descriptors only between keypoints whose viewing rays
 * nearly meet. guided_matches picks the keypoints around the pixel, takes at most one match for
 * each from every other image, and triangulates after all images have been searched, firm matches
 * first and loose ones after. Camera-frame rays come from KeypointRays, which threads may share;
 * poses are applied afresh in each call, so they never enter the shared slots.
 */
#include "orvane_core/bench/nearby/guided.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "orvane_core/bench/nearby/points.hpp"
#include "orvane_core/bench/nearby/triangulate.hpp"
#include "orvane_core/features/kdforest/feature_sources.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/total_order.hpp"

namespace orvane_core::bench::nearby {

namespace g = orvane_core_base::geometry;
using orvane_core_base::numeric::total_order_less;

namespace {

// Bar on 1 − c², the squared sine of the angle between two unit rays: 1e-8 is an angle of about
// 1e-4 rad, or 0.006°.
constexpr double kParallel = 1e-8;

// Gives one ray per position in the same order, so a keypoint's row also indexes its ray.
std::vector<Vec3> camera_rays(const camera::intrinsics::CameraIntrinsics& camera,
                              std::span<const std::array<float, 2>> positions) {
  const auto fp = camera.model.focal_principal();
  std::vector<Vec3> rays;
  rays.reserve(positions.size());
  for (const auto& p : positions)
    rays.push_back(camera.model.undistort_to_ray(
        {(static_cast<double>(p[0]) - fp.cx) / fp.fx, (static_cast<double>(p[1]) - fp.cy) / fp.fy}));
  return rays;
}

// The rotation takes world directions to the camera, so its transpose takes them back. d must not
// be zero: 0 / 0 would make the result NaN. The closest-point formulas in guided_matches need the
// unit length.
Vec3 to_world_unit(const Mat3& rotation, const Vec3& d) {
  // Rᵀ·d, normalised.
  const Vec3 w{rotation[0][0] * d[0] + rotation[1][0] * d[1] + rotation[2][0] * d[2],
               rotation[0][1] * d[0] + rotation[1][1] * d[1] + rotation[2][1] * d[2],
               rotation[0][2] * d[0] + rotation[1][2] * d[1] + rotation[2][2] * d[2]};
  const double n = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  return {w[0] / n, w[1] / n, w[2] / n};
}

// An empty list gives −∞, which is within every finite bar.
double largest_residual(std::span<const double> residuals) {
  double worst = -std::numeric_limits<double>::infinity();
  for (const double r : residuals)
    if (r > worst) worst = r;
  return worst;
}

}  // namespace

ImageDescriptors::ImageDescriptors(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {
  // Tests the member, because the parameter has already been moved from.
  ORVANE_CHECK(bytes_.size() % kDescriptorBytes == 0, "descriptors come in rows of 128");
}

// A once_flag can be neither copied nor moved, so the slots sit in an array of fixed size.
KeypointRays::KeypointRays(std::size_t count) : slots_(std::make_unique<Slot[]>(count)), count_(count) {}

std::shared_ptr<const std::vector<Vec3>> KeypointRays::get(std::span<const ProjectedImage> images,
                                                           std::span<const ImageKeypoints> keypoints,
                                                           std::size_t index) const {
  ORVANE_CHECK(index < count_ && index < images.size() && index < keypoints.size(),
               "a keypoint ray slot index is below the slot, image and keypoint counts");
  const auto& camera = images[index].camera;
  const auto& positions = keypoints[index].positions;
  Slot& slot = slots_[index];
  // call_once also makes the written slot visible to later callers, so the reads below need no
  // lock. If the build throws, the flag stays unset and the next caller tries again.
  std::call_once(slot.once, [&] {
    slot.camera = camera;
    slot.rays = std::make_shared<const std::vector<Vec3>>(camera_rays(camera, positions));
  });
  // Rays built for other intrinsics or another keypoint list would place every match wrongly.
  if (*slot.camera == camera && slot.rays->size() == positions.size()) return slot.rays;
  // Other threads may be reading the slot without a lock, so it is not overwritten; a caller with
  // different inputs pays for the computation on each call.
  return std::make_shared<const std::vector<Vec3>>(camera_rays(camera, positions));
}

std::vector<std::uint32_t> keypoints_near(std::span<const std::array<float, 2>> positions, const Vec2& pixel,
                                          std::size_t max_count, double radius, double skip) {
  std::vector<std::pair<std::uint32_t, double>> kept;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const double dx = static_cast<double>(positions[i][0]) - pixel[0];
    const double dy = static_cast<double>(positions[i][1]) - pixel[1];
    const double d = std::sqrt(dx * dx + dy * dy);
    // The radius is inclusive and the skip exclusive: an offset of (3, 4) passes a radius of 5. A
    // skip of 0 leaves out a keypoint exactly on the pixel, a negative one keeps it.
    if (d <= radius && d > skip) kept.emplace_back(static_cast<std::uint32_t>(i), d);
  }
  // Sorts everything in range before the cap is applied, since a nearer keypoint may come later in
  // row order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return total_order_less(a.second, b.second); });
  std::vector<std::uint32_t> rows;
  rows.reserve(std::min(max_count, kept.size()));
  for (std::size_t i = 0; i < kept.size() && rows.size() < max_count; ++i) rows.push_back(kept[i].first);
  return rows;
}

// Both spans must hold at least 128 bytes. The largest sum, 128 · 255² = 8,323,200, is below 2²⁴,
// so it converts to float exactly.
float descriptor_distance(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kDescriptorBytes; ++i) {
    const int d = static_cast<int>(a[i]) - static_cast<int>(b[i]);
    sum += static_cast<std::uint32_t>(d * d);
  }
  return std::sqrt(static_cast<float>(sum));
}

std::expected<std::vector<NearbyCandidate>, NearbySourceError> guided_matches(
    std::span<const ProjectedImage> images, std::span<const ImageKeypoints> keypoints,
    std::span<const ImageDescriptors> descriptors, const KeypointRays& rays, std::uint32_t image,
    const Vec2& pixel, const GuidedOptions& options) {
  const std::size_t n = images.size();
  using Count = NearbySourceError::WrongEntryCount;
  // The counts must agree before the lists are indexed together, and the image index is checked
  // before it selects a keypoint list.
  if (keypoints.size() != n) return std::unexpected(NearbySourceError{Count{"keypoints", keypoints.size(), n}});
  if (descriptors.size() != n)
    return std::unexpected(NearbySourceError{Count{"descriptors", descriptors.size(), n}});
  if (rays.size() != n) return std::unexpected(NearbySourceError{Count{"rays", rays.size(), n}});
  if (auto ok = check_image_and_pixel(images, image, pixel); !ok) return std::unexpected(ok.error());
  for (std::size_t i = 0; i < n; ++i)
    if (keypoints[i].positions.size() != descriptors[i].rows())
      return std::unexpected(NearbySourceError{NearbySourceError::KeypointDescriptorMismatch{
          static_cast<std::uint32_t>(i), keypoints[i].positions.size(), descriptors[i].rows()}});

  const auto& positions_o = keypoints[image].positions;
  const std::vector<std::uint32_t> rows =
      keypoints_near(positions_o, pixel, options.max_keypoints, options.radius_px, options.skip_px);
  std::vector<NearbyCandidate> out;
  // No keypoint in range is an empty result, not an error, and returns before any rays are built.
  if (rows.empty()) return out;

  std::vector<ViewCamera> cameras;
  cameras.reserve(n);
  for (const ProjectedImage& p : images) cameras.emplace_back(p);
  const ViewCamera& cam_o = cameras[image];

  struct Query {
    std::uint32_t row;
    Vec3 ray;
    std::span<const std::uint8_t> descriptor;
    // Starts with the queried keypoint's own sighting, so a size of 1 means no firm match.
    std::vector<Sighting> firm;
    std::vector<std::pair<float, Sighting>> loose;
  };
  std::vector<Query> queries;
  queries.reserve(rows.size());
  {
    const auto rays_o = rays.get(images, keypoints, image);
    for (const std::uint32_t k : rows) {
      const auto& p = positions_o[k];
      queries.push_back({k, to_world_unit(cam_o.rotation, (*rays_o)[k]), descriptors[image].row(k),
                         {Sighting{image, {static_cast<double>(p[0]), static_cast<double>(p[1])}}},
                         {}});
    }
  }

  std::vector<Vec3> world;
  std::vector<double> along;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i == image) continue;
    const auto rays_i = rays.get(images, keypoints, i);
    if (rays_i->empty()) continue;
    const ViewCamera& cam_i = cameras[i];
    // From the other camera's centre to the queried one. Its dot product with each ray is the same
    // for all queries, so it is computed once per image.
    const Vec3 L = g::vec_ops::operator-(cam_o.centre, cam_i.centre);
    world.resize(rays_i->size());
    along.resize(rays_i->size());
    for (std::size_t j = 0; j < rays_i->size(); ++j) {
      world[j] = to_world_unit(cam_i.rotation, (*rays_i)[j]);
      along[j] = g::dot(world[j], L);
    }
    const auto& positions_i = keypoints[i].positions;
    for (Query& q : queries) {
      const double a = g::dot(q.ray, L);
      float best = std::numeric_limits<float>::infinity(), second = best;
      std::size_t best_j = 0, n_candidates = 0;
      for (std::size_t j = 0; j < world.size(); ++j) {
        const Vec3& r = world[j];
        const double c = q.ray[0] * r[0] + q.ray[1] * r[1] + q.ray[2] * r[2];
        const double Z = 1.0 - c * c;
        // Nearly parallel rays have no stable closest point, and Z is the divisor below.
        if (Z <= kParallel) continue;
        const double s = along[j];
        // Distances along the two rays to their closest points. With the queried camera at the
        // origin looking along z, the other at (1, 0, 0) and the point at (0, 0, 1): a = 0, c = s
        // = 0.707, Z = 0.5, so t = 1 and u = 1.414.
        const double t = (c * s - a) / Z, u = (s - c * a) / Z;
        // Both closest points must lie ahead of their cameras; written as a negation so that NaN
        // is dropped too.
        if (!(t > 0.0 && u > 0.0)) continue;
        const double gx = (cam_o.centre[0] + t * q.ray[0]) - (cam_i.centre[0] + u * r[0]);
        const double gy = (cam_o.centre[1] + t * q.ray[1]) - (cam_i.centre[1] + u * r[1]);
        const double gz = (cam_o.centre[2] + t * q.ray[2]) - (cam_i.centre[2] + u * r[2]);
        const double gap = std::sqrt(gx * gx + gy * gy + gz * gz);
        // Turns the gap into approximate pixels in each image and keeps the larger: a gap of 0.01
        // at distance 5 with a focal length of 600 is 1.2 px.
        const double larger = std::fmax(gap * cam_o.mean_focal_px / t, gap * cam_i.mean_focal_px / u);
        if (!(options.epipolar_px >= larger)) continue;
        ++n_candidates;
        const float d = descriptor_distance(q.descriptor, descriptors[i].row(j));
        // On a tie the earlier row stays best and the equal distance becomes second, which the
        // ratio below treats as ambiguous.
        if (d < best) {
          second = best;
          best = d;
          best_j = j;
        } else if (d < second) {
          second = d;
        }
      }
      if (n_candidates == 0) continue;
      // Two candidates as near as each other are ambiguous whatever the distance, exact copies included.
      const float ratio = n_candidates == 1 ? 0.0f : best == second ? 1.0f : best / second;
      // A lone candidate has ratio 0, so the distance bars alone decide on it. Distances 240 and
      // 300 give 0.8, which still passes a bar of 0.8.
      if (ratio > options.ratio) continue;
      const Sighting s{i, {static_cast<double>(positions_i[best_j][0]), static_cast<double>(positions_i[best_j][1])}};
      if (best <= options.max_distance)
        q.firm.push_back(s);
      else if (best <= options.loose_distance)
        q.loose.emplace_back(ratio, s);
    }
  }

  for (Query& q : queries) {
    // Loose matches cannot start a point: at least one other image must match firmly.
    if (q.firm.size() <= 1) continue;
    auto m = meet_dropping_worst(cameras, std::move(q.firm), image, options.max_reproj_px);
    if (!m) continue;
    // The most distinct loose matches try first; each joins only if the meeting still holds with it.
    std::stable_sort(q.loose.begin(), q.loose.end(), [](const auto& x, const auto& y) {
      return total_order_less(static_cast<double>(x.first), static_cast<double>(y.first));
    });
    for (const auto& [ratio, s] : q.loose) {
      // Tries the loose match on a copy, so a refusal leaves the accepted meeting as it was. Later
      // matches are tried together with those already accepted.
      std::vector<Sighting> with = m->sightings;
      with.push_back(s);
      auto met = meet_rays(cameras, with);
      // Checks the residuals of all sightings, as a new one can shift the point away from the
      // earlier ones.
      if (!met || !(largest_residual(met->second) <= options.max_reproj_px)) continue;
      // Sightings, position and residuals are replaced together, so they describe the same
      // meeting.
      m->sightings = std::move(with);
      m->position = met->first;
      m->reproj_px = std::move(met->second);
    }
    // The count includes the queried sighting and the loose ones that joined.
    if (m->sightings.size() < options.min_views) continue;
    out.push_back(candidate(cameras, NearbySource::Guided, q.row, m->position, std::move(m->sightings),
                            std::move(m->reproj_px), pixel));
  }
  return out;
}

}  // namespace orvane_core::bench::nearby
