#pragma once

// For the track-at-pixel tests: a textured plane photographed by posed pinhole cameras, with a
// reconstruction of the same cameras holding a grid of points on the plane (their keypoints slightly
// jittered so that the reconstruction measures a pixel noise, their patch frames lying in the plane).

#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include "orvane_core/bench/track_at_pixel/ctx.hpp"
#include "orvane_core/bench/track_at_pixel/options.hpp"
#include "orvane_core/patch/synthetic_scene_test_support.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"

namespace orvane_core::bench::track_at_pixel::plane_world {

using neighbourhood::Vec2;

using patch::test_scene::PlaneScene;
using patch::test_scene::PlaneSceneOptions;

inline PlaneSceneOptions plane_world_options(std::size_t cameras) {
  PlaneSceneOptions o;
  o.cameras = cameras;
  o.width = 160;
  o.height = 120;
  o.focal = 140.0;
  o.distance = 4.0;
  o.tilt_deg = 25.0;
  o.frequency = 2.0;
  return o;
}

class PlaneWorld {
 public:
  // Points at plane coordinates spacing·(i, j) for |i|, |j| ≤ reach, seen by every camera; with
  // `frames` off their patch half-vectors are zero, so they state no normal.
  explicit PlaneWorld(std::size_t cameras = 5, double spacing = 0.3, int reach = 2, bool frames = true)
      : PlaneWorld(plane_world_options(cameras), spacing, reach, frames) {}
  // The same over a scene of other options.
  PlaneWorld(const PlaneSceneOptions& options, double spacing, int reach, bool frames = true)
      : scene_(options),
        edited_(make_base(scene_, spacing, reach, frames ? 0.1 : 0.0)),
        images_(scene_.views()) {}
  PlaneWorld(const PlaneWorld&) = delete;

  // Replaces camera i's photograph (the posed images follow it), for scenes that are more than the plane.
  void set_photograph(std::size_t i, const camera::image::ImageU8& image) { scene_.set_photograph(i, image); }

  const PlaneScene& scene() const { return scene_; }
  const reconstruction::EditedReconstruction& edited() const { return edited_; }
  std::span<const ProjectedImage> images() const { return images_; }
  const TrackAtPixelSources& sources() const { return sources_; }
  Ctx ctx(const Thresholds& thresholds = kTrackAtPixelThresholds) const {
    return Ctx(edited_, images_, sources_, thresholds);
  }
  // The pixel of a world point in camera i.
  Vec2 pixel(std::size_t i, const Vec3& x) const {
    const auto px = images_[i].camera.project_homogeneous(images_[i].cam_from_world, x, 1.0);
    return {(*px)[0], (*px)[1]};
  }
  // A track-stage track with its position and a plane-aligned frame of half size `half` at x, one in
  // observation per camera at x's projection.
  EditableTrack track_at(const Vec3& x, double half = 0.3) const {
    EditableTrack t;
    TrackStage ts;
    ts.position = x;
    ts.frame = OrientedPatch::from_center_normal(x, scene_.normal(), scene_.v_axis(), {half, half});
    t.stage = ts;
    t.thresholds = kTrackAtPixelThresholds;
    for (std::uint32_t i = 0; i < images_.size(); ++i) {
      Observation o;
      o.image = i;
      o.verdict = Verdict::In;
      TrackMeasurement m;
      const Vec2 px = pixel(i, x);
      m.keypoint = std::array<float, 2>{static_cast<float>(px[0]), static_cast<float>(px[1])};
      o.track = m;
      t.observations.push_back(o);
    }
    return t;
  }
  // The distance between the first two camera centres: the scale the tests measure errors against.
  double baseline() const {
    using namespace orvane_core_base::geometry::vec_ops;
    return orvane_core_base::geometry::norm(scene_.camera_center(0) - scene_.camera_center(1));
  }

 private:
  static std::shared_ptr<const reconstruction::ZuvoReconstruction> make_base(const PlaneScene& scene,
                                                                             double spacing, int reach,
                                                                             double half) {
    namespace zf = orvane_zuvo_format;
    zf::ZuvoData d = zf::testing::small_embedded_data();
    const std::size_t n = scene.size();
    const PlaneSceneOptions& o = scene.options();
    d.cameras = {zf::ZuvoCamera{"PINHOLE",
                                o.width,
                                o.height,
                                {{"focal_length_x", o.focal},
                                 {"focal_length_y", o.focal},
                                 {"principal_point_x", 0.5 * o.width},
                                 {"principal_point_y", 0.5 * o.height}}}};
    d.image_names.clear();
    std::vector<double> q, t;
    std::vector<zf::DigestBytes> hashes;
    for (std::size_t i = 0; i < n; ++i) {
      d.image_names.push_back("photos/view" + std::to_string(i) + ".jpg");
      const auto& pose = scene.poses()[i];
      q.insert(q.end(), {pose.rotation.w, pose.rotation.x, pose.rotation.y, pose.rotation.z});
      t.insert(t.end(), {pose.translation[0], pose.translation[1], pose.translation[2]});
      hashes.push_back(zf::testing::digest_bytes(static_cast<std::uint8_t>(i + 1)));
    }
    d.camera_indexes.assign(n, 0);
    d.quaternions_wxyz = zf::NdArray<double>({n, 4}, q);
    d.translations_xyz = zf::NdArray<double>({n, 3}, t);
    d.image_file_hashes = hashes;
    std::vector<double> xyzw;
    std::vector<float> kp, u, v;
    std::vector<std::uint32_t> images, points, counts;
    const auto views = scene.views();
    std::uint32_t p = 0;
    for (int i = -reach; i <= reach; ++i)
      for (int j = -reach; j <= reach; ++j, ++p) {
        const Vec3 x = scene.point(spacing * i, spacing * j);
        xyzw.insert(xyzw.end(), {x[0], x[1], x[2], 1.0});
        for (int k = 0; k < 3; ++k) {
          u.push_back(static_cast<float>(half * scene.u_axis()[k]));
          v.push_back(static_cast<float>(half * scene.v_axis()[k]));
        }
        for (std::uint32_t c = 0; c < n; ++c) {
          const auto& view = views[c];
          const auto px = view.camera.project_homogeneous(view.cam_from_world, x, 1.0);
          const double jitter = 0.2 * std::sin(1.7 * p + 2.3 * c);
          kp.insert(kp.end(), {static_cast<float>((*px)[0] + jitter), static_cast<float>((*px)[1] - jitter)});
          images.push_back(c);
          points.push_back(p);
        }
        counts.push_back(static_cast<std::uint32_t>(n));
      }
    const std::size_t np = p, m = images.size();
    d.metadata.image_count = n;
    d.metadata.point_count = np;
    d.metadata.observation_count = m;
    d.positions_xyzw = zf::NdArray<double>({np, 4}, xyzw);
    d.colors_rgb = zf::NdArray<std::uint8_t>::zeros({np, 3});
    d.reprojection_errors.assign(np, 0.2f);
    d.patch_u_halfvec_xyz = zf::NdArray<float>({np, 3}, u);
    d.patch_v_halfvec_xyz = zf::NdArray<float>({np, 3}, v);
    d.keypoints_xy = zf::NdArray<float>({m, 2}, kp);
    d.image_indexes = images;
    d.point_indexes = points;
    d.observation_counts = counts;
    d.depth_statistics.images.resize(n);
    d.observed_depth_histogram_counts = zf::NdArray<std::uint32_t>::zeros({n, 128});
    auto r = reconstruction::from_zuvo_data(d);
    ORVANE_CHECK(r.has_value(), "the plane world converts");
    return std::make_shared<const reconstruction::ZuvoReconstruction>(std::move(*r));
  }

  PlaneScene scene_;
  reconstruction::EditedReconstruction edited_;
  std::vector<ProjectedImage> images_;
  TrackAtPixelSources sources_;
};

// The five-camera world most tests share, built on first use.
inline const PlaneWorld& five_views() {
  static const PlaneWorld w;
  return w;
}

inline double distance(const Vec3& a, const Vec3& b) {
  return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

}  // namespace orvane_core::bench::track_at_pixel::plane_world
