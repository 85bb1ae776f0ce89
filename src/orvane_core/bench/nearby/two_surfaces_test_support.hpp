#pragma once

// For the far-field tests: the plane world (a textured far plane with a reconstruction of points on it)
// with a textured square in front of the plane, every photograph rendered with whichever surface each ray
// meets first. Both textures are coarse, so that fronto-parallel reads of either surface agree across views.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "orvane_core/bench/track_at_pixel/plane_world_test_support.hpp"
#include "orvane_core/patch/synthetic_scene_test_support.hpp"

namespace orvane_core::bench::nearby::two_surfaces {

using patch::test_scene::PlaneScene;
using patch::test_scene::PlaneSceneOptions;
using track_at_pixel::plane_world::PlaneWorld;

struct NearSquare {
  Vec3 centre{0.0, 0.0, 1.0};
  Vec3 normal{0.0, 0.0, 1.0};  // unit
  double half = 0.3;           // half the side, along the square's own axes
  std::uint64_t seed = 9;      // of its texture
  double frequency = 0.6;
};

inline PlaneSceneOptions far_plane_options(std::size_t cameras) {
  PlaneSceneOptions o;
  o.cameras = cameras;
  o.width = 160;
  o.height = 120;
  o.focal = 140.0;
  o.distance = 4.0;
  o.tilt_deg = 4.0;  // the plane reads at about 19 px of disparity in the widest image
  o.frequency = 0.5;
  return o;
}

class TwoSurfaces {
 public:
  TwoSurfaces(const PlaneSceneOptions& far, const NearSquare& near)
      : world_(far, 0.3, 2), near_(near), near_texture_(texture_options(near)) {
    for (std::size_t i = 0; i < world_.scene().size(); ++i) world_.set_photograph(i, render(i));
  }
  TwoSurfaces(const TwoSurfaces&) = delete;

  const PlaneWorld& world() const { return world_; }
  const reconstruction::EditedReconstruction& edited() const { return world_.edited(); }
  std::span<const ProjectedImage> images() const { return world_.images(); }
  // The point of the far plane on camera i's ray through a pixel.
  Vec3 far_point(std::size_t i, const Vec2& pixel) const {
    const auto [c, d] = ray(i, pixel);
    return at(c, d, hit(c, d, world_.scene().center(), world_.scene().normal()));
  }

 private:
  static PlaneSceneOptions texture_options(const NearSquare& near) {
    PlaneSceneOptions o;
    o.cameras = 0;
    o.seed = near.seed;
    o.frequency = near.frequency;
    o.plane_center = near.centre;
    o.plane_normal = near.normal;
    return o;
  }

  std::pair<Vec3, Vec3> ray(std::size_t i, const Vec2& pixel) const {
    const PlaneScene& s = world_.scene();
    const auto rt = orvane_core_base::geometry::transpose(s.poses()[i].rotation.to_rotation_matrix());
    return {s.camera_center(i),
            orvane_core_base::geometry::mul(rt, s.cameras()[i].pixel_to_ray({pixel[0], pixel[1]}))};
  }
  // The ray parameter at which it meets a plane, +∞ when it never does in front.
  static double hit(const Vec3& c, const Vec3& d, const Vec3& centre, const Vec3& normal) {
    using orvane_core_base::geometry::dot;
    using namespace orvane_core_base::geometry::vec_ops;
    const double den = dot(d, normal);
    if (den == 0.0) return std::numeric_limits<double>::infinity();
    const double lambda = dot(centre - c, normal) / den;
    return lambda > 0.0 ? lambda : std::numeric_limits<double>::infinity();
  }
  static Vec3 at(const Vec3& c, const Vec3& d, double lambda) {
    return {c[0] + lambda * d[0], c[1] + lambda * d[1], c[2] + lambda * d[2]};
  }

  std::array<double, 3> colour(std::size_t i, double px, double py) const {
    using orvane_core_base::geometry::dot;
    using namespace orvane_core_base::geometry::vec_ops;
    const PlaneScene& far = world_.scene();
    const auto [c, d] = ray(i, {px, py});
    const double to_near = hit(c, d, near_.centre, near_.normal);
    if (std::isfinite(to_near)) {
      const Vec3 rel = at(c, d, to_near) - near_.centre;
      const double a = dot(rel, near_texture_.u_axis()), b = dot(rel, near_texture_.v_axis());
      if (std::abs(a) <= near_.half && std::abs(b) <= near_.half &&
          to_near < hit(c, d, far.center(), far.normal()))
        return near_texture_.colour(a, b);
    }
    const Vec3 rel = at(c, d, hit(c, d, far.center(), far.normal())) - far.center();
    return far.colour(dot(rel, far.u_axis()), dot(rel, far.v_axis()));
  }

  camera::image::ImageU8 render(std::size_t i) const {
    const PlaneSceneOptions& o = world_.scene().options();
    const std::uint32_t ch = o.channels, ss = std::max<std::uint32_t>(o.supersample, 1);
    std::vector<std::uint8_t> bytes(std::size_t{o.width} * o.height * ch, 0);
    for (std::uint32_t y = 0; y < o.height; ++y)
      for (std::uint32_t x = 0; x < o.width; ++x) {
        std::array<double, 3> sum{};
        for (std::uint32_t j = 0; j < ss; ++j)
          for (std::uint32_t k = 0; k < ss; ++k) {
            const auto col = colour(i, x + (k + 0.5) / ss, y + (j + 0.5) / ss);
            for (int c = 0; c < 3; ++c) sum[c] += col[c];
          }
        for (std::uint32_t c = 0; c < ch; ++c)
          bytes[(std::size_t{y} * o.width + x) * ch + c] =
              static_cast<std::uint8_t>(std::lround(sum[c] / (ss * ss)));
      }
    return camera::image::ImageU8(o.width, o.height, ch, std::move(bytes));
  }

  PlaneWorld world_;
  NearSquare near_;
  PlaneScene near_texture_;
};

}  // namespace orvane_core::bench::nearby::two_surfaces
