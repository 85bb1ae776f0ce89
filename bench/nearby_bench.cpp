// The guided source's ray-gap test: one queried keypoint's ray against every keypoint ray of 99 other
// images of 20,000 keypoints each (1.98 M tests per call), the keypoint rays cached across calls as a
// long-lived source set keeps them. Reports ray-gap tests per second; there is no anchor for this step.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "orvane_core/bench/nearby/guided.hpp"
#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/features/kdforest/feature_sources.hpp"

namespace {

namespace nb = orvane_core::bench::nearby;
namespace g = orvane_core_base::geometry;
using orvane_core::camera::image::ImageU8;
using orvane_core::camera::image::ImageU8Pyramid;
using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core::camera::intrinsics::CameraModel;
using orvane_core::features::kdforest::ImageKeypoints;

constexpr std::size_t kImages = 100;
constexpr std::size_t kKeypoints = 20000;

g::RigidTransform look_at(const g::Vec3& centre) {
  auto unit = [](const g::Vec3& v) {
    const double n = g::norm(v);
    return g::Vec3{v[0] / n, v[1] / n, v[2] / n};
  };
  const g::Vec3 z = unit(centre);
  const g::Vec3 x = unit(g::cross(g::Vec3{0.0, 1.0, 0.0}, z));
  const g::Vec3 y = g::cross(z, x);
  g::RigidTransform pose;
  pose.rotation = g::RotQuaternion::from_rotation_matrix({{{x[0], x[1], x[2]}, {y[0], y[1], y[2]}, {z[0], z[1], z[2]}}});
  const g::Vec3 rc = g::mul(pose.rotation.to_rotation_matrix(), centre);
  pose.translation = {-rc[0], -rc[1], -rc[2]};
  return pose;
}

struct Scene {
  std::vector<CameraIntrinsics> cameras;
  std::vector<g::RigidTransform> poses;
  std::vector<ImageU8Pyramid> pyramids;
  std::vector<nb::ProjectedImage> images;
  std::vector<ImageKeypoints> keypoints;
  std::vector<nb::ImageDescriptors> descriptors;

  Scene() {
    std::uint32_t seed = 7;
    auto next = [&] {
      seed = seed * 1664525u + 1013904223u;
      return seed;
    };
    for (std::size_t i = 0; i < kImages; ++i) {
      const double a = 2.0 * std::numbers::pi * static_cast<double>(i) / (4.0 * kImages);
      cameras.push_back({CameraModel::Pinhole{3000.0, 3000.0, 2000.0, 1500.0}, 4000, 3000});
      poses.push_back(look_at({10.0 * std::sin(a), 0.1 * static_cast<double>(i % 3), 10.0 * std::cos(a)}));
      pyramids.push_back(ImageU8Pyramid::from_image(ImageU8(2, 2, 1, {0, 0, 0, 0}), 1));
      ImageKeypoints k;
      std::vector<std::uint8_t> bytes(kKeypoints * nb::kDescriptorBytes);
      for (std::size_t j = 0; j < kKeypoints; ++j) {
        k.positions.push_back({static_cast<float>(next() % 4000), static_cast<float>(next() % 3000)});
        k.affine_shapes.push_back({});
      }
      for (auto& b : bytes) b = static_cast<std::uint8_t>(next() >> 24);
      keypoints.push_back(std::move(k));
      descriptors.emplace_back(std::move(bytes));
    }
    for (std::size_t i = 0; i < kImages; ++i) images.push_back({cameras[i], poses[i], pyramids[i]});
  }
};

void BM_GuidedRayGap(benchmark::State& state) {
  static const Scene scene;
  const nb::KeypointRays rays(kImages);
  nb::GuidedOptions options;
  options.max_keypoints = 1;
  const auto& p = scene.keypoints[0].positions[0];
  const nb::Vec2 pixel{p[0], p[1]};
  // The first call builds the cached rays.
  benchmark::DoNotOptimize(nb::guided_matches(scene.images, scene.keypoints, scene.descriptors, rays, 0, pixel, options));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        nb::guided_matches(scene.images, scene.keypoints, scene.descriptors, rays, 0, pixel, options));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>((kImages - 1) * kKeypoints));
}
BENCHMARK(BM_GuidedRayGap)->Unit(benchmark::kMillisecond);

}  // namespace
