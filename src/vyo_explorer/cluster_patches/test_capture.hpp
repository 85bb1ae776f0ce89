#pragma once

// A small synthetic capture written at run time for tests, fixtures and benchmarks: photographs that
// are shifted views of one texture, and .sift files whose shared landmarks repeat across each group of
// four images with nearly the same descriptor, among features of their own.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "orvane_core/analysis/test_scene.hpp"
#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"

namespace vyo_explorer::cluster_patches::testing {

struct CaptureShape {
  std::uint32_t images = 4;
  std::uint32_t landmarks = 30;  // features every image holds, in the same order
  std::uint32_t own = 20;        // features of each image alone
  std::uint32_t width = 128;
  std::uint32_t height = 96;
  bool photographs = true;
};

inline std::uint32_t capture_hash(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return static_cast<std::uint32_t>(x);
}

// Images "images/img_<i>.png" of one camera the photographs' size; the workspace is `dir`.
inline orvane_core::reconstruction::ZuvoReconstruction write_capture(const std::filesystem::path& dir,
                                                                      const CaptureShape& shape) {
  std::vector<std::array<double, 3>> centres;
  for (std::uint32_t i = 0; i < shape.images; ++i) centres.push_back({0.1 * i, 0.0, 0.0});
  auto r = orvane_core::analysis::test_scene::scene(centres, {}, 0.3);  // no points: the cameras and images are what count
  r.workspace_dir = dir;
  r.image_table.cameras[0].width = shape.width;
  r.image_table.cameras[0].height = shape.height;
  std::filesystem::create_directories(dir / "images");
  const std::uint32_t shift = 3, margin = 16 + shift * std::min<std::uint32_t>(shape.images, 16);
  for (std::uint32_t i = 0; i < shape.images; ++i) {
    const std::uint32_t offset = shift * (i % 16);
    r.image_table.images[i].name = "images/img_" + std::to_string(i) + ".png";
    if (shape.photographs) {
      // Block noise, bilinearly smoothed, seen through a window that moves `shift` pixels an image (every 16 images it starts again).
      std::vector<std::uint8_t> px(std::size_t{shape.width} * shape.height * 3);
      for (std::uint32_t y = 0; y < shape.height; ++y)
        for (std::uint32_t x = 0; x < shape.width; ++x) {
          const double u = (x + offset) / 4.0, v = y / 4.0;
          const auto bx = static_cast<std::uint64_t>(u), by = static_cast<std::uint64_t>(v);
          const double fx = u - bx, fy = v - by;
          const auto at = [](std::uint64_t a, std::uint64_t b) { return double(capture_hash(a * 7919 + b * 104729) & 255); };
          const double value = (1 - fx) * (1 - fy) * at(bx, by) + fx * (1 - fy) * at(bx + 1, by) +
                               (1 - fx) * fy * at(bx, by + 1) + fx * fy * at(bx + 1, by + 1);
          for (int c = 0; c < 3; ++c)
            px[(std::size_t{y} * shape.width + x) * 3 + c] = static_cast<std::uint8_t>(std::clamp(value + 10 * c, 0.0, 255.0));
        }
      orvane_core::camera::image::ImageU8 image(shape.width, shape.height, 3, std::move(px));
      (void)orvane_core::camera::codecs::write_png(dir / r.image_table.images[i].name, image);
    }
    const std::uint32_t n = shape.landmarks + shape.own;
    auto data = orvane_sift_format::testing::sample_data(n, i + 1);
    data.metadata.image_name = r.image_table.images[i].name;
    data.metadata.image_width = shape.width;
    data.metadata.image_height = shape.height;
    for (std::uint32_t f = 0; f < n; ++f) {
      const bool landmark = f < shape.landmarks;
      // A landmark is seen by the four images of its group, as a scene point is by a few photographs.
      const std::uint64_t key = landmark ? std::uint64_t{f} + 1'000'000'000ull * (i / 4) : 1'000'000ull * (i + 1) + f;
      const std::uint32_t span_x = shape.width - 2 * margin, span_y = shape.height - 32;
      const float tx = static_cast<float>(margin + capture_hash(key * 3 + 1) % span_x);
      const float ty = static_cast<float>(16 + capture_hash(key * 3 + 2) % span_y);
      data.positions_xy.values[2 * f] = landmark ? tx - static_cast<float>(offset) : tx;
      data.positions_xy.values[2 * f + 1] = ty;
      const float s = 1.5f;
      const float a[4] = {s, 0.0f, 0.0f, s};
      for (int j = 0; j < 4; ++j) data.affine_shapes.values[4 * f + j] = a[j];
      for (std::size_t j = 0; j < 128; ++j) {
        const std::uint32_t base = capture_hash(key * 131 + j) % 200;
        const std::uint32_t noise = landmark ? capture_hash((i + 1) * 7777 + f * 131ull + j) % 3 : 0;
        data.descriptors.values[f * 128 + j] = static_cast<std::uint8_t>(base + noise);
      }
    }
    const auto sift = r.sift_path_for_image(i);
    std::filesystem::create_directories(sift->parent_path());
    (void)orvane_sift_format::write_sift(*sift, data, 1);
  }
  // A small square patch facing the cameras, and per-image columns over every image, so that it saves.
  const std::size_t n = r.point_set.points.size();
  std::vector<float> u(3 * n, 0.0f), v(3 * n, 0.0f);
  for (std::size_t k = 0; k < n; ++k) {
    u[3 * k] = 0.01f;
    v[3 * k + 1] = 0.01f;
  }
  r.point_set.patch_u_halfvec_xyz = orvane_core::reconstruction::NdArray<float>({n, 3}, u);
  r.point_set.patch_v_halfvec_xyz = orvane_core::reconstruction::NdArray<float>({n, 3}, v);
  auto& table = r.image_table;
  table.depth_statistics.images.assign(table.images.size(), {});
  table.observed_depth_histogram_counts.assign(
      table.images.size(), std::vector<std::uint32_t>(table.depth_statistics.num_histogram_buckets, 0));
  r.rebuild_derived_fields();
  return r;
}

}  // namespace vyo_explorer::cluster_patches::testing
