/*
 * Checks feature lookups from memory and from a written file, the chunked image scan, and the
 * reading and radius search of one image's keypoints. The in-memory source serves as the
 * reference: its answers are compared with the tables it was given, then the file-backed forest is
 * compared with it. A counting wrapper forwards to that source and records the size of each origin
 * lookup, which exposes how the scan splits its IDs. Files go into one shared temporary directory
 * under a different name for each use.
 */
#include "orvane_core/features/kdforest/feature_sources.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <numeric>

#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_core/features/kdforest/lazy_kdforest.hpp"
#include "orvane_kdf_format/kdf_writer.hpp"
#include "orvane_kdf_format/sample_forest.hpp"
#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"

namespace orvane_core::features::kdforest {
namespace {

using orvane_progress::Progress;

// One directory for the whole run, removed at exit.
std::filesystem::path temp_path(const std::string& name) {
  static const orvane_archive_io::testing::TempDir dir;
  const auto path = dir / name;
  // Clears a file left under this name, so the caller starts from an unused path; removing a
  // missing file is not an error.
  std::filesystem::remove(path);
  return path;
}

// Counts the origin lookups of the inherited image scan.
class CountingSources final : public FeatureSources {
public:
  // Only a reference is kept, so `inner` must outlive this object.
  explicit CountingSources(const ResidentSources& inner) : inner_(inner) {}
  std::uint64_t feature_count() const override { return inner_.feature_count(); }
  KdfResult<std::vector<FeatureOrigin>> resolve_origins(std::span<const std::uint32_t> ids) const override {
    // `image_feature_ids` is not overridden, so the inherited scan calls back into this method,
    // once per chunk.
    sizes.push_back(ids.size());
    return inner_.resolve_origins(ids);
  }
  KdfResult<std::vector<GeometryRow>> resolve_feature_geometry(std::span<const std::uint32_t> ids) const override {
    return inner_.resolve_feature_geometry(ids);
  }
  // Mutable because the const lookup appends to it.
  mutable std::vector<std::size_t> sizes;

private:
  const ResidentSources& inner_;
};

TEST(FeatureSources, ResidentLookupsAndImageScan) {
  EXPECT_EQ(ResidentSources::create(std::vector<FeatureOrigin>(5), std::vector<GeometryRow>(4)).error().message(),
            "shape mismatch: 5 origins against 4 geometry rows");
  // One more than the scan's chunk of 65,536, so a second lookup with a single ID is needed.
  const std::size_t n = 65537;
  std::vector<FeatureOrigin> origins(n);
  std::vector<GeometryRow> geometry(n);
  for (std::uint32_t f = 0; f < n; ++f) {
    // Every third feature belongs to image 0 with rows counting up: feature 65535 is its row
    // 21845. Feature 65536 leaves remainder 1 and goes to image 1.
    origins[f] = FeatureOrigin{f % 3 == 0 ? 0u : 1u, f / 3};
    geometry[f] = GeometryRow{static_cast<float>(f), 0, 1, 0, 0, 1};
  }
  const auto sources = ResidentSources::create(origins, geometry);
  ASSERT_TRUE(sources.has_value());
  EXPECT_EQ(sources->feature_count(), n);
  // Out of order and with a repeat, so a lookup that sorted or merged its IDs would fail.
  const std::vector<std::uint32_t> ids{65536, 0, 65536};
  EXPECT_EQ(*sources->resolve_origins(ids), (std::vector<FeatureOrigin>{origins[65536], origins[0], origins[65536]}));
  EXPECT_EQ((*sources->resolve_feature_geometry(ids))[0][0], 65536.0f);
  EXPECT_TRUE(sources->resolve_origins({})->empty());
  // Two IDs are out of range here; the message names the first of them.
  EXPECT_EQ(sources->resolve_origins(std::vector<std::uint32_t>{1, 65537, 70000}).error().message(),
            "invalid query: feature ID 65537 is out of range");
  EXPECT_EQ(sources->resolve_feature_geometry(std::vector<std::uint32_t>{65537}).error().message(),
            "invalid query: feature ID 65537 is out of range");

  const CountingSources counting(*sources);
  const auto image0 = counting.image_feature_ids(0);
  ASSERT_TRUE(image0.has_value());
  // Checked before the next scan, which would append two more sizes.
  EXPECT_EQ(counting.sizes, (std::vector<std::size_t>{65536, 1}));
  EXPECT_EQ(image0->size(), 21846u);  // 0, 3, …, 65535
  EXPECT_EQ(image0->at(21845), 65535u);
  // An image with no features gives an empty map, not an error.
  EXPECT_TRUE(counting.image_feature_ids(7)->empty());
  // Two empty tables agree in length, so creation succeeds.
  const auto none = ResidentSources::create({}, {});
  const CountingSources empty(*none);
  EXPECT_TRUE(empty.image_feature_ids(0)->empty());
  EXPECT_TRUE(empty.sizes.empty());
}

TEST(FeatureSources, FileBackedSourcesEqualResidentOnes) {
  namespace sample = orvane_kdf_format::sample;
  const std::uint64_t n = 300;
  const auto data = sample::sample_forest(n, 128, 2, 5);
  const auto tables = sample::sample_sources(n, 4);
  const auto with_sources = temp_path("with.kdf");
  const auto without = temp_path("without.kdf");
  orvane_kdf_format::KdfWriteOptions options;
  // 300 is not a multiple of 64: four times 64 is 256, which leaves 44 rows over.
  options.origin_block_rows = 64;
  const auto written = orvane_kdf_format::write_kdf(with_sources, data, &tables, options, Progress::none());
  ASSERT_TRUE(written.has_value()) << written.error().message();
  ASSERT_TRUE(orvane_kdf_format::write_kdf(without, data, nullptr, options, Progress::none()).has_value());

  const auto resident = ResidentSources::create(tables.origins, tables.geometry);
  ASSERT_TRUE(resident.has_value());
  auto lazy = LazyKdForest::open(with_sources, {});
  ASSERT_TRUE(lazy.has_value()) << lazy.error().message();
  // Calls go through the base class, as they would for a caller that does not know which source it
  // holds.
  const FeatureSources& file = *lazy;
  EXPECT_EQ(file.feature_count(), n);
  std::vector<std::uint32_t> ids(n);
  std::iota(ids.begin(), ids.end(), 0u);
  // Descending IDs catch a source that answers in storage order instead of list order.
  std::reverse(ids.begin(), ids.end());
  EXPECT_EQ(*file.resolve_origins(ids), *resident->resolve_origins(ids));
  EXPECT_EQ(*file.resolve_feature_geometry(ids), *resident->resolve_feature_geometry(ids));
  EXPECT_EQ(*file.image_feature_ids(2), *resident->image_feature_ids(2));
  // The IDs run from 0 to 299, so 300 is the first one out of range.
  EXPECT_EQ(file.resolve_origins(std::vector<std::uint32_t>{300}).error().kind, KdfError::Kind::InvalidQuery);

  auto bare = LazyKdForest::open(without, {});
  ASSERT_TRUE(bare.has_value());
  const std::string sentence = "invalid query: the corpus carries no SIFT sources, so its features have no image or geometry";
  // Even an empty ID list fails here, whereas the in-memory source answers one with an empty
  // result.
  EXPECT_EQ(bare->resolve_origins({}).error().message(), sentence);
  EXPECT_EQ(bare->resolve_feature_geometry(std::vector<std::uint32_t>{0}).error().message(), sentence);
  EXPECT_EQ(no_sources().message(), sentence);
}

TEST(FeatureSources, ImageKeypointsReadAndRadius) {
  const auto missing = ImageKeypoints::read("/nonexistent/dir/img.sift");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, KdfError::Kind::Io);
  // The path must not appear in the message, since an I/O failure carries only the system error.
  EXPECT_EQ(missing.error().message().find("/nonexistent"), std::string::npos);

  const auto data = orvane_sift_format::testing::sample_data(12);
  const auto path = temp_path("img.sift");
  ASSERT_TRUE(orvane_sift_format::write_sift(path, data, 3).has_value());
  const auto keypoints = ImageKeypoints::read(path);
  ASSERT_TRUE(keypoints.has_value()) << keypoints.error().message();
  ASSERT_EQ(keypoints->positions.size(), 12u);
  ASSERT_EQ(keypoints->affine_shapes.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    // The written data is flat: keypoint i has x at 2i and y at 2i + 1. Its shape takes four
    // values row by row, so entry [1][0] is at 4i + 2, which is 14 for keypoint 3.
    EXPECT_EQ(keypoints->positions[i][0], data.positions_xy.values[2 * i]);
    EXPECT_EQ(keypoints->positions[i][1], data.positions_xy.values[2 * i + 1]);
    EXPECT_EQ(keypoints->affine_shapes[i][1][0], data.affine_shapes.values[4 * i + 2]);
  }

  // The stream lives in its own block, so it is flushed and closed before the file is read back.
  const auto junk = temp_path("junk.sift");
  { std::ofstream(junk) << "not a zip"; }
  const auto bad = ImageKeypoints::read(junk);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, KdfError::Kind::InvalidFormat);
  EXPECT_TRUE(bad.error().message().starts_with("invalid KDF format: " + junk.string() + ": ")) << bad.error().message();

  ImageKeypoints kp;
  // Distances from the origin are 5, 0, about 14.1, 5 and 0.1, so rows 0 and 3 lie exactly on the
  // radius-5 boundary.
  kp.positions = {{3, 4}, {0, 0}, {10, 10}, {-3, -4}, {0.1f, 0}};
  kp.affine_shapes.resize(5);
  EXPECT_EQ(kp.within({0, 0}, 5.0f), (std::vector<std::uint32_t>{0, 1, 3, 4}));
  // A zero radius still matches an exact hit, but not row 4 at distance 0.1.
  EXPECT_EQ(kp.within({0, 0}, 0.0f), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(kp.within({0, 0}, -5.0f), (std::vector<std::uint32_t>{0, 1, 3, 4}));
  EXPECT_TRUE(kp.within({100, 100}, 1.0f).empty());
}

}  // namespace
}  // namespace orvane_core::features::kdforest
