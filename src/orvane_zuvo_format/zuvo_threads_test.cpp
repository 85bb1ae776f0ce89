// A reconstruction large enough that its entries are compressed and decoded in parallel: the file's
// entries are the same bytes under a one-thread arena and the default one, and read back the same.

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <string>
#include <vector>

#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_archive_io/zip_reader.hpp"
#include "orvane_zuvo_format/zuvo_layout.hpp"
#include "orvane_zuvo_format/zuvo_reader.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"
#include "orvane_zuvo_format/zuvo_writer.hpp"

namespace orvane_zuvo_format {
namespace {

using orvane_archive_io::testing::TempDir;

// The three images of small_sift_data seeing every one of `points` noisy points in front of them.
ZuvoData many_points(std::uint32_t points) {
  ZuvoData d = testing::small_sift_data();
  d.metadata.point_count = points;
  d.metadata.observation_count = 3 * points;
  d.positions_xyzw = NdArray<double>::zeros({points, 4});
  d.colors_rgb = NdArray<std::uint8_t>::zeros({points, 3});
  d.reprojection_errors.assign(points, 0.0f);
  d.image_indexes.clear();
  d.point_indexes.clear();
  d.feature_indexes->clear();
  d.observation_counts.assign(points, 3);
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (std::uint32_t p = 0; p < points; ++p) {
    for (int c = 0; c < 3; ++c) d.positions_xyzw.values[4 * p + c] = next() - 0.5;
    d.positions_xyzw.values[4 * p + 3] = 1.0;
    for (int c = 0; c < 3; ++c) d.colors_rgb.values[3 * p + c] = static_cast<std::uint8_t>(next() * 256);
    d.reprojection_errors[p] = static_cast<float>(next());
    for (std::uint32_t i = 0; i < 3; ++i) {
      d.image_indexes.push_back(i);
      d.point_indexes.push_back(p);
      d.feature_indexes->push_back(3 * p + i);
    }
  }
  return d;
}

// Entry names in file order with their stored bytes; the write record holds the clock, so only its
// name is kept.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> stored_entries(const std::filesystem::path& path) {
  auto zip = orvane_archive_io::ZipReader::open(path);
  EXPECT_TRUE(zip);
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  if (!zip) return out;
  for (std::size_t i = 0; i < zip->size(); ++i) {
    auto bytes = zip->read(i);
    EXPECT_TRUE(bytes);
    const std::string& name = zip->entry(i).name;
    out.emplace_back(name, name == entries::kWritten || !bytes ? std::vector<std::uint8_t>{} : std::move(*bytes));
  }
  return out;
}

TEST(ZuvoThreads, OneThreadAndEveryThreadWriteAndReadTheSameFile) {
  TempDir dir;
  const ZuvoData data = many_points(40'000);
  tbb::task_arena one(1);
  ZuvoData first = data;
  auto written = one.execute([&] { return write_zuvo(dir / "one.zuvo", first); });
  ASSERT_TRUE(written) << written.error().message();
  ZuvoData second = data;
  written = write_zuvo(dir / "all.zuvo", second);
  ASSERT_TRUE(written) << written.error().message();

  const auto expected = stored_entries(dir / "one.zuvo");
  ASSERT_GT(expected.size(), 10u);
  EXPECT_EQ(stored_entries(dir / "all.zuvo"), expected);

  auto serial = one.execute([&] { return read_zuvo(dir / "one.zuvo"); });
  auto parallel = read_zuvo(dir / "one.zuvo");
  ASSERT_TRUE(serial && parallel);
  EXPECT_EQ(serial->positions_xyzw, data.positions_xyzw);
  EXPECT_EQ(serial->colors_rgb, data.colors_rgb);
  EXPECT_EQ(serial->reprojection_errors, data.reprojection_errors);
  EXPECT_EQ(serial->point_indexes, data.point_indexes);
  EXPECT_EQ(serial->feature_indexes, data.feature_indexes);
  EXPECT_EQ(parallel->positions_xyzw, serial->positions_xyzw);
  EXPECT_EQ(parallel->image_indexes, serial->image_indexes);
  EXPECT_EQ(parallel->observed_depth_histogram_counts, serial->observed_depth_histogram_counts);
  EXPECT_EQ(parallel->content_hash.content_xxh128, serial->content_hash.content_xxh128);
}

}  // namespace
}  // namespace orvane_zuvo_format
