/*
 * Computes the viewer's opening camera, either from one image's pose (start_view) or from outside,
 * framing the scene (framing_view). Both work in coordinates relative to `center` and return the
 * same four keys, with a null start_image when no image was used.
 */
#include "orvane_core/web_export/view.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::web_export {

using orvane_archive_io::JsonValue;

namespace {

// Sine of half the 50 degree field of view that framing_view writes; the two must change together.
constexpr double kSin25 = 0.42261826174069944;
constexpr double kCos30 = 0.8660254037844387;
constexpr double kSin30 = 0.49999999999999994;

JsonValue view_vec3(const std::array<double, 3>& v) { return JsonValue(JsonValue::Array{v[0], v[1], v[2]}); }

JsonValue view_object(const std::array<double, 3>& eye, double fov, JsonValue start_image,
                      const std::array<double, 3>& target) {
  JsonValue v = JsonValue::object();
  v["eye"] = view_vec3(eye);
  v["fov"] = fov;
  v["start_image"] = std::move(start_image);
  v["target"] = view_vec3(target);
  return v;
}

}  // namespace

// Measures the angle between the rays through the top and bottom of the middle column, so lens
// distortion counts. A centered pinhole with fy equal to half the height gives 90 degrees.
double camera_vertical_fov(const camera::intrinsics::CameraIntrinsics& camera) {
  const auto fp = camera.model.focal_principal();
  const double u = camera.width / 2.0;
  const auto ray_of = [&](double v) {
    return camera.model.undistort_to_ray({(u - fp.cx) / fp.fx, (v - fp.cy) / fp.fy});
  };
  const auto a = ray_of(0.0);
  const auto b = ray_of(static_cast<double>(camera.height));
  // Rounding can push the dot product just past 1, where acos gives NaN. A NaN from the rays
  // passes through the clamp and ends in the 50 degree fallback below.
  const double dot = std::clamp(a[0] * b[0] + a[1] * b[1] + a[2] * b[2], -1.0, 1.0);
  const double deg = std::acos(dot) * 57.29577951308232;
  if (!std::isfinite(deg)) return 50.0;
  return std::clamp(deg, 20.0, 100.0);
}

JsonValue start_view(const reconstruction::ZuvoReconstruction& r, std::uint32_t image_index,
                     const std::array<double, 3>& center, double radius) {
  ORVANE_CHECK(image_index < r.image_table.images.size(), "the start image exists");
  const auto& image = r.image_table.images[image_index];
  ORVANE_CHECK(image.camera_index < r.image_table.cameras.size(), "an image's camera exists");
  const auto& camera = r.image_table.cameras[image.camera_index];
  const auto c = image.camera_center();
  const std::array<double, 3> e{c[0] - center[0], c[1] - center[1], c[2] - center[2]};
  // Rᵀ·(0, 0, −1): minus the third column of the camera-to-world rotation.
  const auto rt = image.camera_to_world_rotation_flat();
  const std::array<double, 3> d{-rt[2], -rt[5], -rt[8]};
  // The point of the viewing axis nearest the center: e = (0, 0, 5) and d = (0, 0, -1) give t = 5,
  // a target at the origin.
  double t = -(e[0] * d[0] + e[1] * d[1] + e[2] * d[2]);
  // Written negated so that NaN also takes the fallback, as does a center behind the camera or
  // very close to it.
  if (!(t > 0.05 * radius)) t = radius;
  const std::array<double, 3> target{e[0] + t * d[0], e[1] + t * d[1], e[2] + t * d[2]};
  return view_object(e, camera_vertical_fov(camera), JsonValue(image.name), target);
}

JsonValue framing_view(std::span<const reconstruction::ZuvoImage> images, const std::array<double, 3>& center,
                       double radius) {
  double big = radius;
  double mx = 0.0, my = 0.0;
  if (!images.empty()) {
    std::vector<double> distances;
    distances.reserve(images.size());
    for (const auto& im : images) {
      const auto c = im.camera_center();
      const double x = c[0] - center[0], y = c[1] - center[1], z = c[2] - center[2];
      distances.push_back(std::sqrt(x * x + y * y + z * z));
      mx += x;
      my += y;
    }
    // A plain < is no valid ordering once a distance is NaN; strong_order ranks NaN too.
    std::ranges::sort(distances, [](double a, double b) { return std::strong_order(a, b) < 0; });
    // About the 90th percentile, so few far cameras do not push the view out: 20 images use index
    // 18, one image index 0.
    const double d90 = distances[9 * distances.size() / 10];
    big = std::isnan(d90) ? radius : std::max(radius, d90);
    mx /= static_cast<double>(images.size());
    my /= static_cast<double>(images.size());
  }
  const double h = std::sqrt(mx * mx + my * my);
  std::array<double, 3> u{0.0, -kCos30, kSin30};
  // Looks from the cameras' mean side, raised 30 degrees towards +z. When the horizontal mean is
  // negligible or NaN, the default direction stays, avoiding a division by almost zero.
  if (h > std::max(big, 1e-12) * 1e-9) u = {kCos30 * mx / h, kCos30 * my / h, kSin30};
  // At this distance a sphere of radius `big` just touches the view cone: big = 1 gives about
  // 2.37.
  const double dist = big / kSin25;
  return view_object({u[0] * dist, u[1] * dist, u[2] * dist}, 50.0, JsonValue(nullptr), {0.0, 0.0, 0.0});
}

}  // namespace orvane_core::web_export
