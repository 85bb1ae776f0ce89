#pragma once

// For the photometric patch tests: a textured plane of known pose seen by N pinhole cameras, with
// rendered photographs and their pyramids. The texture is a smooth, deterministic sum of sinusoids per
// channel in the plane's own coordinates, so every test knows the colour of every surface point.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/camera/image.hpp"
#include "orvane_core/patch/cloud/oriented_patch.hpp"
#include "orvane_core/patch/normal_refine/params.hpp"
#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "orvane_core_base/geometry/primitives/small_matrix.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace orvane_core::patch::test_scene {

using camera::image::ImageU8;
using camera::image::ImageU8Pyramid;
using camera::intrinsics::CameraIntrinsics;
using camera::intrinsics::CameraModel;
using cloud::OrientedPatch;
using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::RigidTransform;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;

struct PlaneSceneOptions {
  std::size_t cameras = 4;
  std::uint32_t width = 128;  // photograph size in pixels
  std::uint32_t height = 96;
  double focal = 110.0;      // pinhole focal length in pixels; the principal point is the image centre
  double distance = 4.0;     // from each camera centre to the plane centre
  double tilt_deg = 25.0;    // angle between each camera's line of sight and the plane normal
  double azimuth_deg = 0.0;  // of the first camera about the normal, from u towards v; the rest evenly spaced
  std::uint32_t channels = 3;     // 1 (grey) or 3 (RGB)
  std::uint64_t seed = 1;         // of the texture
  double frequency = 1.0;         // scales every texture frequency (about 1 to 4 cycles per unit at 1)
  std::uint32_t supersample = 2;  // rays per pixel side
  std::size_t pyramid_levels = 3;
  Vec3 plane_center{0.0, 0.0, 0.0};
  Vec3 plane_normal{0.0, 0.0, 1.0};  // unit; the cameras are on its side
  Vec3 plane_up{0.0, 1.0, 0.0};      // fixes the plane's v axis (projected onto the plane)
};

class PlaneScene {
 public:
  explicit PlaneScene(const PlaneSceneOptions& options = {}) : options_(options) {
    using namespace orvane_core_base::geometry::vec_ops;
    using orvane_core_base::geometry::cross;
    using orvane_core_base::geometry::dot;
    normal_ = unit(options.plane_normal);
    v_axis_ = unit(options.plane_up - dot(options.plane_up, normal_) * normal_);
    u_axis_ = cross(v_axis_, normal_);
    orvane_core_base::numeric::SplitMix64 rng(options.seed);
    auto uniform = [&] { return static_cast<double>(rng.next() >> 11) / 9007199254740992.0; };
    for (auto& channel : waves_)
      for (Wave& w : channel) {
        const double angle = 2.0 * std::numbers::pi * uniform();
        const double cycles = options.frequency * (1.0 + 3.0 * uniform());
        w.ka = 2.0 * std::numbers::pi * cycles * std::cos(angle);
        w.kb = 2.0 * std::numbers::pi * cycles * std::sin(angle);
        w.phase = 2.0 * std::numbers::pi * uniform();
        w.amplitude = 10.0 + 15.0 * uniform();
      }
    const double tilt = options.tilt_deg * std::numbers::pi / 180.0;
    for (std::size_t i = 0; i < options.cameras; ++i) {
      const double az =
          options.azimuth_deg * std::numbers::pi / 180.0 +
          2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(options.cameras);
      const Vec3 towards =
          std::cos(tilt) * normal_ + std::sin(tilt) * (std::cos(az) * u_axis_ + std::sin(az) * v_axis_);
      add_camera(options.plane_center + options.distance * towards);
    }
  }

  const PlaneSceneOptions& options() const { return options_; }
  std::size_t size() const { return cameras_.size(); }
  const Vec3& center() const { return options_.plane_center; }
  const Vec3& normal() const { return normal_; }
  const Vec3& u_axis() const { return u_axis_; }
  const Vec3& v_axis() const { return v_axis_; }
  const std::vector<CameraIntrinsics>& cameras() const { return cameras_; }
  const std::vector<RigidTransform>& poses() const { return poses_; }
  const std::vector<ImageU8Pyramid>& pyramids() const { return pyramids_; }
  Vec3 camera_center(std::size_t i) const { return poses_[i].inverse_translation_origin(); }

  // One view per camera, borrowing this scene (keep it alive and in place while they are used).
  std::vector<normal_refine::ProjectedImage> views() const {
    std::vector<normal_refine::ProjectedImage> out;
    out.reserve(cameras_.size());
    for (std::size_t i = 0; i < cameras_.size(); ++i) out.push_back({cameras_[i], poses_[i], pyramids_[i]});
    return out;
  }

  // The world point at plane coordinates (a, b): center + a·u_axis + b·v_axis.
  Vec3 point(double a, double b) const {
    using namespace orvane_core_base::geometry::vec_ops;
    return options_.plane_center + a * u_axis_ + b * v_axis_;
  }

  // The texture at plane coordinates (a, b) in grey levels, per channel (a grey scene repeats channel 0).
  std::array<double, 3> colour(double a, double b) const {
    std::array<double, 3> out{};
    for (std::size_t c = 0; c < 3; ++c) {
      const auto& waves = waves_[options_.channels == 1 ? 0 : c];
      double v = 128.0;
      for (const Wave& w : waves) v += w.amplitude * std::sin(w.ka * a + w.kb * b + w.phase);
      out[c] = std::clamp(v, 0.0, 255.0);
    }
    return out;
  }

  // A patch lying on the plane at plane coordinates (a, b), with the true normal and axes.
  OrientedPatch patch(double half_extent, double a = 0.0, double b = 0.0) const {
    return OrientedPatch::from_center_normal(point(a, b), normal_, v_axis_, {half_extent, half_extent});
  }

  // Replaces the photograph of camera i (and its pyramid), for views that disagree with the plane.
  void set_photograph(std::size_t i, const ImageU8& image) {
    pyramids_[i] = ImageU8Pyramid::build(image, options_.pyramid_levels);
  }

 private:
  struct Wave {
    double ka = 0.0, kb = 0.0, phase = 0.0, amplitude = 0.0;
  };

  static Vec3 unit(const Vec3& v) {
    using namespace orvane_core_base::geometry::vec_ops;
    return (1.0 / orvane_core_base::geometry::norm(v)) * v;
  }

  void add_camera(const Vec3& centre) {
    using namespace orvane_core_base::geometry::vec_ops;
    using orvane_core_base::geometry::cross;
    // The camera looks along its −Z at the plane centre, its +Y as close to the plane's v axis as it gets.
    const Vec3 z = unit(centre - options_.plane_center);
    Vec3 up = v_axis_;
    if (orvane_core_base::geometry::norm(cross(up, z)) < 1e-9) up = u_axis_;
    const Vec3 x = unit(cross(up, z));
    const Vec3 y = cross(z, x);
    const Mat3 r{{{x[0], x[1], x[2]}, {y[0], y[1], y[2]}, {z[0], z[1], z[2]}}};
    RigidTransform pose;
    pose.rotation = RotQuaternion::from_rotation_matrix(r);
    pose.translation = -orvane_core_base::geometry::mul(pose.rotation.to_rotation_matrix(), centre);
    const double cx = 0.5 * options_.width, cy = 0.5 * options_.height;
    cameras_.push_back(
        {CameraModel::Pinhole{options_.focal, options_.focal, cx, cy}, options_.width, options_.height});
    poses_.push_back(pose);
    pyramids_.push_back(ImageU8Pyramid::from_image(render(cameras_.back(), pose), options_.pyramid_levels));
  }

  ImageU8 render(const CameraIntrinsics& camera, const RigidTransform& pose) const {
    using namespace orvane_core_base::geometry::vec_ops;
    using orvane_core_base::geometry::dot;
    const Mat3 rt = orvane_core_base::geometry::transpose(pose.rotation.to_rotation_matrix());
    const Vec3 c = pose.inverse_translation_origin();
    const std::uint32_t ch = options_.channels, ss = std::max<std::uint32_t>(options_.supersample, 1);
    std::vector<std::uint8_t> bytes(std::size_t{options_.width} * options_.height * ch, 0);
    for (std::uint32_t y = 0; y < options_.height; ++y)
      for (std::uint32_t x = 0; x < options_.width; ++x) {
        std::array<double, 3> sum{};
        for (std::uint32_t j = 0; j < ss; ++j)
          for (std::uint32_t i = 0; i < ss; ++i) {
            const double px = x + (i + 0.5) / ss, py = y + (j + 0.5) / ss;
            const Vec3 d = orvane_core_base::geometry::mul(rt, camera.pixel_to_ray({px, py}));
            const double den = dot(d, normal_);
            if (den == 0.0) continue;
            const double lambda = dot(options_.plane_center - c, normal_) / den;
            if (!(lambda > 0.0)) continue;
            const Vec3 rel = (c + lambda * d) - options_.plane_center;
            const std::array<double, 3> col = colour(dot(rel, u_axis_), dot(rel, v_axis_));
            for (int k = 0; k < 3; ++k) sum[k] += col[k];
          }
        for (std::uint32_t k = 0; k < ch; ++k)
          bytes[(std::size_t{y} * options_.width + x) * ch + k] =
              static_cast<std::uint8_t>(std::lround(sum[k] / (ss * ss)));
      }
    return ImageU8(options_.width, options_.height, ch, std::move(bytes));
  }

  PlaneSceneOptions options_;
  Vec3 normal_{}, u_axis_{}, v_axis_{};
  std::array<std::array<Wave, 6>, 3> waves_{};
  std::vector<CameraIntrinsics> cameras_;
  std::vector<RigidTransform> poses_;
  std::vector<ImageU8Pyramid> pyramids_;
};

}  // namespace orvane_core::patch::test_scene
