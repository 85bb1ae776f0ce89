/*
 * Builds a small synthetic index of one shared set of features and runs constellation_seeds
 * against it from end to end. Features projects its plane points into every camera, gives each
 * projection the same descriptor, and writes the forest and its source tables to a temporary file.
 * Each test then opens that file lazily and queries it at a pixel taken from the first keypoint of
 * camera 0. One test checks the candidates that come back, the other the order in which mismatched
 * inputs are refused. A Features object must be declared before the forest opened from its path,
 * so that its directory is removed last.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_core/bench/nearby/constellation.hpp"
#include "orvane_core/bench/track_at_pixel/plane_world_test_support.hpp"
#include "orvane_core/features/kdforest/feature_sources.hpp"
#include "orvane_core/features/kdforest/kdforest.hpp"
#include "orvane_core/features/kdforest/lazy_kdforest.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"
#include "orvane_kdf_format/sample_forest.hpp"

namespace orvane_core::bench::nearby {
namespace constellation_seeds_test {

namespace kd = orvane_core::features::kdforest;
using kd::ImageKeypoints;
using track_at_pixel::plane_world::PlaneWorld;

constexpr std::size_t kDim = 128;
constexpr std::uint32_t kFeatures = 40;

// Forty plane points, each with one random descriptor, seen as keypoints by every camera of the world;
// the index over all of them written with sources recording `indexed_images` images, in a directory of
// its own removed with it.
struct Features {
  // Held by reference, so the world must outlive this object; the tests keep theirs in a
  // function-local static.
  const PlaneWorld& world;
  std::vector<Vec3> points;
  std::vector<ImageKeypoints> keypoints;
  orvane_archive_io::testing::TempDir dir;
  std::filesystem::path path;

  // The generator has a fixed seed, so every construction draws from the same number sequence;
  // only the recorded image count and the file name vary between callers.
  Features(const PlaneWorld& w, std::uint32_t indexed_images, const std::string& name) : world(w) {
    orvane_core_base::numeric::SplitMix64 rng(5);
    // Keeps the top 53 bits and divides by 2^53, giving a double in [0, 1); 1.2 * u - 0.6 then
    // spreads the points over [-0.6, 0.6) on both plane axes.
    auto uniform = [&] { return static_cast<double>(rng.next() >> 11) / 9007199254740992.0; };
    std::vector<std::vector<std::uint8_t>> descriptors;
    for (std::uint32_t f = 0; f < kFeatures; ++f) {
      points.push_back(w.scene().point(1.2 * uniform() - 0.6, 1.2 * uniform() - 0.6));
      std::vector<std::uint8_t> d(kDim);
      for (auto& b : d) b = static_cast<std::uint8_t>(rng.next() >> 56);
      descriptors.push_back(std::move(d));
    }
    std::vector<std::uint8_t> corpus;
    // The sample tables supply everything but the per-row entries, which are cleared and refilled
    // below with the real keypoints. The recorded image count stays as passed in, even when it
    // disagrees with the world.
    auto tables = orvane_kdf_format::sample::sample_sources(w.images().size() * kFeatures, indexed_images);
    tables.origins.clear();
    tables.geometry.clear();
    // Rows run image by image, so feature f of image i is row i * 40 + f: feature 7 of image 2 is
    // row 87. The corpus, origins and geometry must be filled in this same order, because only the
    // row number ties them together.
    for (std::uint32_t i = 0; i < w.images().size(); ++i) {
      ImageKeypoints k;
      for (std::uint32_t f = 0; f < kFeatures; ++f) {
        const Vec2 px = w.pixel(i, points[f]);
        k.positions.push_back({static_cast<float>(px[0]), static_cast<float>(px[1])});
        k.affine_shapes.push_back({{{2.0f, 0.0f}, {0.0f, 2.0f}}});
        // The same bytes go in for every image, so a descriptor's true matches in the other images
        // are exact ones.
        corpus.insert(corpus.end(), descriptors[f].begin(), descriptors[f].end());
        tables.origins.push_back({i, f});
        tables.geometry.push_back(
            {static_cast<float>(px[0]), static_cast<float>(px[1]), 2.0f, 0.0f, 0.0f, 2.0f});
      }
      keypoints.push_back(std::move(k));
    }
    // The row count comes from the origins, and the corpus must hold that many descriptors of kDim
    // bytes: five images give 200 rows and 25600 bytes.
    const auto forest =
        kd::KdForest::build(corpus, tables.origins.size(), kDim, {}, orvane_progress::Progress::none());
    path = dir / name;
    orvane_kdf_format::KdfWriteOptions options;
    // A constructor cannot use gtest's fatal assertions, so a failed write is only recorded here;
    // the ASSERT on opening the forest is what stops the test.
    EXPECT_TRUE(
        forest->write_kdf_ordered(path, &tables, options, std::nullopt, orvane_progress::Progress::none()));
  }
};

TEST(ConstellationSeeds, ThePixelsSeedMeetsTheImagesTheIndexFinds) {
  static const PlaneWorld world;
  const Features f(world, static_cast<std::uint32_t>(world.images().size()), "same.kdf");
  auto forest = kd::LazyKdForest::open(f.path, {});
  ASSERT_TRUE(forest.has_value());
  // The pixel of the first feature in camera 0.
  const Vec2 pixel{f.keypoints[0].positions[0][0], f.keypoints[0].positions[0][1]};
  // The default options seed at the pixel alone, hence exactly one candidate below.
  ConstellationSeedOptions o;
  const auto r = constellation_seeds(world.edited(), world.images(), *forest, f.keypoints, 0, pixel, o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  const NearbyCandidate& c = (*r)[0];
  EXPECT_EQ(c.source, NearbySource::Constellation);
  // A candidate grown from the pixel carries no id, which tells it apart from those grown from
  // keypoints.
  EXPECT_FALSE(c.id);
  EXPECT_FALSE(c.point);
  ASSERT_GE(c.views.size(), 3u);
  // Exact equality holds because the queried pixel is passed through as given. The position gets a
  // tolerance instead: it is recovered from pixels that were rounded to float.
  EXPECT_EQ(c.views[0], (Sighting{0, pixel}));
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(c.position[k], f.points[0][k], 0.05) << k;
  EXPECT_LE(c.max_reproj_px, o.max_reproj_px);

  // Keypoint seeds too: each one more than 1 px from the pixel, nearest first, at most lateral_max.
  o.at = ConstellationAt::Keypoints;
  // The limit counts keypoint seeds only, so the pixel's own candidate brings the most to three.
  // Requiring at least two makes sure the loop below checks something.
  o.lateral_max = 2;
  const auto more = constellation_seeds(world.edited(), world.images(), *forest, f.keypoints, 0, pixel, o);
  ASSERT_TRUE(more.has_value());
  ASSERT_LE(more->size(), 3u);
  ASSERT_GE(more->size(), 2u);
  EXPECT_FALSE((*more)[0].id);
  for (std::size_t i = 1; i < more->size(); ++i) {
    ASSERT_TRUE((*more)[i].id);
    // Keypoint 0 is where the pixel was taken from, at distance zero, so it can't be a seed of its
    // own.
    EXPECT_NE(*(*more)[i].id, 0u);
  }
}

TEST(ConstellationSeeds, RefusesAnIndexOverAnotherImageList) {
  static const PlaneWorld world;
  // One image more than the world has is recorded, which gives the 6 against 5 in the message; the
  // rows themselves still come from the five real images.
  const Features f(world, static_cast<std::uint32_t>(world.images().size() + 1), "other.kdf");
  auto forest = kd::LazyKdForest::open(f.path, {});
  ASSERT_TRUE(forest.has_value());
  const Vec2 pixel{f.keypoints[0].positions[0][0], f.keypoints[0].positions[0][1]};
  const auto r = constellation_seeds(world.edited(), world.images(), *forest, f.keypoints, 0, pixel, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "SIFT index has 6 entries, but the reconstruction has 5 images");
  // The views are checked first.
  const auto views =
      constellation_seeds(world.edited(), world.images().first(4), *forest, f.keypoints, 0, pixel, {});
  // The index still records six images here, so both mismatches are present and the message shows
  // which check runs first.
  ASSERT_FALSE(views.has_value());
  EXPECT_EQ(views.error().message(), "views has 4 entries, but the reconstruction has 5 images");
}

}  // namespace constellation_seeds_test
}  // namespace orvane_core::bench::nearby
