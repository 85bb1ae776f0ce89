// The guided source's ray-gap test: one queried keypoint's ray against every keypoint ray of 99 other
// images of 20,000 keypoints each (1.98 M tests per call), the keypoint rays cached across calls as a
// long-lived source set keeps them. Reports ray-gap tests per second; there is no anchor for this step.
//
// The whole nearby-track search on a textured plane seen by eight cameras, whose clusters source finds 16
// clusters near the pixel, each built into a bench track. Run on one pool thread (/1) and on all (/0);
// the ratio is how far the bench-track builds scale. The counters split a call's time between the sources,
// the depth layers and the builds.

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "orvane_core/bench/nearby/find.hpp"
#include "orvane_core/bench/nearby/guided.hpp"
#include "orvane_core/bench/track_at_pixel/neighbourhood/matches_clusters.hpp"
#include "orvane_core/bench/track_at_pixel/plane_world_test_support.hpp"
#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/features/kdforest/feature_sources.hpp"
#include "orvane_matches_format/matches_types.hpp"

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
  pose.rotation =
      g::RotQuaternion::from_rotation_matrix({{{x[0], x[1], x[2]}, {y[0], y[1], y[2]}, {z[0], z[1], z[2]}}});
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
  benchmark::DoNotOptimize(
      nb::guided_matches(scene.images, scene.keypoints, scene.descriptors, rays, 0, pixel, options));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        nb::guided_matches(scene.images, scene.keypoints, scene.descriptors, rays, 0, pixel, options));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>((kImages - 1) * kKeypoints));
}
BENCHMARK(BM_GuidedRayGap)->Unit(benchmark::kMillisecond);

// A 9 × 9 grid of points on the plane, each also a cluster with one kept member per camera at its
// projection: the clusters source finds 16 of them near the pixel, and each becomes a bench track to build.
struct ClusterWorld {
  orvane_core::bench::track_at_pixel::plane_world::PlaneWorld world{8, 0.15, 4};
  nb::GreyImages grey{world.images().size()};
  orvane_core::bench::track_at_pixel::neighbourhood::MatchesClusters clusters = make(world);

  static orvane_core::bench::track_at_pixel::neighbourhood::MatchesClusters make(
      const orvane_core::bench::track_at_pixel::plane_world::PlaneWorld& w) {
    namespace mf = orvane_matches_format;
    mf::MatchesData d;
    std::vector<std::string> names;
    for (const auto& image : w.edited().base().image_table.images) names.push_back(image.name);
    d.image_names = names;
    mf::ClustersData c;
    mf::ClusterPatchData p;
    std::vector<float> positions, shapes;
    c.cluster_starts = {0};
    for (int i = -4; i <= 4; ++i)
      for (int j = -4; j <= 4; ++j) {
        const g::Vec3 x = w.scene().point(0.15 * i, 0.15 * j);
        for (std::uint32_t cam = 0; cam < w.images().size(); ++cam) {
          const nb::Vec2 px = w.pixel(cam, x);
          c.member_images.push_back(cam);
          c.member_features.push_back(static_cast<std::uint32_t>(c.member_features.size()));
          positions.insert(positions.end(), {static_cast<float>(px[0]), static_cast<float>(px[1])});
          shapes.insert(shapes.end(), {1.0f, 0.0f, 0.0f, 1.0f});
          p.member_status.push_back(1);
          p.member_zncc.push_back(0.9f);
          p.member_shift_px.push_back(0.0f);
          p.member_consistency_residual.push_back(0.0f);
        }
        c.cluster_starts.push_back(static_cast<std::uint32_t>(c.member_images.size()));
        p.reference_members.push_back(4294967295u);
      }
    const std::size_t n = c.member_images.size();
    c.member_positions = mf::NdArray<float>{{n, 2}, positions};
    c.member_affine_shapes = mf::NdArray<float>{{n, 2, 2}, shapes};
    d.clusters = c;
    d.cluster_patches = p;
    return *orvane_core::bench::track_at_pixel::neighbourhood::MatchesClusters::create(d, names);
  }
};

void BM_FindNearbyTracks(benchmark::State& state) {
  static const ClusterWorld scene;
  const int threads =
      state.range(0) == 0 ? tbb::info::default_concurrency() : static_cast<int>(state.range(0));
  const tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                                  static_cast<std::size_t>(threads));
  nb::NearbyTrackOptions options;
  options.sources = {nb::NearbySource::Clusters};
  options.far_field_when = nb::FarFieldWhen::Never;
  nb::NearbyInputs inputs;
  inputs.clusters = &scene.clusters;
  const nb::Vec2 pixel = scene.world.pixel(0, scene.world.scene().point(0.0, 0.0));
  std::size_t built = 0;
  double sources_s = 0.0, layers_s = 0.0, tracks_s = 0.0;
  for (auto _ : state) {
    auto r = nb::find_nearby_tracks(scene.world.edited(), scene.world.images(), scene.grey, inputs, 0, pixel,
                                    options, orvane_progress::Progress::none());
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    built = 0;
    for (const nb::NearbyTrack& t : r->found) built += t.track.has_value() && t.track->has_value();
    for (const auto& s : r->sources) sources_s += s.seconds;
    layers_s += r->layers_seconds;
    tracks_s += r->tracks_seconds;
    benchmark::DoNotOptimize(r);
  }
  state.counters["threads"] = threads;
  state.counters["built"] = static_cast<double>(built);
  // Where a call spends its time: the sources, the depth layers, the bench-track builds.
  const double per_ms = 1e3 / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["sources_ms"] = sources_s * per_ms;
  state.counters["layers_ms"] = layers_s * per_ms;
  state.counters["tracks_ms"] = tracks_s * per_ms;
}
BENCHMARK(BM_FindNearbyTracks)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
