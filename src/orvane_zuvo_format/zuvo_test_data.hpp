#pragma once

// Small reconstructions for the tests of this library (test helper only).

#include <cstdint>
#include <string>
#include <vector>

#include "orvane_archive_io/digest.hpp"
#include "orvane_zuvo_format/zuvo_records.hpp"

namespace orvane_zuvo_format::testing {

inline DigestBytes digest_bytes(std::uint8_t seed) {
  DigestBytes b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed * 16 + i);
  return b;
}

// Three images of one pinhole camera looking along -Z at the plane z = 0 from z = 5, four points (the
// last one a direction), seven observations sorted by point then image; feature source "sift_files".
inline ZuvoData small_sift_data() {
  ZuvoData d;
  d.metadata.operation = "test";
  d.metadata.tool = "orvane";
  d.metadata.tool_version = "0.1";
  d.metadata.tool_options = orvane_archive_io::JsonValue::object();
  d.metadata.tool_options["threshold"] = 1.5;
  d.metadata.workspace.relative_path = ".";
  d.metadata.image_count = 3;
  d.metadata.point_count = 4;
  d.metadata.observation_count = 7;
  d.metadata.camera_count = 1;
  d.cameras = {ZuvoCamera{"PINHOLE",
                          640,
                          480,
                          {{"focal_length_x", 500.0},
                           {"focal_length_y", 500.0},
                           {"principal_point_x", 320.0},
                           {"principal_point_y", 240.0}}}};
  d.image_names = {"a.jpg", "b.jpg", "c.jpg"};
  d.camera_indexes = {0, 0, 0};
  d.quaternions_wxyz = NdArray<double>({3, 4}, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0});
  d.translations_xyz = NdArray<double>({3, 3}, {0, 0, -5, -1, 0, -5, 0, -1, -5});
  d.feature_tool_hashes = std::vector<DigestBytes>{digest_bytes(1), digest_bytes(2), digest_bytes(3)};
  d.sift_content_hashes = std::vector<DigestBytes>{digest_bytes(4), digest_bytes(5), digest_bytes(6)};
  d.positions_xyzw = NdArray<double>({4, 4}, {0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0});
  d.colors_rgb = NdArray<std::uint8_t>({4, 3}, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120});
  d.reprojection_errors = {0.5f, 0.25f, 1.0f, 0.0f};
  d.image_indexes = {0, 1, 2, 0, 1, 2, 0};
  d.point_indexes = {0, 0, 0, 1, 1, 2, 3};
  d.feature_indexes = std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6};
  d.observation_counts = {3, 2, 1, 1};
  d.depth_statistics.num_histogram_buckets = 128;
  d.depth_statistics.images.resize(3);
  d.observed_depth_histogram_counts = NdArray<std::uint32_t>::zeros({3, 128});
  return d;
}

// The same scene with embedded patches: keypoints, image file digests and the patch frame.
inline ZuvoData small_embedded_data() {
  ZuvoData d = small_sift_data();
  d.metadata.feature_source = std::string(kEmbeddedPatches);
  d.feature_indexes.reset();
  d.feature_tool_hashes.reset();
  d.sift_content_hashes.reset();
  d.image_file_hashes = std::vector<DigestBytes>{digest_bytes(7), digest_bytes(8), digest_bytes(9)};
  d.keypoints_xy =
      NdArray<float>({7, 2}, {320, 240, 220, 240, 320, 140, 820 - 320, 240, 320, 240, 320, 240, 10, 10});
  d.patch_u_halfvec_xyz = NdArray<float>::zeros({4, 3});
  d.patch_v_halfvec_xyz = NdArray<float>::zeros({4, 3});
  return d;
}

}  // namespace orvane_zuvo_format::testing
