#include "orvane_core/bench/nearby/points.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "orvane_core/bench/track_at_pixel/neighbourhood/observation_index.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench::nearby {

using track_at_pixel::neighbourhood::ObservationIndex;

std::expected<void, NearbySourceError> check_image_and_pixel(std::span<const ProjectedImage> images,
                                                             std::uint32_t image, const Vec2& pixel) {
  if (image >= images.size())
    return std::unexpected(NearbySourceError{NearbySourceError::ImageOutOfRange{image, images.size()}});
  const auto& camera = images[image].camera;
  const double w = camera.width, h = camera.height;
  const double x = pixel[0], y = pixel[1];
  if (!(std::isfinite(x) && std::isfinite(y) && x >= 0.0 && x < w && y >= 0.0 && y < h))
    return std::unexpected(
        NearbySourceError{NearbySourceError::PixelOffPhotograph{x, y, camera.width, camera.height}});
  return {};
}

std::expected<std::vector<NearbyCandidate>, NearbySourceError> nearby_points(
    const reconstruction::EditedReconstruction& edited, std::span<const ProjectedImage> images,
    std::uint32_t image, const Vec2& pixel, const PointsOptions& options) {
  const std::size_t n_images = edited.base().image_count();
  if (images.size() != n_images)
    return std::unexpected(
        NearbySourceError{NearbySourceError::WrongEntryCount{"views", images.size(), n_images}});
  if (auto ok = check_image_and_pixel(images, image, pixel); !ok) return std::unexpected(ok.error());

  std::vector<ViewCamera> cameras;
  cameras.reserve(images.size());
  for (const ProjectedImage& p : images) cameras.emplace_back(p);

  const ObservationIndex index(edited);
  const auto near = index.near(image, pixel, cameras[image], options.radius_px);
  const std::uint32_t bound = edited.index_bound();
  std::vector<NearbyCandidate> out;
  for (const auto& row : near) {
    if (out.size() >= options.max_points) break;
    const std::uint32_t point = row.point;
    if (edited.is_deleted(point) || point >= bound) continue;
    const auto view = edited.point(point);
    if (!view || view->point().position_xyzw[3] == 0.0) continue;
    if (view->observations().size() < options.min_views) continue;
    const auto position = index.position(point);
    if (!position) continue;
    const auto observations = index.point_observations(point);
    std::vector<Sighting> views;
    std::vector<double> reproj;
    views.reserve(observations.size());
    reproj.reserve(observations.size());
    bool fits = true;
    for (const auto& [obs_image, obs_pixel] : observations) {
      ORVANE_CHECK(obs_image < cameras.size(), "an observation's image is one of the reconstruction's");
      const auto projected = cameras[obs_image].project_homogeneous(*position, 1.0);
      double d = std::numeric_limits<double>::infinity();
      if (projected) d = std::hypot((*projected)[0] - obs_pixel[0], (*projected)[1] - obs_pixel[1]);
      if (d > options.max_reproj_px) {
        fits = false;
        break;
      }
      views.push_back({obs_image, obs_pixel});
      reproj.push_back(d);
    }
    if (!fits) continue;
    // The first observation in the queried image leads; the others keep their track order.
    for (std::size_t k = 0; k < views.size(); ++k)
      if (views[k].image == image) {
        const Sighting s = views[k];
        const double d = reproj[k];
        views.erase(views.begin() + static_cast<std::ptrdiff_t>(k));
        reproj.erase(reproj.begin() + static_cast<std::ptrdiff_t>(k));
        views.insert(views.begin(), s);
        reproj.insert(reproj.begin(), d);
        break;
      }
    NearbyCandidate c =
        candidate(cameras, NearbySource::Points, point, *position, std::move(views), std::move(reproj), pixel);
    c.point = point;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace orvane_core::bench::nearby
