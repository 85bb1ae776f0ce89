/*
 * Finds each requested camera's extreme keypoints by grouping observation rows per image and then
 * visiting every image once. An image's detected features and its observed keypoints each pass
 * through offer(), which keeps the largest radius so far. Where keypoints are not inline, observed
 * ones are looked up in the feature positions just read for that image, so reading must come
 * before the observation loop.
 */
#include "orvane_core/edit/outermost_keypoint/outermost_keypoint.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <variant>

#include "orvane_sift_format/sift_reader.hpp"

namespace orvane_core::edit::outermost_keypoint {

using orvane_core::reconstruction::inline_keypoints;
using orvane_core::reconstruction::SiftFiles;

// The camera looks along -Z, hence the negated z. Using atan2 instead of a plain ratio also
// handles rays at 90 degrees and beyond. For a pinhole, a pixel one focal length to the side of
// the principal point gives 45 degrees.
double pixel_theta_deg(const camera::intrinsics::CameraIntrinsics& camera, double x, double y) {
  const auto k = camera.model.focal_principal();
  const auto ray = camera.model.undistort_to_ray({(x - k.cx) / k.fx, (y - k.cy) / k.fy});
  return std::atan2(std::hypot(ray[0], ray[1]), -ray[2]) * (180.0 / std::numbers::pi);
}

namespace {

void offer(std::optional<OutermostKeypoint>& best, const camera::intrinsics::CameraIntrinsics& camera,
           std::size_t image, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  const auto k = camera.model.focal_principal();
  const double radius = std::hypot(x - k.cx, y - k.cy);
  // The strict comparison lets the first of several equal radii stay. The angle is worked out
  // below for a new best alone.
  if (best && !(radius > best->radius_px)) return;
  best = OutermostKeypoint{radius, pixel_theta_deg(camera, x, y), image, {x, y}};
}

}  // namespace

std::vector<OutermostKeypoints> outermost_keypoints(const ZuvoReconstruction& r,
                                                    const std::vector<std::size_t>& cameras,
                                                    bool read_sift_files) {
  const auto& table = r.image_table;
  std::vector<std::size_t> asked;
  // Indexes past the table are dropped first, then sorting brings duplicates together for unique:
  // with four cameras, {5, 2, 0, 2} becomes {0, 2}.
  for (std::size_t c : cameras)
    if (c < table.cameras.size()) asked.push_back(c);
  std::ranges::sort(asked);
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());

  std::vector<OutermostKeypoints> out(asked.size());
  // Maps a camera to its record; asked.size() marks a camera nobody asked for.
  std::vector<std::size_t> slot(table.cameras.size(), asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    out[i].camera = asked[i];
    slot[asked[i]] = i;
  }
  if (asked.empty()) return out;

  // Observation rows by image, each in the reconstruction's observation order.
  const auto& ps = r.point_set;
  const std::size_t n_images = r.image_count();
  // A counting sort: counts go one slot up, and the running sum turns them into start positions.
  // Rows seen by images 0, 1, 0 give offsets 0, 2, 3 and rows 0, 2, 1.
  std::vector<std::size_t> offsets(n_images + 1, 0);
  for (const auto& o : ps.observations)
    if (o.image_index < n_images) ++offsets[o.image_index + 1];
  for (std::size_t i = 0; i < n_images; ++i) offsets[i + 1] += offsets[i];
  std::vector<std::size_t> rows(offsets.back());
  {
    // A separate copy serves as the write cursors, because offsets is still needed to delimit each
    // image's rows.
    std::vector<std::size_t> fill(offsets.begin(), offsets.end() - 1);
    for (std::size_t row = 0; row < ps.observations.size(); ++row) {
      const auto img = ps.observations[row].image_index;
      if (img < n_images) rows[fill[img]++] = row;
    }
  }
  const auto* keypoints = inline_keypoints(ps.observation_source);
  const auto* sift = std::get_if<SiftFiles>(&ps.observation_source);

  for (std::size_t img = 0; img < n_images; ++img) {
    const auto cam = table.images[img].camera_index;
    if (cam >= slot.size() || slot[cam] == asked.size()) continue;
    auto& rec = out[slot[cam]];
    const auto& camera = table.cameras[cam];
    ++rec.images;

    std::optional<std::vector<orvane_sift_format::Position>> positions;
    if (read_sift_files) {
      if (const auto path = r.sift_path_for_image(static_cast<std::uint32_t>(img))) {
        auto read = orvane_sift_format::read_sift_positions(*path, SIZE_MAX);
        // A failed read leaves positions empty; the image is still counted in images but not in
        // detected_images.
        if (read) positions = std::move(*read);
      }
      if (positions) {
        ++rec.detected_images;
        for (const auto& p : *positions) offer(rec.detected, camera, img, p[0], p[1]);
      }
    }

    for (std::size_t k = offsets[img]; k < offsets[img + 1]; ++k) {
      const std::size_t row = rows[k];
      if (keypoints && 2 * row + 1 < keypoints->values.size()) {
        offer(rec.observed, camera, img, keypoints->values[2 * row], keypoints->values[2 * row + 1]);
      } else if (sift && positions && row < sift->feature_indexes.size()) {
        const auto f = sift->feature_indexes[row];
        // A feature index beyond the positions read is ignored.
        if (f < positions->size()) offer(rec.observed, camera, img, (*positions)[f][0], (*positions)[f][1]);
      }
    }
  }
  return out;
}

}  // namespace orvane_core::edit::outermost_keypoint
