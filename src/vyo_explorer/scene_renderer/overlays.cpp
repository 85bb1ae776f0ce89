/*
 * Computes geometry for two overlays on the CPU, without GL calls or kept state. One function
 * turns a point's observations into line segments that start at the observing cameras and follow
 * the rays through the observed pixels. The other gives the rotation that stands a +Z figure along
 * the world's up direction and spins it there.
 */
#include "vyo_explorer/scene_renderer/overlays.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vyo_explorer/scene_renderer/narrow.hpp"

namespace vyo_explorer::scene_renderer::overlays {

namespace {

using orvane_core_base::geometry::Vec3;

Vec3 to_f64(const std::array<float, 3>& v) { return {double(v[0]), double(v[1]), double(v[2])}; }

// Diagonal of the axis-aligned box around the camera centres: centres (0, 0, 0) and (3, 4, 0) give
// 5. The early return matters because an untouched box would yield infinity.
double camera_box_diagonal(const orvane_core::reconstruction::ZuvoReconstruction& recon) {
  const auto& images = recon.image_table.images;
  if (images.empty()) return 0.0;
  Vec3 lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::infinity()};
  Vec3 hi{-lo[0], -lo[1], -lo[2]};
  for (const auto& im : images) {
    const auto c = im.camera_center();
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], c[k]);
      hi[k] = std::max(hi[k], c[k]);
    }
  }
  return std::hypot(hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]);
}

}  // namespace

// Observations that cannot be resolved are skipped, so the result may be shorter than the track
// and its indices do not match observation numbers. An unknown point gives an empty result.
std::vector<EdgeInstance> build_track_rays(const orvane_core::reconstruction::EditedReconstruction& edited,
                                           std::uint32_t point, const KeypointLookup& keypoints,
                                           const orvane_core_base::geometry::Se3Transform& transform) {
  std::vector<EdgeInstance> rays;
  const auto view = edited.point(point);
  if (!view) return rays;
  const auto& recon = edited.base();
  const auto& images = recon.image_table.images;
  const auto& cameras = recon.image_table.cameras;
  const auto& xyzw = view->point().position_xyzw;
  const bool at_infinity = xyzw[3] == 0.0;
  // A point with w = 0 is a direction with no nearest spot on a ray, so its rays get a fixed
  // length scaled to the camera spread.
  const double length = at_infinity ? 2.0 * camera_box_diagonal(recon) : 0.0;
  const auto observations = view->observations();
  const auto features = view->feature_indexes();
  for (std::size_t k = 0; k < observations.size(); ++k) {
    const std::uint32_t i = observations[k].image_index;
    if (i >= images.size() || images[i].camera_index >= cameras.size()) continue;
    std::array<double, 2> pixel{};
    // With feature indexes the pixel comes from the lookup, which may have nothing for this image;
    // otherwise the view itself supplies it.
    if (features) {
      if (k >= features->size() || !keypoints) continue;
      const auto cached = keypoints(i);
      const std::uint32_t f = (*features)[k];
      if (!cached || f >= cached->size()) continue;
      pixel = {double((*cached)[f][0]), double((*cached)[f][1])};
    } else {
      const auto xy = view->keypoint_xy(k);
      if (!xy) continue;
      pixel = {double((*xy)[0]), double((*xy)[1])};
    }
    const Vec3 c = images[i].camera_center();
    const auto r = images[i].camera_to_world_rotation_flat();
    const Vec3 ray = cameras[images[i].camera_index].pixel_to_ray(pixel);
    Vec3 d{};
    for (int a = 0; a < 3; ++a) d[a] = r[3 * a] * ray[0] + r[3 * a + 1] * ray[1] + r[3 * a + 2] * ray[2];
    const double norm = std::hypot(d[0], d[1], d[2]);
    // A zero ray stays zero instead of becoming NaN, and both ends then fall on the camera centre.
    if (norm > 0.0)
      for (double& v : d) v /= norm;
    // Ends the ray at the foot of the perpendicular from the point, not at the point. From the
    // origin along (0, 0, 1), the point (0.1, 0, 5) gives t = 5 and leaves a gap of 0.1. A point
    // behind the camera gives 0.
    const double t = at_infinity ? length
                                 : std::max(0.0, (xyzw[0] - c[0]) * d[0] + (xyzw[1] - c[1]) * d[1] + (xyzw[2] - c[2]) * d[2]);
    const Vec3 b{c[0] + t * d[0], c[1] + t * d[1], c[2] + t * d[2]};
    // Both ends are rounded to float before the transform as well as after it, so the transform
    // acts on the rounded coordinates.
    rays.push_back({to_f32(transform.apply_to_point(to_f64(to_f32(c)))),
                    to_f32(transform.apply_to_point(to_f64(to_f32(b))))});
  }
  return rays;
}

std::array<std::array<double, 3>, 3> indicator_rotation(const std::array<double, 3>& world_up, double spin) {
  using M = std::array<std::array<double, 3>, 3>;  // m[row][col]
  const double n = std::hypot(world_up[0], world_up[1], world_up[2]);
  // A zero up vector falls back to +Z.
  const Vec3 u = n > 0.0 ? Vec3{world_up[0] / n, world_up[1] / n, world_up[2] / n} : Vec3{0, 0, 1};
  // Rodrigues' rotation about a unit axis.
  const auto about = [](const Vec3& a, double angle) {
    const double c = std::cos(angle), s = std::sin(angle), v = 1.0 - c;
    return M{{{c + a[0] * a[0] * v, a[0] * a[1] * v - a[2] * s, a[0] * a[2] * v + a[1] * s},
              {a[1] * a[0] * v + a[2] * s, c + a[1] * a[1] * v, a[1] * a[2] * v - a[0] * s},
              {a[2] * a[0] * v - a[1] * s, a[2] * a[1] * v + a[0] * s, c + a[2] * a[2] * v}}};
  };
  M align{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  // Near -Z and near +Z the cross product below vanishes and dividing by its length would fail; -Z
  // gets a fixed half turn and +Z keeps the identity.
  if (std::hypot(u[0], u[1], u[2] + 1.0) < 1e-10) {
    align = M{{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};  // half turn about +X
  } else if (std::hypot(u[0], u[1], u[2] - 1.0) >= 1e-10) {
    const Vec3 axis{-u[1], u[0], 0.0};  // (0, 0, 1) × u
    const double len = std::hypot(axis[0], axis[1]);
    // For u = (0, 1, 0) the axis is (-1, 0, 0) and the angle 90 degrees, which carries +Z onto +Y.
    // The clamp keeps rounding from pushing `acos` out of its domain.
    align = about({axis[0] / len, axis[1] / len, 0.0}, std::acos(std::clamp(u[2], -1.0, 1.0)));
  }
  const M turn = about(u, spin);
  M out{};
  // `turn` stands on the left, so the figure is aligned first and then spun about the up axis it
  // already stands on.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k) out[r][c] += turn[r][k] * align[k][c];
  return out;
}

}  // namespace vyo_explorer::scene_renderer::overlays
