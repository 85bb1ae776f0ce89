/*
 * Checks the readers against files the tests write themselves from deterministic sample data. Two
 * helpers rebuild typed rows from the flat sample arrays, so the typed results are compared with
 * the input rather than with another reader. The fixture writes one file of ten features and keeps
 * both the input and the whole read of it, which the partial and lighter readers must then agree
 * with. The remaining tests build their own directories for small, empty and missing files and for
 * the parallel reader's order and error report.
 */
#include "orvane_sift_format/sift_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"

namespace orvane_sift_format {
namespace {

using testing::sample_data;
using testing::TempDir;

// A request larger than any feature count here, which the readers must clamp to the rows that
// exist.
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

// The first `k` features of `d` as the readers return them.
std::vector<Position> positions_of(const SiftData& d, std::size_t k) {
  // The copy relies on Position being two packed floats, so k rows are the first 2 * k values; k
  // must not exceed the features in d.
  std::vector<Position> out(k);
  std::memcpy(out.data(), d.positions_xy.values.data(), k * sizeof(Position));
  return out;
}
std::vector<AffineShape> shapes_of(const SiftData& d, std::size_t k) {
  std::vector<AffineShape> out(k);
  for (std::size_t i = 0; i < k; ++i) {
    // Each shape takes four consecutive floats in row-major order: feature 2 starts at value 8,
    // and values 10 and 11 form its second row.
    const float* m = &d.affine_shapes.values[4 * i];
    out[i] = {{{m[0], m[1]}, {m[2], m[3]}}};
  }
  return out;
}

// The members depend on their order: dir_ is declared before path_, so the directory exists when
// the path is built from it and is destroyed after it.
class SiftReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = sample_data(10, 3);
    ASSERT_TRUE(write_sift(path_, data_, 3).has_value());
    // The input has no content hash set, so comparisons of whole records use this read-back copy
    // while array comparisons can use data_.
    stored_ = read_sift(path_).value();
  }
  TempDir dir_;
  std::filesystem::path path_ = dir_ / "ten.sift";
  SiftData data_;
  SiftData stored_;
};

TEST_F(SiftReaders, PartialReadsKeepRecordsAndThumbnailWhole) {
  // Both the exact count and a count far beyond it must equal the whole read, which covers the two
  // sides of the min(count, N) clamp.
  EXPECT_EQ(read_sift_partial(path_, 10).value(), stored_);
  EXPECT_EQ(read_sift_partial(path_, kAll).value(), stored_);

  const SiftData three = read_sift_partial(path_, 3).value();
  // The record keeps describing the stored file, so its count stays at 10 while the arrays hold 3
  // rows; callers must size loops from the array shapes.
  EXPECT_EQ(three.metadata.feature_count, 10u);
  EXPECT_EQ(three.content_hash, stored_.content_hash);
  EXPECT_EQ(three.feature_tool_metadata, stored_.feature_tool_metadata);
  EXPECT_EQ(three.positions_xy.shape, (std::vector<std::size_t>{3, 2}));
  EXPECT_EQ(three.affine_shapes.shape, (std::vector<std::size_t>{3, 2, 2}));
  EXPECT_EQ(three.descriptors.shape, (std::vector<std::size_t>{3, 128}));
  // Three rows are 3 * 2 = 6 position floats, 3 * 4 = 12 shape floats and 3 * 128 = 384 descriptor
  // bytes, taken from the front of each array.
  EXPECT_EQ(three.positions_xy.values,
            std::vector<float>(data_.positions_xy.values.begin(), data_.positions_xy.values.begin() + 6));
  EXPECT_EQ(three.affine_shapes.values,
            std::vector<float>(data_.affine_shapes.values.begin(), data_.affine_shapes.values.begin() + 12));
  EXPECT_EQ(three.descriptors.values, std::vector<std::uint8_t>(data_.descriptors.values.begin(),
                                                                data_.descriptors.values.begin() + 384));
  EXPECT_EQ(three.thumbnail_y_x_rgb, data_.thumbnail_y_x_rgb);

  // A count of zero is a valid request: only the leading dimension becomes 0, the others keep
  // their size, and the thumbnail is still read whole.
  const SiftData none = read_sift_partial(path_, 0).value();
  EXPECT_EQ(none.positions_xy.shape, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(none.affine_shapes.shape, (std::vector<std::size_t>{0, 2, 2}));
  EXPECT_EQ(none.descriptors.shape, (std::vector<std::size_t>{0, 128}));
  EXPECT_TRUE(none.positions_xy.values.empty());
  EXPECT_EQ(none.thumbnail_y_x_rgb, data_.thumbnail_y_x_rgb);
}

TEST_F(SiftReaders, LighterReadersAgreeWithTheWholeRead) {
  const SiftRecords records = read_sift_metadata(path_).value();
  EXPECT_EQ(records, (SiftRecords{stored_.feature_tool_metadata, stored_.metadata, stored_.content_hash}));

  const SiftFeatures features = read_sift_features(path_).value();
  EXPECT_EQ(features.content_hash, stored_.content_hash);
  // The features reader returns typed rows for positions and shapes but leaves descriptors as one
  // flat byte vector, hence the direct comparison with the input values.
  EXPECT_EQ(features.positions_xy, positions_of(data_, 10));
  EXPECT_EQ(features.affine_shapes, shapes_of(data_, 10));
  EXPECT_EQ(features.descriptors, data_.descriptors.values);

  EXPECT_EQ(read_sift_positions(path_, kAll).value(), positions_of(data_, 10));
  EXPECT_EQ(read_sift_positions(path_, 4).value(), positions_of(data_, 4));
  // Positions and shapes are cut at the same row, so index i refers to the same feature in both
  // columns.
  EXPECT_EQ(read_sift_keypoints(path_, kAll).value(),
            (SiftKeypoints{positions_of(data_, 10), shapes_of(data_, 10)}));
  EXPECT_EQ(read_sift_keypoints(path_, 2).value(),
            (SiftKeypoints{positions_of(data_, 2), shapes_of(data_, 2)}));

  const SiftThumbnail thumb = read_sift_thumbnail(path_).value();
  EXPECT_EQ(thumb, (SiftThumbnail{stored_.metadata, stored_.content_hash, data_.thumbnail_y_x_rgb}));
  EXPECT_EQ(thumb.thumbnail_y_x_rgb.shape, (std::vector<std::size_t>{128, 128, 3}));
}

// Asking for 5 rows of a 3-feature file must give 3 rows rather than an error or padding.
TEST(SiftReadersSmall, MaximumBeyondTheFeatureCountGivesAll) {
  TempDir dir;
  const SiftData d = sample_data(3);
  ASSERT_TRUE(write_sift(dir / "three.sift", d, 3).has_value());
  EXPECT_EQ(read_sift_positions(dir / "three.sift", 5).value(), positions_of(d, 3));
  EXPECT_EQ(read_sift_keypoints(dir / "three.sift", 5).value().affine_shapes, shapes_of(d, 3));

  // With no features the array entries have empty payloads, which match a shape of zero rows and
  // so must read as empty results, not as failures.
  ASSERT_TRUE(write_sift(dir / "none.sift", sample_data(0), 3).has_value());
  EXPECT_TRUE(read_sift_positions(dir / "none.sift", kAll).value().empty());
  EXPECT_TRUE(read_sift_features(dir / "none.sift").value().descriptors.empty());
}

TEST(SiftReadersSmall, MissingFileNamesThePath) {
  TempDir dir;
  const auto path = dir / "nope.sift";
  // The tail is the system's own text for a file that does not exist, so the expected sentence is
  // tied to platforms that word it this way.
  const std::string expected = "Failed to open file '" + path.string() + "': No such file or directory";
  EXPECT_EQ(read_sift(path).error().message(), expected);
  EXPECT_EQ(read_sift_partial(path, 1).error().message(), expected);
  EXPECT_EQ(read_sift_metadata(path).error().message(), expected);
  EXPECT_EQ(read_sift_features(path).error().message(), expected);
  EXPECT_EQ(read_sift_positions(path, 1).error().message(), expected);
  EXPECT_EQ(read_sift_keypoints(path, 1).error().message(), expected);
  EXPECT_EQ(read_sift_thumbnail(path).error().message(), expected);
}

TEST(SiftReadersSmall, ParallelReadKeepsInputOrder) {
  TempDir dir;
  std::vector<std::filesystem::path> paths;
  for (std::uint32_t i = 0; i < 24; ++i) {
    paths.push_back(dir / ("f" + std::to_string(i) + ".sift"));
    // Feature counts cycle through 0 to 6 and each file has its own seed, so results put in the
    // wrong slot would differ from the serial read of that path.
    ASSERT_TRUE(write_sift(paths.back(), sample_data(i % 7, i + 1), 1).has_value());
  }
  auto all = read_sift_features_parallel(paths);
  ASSERT_TRUE(all.has_value()) << all.error();
  ASSERT_EQ(all->size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i)
    EXPECT_EQ((*all)[i], read_sift_features(paths[i]).value()) << i;

  // An empty list is a success with an empty result, not an error.
  EXPECT_TRUE(read_sift_features_parallel({}).value().empty());
}

TEST(SiftReadersSmall, ParallelReadReportsAFailingPath) {
  TempDir dir;
  std::vector<std::filesystem::path> paths;
  for (std::uint32_t i = 0; i < 8; ++i) {
    paths.push_back(dir / ("f" + std::to_string(i) + ".sift"));
    ASSERT_TRUE(write_sift(paths.back(), sample_data(2, i), 1).has_value());
  }
  // Replacing one path after writing leaves seven readable files around the failing one.
  paths[5] = dir / "missing.sift";
  auto all = read_sift_features_parallel(paths);
  ASSERT_FALSE(all.has_value());
  // The path appears twice: once as the prefix added by the parallel reader and once inside the
  // open error's own sentence.
  EXPECT_EQ(all.error(), paths[5].string() + ": Failed to open file '" + paths[5].string() +
                             "': No such file or directory");
}

TEST(SiftReadersSmall, ParallelReadReportsTheFirstFailingPathInOrder) {
  TempDir dir;
  std::vector<std::filesystem::path> paths;
  for (std::uint32_t i = 0; i < 32; ++i) {
    paths.push_back(dir / ("f" + std::to_string(i) + ".sift"));
    // Four of the 32 files are never written, at indices 3, 7, 20 and 31, so several reads can
    // fail in the same call and index 3 must win.
    if (i != 3 && i != 7 && i != 20 && i != 31) {
      ASSERT_TRUE(write_sift(paths.back(), sample_data(2, i), 1).has_value());
    }
  }
  // However the pool runs the reads, the report names the lowest missing index.
  for (int round = 0; round < 50; ++round) {
    auto all = read_sift_features_parallel(paths);
    ASSERT_FALSE(all.has_value());
    // Repeating the call gives the pool many chances to finish a later failure first; the
    // assertion ends the test at the first round with a wrong report.
    ASSERT_EQ(all.error(), paths[3].string() + ": Failed to open file '" + paths[3].string() +
                               "': No such file or directory")
        << "round " << round;
  }
}

}  // namespace
}  // namespace orvane_sift_format
