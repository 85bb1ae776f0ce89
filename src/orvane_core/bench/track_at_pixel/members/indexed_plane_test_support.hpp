#pragma once

// For the constellation member's tests and benchmark: scattered points of a plane world, each with one
// descriptor every photograph sees (slightly perturbed per image), written as a SIFT index over the
// world's images, with one keypoint set per image.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_core/bench/track_at_pixel/plane_world_test_support.hpp"
#include "orvane_core/features/kdforest/feature_sources.hpp"
#include "orvane_core/features/kdforest/lazy_kdforest.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_kdf_format/kdf_writer.hpp"
#include "orvane_kdf_format/sample_forest.hpp"

namespace orvane_core::bench::track_at_pixel::plane_world {

class IndexedPlane {
 public:
  // Written as "<tag>.kdf" in a fresh temporary directory, removed again by the destructor. With
  // `shared` off every photograph gets descriptors of its own, so no two agree.
  IndexedPlane(const PlaneWorld& world, const std::string& tag, std::uint32_t points = 80,
               bool shared = true) {
    namespace kf = orvane_kdf_format;
    constexpr std::uint64_t kDim = 128;
    const std::size_t n = world.images().size();
    kf::sample::SplitMix64 rng(11);
    std::vector<Vec3> xs;
    std::vector<std::vector<std::uint8_t>> descriptors;
    for (std::uint32_t p = 0; p < points; ++p) {
      const double a = -1.0 + 2.0 * static_cast<double>(rng.next() % 1000) / 1000.0;
      const double b = -0.8 + 1.6 * static_cast<double>(rng.next() % 1000) / 1000.0;
      xs.push_back(world.scene().point(a, b));
      std::vector<std::uint8_t> d(kDim);
      for (auto& v : d) v = static_cast<std::uint8_t>(20 + rng.next() % 200);
      descriptors.push_back(d);
    }
    kf::KdfSiftSources sources = kf::sample::sample_sources(0, static_cast<std::uint32_t>(n));
    kf::KdfForestData data;
    data.dimension = kDim;
    keypoints.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      for (std::uint32_t p = 0; p < points; ++p) {
        const Vec2 px = world.pixel(i, xs[p]);
        keypoints[i].positions.push_back({static_cast<float>(px[0]), static_cast<float>(px[1])});
        keypoints[i].affine_shapes.push_back({{{2.0F, 0.0F}, {0.0F, 2.0F}}});
        sources.origins.push_back({i, p});
        sources.geometry.push_back(
            {static_cast<float>(px[0]), static_cast<float>(px[1]), 2.0F, 0.0F, 0.0F, 2.0F});
        for (std::uint64_t j = 0; j < kDim; ++j)
          data.vectors.push_back(shared ? static_cast<std::uint8_t>(descriptors[p][j] + (rng.next() % 3))
                                        : static_cast<std::uint8_t>(20 + rng.next() % 200));
      }
    }
    data.feature_count = n * points;
    for (int t = 0; t < 2; ++t)
      data.trees.push_back(kf::sample::build_tree(data.vectors, data.feature_count, kDim, rng, 8));
    const auto path = dir_ / (tag + ".kdf");
    const auto written =
        kf::write_kdf(path, data, &sources, kf::KdfWriteOptions{}, orvane_progress::Progress::none());
    ORVANE_CHECK(written.has_value(), "the plane's index is written");
    auto opened = features::kdforest::LazyKdForest::open(path, {});
    ORVANE_CHECK(opened.has_value(), "the plane's index opens");
    forest = std::make_unique<features::kdforest::LazyKdForest>(std::move(*opened));
  }
  IndexedPlane(const IndexedPlane&) = delete;
  ~IndexedPlane() { forest.reset(); }  // the file is closed before its directory goes

  std::vector<features::kdforest::ImageKeypoints> keypoints;
  std::unique_ptr<features::kdforest::LazyKdForest> forest;

 private:
  orvane_archive_io::testing::TempDir dir_;
};

}  // namespace orvane_core::bench::track_at_pixel::plane_world
