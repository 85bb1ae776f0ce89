#pragma once

// A small reconstruction with photographs on disk, for tests of the viewer's window and its endpoint:
// cameras in two rows of four look down -Z at points on a gently rippled plane 6 units away, whose
// value-noise texture the photographs show; the keypoints are held inline.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <string>
#include <vector>

#include "orvane_core/analysis/test_scene.hpp"
#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"

namespace vyo_explorer::photographed_scene {

namespace rc = orvane_core::reconstruction;

// `points` points that every camera sees, with small square patches facing the cameras.
inline rc::ZuvoReconstruction keypoint_scene(std::size_t points) {
  std::vector<std::array<double, 3>> centres;
  for (int row = 0; row < 2; ++row)
    for (int col = 0; col < 4; ++col) centres.push_back({0.5 * col - 0.75, 0.5 * row - 0.25, 0.1 * ((row + col) % 2)});
  std::vector<orvane_core::analysis::test_scene::ScenePoint> scene_points;
  std::size_t per_row = 1;
  while (per_row * per_row < points) ++per_row;
  for (std::size_t k = 0; k < points; ++k) {
    const double u = double(k % per_row) / double(per_row) - 0.5, v = double(k / per_row) / double(per_row) - 0.5;
    scene_points.push_back({{2.4 * u, 1.8 * v, -6.0 - 0.3 * ((k * 7) % 5) / 5.0, 1.0}, {}});
  }
  auto r = orvane_core::analysis::test_scene::scene(centres, scene_points, 0.4);
  // Every per-image column covers every image, as in a file written by a pipeline.
  auto& table = r.image_table;
  table.depth_statistics.images.assign(table.images.size(), {});
  table.observed_depth_histogram_counts.assign(table.images.size(),
                                               std::vector<std::uint32_t>(table.depth_statistics.num_histogram_buckets, 0));
  // Small square patches facing the cameras, so that the file carries the patch frame it promises.
  testing::give_small_patches(r);
  for (std::size_t i = 0; i < table.images.size(); ++i) table.images[i].name = "images/shot_" + std::to_string(i) + ".jpg";
  r.rebuild_derived_fields();
  return r;
}

// A value-noise texture on the plane Z = -6 the scene's points lie near, in two octaves.
inline double plane_texture(double x, double y) {
  auto hash = [](long i, long j) {
    std::uint32_t h = std::uint32_t(i) * 73856093u ^ std::uint32_t(j) * 19349663u;
    h ^= h >> 13;
    h *= 1274126177u;
    return double((h ^ (h >> 16)) & 0xffffu) / 65535.0;
  };
  auto octave = [&](double cell) {
    const double u = x / cell, v = y / cell;
    const long i = long(std::floor(u)), j = long(std::floor(v));
    const double fu = u - double(i), fv = v - double(j);
    return (hash(i, j) * (1 - fu) + hash(i + 1, j) * fu) * (1 - fv) + (hash(i, j + 1) * (1 - fu) + hash(i + 1, j + 1) * fu) * fv;
  };
  return 0.65 * octave(0.03) + 0.35 * octave(0.11);
}

// Each camera's view of the textured plane, the size of its camera, under `dir`; the images are named .png.
inline bool write_photographs(rc::ZuvoReconstruction& r, const std::filesystem::path& dir) {
  for (std::size_t i = 0; i < r.image_table.images.size(); ++i) {
    auto& image = r.image_table.images[i];
    image.name = "images/shot_" + std::to_string(i) + ".png";
    const auto& camera = r.image_table.cameras[image.camera_index];
    // Identity rotations: the camera centre is minus the translation.
    const double cx = -image.translation_xyz[0], cy = -image.translation_xyz[1], cz = -image.translation_xyz[2];
    std::vector<std::uint8_t> rgb(std::size_t(camera.width) * camera.height * 3);
    for (std::uint32_t y = 0; y < camera.height; ++y) {
      for (std::uint32_t x = 0; x < camera.width; ++x) {
        const auto on = camera.unproject({double(x) + 0.5, double(y) + 0.5});  // on Z = -1
        const double t = cz + 6.0;
        const auto grey = std::uint8_t(std::lround(30.0 + 200.0 * plane_texture(cx + t * on[0], cy + t * on[1])));
        const std::size_t k = (std::size_t(y) * camera.width + x) * 3;
        rgb[k] = rgb[k + 1] = rgb[k + 2] = grey;
      }
    }
    std::filesystem::create_directories((dir / image.name).parent_path());
    if (!orvane_core::camera::codecs::write_png(dir / image.name,
                                                orvane_core::camera::image::ImageU8(camera.width, camera.height, 3, std::move(rgb))))
      return false;
  }
  r.rebuild_derived_fields();
  return true;
}

// Saves the reconstruction at `path`, its workspace the folder it is in; false (with a line on standard
// error) when it cannot.
inline bool write(rc::ZuvoReconstruction r, const std::filesystem::path& path, std::string_view operation) {
  r.workspace_dir = path.parent_path();
  rc::stamp_save(r, path, rc::SaveStamp{std::string(operation), "test", "1", std::nullopt});
  auto saved = rc::save(r, path);
  if (!saved) std::fprintf(stderr, "%s: %s\n", path.c_str(), saved.error().message().c_str());
  return saved.has_value();
}

}  // namespace vyo_explorer::photographed_scene
