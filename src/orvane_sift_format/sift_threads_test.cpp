// A feature file large enough that its entries are compressed and decoded in parallel: the same
// bytes under a one-thread arena and the default one, and the same arrays read back.

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "orvane_sift_format/sift_reader.hpp"
#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"

namespace orvane_sift_format {
namespace {

using testing::file_bytes;
using testing::TempDir;

// sample_data with noisy descriptors, so that the stored descriptors pass a megabyte too.
SiftData noisy_data(std::uint32_t n) {
  // The sample descriptors follow a short repeating pattern that compresses well, so they are
  // overwritten here while positions, shapes and thumbnail are kept.
  SiftData d = testing::sample_data(n, 7);
  std::uint64_t state = 0x243F6A8885A308D3ULL;
  for (auto& b : d.descriptors.values) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The fixed starting state makes every run produce the same bytes. The top byte is used
    // because the low bits of such a generator, which wraps modulo 2^64, repeat after short
    // periods.
    b = static_cast<std::uint8_t>(state >> 56);
  }
  return d;
}

TEST(SiftThreads, OneThreadAndEveryThreadWriteTheSameBytesAndReadTheSameArrays) {
  TempDir dir;
  // The descriptors alone are 12,000 * 128 = 1,536,000 bytes, above the 1,048,576 that the size
  // check below demands of the file.
  const SiftData data = noisy_data(12'000);
  tbb::task_arena one(1);
  // Running inside an arena of concurrency one keeps the parallel work on a single thread, giving
  // the reference the default arena is compared with.
  ASSERT_TRUE(one.execute([&] { return write_sift(dir / "one.sift", data, 3); }));
  ASSERT_TRUE(write_sift(dir / "all.sift", data, 3));
  const auto bytes = file_bytes(dir / "one.sift");
  // Without this check, better compression could shrink the file and leave the test passing on
  // input too small to matter.
  ASSERT_GT(bytes.size(), std::size_t{1} << 20);
  EXPECT_EQ(file_bytes(dir / "all.sift"), bytes);

  // Both reads use the same file, so a difference between them can only come from how the decoding
  // was scheduled.
  auto serial = one.execute([&] { return read_sift(dir / "one.sift"); });
  auto parallel = read_sift(dir / "one.sift");
  ASSERT_TRUE(serial && parallel);
  EXPECT_EQ(serial->positions_xy, data.positions_xy);
  EXPECT_EQ(serial->affine_shapes, data.affine_shapes);
  EXPECT_EQ(serial->descriptors, data.descriptors);
  EXPECT_EQ(serial->thumbnail_y_x_rgb, data.thumbnail_y_x_rgb);
  EXPECT_EQ(parallel->positions_xy, serial->positions_xy);
  EXPECT_EQ(parallel->affine_shapes, serial->affine_shapes);
  EXPECT_EQ(parallel->descriptors, serial->descriptors);
  EXPECT_EQ(parallel->thumbnail_y_x_rgb, serial->thumbnail_y_x_rgb);

  auto features = read_sift_features(dir / "one.sift");
  ASSERT_TRUE(features);
  ASSERT_EQ(features->positions_xy.size(), 12'000u);
  // The last feature's second coordinate sits at flat index 23,999, so a lost or shifted tail
  // shows here.
  EXPECT_EQ(features->positions_xy[11'999][1], data.positions_xy.values[2 * 11'999 + 1]);
  // Row 1, column 0 of shape 5 is flat value 4 * 5 + 2 = 22, which pins the row-major layout.
  EXPECT_EQ(features->affine_shapes[5][1][0], data.affine_shapes.values[4 * 5 + 2]);
  EXPECT_EQ(features->descriptors, data.descriptors.values);

  auto partial = read_sift_partial(dir / "one.sift", 5);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->descriptors.shape, (std::vector<std::size_t>{5, DESCRIPTOR_LENGTH}));
  // Five rows are the first 640 bytes of the input.
  EXPECT_TRUE(std::equal(partial->descriptors.values.begin(), partial->descriptors.values.end(),
                         data.descriptors.values.begin()));
}

}  // namespace
}  // namespace orvane_sift_format
