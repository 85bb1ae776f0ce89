#pragma once

// Small reconstructions and tracks for the bench's tests (test helper only).

#include <memory>

#include "orvane_core/bench/classify.hpp"
#include "orvane_core/bench/track.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"

namespace orvane_core::bench::testing {

// Three images of a pinhole camera (f 500, 640 × 480) at z = 5 looking down at z = 0; four points, the
// last one a direction; embedded keypoints, observation confidences and zero patch half-vectors.
inline std::shared_ptr<const reconstruction::ZuvoReconstruction> small_base(bool confidences = true) {
  auto d = orvane_zuvo_format::testing::small_embedded_data();
  if (confidences) d.observation_confidence = std::vector<std::uint8_t>{255, 128, 0, 13, 14, 15, 16};
  auto r = *reconstruction::from_zuvo_data(d);
  return std::make_shared<const reconstruction::ZuvoReconstruction>(std::move(r));
}

// A track-stage observation in `image` with a keypoint and, when given, a ZNCC.
inline Observation track_observation(std::uint32_t image, std::array<float, 2> keypoint,
                                     std::optional<double> zncc = std::nullopt, Verdict verdict = Verdict::Out,
                                     bool pinned = false) {
  Observation o;
  o.image = image;
  o.verdict = verdict;
  o.pinned = pinned;
  TrackMeasurement m;
  m.keypoint = keypoint;
  m.zncc = zncc;
  o.track = m;
  return o;
}

// The cameras of small_base as views, without photographs.
struct SmallViews {
  std::shared_ptr<const reconstruction::ZuvoReconstruction> base = small_base();
  std::vector<orvane_core_base::geometry::RigidTransform> poses;
  camera::image::ImageU8Pyramid pyramid;
  std::vector<ProjectedImage> views;
  SmallViews() {
    for (const auto& im : base->image_table.images)
      poses.push_back(
          orvane_core_base::geometry::RigidTransform::from_wxyz_translation(im.quaternion_wxyz, im.translation_xyz));
    for (const auto& pose : poses) views.push_back(ProjectedImage{base->image_table.cameras[0], pose, pyramid});
  }
  SmallViews(const SmallViews&) = delete;
  std::vector<Sighting> sightings_of(const Vec3& xyz, double w) const {
    std::vector<Sighting> out;
    for (std::uint32_t i = 0; i < views.size(); ++i) {
      const auto px = views[i].camera.project_homogeneous(views[i].cam_from_world, xyz, w);
      out.push_back({{(*px)[0], (*px)[1]}, i});
    }
    return out;
  }
};

}  // namespace orvane_core::bench::testing
