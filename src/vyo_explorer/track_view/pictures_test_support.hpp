#pragma once

// A small scene for the picture tests (test helper only): three pinhole views (f 500, 640 × 480) from
// z = 5 looking down at z = 0, a photograph pyramid whose pixels encode their own coordinates, and
// tracks at either stage.

#include <memory>

#include "orvane_core/bench/bench_test_support.hpp"
#include "orvane_core/camera/image.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"

namespace vyo_explorer::track_view::testing {

namespace bench = orvane_core::bench;
using orvane_core::camera::image::ImageU8;
using orvane_core::camera::image::ImageU8Pyramid;

inline orvane_core::reconstruction::EditedReconstruction small_reconstruction() {
  return orvane_core::reconstruction::EditedReconstruction(bench::testing::small_base());
}

// Red = x mod 256, green = y mod 256, blue 100.
inline ImageU8Pyramid coordinate_pyramid(std::uint32_t width, std::uint32_t height, std::size_t levels) {
  std::vector<std::uint8_t> bytes(std::size_t{width} * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &bytes[(std::size_t{y} * width + x) * 3];
      p[0] = static_cast<std::uint8_t>(x % 256);
      p[1] = static_cast<std::uint8_t>(y % 256);
      p[2] = 100;
    }
  }
  return ImageU8Pyramid::from_image(ImageU8(width, height, 3, std::move(bytes)), levels);
}

// A track-stage track with a patch of half extent 0.1 at the world origin facing the cameras, seen at
// (320, 240) in image 0.
inline bench::EditableTrack framed_track(bool with_position = true) {
  bench::EditableTrack track;
  bench::TrackStage stage;
  orvane_core::camera::oriented_patch::OrientedPatch frame;
  frame.center = {0, 0, 0};
  frame.u_axis = {1, 0, 0};
  frame.v_axis = {0, 1, 0};
  frame.half_extent = {0.1, 0.1};
  stage.frame = frame;
  if (with_position) stage.position = orvane_core_base::geometry::Vec3{0, 0, 0};
  track.stage = stage;
  track.observations.push_back(bench::testing::track_observation(0, {320, 240}, 0.9, bench::Verdict::In));
  return track;
}

inline bench::EditableTrack cluster_track(const bench::Shape2& shape) {
  bench::EditableTrack track;
  track.stage = bench::ClusterStage{};
  bench::Observation o;
  o.cluster = bench::ClusterMeasurement::seed({320, 240}, shape);
  track.observations.push_back(o);
  return track;
}

}  // namespace vyo_explorer::track_view::testing
