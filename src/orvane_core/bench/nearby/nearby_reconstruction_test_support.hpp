#pragma once

// For the nearby-track tests: a reconstruction of n images named "img<i>.jpg" under "shots/", one
// pinhole camera, and no points; the tests bring their own posed photographs.

#include <cstddef>
#include <memory>
#include <string>

#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"

namespace orvane_core::bench::nearby::test_rig {

inline reconstruction::EditedReconstruction reconstruction_of(std::size_t n) {
  namespace z = orvane_zuvo_format;
  z::ZuvoData d = z::testing::small_embedded_data();
  d.metadata.image_count = n;
  d.metadata.point_count = 0;
  d.metadata.observation_count = 0;
  d.image_names.clear();
  for (std::size_t i = 0; i < n; ++i) d.image_names.push_back("shots/img" + std::to_string(i) + ".jpg");
  d.camera_indexes.assign(n, 0);
  std::vector<double> q, t;
  for (std::size_t i = 0; i < n; ++i) {
    q.insert(q.end(), {1.0, 0.0, 0.0, 0.0});
    t.insert(t.end(), {0.0, 0.0, -5.0});
  }
  d.quaternions_wxyz = z::NdArray<double>({n, 4}, q);
  d.translations_xyz = z::NdArray<double>({n, 3}, t);
  d.image_file_hashes = std::vector<z::DigestBytes>(n, z::testing::digest_bytes(7));
  d.positions_xyzw = z::NdArray<double>({0, 4}, {});
  d.colors_rgb = z::NdArray<std::uint8_t>({0, 3}, {});
  d.reprojection_errors = {};
  d.image_indexes = {};
  d.point_indexes = {};
  d.observation_counts = {};
  d.keypoints_xy = z::NdArray<float>({0, 2}, {});
  d.patch_u_halfvec_xyz = z::NdArray<float>({0, 3}, {});
  d.patch_v_halfvec_xyz = z::NdArray<float>({0, 3}, {});
  d.depth_statistics.images.resize(n);
  d.observed_depth_histogram_counts = z::NdArray<std::uint32_t>::zeros({n, 128});
  auto base = reconstruction::from_zuvo_data(d);
  ORVANE_CHECK(base.has_value(), "the test reconstruction converts");
  return reconstruction::EditedReconstruction(
      std::make_shared<const reconstruction::ZuvoReconstruction>(std::move(*base)));
}

}  // namespace orvane_core::bench::nearby::test_rig
